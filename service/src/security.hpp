// Passwords, tokens and the identity token's signature (libsodium).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelvoran::service {

// Must succeed once before anything below is used.
Status InitSecurity();

// How much work a password hash costs: the interactive level of argon2id, or
// its minimum (for tests, where the cost is not what is tested).
enum class PasswordCost { kInteractive, kMinimal };

Result<std::string> HashPassword(std::string_view password, PasswordCost cost);
bool VerifyPassword(std::string_view hash, std::string_view password);

// `bytes` random bytes in URL-safe base64 without padding.
std::string RandomToken(std::size_t bytes = 32);
// What the database keeps of a token or code: its BLAKE2b-256 digest, in hex.
std::string HashToken(std::string_view token);
// PKCE's S256: the URL-safe base64 (no padding) of the verifier's SHA-256.
std::string PkceChallenge(std::string_view verifier);
// Equality that takes the same time wherever the texts differ.
bool SecretEquals(std::string_view a, std::string_view b);

// A new Ed25519 signing seed, in hex.
std::string NewSigningSeed();
// A compact JWS (EdDSA) of `claims`, signed with the key of `seed_hex`.
Result<std::string> SignJwt(std::string_view seed_hex, const nlohmann::json& claims);

}  // namespace kelvoran::service
