// Which certificates the server obtains by itself, and the background
// thread that orders and renews them. The server never waits for it: it
// serves at once with the pairs it has, and a pair that arrives replaces the
// old one on disk and in the certificate cache without a restart.
#pragma once
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "acme/crypto.hpp"
#include "acme/settings.hpp"

namespace ostrivo::acme {

// One certificate: the file stem under cert/ that the certificate selection
// reads for every name of the group, and those names (the stem first).
struct CertificateGroup {
  std::string file;
  std::vector<std::string> names;
};

// A name worth a certificate: a dot, no port, not an IP literal, only the
// characters a host name has (lower case).
bool isCertifiableDnsName(std::string_view name);

// The certifiable names among candidates, grouped by the file that the
// certificate selection reads for them ("x.y.z" -> "y.z"), in name order.
std::vector<CertificateGroup> groupNames(const std::vector<std::string>& candidates);

// The groups of the current working directory: its site directories, the
// primary domain and acme_names.
std::vector<CertificateGroup> certificateGroups(const AcmeSettings& settings, const std::string& domain);

// The pair in cert/ for a group as it stands.
struct PairStatus {
  bool loads = false;   // the pair loads and its key matches
  bool covers = false;  // every name of the group is among its names
  CertificateFacts facts;
  std::string error;  // why it does not load
  // Why it does not verify against the system's trust store and
  // acme_ca_file (a self-signed pair, an expired one, another CA's test
  // pair); empty when it verifies. Such a pair is replaced at once.
  std::string untrusted;
};
PairStatus inspectPair(const CertificateGroup& group, const std::string& caFile);
// When a third of the certificate's lifetime is left: it is renewed from then.
std::time_t renewalDue(const CertificateFacts& facts);
// Kept while it covers the group and more than a third of its lifetime is left.
bool pairIsGoodUntilRenewal(const PairStatus& pair, std::time_t now);

// Starts the background thread (once), when settings.enabled.
void startCertificateRenewal(const AcmeSettings& settings, const std::string& domain);

// For --check: each group, its file, names, issuer, expiry and the last
// ACME error that a running server recorded.
void describeCertificateGroups(const AcmeSettings& settings, const std::string& domain, std::ostream& out);

}  // namespace ostrivo::acme
