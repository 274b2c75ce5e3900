/*
 * Readies credential columns for hashes and checks a sent password against a stored one, doing the
 * hash work even when no row was found.
 */
#include "services/credentials.hpp"

#include "base/log.hpp"

namespace ostrivo {

namespace {
constexpr long long kCredentialWidth = 255;
}

bool widenCredentialColumn(const RunStatement& run, const std::string& table, const std::string& column) {
  DbResult found = run(
      "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME=? AND COLUMN_NAME=?",
      {table, column});
  if (!found.ok || found.rows.empty()) return false;
  std::string width = columnText(found.rows[0], 0);
  // Width 64 goes on to the ALTER, 255 stops here; empty text (no character length) is altered
  // too.
  if (!width.empty() && std::stoll(width) >= kCredentialWidth) return true;
  // Table and column names cannot travel as parameters, so they are part of the text.
  DbResult altered =
      run("ALTER TABLE " + table + " MODIFY " + column + " varchar(" + std::to_string(kCredentialWidth) + ") NOT NULL",
          {});
  if (!altered.ok) {
    logLine("widen " + table + "." + column + " for hashed credentials: " + altered.error);
    return false;
  }
  logLine(table + "." + column + " widened to varchar(255) for hashed credentials; its rows are kept");
  return true;
}

CredentialCheck checkStoredCredential(const std::optional<std::string>& stored, std::string_view sent) {
  if (stored) return checkCredential(*stored, sent);
  // A hash of the same cost as a real row's, made once.
  static const std::string stand_in = hashCredential("no such account");
  // The result is dropped: even the text hashed above, if sent, stays Wrong.
  checkCredential(stand_in, sent);
  return CredentialCheck::Wrong;
}

}  // namespace ostrivo
