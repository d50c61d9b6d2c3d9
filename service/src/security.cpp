/*
 * Turns libsodium's calls into the service's own: password hashes, random tokens and their
 * digests, the PKCE challenge and signed JWTs. Raw bytes leave as text through two helpers,
 * URL-safe base64 for tokens, challenges and JWT parts, hex for digests and seeds. InitSecurity
 * has to succeed first, because nothing else here checks that the library started. SignJwt decodes
 * the hex that NewSigningSeed writes, so the two must keep the same form.
 */
#include "security.hpp"

#include <array>
#include <vector>

#include <sodium.h>

namespace kelvoran::service {

Status InitSecurity() {
  // The call answers 1 when the library was already started, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Error("the cryptography library could not start");
  return {};
}

Result<std::string> HashPassword(std::string_view password, PasswordCost cost) {
  char out[crypto_pwhash_STRBYTES];
  const auto ops = cost == PasswordCost::kInteractive ? crypto_pwhash_OPSLIMIT_INTERACTIVE : crypto_pwhash_OPSLIMIT_MIN;
  const auto mem = cost == PasswordCost::kInteractive ? crypto_pwhash_MEMLIMIT_INTERACTIVE : crypto_pwhash_MEMLIMIT_MIN;
  // The text written to `out` carries the salt and the cost, which is why VerifyPassword needs
  // neither and accepts hashes of both costs.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error("out of memory while hashing a password");
  }
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  const std::string h(hash);  // the library wants it NUL-terminated
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

namespace {
std::string Base64Url(const unsigned char* data, std::size_t n) {
  // The length counts a closing NUL, which the resize below cuts off: 32 bytes need 44 here and
  // give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}
}  // namespace

std::string RandomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return Base64Url(raw.data(), raw.size());
}

std::string HashToken(std::string_view token) {
  // No key or salt goes in: equal tokens must give equal digests, or a stored one could not be
  // found again.
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  return Hex(digest.data(), digest.size());
}

std::string PkceChallenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return Base64Url(digest.data(), digest.size());
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both texts, so unequal sizes are settled before it.
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewSigningSeed() {
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  return Hex(seed.data(), seed.size());
}

Result<std::string> SignJwt(std::string_view seed_hex, const nlohmann::json& claims) {
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::size_t seed_len = 0;
  // With no end pointer given, a character that is not hex fails the call; the length check
  // catches a seed that is too short.
  if (sodium_hex2bin(seed.data(), seed.size(), seed_hex.data(), seed_hex.size(), nullptr, &seed_len, nullptr) != 0 ||
      seed_len != seed.size()) {
    return Error("the signing key is malformed");
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const std::string header = R"({"alg":"EdDSA","typ":"JWT"})";
  const std::string payload = claims.dump();
  // The signature covers this encoded text, not the JSON, so the same string must be what is
  // returned.
  std::string input = Base64Url(reinterpret_cast<const unsigned char*>(header.data()), header.size()) + "." +
                      Base64Url(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       sk.data());
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(seed.data(), seed.size());
  return input + "." + Base64Url(signature.data(), signature.size());
}

}  // namespace kelvoran::service
