// The ACME protocol (RFC 8555) as one blocking conversation with the CA, run
// on the renewal thread: directory, nonces, account, order, authorizations
// and their challenges, finalization and the certificate's download.
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/crypto.hpp"
#include "acme/https_client.hpp"
#include "acme/settings.hpp"

namespace ostrivo::acme {

// Why an order failed, in one line; retryAfter when the CA said when to
// come back (Retry-After, rate limits).
struct AcmeFailure : std::runtime_error {
  std::chrono::seconds retryAfter{0};
  AcmeFailure(const std::string& what, std::chrono::seconds after = {}) : std::runtime_error(what), retryAfter(after) {}
};

enum class ChallengeKind { Http01, TlsAlpn01 };

class AcmeClient {
 public:
  AcmeClient(const AcmeSettings& settings, EVP_PKEY* accountKey);
  // The PEM chain (leaf first) of a certificate for names whose request is
  // signed with certificateKey; tries the challenge kinds in the order
  // given. Throws AcmeFailure.
  std::string orderCertificate(const std::vector<std::string>& names, EVP_PKEY* certificateKey,
                               const std::vector<ChallengeKind>& kinds);

 private:
  struct Reply {
    HttpsReply https;
    nlohmann::json body;  // null unless the answer was JSON
  };
  void ensureAccount();
  std::string newNonce();
  // A signed POST; payload null is POST-as-GET. badNonce is retried with
  // the nonce the rejection carried.
  Reply post(const std::string& url, const nlohmann::json& payload);
  Reply get(const std::string& url);
  void authorize(const std::string& authorizationUrl, const std::vector<ChallengeKind>& kinds);
  // Polls an order or authorization until its status is none of `pending`.
  nlohmann::json pollUntilSettled(const std::string& url, std::initializer_list<const char*> pending);
  const std::string& directoryUrl(const char* name);

  const AcmeSettings& settings_;
  EVP_PKEY* accountKey_;
  HttpsOptions https_;
  nlohmann::json directory_;
  std::string nonce_;
  std::string accountUrl_;
};

// The time to wait that a Retry-After value gives (seconds or a date, at
// most a week), 0 when absent, past or unreadable.
std::chrono::seconds retryAfterSeconds(const std::string& value);

}  // namespace ostrivo::acme
