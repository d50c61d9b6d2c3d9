// PKCE (RFC 7636, S256) for the sign-in: the program makes a secret verifier
// for each sign-in it starts and sends only its challenge with the sign-in
// page; the code that comes back is exchanged with the verifier, so a code
// caught on its way (another program that registered the scheme, say) is of
// no use to anyone else. The client secret ships with every copy of the
// program and proves nothing.
#pragma once

#include <string>
#include <string_view>

namespace kelvoran::auth {

struct PkcePair {
  std::string verifier;   // 43 characters of URL-safe base64: 32 random bytes
  std::string challenge;  // the URL-safe base64 (no padding) of the verifier's SHA-256
};

PkcePair NewPkcePair();
std::string PkceChallenge(std::string_view verifier);

}  // namespace kelvoran::auth
