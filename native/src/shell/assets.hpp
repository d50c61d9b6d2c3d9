// The page's files as the shell serves them: a lookup by request path with the
// exact MIME type of each file (a wrong type on a module script blanks the page).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvoran::shell {

struct AssetFile {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The MIME type for a file name, by its extension; application/octet-stream when unknown.
std::string_view MimeTypeFor(std::string_view path);

class AssetSource {
 public:
  struct File {
    std::string path;
    std::vector<unsigned char> data;
  };
  // The files embedded in the program.
  static AssetSource Embedded();
  // Files given in memory (tests).
  static AssetSource FromFiles(std::vector<File> files);

  // The file for a request path (query and fragment already removed). "/" is
  // /index.html; an unknown path without a file extension is /index.html too, so
  // history routing survives a reload; an unknown path with an extension is nullopt.
  std::optional<AssetFile> Resolve(std::string_view request_path) const;

 private:
  std::vector<AssetFile> files_;  // sorted by path
  std::shared_ptr<const std::vector<File>> owned_;  // backs files_ for FromFiles
};

}  // namespace kelvoran::shell
