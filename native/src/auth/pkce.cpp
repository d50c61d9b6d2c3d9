#include "auth/pkce.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "network/base64.hpp"
#include "platform/random.hpp"

namespace kelvoran::auth {

namespace {

// Base64 as URLs take it: "-" and "_" for "+" and "/", no padding.
std::string Base64Url(std::string_view bytes) {
  std::string text = network::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

std::string PkceChallenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");  // out of memory or a broken libcrypto
  }
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

PkcePair NewPkcePair() {
  std::array<std::uint8_t, 32> raw{};
  if (!platform::RandomBytes(raw).ok()) throw std::runtime_error("the system's random source is unavailable");
  PkcePair pair;
  pair.verifier = Base64Url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  pair.challenge = PkceChallenge(pair.verifier);
  return pair;
}

}  // namespace kelvoran::auth
