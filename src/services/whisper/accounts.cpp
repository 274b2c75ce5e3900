/*
 * Turns a name and password into a signed whisper token, and such a token back into an identity.
 * Login binds the request body, asks the guard, registers or checks the account, signs a token and
 * parses that token back to fill its answer. The message routes come in through identityOf and
 * userExists instead. Account rows count time in milliseconds, tokens in seconds.
 */
#include "services/whisper/accounts.hpp"

#include <ctime>
#include <optional>

#include "base/log.hpp"
#include "platform/clock.hpp"
#include "services/credentials.hpp"
#include "services/json_answer.hpp"
#include "services/jwt.hpp"
#include "services/login_guard.hpp"
#include "services/login_input.hpp"
#include "services/myauth/myauth.hpp"
#include "services/settings.hpp"
#include "services/whisper/storage.hpp"

namespace ostrivo::whisper {

namespace {

constexpr std::int64_t kTokenLifetime = 2592000;  // 30 days, in seconds
const char* const kIssuer = "whisper";

const char* const kRegister = "insert into account (name,pswd,stamp,expire,phone,email) values (?,?,?,?,?,?)";
// The row by name; the credential is judged here, never by the collation.
const char* const kCheck = "select name,pswd from account WHERE name=?";
// Stored again hashed, unless another login did so meanwhile.
const char* const kRestore = "update account set pswd=? WHERE name=? && pswd=?";
const char* const kExtend = "update account set expire=? WHERE name=?";
const char* const kExists = "select name from account WHERE name=?";

// Both branches end with the same sub, so a successful registration also logs the caller in. It
// returns false when hashing fails, the insert is refused or the password is wrong, and sub is
// then left untouched.
bool registerOrCheckAccount(const LoginInput& input, std::string& sub) {
  std::int64_t now = nowMillis();
  if (input.register_) {
    // A taken name refuses the insert by its primary key.
    std::string hashed = hashCredential(input.password);
    // hashCredential reports failure with an empty string; stopping here keeps an empty pswd from
    // being stored.
    if (hashed.empty() ||
        !run(kRegister, {input.username, hashed, now, now + kAccountLifetime, input.phone, input.email}).ok)
      return false;
  } else {
    DbResult found = run(kCheck, {input.username});
    // Stays empty when the query fails as well as when no row has the name, so both reach the
    // check as "nothing stored".
    std::optional<std::string> stored;
    if (found.ok && !found.rows.empty()) stored = columnText(found.rows[0], 1);
    CredentialCheck check = checkStoredCredential(stored, input.password);
    if (check == CredentialCheck::Wrong) {
      logLine("error jkfiafjclmv");  // log text kept as it is
      return false;
    }
    // The password is right but its stored form is due for renewal. The old value goes along as
    // the last parameter, so a row changed in the meantime stays as it is; the login succeeds
    // whether or not this update does.
    if (check == CredentialCheck::RightRehash) {
      std::string hashed = hashCredential(input.password);
      if (!hashed.empty()) run(kRestore, {hashed, input.username, *stored});
    }
    // The year counts from this login, so regular use keeps an account out of reach of
    // sweepExpired.
    run(kExtend, {now + kAccountLifetime, input.username});
  }
  sub = "whisper/whisper";
  return true;
}

// The account name travels in jti. With now = 1700000000, exp becomes 1702592000. An empty result
// means signing failed, with the reason in error and in the log.
std::string generateToken(const std::string& name, const std::string& sub, std::string& error) {
  TokenClaims claims;
  claims.iss = kIssuer;
  claims.sub = sub;
  std::int64_t now = nowSeconds();
  claims.exp = now + kTokenLifetime;
  claims.iat = now;
  claims.jti = name;
  std::string token = signToken(claims, serviceSettings().whisperTokenKey, &error);
  if (token.empty()) logLine(error);
  return token;
}

bool loginCheck(const LoginInput& input, std::string& token, std::string& error) {
  std::string sub;
  if (!registerOrCheckAccount(input, sub)) {
    error = "ERROR user para kkkl";  // the answer's text, kept as clients have seen it
    return false;
  }
  token = generateToken(input.username, sub, error);
  return !token.empty();
}

bool parseToken(const std::string& token, Identity& who, std::string& error) {
  return myauth::parseToken(token, serviceSettings().whisperTokenKey, kIssuer, who, error, false);
}

}  // namespace

// A failed parse returns a fresh Identity, so nothing that parsing may already have put into who
// reaches the caller.
Identity identityOf(const std::string& token) {
  Identity who;
  std::string error;
  if (!parseToken(token, who, error)) {
    logLine(error);
    return {};
  }
  return who;
}

// A failed query also gives false, so callers treat a database error like an unknown name.
bool userExists(const std::string& name) {
  DbResult found = run(kExists, {name});
  return found.ok && !found.rows.empty();
}

void Login(Context& ctx) {
  logLine("whisper login----------------------------------------");  // log text kept as it is
  LoginInput input;
  std::string error;
  if (!bindLoginInput(ctx.req.body, input, error, true)) {
    sendJson(ctx, 400, {{"error", error}}, false);
    return;
  }
  // Static, so one guard serves all requests to this route and outlives each of them.
  static LoginGuard guard("/whisperLogin");
  if (guard.refused(ctx, input.username)) return;
  std::string token;
  Identity who;
  // The new token is parsed only after loginCheck succeeded; that parse fills who for the answer.
  // Whichever step fails, the client gets the same 404 text, and the attempt is reported to the
  // guard.
  if (!loginCheck(input, token, error) || !parseToken(token, who, error)) {
    guard.failed(ctx, input.username);
    sendJson(ctx, 404, {{"error", "username or password is incorrect"}}, false);
    return;
  }
  guard.succeeded(ctx);
  sendJson(ctx, 200, {{"prj", who.project}, {"team", who.team}, {"token", token}, {"user", who.user}}, false);
}

}  // namespace ostrivo::whisper
