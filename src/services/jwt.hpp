// JSON Web Tokens signed with HMAC (HS256 to sign; HS256, HS384 and HS512
// accepted). Own code on OpenSSL's HMAC rather than libjwt 1.10, because that
// library writes claims in sorted order, while our tokens keep the claim
// order iss, sub, exp, iat, jti; verification still uses a constant-time
// comparison of the signature.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivo {

struct TokenClaims {
  std::string iss, sub, jti;
  std::int64_t iat = 0, exp = 0;
};

// HS256 token with header {"alg":"HS256","typ":"JWT"}; empty on failure, with
// the reason in *error.
std::string signToken(const TokenClaims& claims, std::string_view key, std::string* error);

struct VerifiedToken {
  bool ok = false;
  std::string error;              // the reason when !ok
  nlohmann::ordered_json claims;  // the claims as sent, when ok
};

// Checks the algorithm family, the signature and the time claims (exp after
// now, iat not after now, nbf reached; whole seconds, no leeway; absent ones pass).
VerifiedToken verifyToken(std::string_view token, std::string_view key, std::int64_t nowSeconds);

// The plain text form of a claim value: strings as they are, whole numbers
// without exponent, anything else as compact JSON.
std::string claimText(const nlohmann::ordered_json& value);

// (project, team) from a "project/team[/...]" subject; false with fewer than two parts.
bool splitSubject(const std::string& sub, std::string& project, std::string& team);

}  // namespace ostrivo
