/*
 * Builds and checks compact HMAC-signed tokens of three base64url segments joined by dots.
 * signToken serialises header and claims, signs the joined text and appends the MAC. verifyToken
 * goes the other way and stops at the first failure: segments, base64, JSON, algorithm, signature,
 * then the time claims, so no claim is judged before the signature has matched. claimText and
 * splitSubject turn verified claims into plain strings for the callers. Nothing is shared between
 * calls; key and current time come in as arguments.
 */
#include "services/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

// Null for any other name, "none" included; verifyToken refuses the token on null before it
// computes a MAC.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// HMAC fills a buffer sized for the largest digest and reports the real length, 32 bytes for
// SHA-256 and 64 for SHA-512. The result is raw bytes, possibly with zeros, hence the assign with
// a length.
bool hmac(const EVP_MD* md, std::string_view key, std::string_view data, std::string& out) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &length))
    return false;
  out.assign(reinterpret_cast<char*>(mac), length);
  return true;
}

// A numeric time claim as whole seconds; false when it is not a number.
bool timeClaim(const nlohmann::ordered_json& claims, const char* name, bool& present, std::int64_t& seconds) {
  // An absent or null claim returns true with present false and leaves seconds untouched, so
  // callers must test present before they read seconds.
  auto it = claims.find(name);
  present = it != claims.end() && !it->is_null();
  if (!present) return true;
  if (it->is_number_integer()) {
    seconds = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow.
    // Fractions are cut toward zero: 1700000000.9 becomes 1700000000.
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return false;
    seconds = static_cast<std::int64_t>(std::trunc(value));
    return true;
  }
  return false;
}

}  // namespace

std::string signToken(const TokenClaims& claims, std::string_view key, std::string* error) {
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json body;
  body["iss"] = claims.iss;
  body["sub"] = claims.sub;
  body["exp"] = claims.exp;
  body["iat"] = claims.iat;
  body["jti"] = claims.jti;
  std::string input;
  try {
    // The dot is not in the base64url alphabet, so it separates the segments unambiguously. The
    // MAC covers exactly this text, dot included.
    input = base64UrlEncode(header.dump()) + "." + base64UrlEncode(body.dump());
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 gets here.
    if (error) *error = e.what();
    return {};
  }
  std::string mac;
  if (!hmac(EVP_sha256(), key, input, mac)) {
    if (error) *error = "signing failed";
    return {};
  }
  return input + "." + base64UrlEncode(mac);
}

VerifiedToken verifyToken(std::string_view token, std::string_view key, std::int64_t now) {
  VerifiedToken result;
  // Exactly two dots are required. In "a.b.c" dot1 is 1 and dot2 is 3, which gives the segments at
  // 0, 2 and 4.
  std::size_t dot1 = token.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    result.error = "token contains an invalid number of segments";
    return result;
  }
  std::string headerText, claimsText, signature;
  if (!base64UrlDecode(token.substr(0, dot1), headerText) ||
      !base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), claimsText) ||
      !base64UrlDecode(token.substr(dot2 + 1), signature)) {
    result.error = "token is malformed: illegal base64 data";
    return result;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the test below.
  nlohmann::json header = nlohmann::json::parse(headerText, nullptr, false);
  nlohmann::ordered_json claims = nlohmann::ordered_json::parse(claimsText, nullptr, false);
  if (!header.is_object() || !claims.is_object()) {
    result.error = "token is malformed: not a JSON object";
    return result;
  }
  auto alg = header.find("alg");
  const EVP_MD* md = alg != header.end() && alg->is_string() ? hmacDigest(alg->get<std::string>()) : nullptr;
  if (!md) {
    result.error = "Unexpected signing method";
    return result;
  }
  std::string expected;
  // The MAC is taken over the segments as received, not over re-serialised JSON, whose bytes could
  // differ. The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes
  // from both buffers.
  if (!hmac(md, key, token.substr(0, dot2), expected) || expected.size() != signature.size() ||
      CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
    result.error = "signature is invalid";
    return result;
  }
  bool present = false;
  std::int64_t seconds = 0;
  if (!timeClaim(claims, "exp", present, seconds)) {
    result.error = "invalid type for claim exp";
    return result;
  }
  // A token whose exp equals now is already expired, while iat or nbf equal to now passes below.
  if (present && !(seconds > now)) {
    result.error = "token is expired";
    return result;
  }
  if (!timeClaim(claims, "iat", present, seconds)) {
    result.error = "invalid type for claim iat";
    return result;
  }
  if (present && seconds > now) {
    result.error = "token used before issued";
    return result;
  }
  if (!timeClaim(claims, "nbf", present, seconds)) {
    result.error = "invalid type for claim nbf";
    return result;
  }
  if (present && now < seconds) {
    result.error = "token is not valid yet";
    return result;
  }
  result.ok = true;
  result.claims = std::move(claims);
  return result;
}

std::string claimText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    double v = value.get<double>();
    // Below 9e15 a double holds every whole number exactly, so 3600.0 gives "3600" where the JSON
    // dump would give "3600.0".
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15)
      return std::to_string(static_cast<std::int64_t>(v));
  }
  if (value.is_null()) return "<nil>";
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool splitSubject(const std::string& sub, std::string& project, std::string& team) {
  std::size_t slash = sub.find('/');
  if (slash == std::string::npos) return false;
  project = sub.substr(0, slash);
  std::size_t next = sub.find('/', slash + 1);
  // For "quarn/test/x" the slashes are at 5 and 10, so team takes 10 - 5 - 1 = 4 characters,
  // "test". Either part may come out empty, as in "quarn/", and the result is still true.
  team = sub.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
  return true;
}

}  // namespace ostrivo
