/*
 * Serves the message list and the sending of messages on top of the shared database handle. Both
 * routes first turn the request's token into an identity and then look the account up again,
 * because a token can outlive its row. Get collects counters and the caller's messages into one
 * answer; Post derives hash and expiry from a single time stamp and inserts one row.
 */
#include "services/whisper/messages.hpp"

#include <cstdio>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "services/form.hpp"
#include "services/json_answer.hpp"
#include "services/whisper/accounts.hpp"
#include "services/whisper/storage.hpp"

namespace ostrivo::whisper {

namespace {

using json = nlohmann::ordered_json;  // answers are written in the order built (keys sorted by hand)

// Selects by expire, since messages with "log" carry the far expiry date and stay listed however
// old they are.
const char* const kLogMessages =
    "SELECT src,dst,msg,stamp,hash,expire from message where (dst=? || src=?) && expire>? ORDER BY stamp";
// Selects by send time: an ordinary user sees the last thirty days, even of messages to "log" that
// are stored much longer.
const char* const kUserMessages =
    "SELECT src,dst,msg,stamp,hash,expire from message where (dst=? || src=?) && stamp>? ORDER BY stamp";
const char* const kInsert = "INSERT INTO message (dst,src,msg,stamp,hash,expire,host) VALUES (?,?,?,?,?,?,?)";

// The code goes out twice, as HTTP status and inside the body.
void answer(Context& ctx, int code, const char* message) {
  sendJson(ctx, code, {{"code", code}, {"message", message}}, true);
}

// The shared first steps: a whisper token whose project or team is "whisper".
bool authenticate(Context& ctx, Identity& who) {
  // A missing or bad token leaves all fields empty, which fails the test below. One matching field
  // is enough, so the other may still be empty; Get checks for that itself.
  who = identityOf(requestToken(ctx));
  if (who.project != "whisper" && who.team != "whisper") {
    answer(ctx, 401, "failure");
    return false;
  }
  return true;
}

// A failed query counts as 0, so a counter never makes the whole answer fail.
std::int64_t countOf(const char* sql) {
  DbResult result = run(sql);
  return result.ok && !result.rows.empty() ? columnInt(result.rows[0], 0) : 0;
}

std::int64_t countUploads() {
  auto names = listNames("upload");
  return names ? static_cast<std::int64_t>(names->size()) : 0;
}

// The account name "log" picks the other query and the other time bound. The name is passed twice
// because it is matched as receiver and as sender.
json messagesOf(const std::string& name) {
  std::int64_t now = nowMillis();
  DbResult rows =
      name == "log" ? run(kLogMessages, {name, name, now}) : run(kUserMessages, {name, name, now - kMessageLifetime});
  json list = json::array();
  // A failed query gives an empty list, which the client cannot tell from having no messages.
  if (!rows.ok) return list;
  for (const DbRow& row : rows.rows) {
    json msg;  // one message of the answer, its keys in this order
    // The numbers are positions in the select lists above (src 0, dst 1, msg 2, stamp 3, hash 4,
    // expire 5), so both queries must keep that column order.
    msg["stamp"] = columnInt(row, 3);
    msg["expire"] = columnInt(row, 5);
    msg["src"] = columnText(row, 0);
    msg["dst"] = columnText(row, 1);
    msg["msg"] = columnText(row, 2);
    msg["hash"] = columnText(row, 4);
    list.push_back(std::move(msg));
  }
  return list;
}

}  // namespace

// A stamp of 255 ends the text with "ff", one of -255 with "-ff". Adding 1 before negating and
// again afterwards keeps the smallest 64-bit value from overflowing. Sixteen digits, a sign and
// the final zero fit the buffer.
std::string hashInput(const std::string& dst, const std::string& src, const std::string& msg, std::int64_t stamp) {
  char hex[32];
  if (stamp < 0) std::snprintf(hex, sizeof hex, "-%llx", static_cast<unsigned long long>(-(stamp + 1)) + 1ULL);
  else std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(stamp));
  return dst + src + msg + hex;
}

// An ordinary message sent at 1700000000000 expires at 1702592000000.
std::int64_t messageExpire(const std::string& src, const std::string& dst, std::int64_t stamp) {
  return src == "log" || dst == "log" ? kLogMessageExpire : stamp + kMessageLifetime;
}

void Get(Context& ctx) {
  Identity who;
  if (!authenticate(ctx, who)) return;
  if (who.project.empty() || who.team.empty() || who.user.empty()) {
    sendJson(ctx, 400, {{"error", "username or password is incorrect"}}, false);
    return;
  }
  // The sweep may have deleted the account while its token was still valid.
  if (!userExists(who.user)) return answer(ctx, 401, "you not exist");
  std::int64_t files = countUploads();
  std::int64_t messages = countOf("select count(*) from message");
  std::int64_t users = countOf("select count(*) from account");
  json data = messagesOf(who.user);
  sendJson(ctx, 200,
           {{"cnt_files", files},
            {"cnt_msgs", messages},
            {"cnt_users", users},
            {"code", 200},
            {"data", data},
            {"message", "success"},
            {"prj", who.project},
            {"team", who.team},
            {"user", who.user}},
           true);
}

void Post(Context& ctx) {
  Identity who;
  if (!authenticate(ctx, who)) return;
  FormFields form = parseForm(ctx);
  std::string dst = formValue(form, "dst").value_or("");
  std::string msg = formValue(form, "msg").value_or("");
  if (!userExists(who.user)) return answer(ctx, 401, "dst not exist");
  if (!userExists(dst)) return answer(ctx, 404, "dst not exist");
  if (dst.empty()) return answer(ctx, 400, "requeset data error");
  // This one value goes into the hash, the row, the expiry and the answer, so the client can match
  // the reported time to the stored message.
  std::int64_t now = nowMillis();
  // An empty text stores nothing, yet the request is still answered with 200.
  if (!msg.empty()) {
    std::string text = hashInput(dst, who.user, msg, now);
    logLine(text);
    DbResult inserted = run(kInsert, {dst, who.user, msg, now, sha256Hex(text), messageExpire(who.user, dst, now),
                                      std::string(ctx.host())});
    // hash is the primary key, so the same text between the same two accounts within one
    // millisecond is refused and ends here.
    if (!inserted.ok) {
      logLine(kStatementError + inserted.error);
      return answer(ctx, 500, "db exec error insert");
    }
  }
  sendJson(ctx, 200, {{"code", 200}, {"dst", dst}, {"message", "OK"}, {"msg", msg}, {"src", who.user}, {"time", now}},
           true);
}

}  // namespace ostrivo::whisper
