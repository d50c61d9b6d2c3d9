// Files of the user's own: read whole, replaced in one step, or written as
// they grow. Whatever is created here can be read and written by its owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::platform {

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Writes `data` to a new file beside `path`, makes it durable and renames it
// over `path`: a reader finds the old content or the new one, never a part.
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view data);

// Creates the directory (with its parents) when it is missing and lets only its owner in.
Status MakePrivateDirectory(const std::filesystem::path& dir);

// Swaps two existing entries (files or folders) of one file system in one
// step: whoever looks finds each path holding the one or the other, never
// nothing. Fails where the file system cannot do it in one step.
Status ExchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

// An open file that only its owner can read or write; a file that was there
// before is made so. Writes are whole: a short write is continued.
class OwnerFile {
 public:
  enum class Mode {
    kAppend,         // writes go to the end; the content is kept
    kAppendToEmpty,  // emptied, then written to the end
    kRewrite,        // emptied; written anywhere with WriteAt
    kCreateNew,      // made here and now: fails when anything (a file, a link) is already at the path
  };

  static Result<OwnerFile> Open(const std::filesystem::path& path, Mode mode);

  OwnerFile() = default;
  OwnerFile(OwnerFile&& other) noexcept;
  OwnerFile& operator=(OwnerFile&& other) noexcept;
  OwnerFile(const OwnerFile&) = delete;
  OwnerFile& operator=(const OwnerFile&) = delete;
  ~OwnerFile();

  bool IsOpen() const noexcept { return handle_ >= 0; }
  // The size at opening (for a file opened to append).
  std::uint64_t SizeAtOpen() const noexcept { return size_at_open_; }
  Status Write(const void* data, std::size_t n);
  Status WriteAt(std::uint64_t offset, const void* data, std::size_t n);
  Status Close();

 private:
  OwnerFile(int handle, std::filesystem::path path, std::uint64_t size);

  int handle_ = -1;  // the system's handle of the open file
  std::filesystem::path path_;
  std::uint64_t size_at_open_ = 0;
};

}  // namespace kelvoran::platform
