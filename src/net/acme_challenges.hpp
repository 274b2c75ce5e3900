// The pending answers of ACME challenges, kept as files under cert/acme/ so
// that every instance sharing cert/ answers the challenges of the others.
// The ACME client (src/acme/) fills the store; the listeners only read it:
// HTTP-01 before any middleware (handlers/acme_challenge), TLS-ALPN-01 inside the handshake.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/tls.hpp"

namespace ostrivo {

// Where the ACME client keeps its account key, status and pending answers.
inline constexpr const char* kAcmeDirectory = "cert/acme";
// The path prefix that HTTP-01 validations ask for.
inline constexpr std::string_view kHttpChallengePrefix = "/.well-known/acme-challenge/";

// A token as the CA hands it out: base64url characters, 1 to 256 of them.
bool isChallengeToken(std::string_view token);
// A host name as it may name a file: lower-case letters, digits, '-' and
// '.', no leading dot and no "..".
bool isCertifiableName(std::string_view name);

// HTTP-01: the key authorization answered for the token.
bool putHttpChallenge(const std::string& token, const std::string& keyAuthorization);
void removeHttpChallenge(const std::string& token);
std::optional<std::string> httpChallengeAnswer(std::string_view token);

// TLS-ALPN-01: the self-signed certificate answered for the name to a
// client that offers only "acme-tls/1".
bool putAlpnChallenge(const std::string& name, const std::string& certPem, const std::string& keyPem);
void removeAlpnChallenge(const std::string& name);
std::shared_ptr<Certificate> alpnChallengeCertificate(const std::string& name);

}  // namespace ostrivo
