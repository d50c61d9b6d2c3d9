// A temporary home directory for one test: HOME points at it while the object
// lives; the old HOME comes back and the folder is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvoran::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Kelvoran() const { return path_ / ".kelvoran"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

// A fresh temporary directory that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

}  // namespace kelvoran::testing
