/*
 * Hashes bytes piece by piece through one OpenSSL digest context, which the constructor creates,
 * Update feeds and HexDigest finishes. Sha256OfFile runs that sequence over a file with a 1 MiB
 * buffer, so memory use does not grow with the file. A digest that cannot be set up throws, while
 * a failed read or a cancel comes back as an Error.
 */
#include "speech_models/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kelvoran::speech_models {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is released here;
    // EVP_MD_CTX_free accepts the null of a failed allocation.
    EVP_MD_CTX_free(ctx_->md);
    throw std::runtime_error("SHA-256 is unavailable");  // out of memory or a broken libcrypto
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

Result<std::string> Sha256OfFile(const std::filesystem::path& path, std::stop_token cancel,
                                 const std::function<void(std::uint64_t)>& read_so_far) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path.string());
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.stop_requested()) return Error("cancelled");
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) {
      sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::uint64_t>(n);
      if (read_so_far) read_so_far(total);
    }
    // A short last read sets failbit along with eofbit, so the end has to be tested before the
    // stream's state.
    if (in.eof()) break;
    if (!in) return Error("cannot read " + path.string());
  }
  return sha.HexDigest();
}

}  // namespace kelvoran::speech_models
