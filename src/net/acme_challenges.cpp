/*
 * Keeps pending challenge answers as files, in one directory for HTTP-01 and another for
 * TLS-ALPN-01. Writing, removing and looking up each check the token or name first, because that
 * text becomes part of a path. The functions share no state but the directories, so a lookup finds
 * whatever was last put there, by this process or another.
 */
#include "net/acme_challenges.hpp"

#include <cctype>

#include "platform/files.hpp"

namespace ostrivo {

namespace {

const std::string kHttpDir = std::string(kAcmeDirectory) + "/http-01/";
const std::string kAlpnDir = std::string(kAcmeDirectory) + "/tls-alpn-01/";

bool ensureDirectory(const std::string& dir) {
  std::string error;
  return makeDirectories(dir, error);
}

}  // namespace

bool isChallengeToken(std::string_view token) {
  // Lengths of 1 to 256 pass. With '/' and '.' refused below, a token cannot lead out of its
  // directory.
  if (token.empty() || token.size() > 256) return false;
  // The cast matters: a negative char passed to isalnum is undefined behaviour.
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

bool isCertifiableName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos)
    return false;
  // Upper case is refused, not converted: "Example.org" fails where "example.org" passes.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

bool putHttpChallenge(const std::string& token, const std::string& keyAuthorization) {
  if (!isChallengeToken(token) || !ensureDirectory(kHttpDir)) return false;
  return writeFileWhole(kHttpDir + token, keyAuthorization, {0644, true, false});
}

void removeHttpChallenge(const std::string& token) {
  if (isChallengeToken(token)) removeFile(kHttpDir + token);
}

std::optional<std::string> httpChallengeAnswer(std::string_view token) {
  std::string answer;
  // A malformed token and a failed read look the same to the caller.
  if (!isChallengeToken(token) || !readFile(kHttpDir + std::string(token), answer, ContentAccess::Disk))
    return std::nullopt;
  return answer;
}

bool putAlpnChallenge(const std::string& name, const std::string& certPem, const std::string& keyPem) {
  if (!isCertifiableName(name) || !ensureDirectory(kAlpnDir)) return false;
  // The key first: a certificate without its key is never half-served.
  return writeFileWhole(kAlpnDir + name + ".key", keyPem, {0600, true, false}) &&
         writeFileWhole(kAlpnDir + name + ".crt", certPem, {0644, true, false});
}

void removeAlpnChallenge(const std::string& name) {
  if (!isCertifiableName(name)) return;
  // The reverse of the writing order, so the key is not the first to go.
  removeFile(kAlpnDir + name + ".crt");
  removeFile(kAlpnDir + name + ".key");
}

std::shared_ptr<Certificate> alpnChallengeCertificate(const std::string& name) {
  if (!isCertifiableName(name)) return nullptr;
  auto loaded = loadCertificatePair(kAlpnDir + name + ".crt", kAlpnDir + name + ".key");
  // Any other outcome of loading is dropped, and the caller gets nullptr as for a refused name.
  if (auto* cert = std::get_if<std::shared_ptr<Certificate>>(&loaded)) return *cert;
  return nullptr;
}

}  // namespace ostrivo
