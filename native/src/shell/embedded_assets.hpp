// The built page, embedded into the program at build time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelvoran::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", …
  const unsigned char* data;
  std::size_t size;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace kelvoran::shell
