#include "acme/renewal.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "acme/client.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/strings.hpp"
#include "net/acme_challenges.hpp"
#include "net/tls.hpp"
#include "platform/files.hpp"

namespace ostrivo::acme {

namespace {

using Clock = std::chrono::system_clock;

const std::string kAccountKeyFile = std::string(kAcmeDirectory) + "/account.key";
// The last error of each group, for --check (another process).
const std::string kStatusFile = std::string(kAcmeDirectory) + "/status.json";
// A good pair is read from disk again after this long, give or take the jitter, or sooner when its
// renewal falls due earlier.
constexpr std::chrono::hours kCheckInterval{12};
// How often the working directory is looked at for new site directories.
constexpr std::chrono::seconds kRescanInterval{10};
// Caps both the doubling wait and a wait that an AcmeFailure asks for, so a failing group is tried
// again within a day.
constexpr std::chrono::seconds kLongestBackOff{86400};

// Zero stands for no date and gives "-", the text the buffer starts with. gmtime_r fills a local
// struct, as gmtime's shared one could be overwritten by another thread.
std::string dateText(std::time_t when) {
  char buffer[32] = "-";
  std::tm tm{};
  if (when && gmtime_r(&when, &tm)) std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buffer;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// The first wait after a failure (one minute); a test may shorten it.
std::chrono::seconds firstBackOff() {
  // A value that parseDecimal refuses counts as unset, so the wait is then 60 seconds.
  if (const char* value = std::getenv("OSTRIVO_ACME_FIRST_RETRY"))
    if (auto seconds = parseDecimal<long long>(value, 1, 86400)) return std::chrono::seconds(*seconds);
  return std::chrono::seconds(60);
}

// Gives whole seconds from -spread to +spread, both ends included. For one hour the remainder of
// 7201 lies in 0 to 7200, and taking off 3600 leaves -3600 to 3600.
std::chrono::seconds randomJitter(std::chrono::seconds spread) {
  unsigned int random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  return std::chrono::seconds(static_cast<long long>(random % (2 * spread.count() + 1)) - spread.count());
}

// The account key, made once and kept (0600) so that every start uses the
// same account.
Key accountKey() {
  std::string pem;
  if (readFile(kAccountKeyFile, pem, ContentAccess::Disk)) {
    if (Key key = readPrivateKeyPem(pem); key && EVP_PKEY_is_a(key.get(), "EC")) return key;
    logLine("acme: " + kAccountKeyFile + " holds no P-256 key; it is left alone and no order is made");
    // A null key makes run() return, which ends the renewal thread until the process is started
    // again.
    return nullptr;
  }
  std::string error;
  Key key = generateKey("ec256");
  // The order matters: the directory has to exist before the key file is written into it, and
  // without a key nothing is written at all.
  if (!key || !makeDirectories(kAcmeDirectory, error) ||
      !writeFileWhole(kAccountKeyFile, privateKeyPem(key.get()), {0600, true, true})) {
    logLine("acme: cannot write " + kAccountKeyFile + (error.empty() ? "" : ": " + error));
    return nullptr;
  }
  logLine("acme: account key created in " + kAccountKeyFile);
  return key;
}

struct GroupState {
  CertificateGroup group;
  Clock::time_point nextAttempt{};
  int failures = 0;
  std::string lastError;
  std::time_t notAfter = 0;
  // The line that the CA's own pair does not verify has been logged.
  bool untrustedSaid = false;
};

class Renewal {
 public:
  Renewal(AcmeSettings settings, std::string domain) : settings_(std::move(settings)), domain_(std::move(domain)) {}

  void run() {
    // The client is given a bare pointer to this key. Declared first, the key is destroyed after
    // the client. It is fetched when the first group falls due, so a server with nothing to
    // certify creates no account key.
    Key account;
    std::unique_ptr<AcmeClient> client;
    for (;;) {
      refreshGroups();
      for (std::size_t i = 0; i < stateCount(); ++i) {
        if (Clock::now() < stateCopy(i).nextAttempt) continue;
        if (!account && !(account = accountKey())) return;
        // A client that failed may hold a stale nonce, directory or account
        // (a CA restarted): the next attempt begins afresh.
        if (!client) client = std::make_unique<AcmeClient>(settings_, account.get());
        if (!attempt(i, *client)) client.reset();
      }
      writeStatus();
      // Site directories made while running are seen at the next look.
      Clock::time_point wake = Clock::now() + kRescanInterval;
      // The rescan limits the sleep to 10 seconds and a nearer attempt shortens it: a group 12
      // hours away leaves 10 seconds, one with 3 seconds of back-off left wakes the loop after 3.
      // A time already past makes sleep_until return at once.
      for (std::size_t i = 0; i < stateCount(); ++i) wake = std::min(wake, stateCopy(i).nextAttempt);
      std::this_thread::sleep_until(wake);
    }
  }

  // Expiry of each group's certificate, for the status page.
  std::vector<std::pair<std::string, double>> expiries() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, double>> values;
    // A group without a known expiry is left out, as a 0 would read as a certificate that expired
    // in 1970.
    for (const auto& state : states_)
      if (state.notAfter)
        values.emplace_back("name=\"" + metrics::labelValue(state.group.file) + "\"",
                            static_cast<double>(state.notAfter));
    return values;
  }

 private:
  // Takes in new site directories: a new group is looked at now, and so is
  // a group that gained a name (its pair does not cover it).
  void refreshGroups() {
    // The directory is listed before the lock is taken, so a reader of the gauge does not wait for
    // the disk.
    std::vector<CertificateGroup> groups = certificateGroups(settings_, domain_);
    // The flag keeps this to one line per process; the look is repeated about every 10 seconds.
    if (groups.empty() && !warnedEmpty_) {
      logLine("acme: on, but no site directory, domain or acme_names entry is a DNS name: nothing to certify yet");
      warnedEmpty_ = true;
    }
    std::lock_guard lock(mutex_);
    for (CertificateGroup& group : groups) {
      auto known =
          std::find_if(states_.begin(), states_.end(), [&](const GroupState& s) { return s.group.file == group.file; });
      // The comparison includes the order of the names, which groupNames keeps stable. If an
      // unchanged group compared unequal, each look would reset nextAttempt below and undo the
      // back-off.
      if (known != states_.end() && known->group.names == group.names) continue;
      logLine("acme: cert/" + group.file + ".crt covers " + joined(group.names));
      if (known == states_.end()) known = states_.insert(states_.end(), GroupState());
      known->group = std::move(group);
      // The failure count stays, so a group that gained a name after failing carries on with its
      // longer waits if the next order fails too.
      known->nextAttempt = Clock::time_point();
    }
  }

  std::size_t stateCount() {
    std::lock_guard lock(mutex_);
    return states_.size();
  }

  // Returns a copy so that attempt() can spend a whole exchange with the CA on it without holding
  // the mutex. It cannot go stale meanwhile, since the thread using it is the one that makes the
  // changes.
  GroupState stateCopy(std::size_t i) {
    std::lock_guard lock(mutex_);
    return states_[i];
  }

  // A fixed setting gives one kind whatever the count. Under "auto" 0 failures put http-01 first,
  // 1 puts tls-alpn-01 first, 2 puts http-01 first again.
  std::vector<ChallengeKind> challengeKinds(int failures) const {
    if (settings_.challenge == "http-01") return {ChallengeKind::Http01};
    if (settings_.challenge == "tls-alpn-01") return {ChallengeKind::TlsAlpn01};
    // auto: after a failure the other kind goes first (port 80 or 443 may
    // be the one that the CA cannot reach).
    if (failures % 2) return {ChallengeKind::TlsAlpn01, ChallengeKind::Http01};
    return {ChallengeKind::Http01, ChallengeKind::TlsAlpn01};
  }

  // Keeps, or orders and installs, one group's certificate; false when an
  // order failed.
  bool attempt(std::size_t i, AcmeClient& client) {
    GroupState state = stateCopy(i);
    const CertificateGroup& group = state.group;
    PairStatus pair = inspectPair(group, settings_.caFile);
    std::time_t now = Clock::to_time_t(Clock::now());
    auto nextCheck = Clock::now() + kCheckInterval + randomJitter(std::chrono::hours(1));
    // A pair that does not verify (self-signed for a test, another CA's) is
    // replaced at once, not kept for months. One this thread installed is
    // the CA's own: kept by the one-third rule even when its root is not in
    // the store (a staging CA), so that it is not ordered again and again.
    bool ours = state.notAfter && state.notAfter == pair.facts.notAfter;
    if (!pair.untrusted.empty() && pair.loads && ours && !state.untrustedSaid) {
      logLine("acme: cert/" + group.file + ".crt from the CA does not verify against the system's trust store" +
              (settings_.caFile.empty() ? "" : " and " + settings_.caFile) + " (" + pair.untrusted +
              "): browsers will refuse it; kept until its renewal");
      update(i, [](GroupState& s) { s.untrustedSaid = true; });
    }
    if ((pair.untrusted.empty() || ours) && pairIsGoodUntilRenewal(pair, now)) {
      // A short-lived certificate may be due before the next check.
      nextCheck = std::min(nextCheck, Clock::from_time_t(renewalDue(pair.facts)));
      logLine("acme: cert/" + group.file + ".crt kept (" + joined(group.names) + "), valid until " +
              dateText(pair.facts.notAfter));
      // Another instance sharing cert/ renewed it: serve it from now on.
      if (state.notAfter && state.notAfter != pair.facts.notAfter) {
        auto loaded = loadCertificatePair("cert/" + group.file + ".crt", "cert/" + group.file + ".key");
        if (auto* cert = std::get_if<std::shared_ptr<Certificate>>(&loaded)) installTlsCertificate(group.file, *cert);
      }
      update(i, [&](GroupState& s) {
        s.nextAttempt = nextCheck;
        s.notAfter = pair.facts.notAfter;
      });
      return true;
    }
    auto kinds = challengeKinds(state.failures);
    logLine("acme: ordering cert/" + group.file + ".crt for " + joined(group.names) + " (" +
            (!pair.loads                        ? "no usable pair"
             : !pair.covers                     ? "does not cover every name"
             : !pair.untrusted.empty() && !ours ? "does not verify: " + pair.untrusted
                                                : std::string("due for renewal")) +
            ", " +
            (kinds.front() == ChallengeKind::Http01 ? "http-01" : "tls-alpn-01") + " first)");
    try {
      Key key = generateKey(settings_.keyType);
      if (!key) throw AcmeFailure("making the certificate key failed");
      std::string chain = client.orderCertificate(group.names, key.get(), kinds);
      CertificateFacts facts = install(group, chain, key.get());
      std::time_t notAfter = facts.notAfter;
      nextCheck = std::min(nextCheck, Clock::from_time_t(renewalDue(facts)));
      metrics::counter("ostrivo_acme_orders_total", "result=\"success\"").fetch_add(1);
      logLine("acme: cert/" + group.file + ".crt installed (" + joined(group.names) + "), valid until " +
              dateText(notAfter));
      update(i, [&](GroupState& s) {
        s.failures = 0;
        s.lastError.clear();
        s.nextAttempt = nextCheck;
        s.notAfter = notAfter;
      });
      return true;
    } catch (const std::exception& failure) {
      // Anything the CA's answers make go wrong (JSON of an unexpected
      // shape included) ends this order only.
      metrics::counter("ostrivo_acme_orders_total", "result=\"failure\"").fetch_add(1);
      auto wait =
          std::min(kLongestBackOff, std::chrono::seconds(firstBackOff().count() << std::min(state.failures, 20)));
      if (auto* acme = dynamic_cast<const AcmeFailure*>(&failure))
        wait = std::min(kLongestBackOff, std::max(wait, acme->retryAfter));
      logLine("acme: order for cert/" + group.file + ".crt failed: " + failure.what() + "; next try in " +
              std::to_string(wait.count()) + " s");
      update(i, [&](GroupState& s) {
        s.failures++;
        s.lastError = failure.what();
        s.nextAttempt = Clock::now() + wait;
        if (pair.loads) s.notAfter = pair.facts.notAfter;
      });
      return false;
    }
  }

  // Checks what the CA sent, then writes the pair (temporary file and
  // rename each, the key 0600) and puts it into the certificate cache.
  // Returns what it says of itself; throws when it is not a working pair,
  // which then never replaces the one on disk.
  CertificateFacts install(const CertificateGroup& group, const std::string& chainPem, EVP_PKEY* key) {
    // The checks on the chain all come before the first write. The first certificate in it is
    // taken as the server's own, the others as its issuers.
    auto chain = readCertificateChain(chainPem);
    if (chain.empty()) throw AcmeFailure("the CA's certificate is no PEM chain");
    if (X509_check_private_key(chain[0].get(), key) != 1) throw AcmeFailure("the CA's certificate is not for our key");
    CertificateFacts facts = certificateFacts(chain[0].get());
    // The same comparison as in inspectPair. A certificate lacking a name would be judged not to
    // cover the group at the next look, and be ordered again.
    for (const std::string& name : group.names)
      if (std::find(facts.names.begin(), facts.names.end(), name) == facts.names.end())
        throw AcmeFailure("the CA's certificate does not name " + name);
    std::string stem = "cert/" + group.file;
    if (!writeFileWhole(stem + ".key", privateKeyPem(key), {0600, true, true}) ||
        !writeFileWhole(stem + ".crt", chainPem, {0644, true, true}))
      throw AcmeFailure("cannot write " + stem + ".crt/.key: " + std::strerror(errno));
    // Read back from disk rather than built from memory, so the cache holds what a restart would
    // load.
    auto loaded = loadCertificatePair(stem + ".crt", stem + ".key");
    if (auto* error = std::get_if<std::string>(&loaded)) throw AcmeFailure("the written pair does not load: " + *error);
    installTlsCertificate(group.file, std::get<std::shared_ptr<Certificate>>(loaded));
    return facts;
  }

  // Runs the change under the mutex. It must be short and must not call a method that locks, since
  // std::mutex is not recursive and the thread would block on itself.
  template <class Change>
  void update(std::size_t i, Change change) {
    std::lock_guard lock(mutex_);
    change(states_[i]);
  }

  void writeStatus() {
    nlohmann::json status = nlohmann::json::object();
    {
      // The lock covers the copying into JSON and ends before the file is written. Each group gets
      // an entry, with an empty last_error when nothing has failed.
      std::lock_guard lock(mutex_);
      for (const auto& state : states_) status[state.group.file] = {{"last_error", state.lastError}};
    }
    writeFileWhole(kStatusFile, status.dump(2) + "\n");
  }

  AcmeSettings settings_;
  std::string domain_;
  bool warnedEmpty_ = false;
  std::mutex mutex_;  // guards the states against the status page's reads
  std::vector<GroupState> states_;
};

// A missing status file leaves a null value and a broken one a discarded value; neither is an
// object, so both give an empty text. contains() has to come first, because operator[] on a const
// object requires the key to exist.
std::string lastErrorOf(const nlohmann::json& status, const std::string& file) {
  if (!status.is_object() || !status.contains(file) || !status[file].is_object()) return {};
  return status[file].value("last_error", std::string());
}

}  // namespace

bool isCertifiableDnsName(std::string_view name) {
  if (!isCertifiableName(name) || name.find('.') == std::string_view::npos) return false;
  in_addr ignored;
  return inet_pton(AF_INET, std::string(name).c_str(), &ignored) != 1;
}

// For "a.b.example" the file is "b.example" and the group's names are "b.example" and
// "a.b.example": the stem is a name of its group even if no candidate gave it. The map and sets
// drop duplicates and sort, so the same candidates in another order give equal groups, which
// refreshGroups relies on.
std::vector<CertificateGroup> groupNames(const std::vector<std::string>& candidates) {
  std::map<std::string, std::set<std::string>> byFile;
  for (const std::string& name : candidates) {
    if (!isCertifiableDnsName(name)) continue;
    std::string file = shortenServerName(name);
    byFile[file].insert(file);
    byFile[file].insert(name);
  }
  std::vector<CertificateGroup> groups;
  for (auto& [file, names] : byFile) {
    CertificateGroup group{file, {file}};
    for (const std::string& name : names)
      if (name != file) group.names.push_back(name);
    groups.push_back(std::move(group));
  }
  return groups;
}

// Every subdirectory is offered, whatever it holds; groupNames drops those without a dot, such as
// cert. If the listing fails, the configured names and the domain still count.
std::vector<CertificateGroup> certificateGroups(const AcmeSettings& settings, const std::string& domain) {
  std::vector<std::string> candidates = settings.names;
  candidates.push_back(domain);
  if (auto entries = listEntries(".", ContentAccess::Disk))
    for (const DirEntry& entry : *entries)
      if (entry.hasInfo && entry.info.isDirectory) candidates.push_back(entry.name);
  return groupNames(candidates);
}

PairStatus inspectPair(const CertificateGroup& group, const std::string& caFile) {
  PairStatus pair;
  auto loaded = loadCertificatePair("cert/" + group.file + ".crt", "cert/" + group.file + ".key");
  if (auto* error = std::get_if<std::string>(&loaded)) {
    pair.error = *error;
    return pair;
  }
  pair.loads = true;
  const Certificate& certificate = *std::get<std::shared_ptr<Certificate>>(loaded);
  pair.facts = certificateFacts(certificate.leaf);
  pair.untrusted = chainUntrusted(certificate.leaf, certificate.chain, caFile);
  pair.covers = std::all_of(group.names.begin(), group.names.end(), [&](const std::string& name) {
    return std::find(pair.facts.names.begin(), pair.facts.names.end(), name) != pair.facts.names.end();
  });
  return pair;
}

// A 90-day certificate is due 60 days after notBefore, a 6-day one after 4 days.
std::time_t renewalDue(const CertificateFacts& facts) {
  return facts.notAfter - (facts.notAfter - facts.notBefore) / 3;
}

// Without the order check, reversed dates would put the due time after the expiry: notBefore 100
// and notAfter 40 give 40 + 20 = 60. At the due second itself the pair no longer counts as good.
bool pairIsGoodUntilRenewal(const PairStatus& pair, std::time_t now) {
  return pair.loads && pair.covers && pair.facts.notAfter > pair.facts.notBefore && now < renewalDue(pair.facts);
}

void startCertificateRenewal(const AcmeSettings& settings, const std::string& domain) {
  if (!settings.enabled) return;
  // Settings that are off return before the flag is touched, so such a call does not use up the
  // one start.
  static std::once_flag started;
  std::call_once(started, [&] {
    // Lives as long as the process; the thread is never joined, since an
    // exchange with the CA may take up to its time limit.
    auto* renewal = new Renewal(settings, domain);
    metrics::counter("ostrivo_acme_orders_total", "result=\"success\"");
    metrics::counter("ostrivo_acme_orders_total", "result=\"failure\"");
    // The callback keeps the bare pointer and may run at any later time, which is one more reason
    // why the object must never be deleted.
    metrics::addGauge("ostrivo_certificate_expiry_timestamp_seconds",
                      "Expiry of each automatic certificate, by its file name, in seconds since the epoch.",
                      [renewal] { return renewal->expiries(); });
    std::thread([renewal] { renewal->run(); }).detach();
  });
}

void describeCertificateGroups(const AcmeSettings& settings, const std::string& domain, std::ostream& out) {
  out << "automatic certificates (acme: " << (settings.enabled ? "true" : "false") << ", CA " << settings.directory
      << ")\n";
  std::string text;
  nlohmann::json status;
  if (readFile(kStatusFile, text, ContentAccess::Disk)) status = nlohmann::json::parse(text, nullptr, false);
  std::vector<CertificateGroup> groups = certificateGroups(settings, domain);
  if (groups.empty()) out << "  no name to certify\n";
  for (const CertificateGroup& group : groups) {
    PairStatus pair = inspectPair(group, settings.caFile);
    out << "  cert/" << group.file << ".crt: " << joined(group.names) << "\n";
    if (pair.loads)
      out << "    issuer " << pair.facts.issuer << ", expires " << dateText(pair.facts.notAfter)
          << (pair.covers ? "" : ", does not cover every name")
          << (pair.untrusted.empty() ? "" : ", does not verify (" + pair.untrusted + "): replaced at once") << "\n";
    else out << "    no usable pair: " << pair.error << "\n";
    std::string lastError = lastErrorOf(status, group.file);
    out << "    last ACME error: " << (lastError.empty() ? "none" : lastError) << "\n";
  }
}

}  // namespace ostrivo::acme
