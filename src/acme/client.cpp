/*
 * Obtains a certificate from an ACME CA by carrying one order through on the calling thread,
 * blocking while it waits. orderCertificate drives the sequence: account, order, a challenge
 * answered per authorization, certificate request, download. The signed requests go through post,
 * which shares nonce_ and accountUrl_ with the other steps, so the account has to exist before
 * anything but newAccount is posted. The directory is fetched on first need and then kept. Steps
 * report trouble by throwing AcmeFailure, so a step runs only after those before it succeeded.
 */
#include "acme/client.hpp"

#include <thread>

#include "base/http_date.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "net/acme_challenges.hpp"

namespace ostrivo::acme {

namespace {

// A CA that keeps rejecting nonces (a test CA may reject half of them) is
// given this many tries per request.
constexpr int kNonceTries = 20;
// How long a validation or an issuance may take before the order is given up.
constexpr std::chrono::seconds kSettleLimit{90};

// Works with a null body too: a 503 without JSON gives just "HTTP 503", while a problem document
// adds its type and detail after the status.
std::string problemText(const HttpsReply& reply, const nlohmann::json& body) {
  std::string text = "HTTP " + std::to_string(reply.status);
  if (body.is_object()) {
    text += " " + body.value("type", std::string("(no type)"));
    text += ": " + body.value("detail", std::string());
  }
  // One line, whatever the CA wrote.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Exceptions are switched off, so text that is not JSON becomes null, and callers tell it apart
// with is_object().
nlohmann::json parseJson(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// The contains test has to come before object[key]: on a const json object, operator[] with a
// missing key is undefined behaviour.
std::string stringField(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string())
    throw AcmeFailure(std::string("the CA's answer lacks \"") + key + "\"");
  return object[key].get<std::string>();
}

const char* challengeType(ChallengeKind kind) { return kind == ChallengeKind::Http01 ? "http-01" : "tls-alpn-01"; }

}  // namespace

std::chrono::seconds retryAfterSeconds(const std::string& value) {
  // Seconds, or the date to come back at.
  if (auto seconds = parseDecimal<long long>(trim(value), 0, 86400 * 7)) return std::chrono::seconds(*seconds);
  if (auto when = parseHttpDate(trim(value))) {
    std::time_t now = std::time(nullptr);
    // A date already past gives 0 instead of a negative wait, and one ten days ahead (864000 s) is
    // cut to 604800, a week.
    return std::chrono::seconds(*when > now ? std::min<std::time_t>(*when - now, 86400 * 7) : 0);
  }
  return std::chrono::seconds(0);
}

// Keeps a reference to the settings and the bare key pointer without owning either, so both must
// outlive the client.
AcmeClient::AcmeClient(const AcmeSettings& settings, EVP_PKEY* accountKey)
    : settings_(settings), accountKey_(accountKey) {
  https_.caFile = settings.caFile;
}

// The unsigned request, used for the directory, which has to be readable before there is a nonce
// or an account. A transport error carries no waiting time, but an HTTP error passes on the CA's
// Retry-After.
AcmeClient::Reply AcmeClient::get(const std::string& url) {
  Reply reply{httpsExchange("GET", url, "", "", https_), nullptr};
  if (!reply.https.error.empty()) throw AcmeFailure(reply.https.error);
  reply.body = parseJson(reply.https.body);
  if (reply.https.status >= 400)
    throw AcmeFailure(problemText(reply.https, reply.body), retryAfterSeconds(reply.https.header("retry-after")));
  return reply;
}

// directory_ stays null until a fetch succeeds, so a failed one is tried again at the next call.
// The returned reference points into directory_ and holds only while that is left unchanged.
const std::string& AcmeClient::directoryUrl(const char* name) {
  if (directory_.is_null()) {
    Reply reply = get(settings_.directory);
    if (!reply.body.is_object()) throw AcmeFailure("the CA's directory " + settings_.directory + " is not JSON");
    directory_ = reply.body;
  }
  if (!directory_.contains(name) || !directory_[name].is_string())
    throw AcmeFailure(std::string("the CA's directory names no ") + name);
  return directory_[name].get_ref<const std::string&>();
}

// Only the header decides success; the status serves the error message.
std::string AcmeClient::newNonce() {
  HttpsReply reply = httpsExchange("HEAD", directoryUrl("newNonce"), "", "", https_);
  if (!reply.error.empty()) throw AcmeFailure(reply.error);
  std::string nonce = reply.header("replay-nonce");
  if (nonce.empty()) throw AcmeFailure("the CA gave no nonce (HTTP " + std::to_string(reply.status) + ")");
  return nonce;
}

AcmeClient::Reply AcmeClient::post(const std::string& url, const nlohmann::json& payload) {
  for (int attempt = 1;; ++attempt) {
    // Normally the previous answer left a nonce, which saves a round trip; newNonce is for the
    // first request and for answers that carried none.
    if (nonce_.empty()) nonce_ = newNonce();
    nlohmann::json protectedHeader = {{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
    // The new account is identified by its key, everything after by its URL.
    if (accountUrl_.empty()) protectedHeader["jwk"] = nlohmann::json::parse(jwkJson(accountKey_));
    else protectedHeader["kid"] = accountUrl_;
    // A nonce is good for one request. Clearing it before the exchange means that a throw further
    // down cannot leave a spent one for the next post.
    nonce_.clear();
    std::string protected64 = base64UrlEncode(protectedHeader.dump());
    // Null becomes an empty payload, which means POST-as-GET, whereas an empty object is sent as
    // the encoding of {}. The two mean different things to the CA.
    std::string payload64 = payload.is_null() ? std::string() : base64UrlEncode(payload.dump());
    // The signature covers these exact encoded strings, so the same ones must go into the body;
    // dumping the JSON anew could change the bytes.
    std::string signature = signEs256(accountKey_, protected64 + "." + payload64);
    if (signature.empty()) throw AcmeFailure("signing the request failed");
    nlohmann::json jws = {
        {"protected", protected64}, {"payload", payload64}, {"signature", base64UrlEncode(signature)}};
    Reply reply{httpsExchange("POST", url, jws.dump(), "application/jose+json", https_), nullptr};
    if (!reply.https.error.empty()) throw AcmeFailure(reply.https.error);
    // Taken before the status is looked at, because error answers bring a nonce too and the
    // badNonce retry depends on it.
    nonce_ = reply.https.header("replay-nonce");
    // "json" also matches application/problem+json. The certificate download is PEM, so its body
    // stays null and its text is read from https.body.
    if (reply.https.header("content-type").find("json") != std::string::npos) reply.body = parseJson(reply.https.body);
    if (reply.https.status < 400) return reply;
    bool badNonce = reply.body.is_object() && reply.body.value("type", "") == "urn:ietf:params:acme:error:badNonce";
    // Tries 1 to 19 go round again with a newly signed header; a badNonce on the 20th is thrown
    // like other errors.
    if (badNonce && attempt < kNonceTries) continue;
    throw AcmeFailure(problemText(reply.https, reply.body), retryAfterSeconds(reply.https.header("retry-after")));
  }
}

// accountUrl_ is still empty here, so post signs with the full key. For a key the CA already
// knows, newAccount returns the existing account, which is why 201 is told apart in the log.
void AcmeClient::ensureAccount() {
  if (!accountUrl_.empty()) return;
  nlohmann::json request = {{"termsOfServiceAgreed", true}};
  if (!settings_.email.empty()) request["contact"] = {"mailto:" + settings_.email};
  Reply reply = post(directoryUrl("newAccount"), request);
  accountUrl_ = reply.https.header("location");
  if (accountUrl_.empty()) throw AcmeFailure("the CA gave the account no URL");
  logLine(std::string("acme: account ") + (reply.https.status == 201 ? "created " : "reused ") + accountUrl_);
}

// Returns the last body whatever the final status is, so callers must check for the one they want.
// The steady clock keeps the limit unaffected by changes of the system time.
nlohmann::json AcmeClient::pollUntilSettled(const std::string& url, std::initializer_list<const char*> pending) {
  const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
  for (;;) {
    Reply reply = post(url, nullptr);
    std::string status = stringField(reply.body, "status");
    bool waiting = false;
    for (const char* p : pending) waiting = waiting || status == p;
    if (!waiting) return reply.body;
    // Tested only after a poll, so the total can pass 90 s: pending at 89 s, a wait of 10 s, and
    // the failure comes at about 99 s.
    if (std::chrono::steady_clock::now() > giveUp) throw AcmeFailure("still " + status + " after 90 s: " + url);
    // Without Retry-After the value is 0 and the wait becomes 1 s; a CA asking for 120 s is polled
    // again after 10.
    auto wait = std::clamp<std::chrono::seconds>(retryAfterSeconds(reply.https.header("retry-after")),
                                                 std::chrono::seconds(1), std::chrono::seconds(10));
    std::this_thread::sleep_for(wait);
  }
}

void AcmeClient::authorize(const std::string& authorizationUrl, const std::vector<ChallengeKind>& kinds) {
  nlohmann::json authorization = post(authorizationUrl, nullptr).body;
  // The CA may still hold an earlier proof for this name, and then there is nothing to answer.
  if (stringField(authorization, "status") == "valid") return;
  std::string name = stringField(authorization.value("identifier", nlohmann::json::object()), "value");
  const nlohmann::json challenges = authorization.value("challenges", nlohmann::json::array());
  // The kinds form the outer loop so that the caller's preference wins over the order in the CA's
  // list. The first match is final: if it fails, the function throws and does not go on to the
  // next kind.
  for (ChallengeKind kind : kinds) {
    for (const auto& challenge : challenges) {
      if (!challenge.is_object() || challenge.value("type", "") != challengeType(kind)) continue;
      std::string token = stringField(challenge, "token");
      if (!isChallengeToken(token)) throw AcmeFailure("the CA's challenge token is not base64url");
      // Joining the token with the thumbprint ties the answer to the account key that signs the
      // requests.
      std::string keyAuthorization = token + "." + jwkThumbprint(accountKey_);
      // Stays false as well when the challenge certificate could not be made.
      bool placed = false;
      if (kind == ChallengeKind::Http01) {
        placed = putHttpChallenge(token, keyAuthorization);
      } else if (auto pems = alpnChallengeCertificatePem(name, keyAuthorization)) {
        placed = putAlpnChallenge(name, pems->first, pems->second);
      }
      if (!placed) throw AcmeFailure(std::string("cannot place the ") + challengeType(kind) + " answer for " + name);
      nlohmann::json settled;
      try {
        // The empty object tells the CA to start validating, so the answer has to be in place
        // before this post.
        post(stringField(challenge, "url"), nlohmann::json::object());
        settled = pollUntilSettled(authorizationUrl, {"pending", "processing"});
      } catch (...) {
        // The answer is withdrawn on this path as well as after a normal return, so that a failed
        // order leaves none behind.
        kind == ChallengeKind::Http01 ? removeHttpChallenge(token) : removeAlpnChallenge(name);
        throw;
      }
      kind == ChallengeKind::Http01 ? removeHttpChallenge(token) : removeAlpnChallenge(name);
      if (settled.value("status", "") == "valid") return;
      // The reason is in the challenge that failed.
      std::string reason = "authorization of " + name + " is " + settled.value("status", std::string("?"));
      for (const auto& c : settled.value("challenges", nlohmann::json::array()))
        if (c.is_object() && c.contains("error") && c["error"].is_object())
          reason += " (" + c.value("type", std::string()) + ": " + c["error"].value("type", std::string()) + ": " +
                    c["error"].value("detail", std::string()) + ")";
      throw AcmeFailure(reason);
    }
  }
  // Reached only when no challenge matched a requested kind, since a match either returns or
  // throws.
  throw AcmeFailure("the CA offers no usable challenge for " + name);
}

std::string AcmeClient::orderCertificate(const std::vector<std::string>& names, EVP_PKEY* certificateKey,
                                         const std::vector<ChallengeKind>& kinds) {
  ensureAccount();
  nlohmann::json identifiers = nlohmann::json::array();
  for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
  Reply created = post(directoryUrl("newOrder"), {{"identifiers", identifiers}});
  std::string orderUrl = created.https.header("location");
  if (orderUrl.empty()) throw AcmeFailure("the CA gave the order no URL");
  const nlohmann::json& order = created.body;
  if (!order.is_object() || !order.contains("authorizations") || !order["authorizations"].is_array())
    throw AcmeFailure("the CA's order lists no authorizations");
  // One authorization after another, each settled before the next begins; the first failure ends
  // the order.
  for (const auto& url : order["authorizations"]) {
    if (!url.is_string()) throw AcmeFailure("the CA's order lists an authorization that is no URL");
    authorize(url.get<std::string>(), kinds);
  }
  // With its authorizations valid the order should move from pending to ready. Another status
  // here, such as invalid, ends it.
  nlohmann::json ready = pollUntilSettled(orderUrl, {"pending"});
  if (ready.value("status", "") != "ready")
    throw AcmeFailure("the order is " + ready.value("status", std::string("?")));
  // Signed with the certificate's own key, not the account key, and for the same names as the
  // order.
  std::string csr = certificateRequestDer(certificateKey, names);
  if (csr.empty()) throw AcmeFailure("making the certificate request failed");
  post(stringField(ready, "finalize"), {{"csr", base64UrlEncode(csr)}});
  // "ready" counts as pending this time, because the order may still show it just after
  // finalization.
  nlohmann::json issued = pollUntilSettled(orderUrl, {"ready", "processing"});
  if (issued.value("status", "") != "valid")
    throw AcmeFailure("the order is " + issued.value("status", std::string("?")) + " after finalization");
  Reply certificate = post(stringField(issued, "certificate"), nullptr);
  return certificate.https.body;
}

}  // namespace ostrivo::acme
