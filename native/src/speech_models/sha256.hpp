// SHA-256 of a stream of bytes (OpenSSL's EVP), as lowercase hexadecimal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvoran::speech_models {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The SHA-256 of a file, read in pieces; `read_so_far` is told the bytes read
// after each piece. Fails when the file cannot be read, or with "cancelled"
// once `cancel` is requested.
Result<std::string> Sha256OfFile(const std::filesystem::path& path, std::stop_token cancel,
                                 const std::function<void(std::uint64_t read_so_far)>& read_so_far = {});

}  // namespace kelvoran::speech_models
