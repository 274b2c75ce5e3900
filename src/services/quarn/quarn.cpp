/*
 * Serves a table of links: list, insert or update, delete, and set the visit number. Each handler
 * runs the table statement through checkDatabase before its own statement, and the writing ones
 * end in execute, which sends the answer. putLink and deleteLink first ask allowed, which relies
 * on the site login's identity; listLinks uses the identity only to report the user. The
 * connection pool is the one shared state.
 */
#include "services/quarn/quarn.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/clock.hpp"
#include "services/database.hpp"
#include "services/form.hpp"
#include "services/json_answer.hpp"
#include "services/myauth/myauth.hpp"
#include "services/settings.hpp"

namespace ostrivo::quarn {

namespace {

using json = nlohmann::ordered_json;  // answers are written in the order built (keys sorted by hand)

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS quarn (ID BIGINT PRIMARY KEY,Title TEXT NOT NULL,URL TEXT NOT NULL,Visit BIGINT NOT "
    "NULL default 0)";
const char* const kSelectAll = "SELECT ID,Title,URL,Visit from quarn ORDER by Title";
// visit is missing from the update list on purpose of the statement's effect: a new row takes the
// value given, while an existing row keeps its count when title or url change.
const char* const kUpsert =
    "INSERT INTO quarn (id,title,url,visit) VALUES (?,?,?,?) ON DUPLICATE KEY UPDATE\n\t\tid=VALUES(id),\n\t\t"
    "title=VALUES(title),\n\t\turl=VALUES(url)";
const char* const kDelete = "DELETE FROM quarn WHERE id=?";
const char* const kVisit = "UPDATE quarn set visit=? WHERE id=?";

// Connections are pooled across requests; each request still runs the
// table statement first, so an unreachable server fails right there.
Database& database() {
  const ServiceSettings& s = serviceSettings();
  static Database db(s.db, s.quarnDatabase, s.quarnPassword);
  return db;
}

bool checkDatabase() {
  if (!database().run(kCreateTable).ok) {
    logLine("create table quarn failure");
    return false;
  }
  return true;
}

// The code is sent twice, as the HTTP status and inside the JSON body.
void answer(Context& ctx, int code, const char* message) {
  sendJson(ctx, code, {{"code", code}, {"message", message}}, true);
}

bool allowed(const Context& ctx) {
  Identity who = myauth::identityOf(ctx);
  // Without a valid token both fields are empty, so neither comparison holds.
  return who.project == "quarn" || who.user == "admin";
}

// Runs a writing statement and gives its answer.
void execute(Context& ctx, const char* sql, const std::vector<DbValue>& values) {
  DbResult result = database().run(sql, values);
  if (!result.ok) {
    // The database's own error text goes to the log only; the client gets a fixed message.
    logLine(kStatementError + result.error);
    answer(ctx, 500, "db exec error");
    return;
  }
  answer(ctx, 200, "update/insert successful");
}

}  // namespace

void listLinks(Context& ctx) {
  Identity who = myauth::identityOf(ctx);
  json list = json::array();
  if (checkDatabase()) {
    logLine(kSelectAll);
    DbResult rows = database().run(kSelectAll);
    if (rows.ok) {
      for (const DbRow& row : rows.rows) {
        // The record's key order id, title, url, visit is also the sorted order.
        list.push_back({{"id", columnInt(row, 0)},
                        {"title", columnText(row, 1)},
                        {"url", columnText(row, 2)},
                        {"visit", columnInt(row, 3)}});
      }
    }
  }
  // Reached on failure as well: if the table statement or the query fails, the answer is still 200
  // with an empty list. user is empty when the request has no valid token.
  sendJson(ctx, 200, {{"code", 200}, {"data", list}, {"message", "success"}, {"user", who.user}}, true);
}

void putLink(Context& ctx) {
  if (!allowed(ctx)) return answer(ctx, 401, "failure");
  if (!checkDatabase()) return answer(ctx, 401, "databse open error.");
  FormFields form = parseForm(ctx);
  auto idText = formValue(form, "id");
  // A missing id and one that does not parse both end as nullopt and get the same 400.
  auto id = idText ? parseDecimal<std::int64_t>(*idText) : std::nullopt;
  if (!id) return answer(ctx, 400, "requeset data error");
  // An id of 0 asks for a new link, which takes the current time as its key; any other id inserts
  // or overwrites that row.
  if (*id == 0) *id = nowMillis();
  // The values follow the column order id, title, url, visit. A missing title or url is stored as
  // an empty string, also over an existing one.
  execute(ctx, kUpsert,
          {*id, formValue(form, "title").value_or(""), formValue(form, "url").value_or(""), std::int64_t{0}});
}

void deleteLink(Context& ctx) {
  if (!allowed(ctx)) return answer(ctx, 401, "failure");
  if (!checkDatabase()) return answer(ctx, 401, "databse open error.");
  auto id = parseDecimal<std::int64_t>(ctx.param("id"));
  if (!id) return answer(ctx, 400, "requeset data error");
  execute(ctx, kDelete, {*id});
}

void countVisit(Context& ctx) {
  if (!checkDatabase()) return answer(ctx, 401, "databse open error.");
  auto id = parseDecimal<std::int64_t>(ctx.param("id"));
  auto visitText = formValue(parseForm(ctx), "visit");
  auto visit = visitText ? parseDecimal<std::int64_t>(*visitText) : std::nullopt;
  if (!id || !visit) return answer(ctx, 400, "requeset data error");
  // The number sent replaces the stored one, nothing is added here: visit=8 stores 8 whatever was
  // there before. The order is visit, then id, as the placeholders in kVisit stand.
  execute(ctx, kVisit, {*visit, *id});
}

}  // namespace ostrivo::quarn
