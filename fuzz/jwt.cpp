// Tokens from the Authorization header: any text, and tokens built from the
// input's header and claims that carry a correct HS256/HS384/HS512
// signature, so that the claim checks are reached too.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.hpp"
#include "services/jwt.hpp"

using namespace ostrivo;

namespace {
std::string sign(const EVP_MD* md, const std::string& key, const std::string& input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
            input.size(), mac, &length))
    std::abort();
  return base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

void look(const VerifiedToken& v) {
  if (v.ok == !v.error.empty()) std::abort();
  if (!v.ok) return;
  if (!v.claims.is_object()) std::abort();
  for (const auto& [name, value] : v.claims.items()) claimText(value);
  auto sub = v.claims.find("sub");
  if (sub != v.claims.end()) {
    std::string project, team;
    splitSubject(claimText(*sub), project, team);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* algs[] = {"HS256", "HS384", "HS512", "none", "RS256"};
  static const EVP_MD* mds[] = {EVP_sha256(), EVP_sha384(), EVP_sha512(), EVP_sha256(), EVP_sha256()};
  int which = in.ConsumeIntegralInRange<int>(0, 4);
  std::int64_t now = in.ConsumeIntegral<std::int64_t>();
  std::string key = in.ConsumeRandomLengthString(64);
  std::string header = in.ConsumeRandomLengthString(200);
  bool fixedHeader = in.ConsumeBool();
  std::string claims = in.ConsumeRemainingBytesAsString();
  if (fixedHeader) header = std::string("{\"alg\":\"") + algs[which] + "\",\"typ\":\"JWT\"}";

  // The raw input as a token.
  look(verifyToken(claims, key, now));
  // A token with a correct signature over the input's header and claims.
  std::string input = base64UrlEncode(header) + "." + base64UrlEncode(claims);
  std::string token = input + "." + sign(mds[which], key, input);
  VerifiedToken v = verifyToken(token, key, now);
  look(v);
  // The same token with another key never passes.
  if (verifyToken(token, key + "x", now).ok) std::abort();
  std::string project, team;
  if (splitSubject(claims, project, team) && project.size() + team.size() >= claims.size()) std::abort();
  return 0;
}
