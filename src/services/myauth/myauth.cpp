/*
 * Turns a name and password into a signed token, and a request's token back into an identity.
 * Login checks TLS, body and throttle in that order, then loginCheck has projectAndTeamOf judge
 * the credential against the table and generateToken sign the result. identityOf runs the reverse
 * path through parseToken with the same key and issuer. The pool, the throttle and the seed hashes
 * are function statics, built on first use and shared by all requests.
 */
#include "services/myauth/myauth.hpp"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "platform/clock.hpp"
#include "services/credentials.hpp"
#include "services/database.hpp"
#include "services/json_answer.hpp"
#include "services/jwt.hpp"
#include "services/login_guard.hpp"
#include "services/login_input.hpp"
#include "services/settings.hpp"

namespace ostrivo::myauth {

namespace {

// The password column holds an Argon2id hash (services/password_hash.hpp),
// hence varchar(255); tables made with char(64) are widened once.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS myauth (name char(64) PRIMARY KEY, password varchar(255) not null, project "
    "char(64) not null, team char(64) not null)";
const char* const kSeed = "INSERT IGNORE INTO myauth (name,password,project,team) VALUES (?,?,?,?)";
// The row by name; the credential is judged here, never by the collation.
const char* const kSelect = "SELECT project,team,password from myauth WHERE name=?";
// Stored again hashed, unless another login did so meanwhile.
const char* const kRestore = "UPDATE myauth SET password=? WHERE name=? AND password=?";

LoginGuard& guard() {
  static LoginGuard g("/login");
  return g;
}

// The seeded rows' credential as clients send it (the SHA-256 digest of the
// configured password, in hexadecimal), hashed once per run.
const std::string& seededCredential(const std::string& password) {
  static std::mutex lock;
  static std::map<std::string, std::string> hashed;
  std::lock_guard guardLock(lock);
  auto it = hashed.find(password);
  // The hash is made while the lock is held, so concurrent logins wait for it instead of each
  // computing their own. Keeping it also spares every later login two costly Argon2id runs.
  if (it == hashed.end()) it = hashed.emplace(password, hashCredential(sha256Hex(password))).first;
  return it->second;
}

// Connections are pooled across requests; every login still runs the table
// statement and both seeds, so a deleted seed row comes back at the next login.
Database& database() {
  const ServiceSettings& s = serviceSettings();
  // The settings are read when the first call constructs the pool; later calls reuse it as it is.
  static Database db(s.db, s.myauthDatabase, s.myauthPassword);
  return db;
}

bool checkDatabase(Database& db) {
  if (!db.run(kCreateTable).ok) {
    logLine("----------create table myauth failure");
    return false;
  }
  static std::atomic<bool> wide{false};
  if (!wide.load()) {
    auto run = [&db](const std::string& sql, const std::vector<DbValue>& values) { return db.run(sql, values); };
    if (!widenCredentialColumn(run, "myauth", "password")) return false;
    // Set only after success, so a failed widening is tried again at the next login.
    wide.store(true);
  }
  const ServiceSettings& s = serviceSettings();
  // INSERT IGNORE leaves an existing row alone, so a password changed in the table is not reset by
  // the seed.
  db.run(kSeed, {std::string("admin"), seededCredential(s.siteSeedAdmin), std::string("admin"), std::string("admin")});
  db.run(kSeed, {std::string("test"), seededCredential(s.siteSeedTest), std::string("quarn"), std::string("test")});
  return true;
}

// Reports failure by leaving project and team untouched: each early return comes before the
// assignments at the end. loginCheck passes in empty strings and takes an empty one as a refusal,
// so a row with an empty project or team cannot log in either.
void projectAndTeamOf(const std::string& name, const std::string& password, std::string& project, std::string& team) {
  Database& db = database();
  if (!checkDatabase(db)) return;
  DbResult rows = db.run(kSelect, {name});
  if (!rows.ok) return;
  // An unknown name goes into the check as nullopt instead of returning early. The code after the
  // check reads rows.rows[0] and *stored without another test, so it depends on a missing row
  // being judged Wrong.
  std::optional<std::string> stored;
  if (!rows.rows.empty()) stored = columnText(rows.rows[0], 2);
  CredentialCheck check = checkStoredCredential(stored, password);
  if (check == CredentialCheck::Wrong) return;
  if (check == CredentialCheck::RightRehash) {
    std::string hashed = hashCredential(password);
    // An empty hash means hashing failed, and storing it would destroy the credential. The login
    // itself succeeds whether or not the row is rewritten.
    if (!hashed.empty()) db.run(kRestore, {hashed, name, *stored});
  }
  project = columnText(rows.rows[0], 0);
  team = columnText(rows.rows[0], 1);
}

std::string generateToken(const std::string& name, const std::string& project, const std::string& team,
                          std::string& error) {
  TokenClaims claims;
  claims.iss = serviceSettings().domain;
  // parseToken later splits this at the first slash: project "quarn" and team "test" travel as
  // "quarn/test". The name travels in jti.
  claims.sub = project + "/" + team;
  claims.iat = nowSeconds();
  claims.exp = nowSeconds() + tokenLifetime(name);
  claims.jti = name;
  std::string token = signToken(claims, serviceSettings().siteTokenKey, &error);
  if (token.empty()) logLine(error);
  return token;
}

bool loginCheck(const std::string& username, const std::string& password, std::string& token, std::string& error) {
  std::string project, team;
  projectAndTeamOf(username, password, project, team);
  if (project.empty() || team.empty()) {
    // This text stays internal, because Login answers every failed check with one message that
    // does not tell an unknown name from a wrong password.
    error = "project null or team null";
    return false;
  }
  token = generateToken(username, project, team, error);
  return !token.empty();
}

}  // namespace

std::int64_t tokenLifetime(const std::string& name) { return name == "admin" ? 3600 : 864000; }

// On false, who is unchanged: splitSubject writes only when it succeeds, and nothing after it can
// fail.
bool parseToken(const std::string& token, const std::string& key, const std::string& issuer, Identity& who,
                std::string& error, bool logClaims) {
  VerifiedToken verified = verifyToken(token, key, nowSeconds());
  if (!verified.ok) {
    error = verified.error;
    return false;
  }
  // Claims are logged only once the signature and times have passed, but before the issuer is
  // compared, so a token from another issuer with the same key still shows up in the log.
  if (logClaims) {
    for (auto& [name, value] : verified.claims.items()) logLine(name + "=" + claimText(value));
  }
  auto iss = verified.claims.find("iss");
  if (iss == verified.claims.end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    error = "not issued by " + issuer;
    return false;
  }
  auto sub = verified.claims.find("sub");
  // A missing sub becomes "<nil>", which has no slash and is therefore refused by splitSubject. A
  // missing jti does not refuse the token; the user is then "<nil>".
  std::string subject = sub == verified.claims.end() ? std::string("<nil>") : claimText(*sub);
  if (!splitSubject(subject, who.project, who.team)) {
    error = "proj and team ererer";
    return false;
  }
  auto jti = verified.claims.find("jti");
  who.user = jti == verified.claims.end() ? std::string("<nil>") : claimText(*jti);
  return true;
}

Identity identityOf(const Context& ctx) {
  Identity who;
  std::string error;
  const ServiceSettings& s = serviceSettings();
  // A request without a token takes this path too: the empty string has no segments, so the reason
  // is logged and three empty strings are returned.
  if (!parseToken(requestToken(ctx), s.siteTokenKey, s.domain, who, error, true)) {
    logLine(error);
    return {};
  }
  return who;
}

void Login(Context& ctx) {
  if (!ctx.tls) {
    sendJson(ctx, 400, {{"error", "need https"}}, false);
    return;
  }
  LoginInput input;
  std::string error;
  if (!bindLoginInput(ctx.req.body, input, error, false)) {
    sendJson(ctx, 400, {{"error", error}}, false);
    return;
  }
  // Has to come before loginCheck, so that a refused attempt costs neither a database query nor a
  // password hash. The 429 is already written when this returns true.
  if (guard().refused(ctx, input.username)) return;
  std::string token;
  if (!loginCheck(input.username, input.password, token, error)) {
    guard().failed(ctx, input.username);
    sendJson(ctx, 400, {{"error", "username or password is incorrect"}}, false);
    return;
  }
  guard().succeeded(ctx);
  sendJson(ctx, 200, {{"token", token}}, false);
}

}  // namespace ostrivo::myauth
