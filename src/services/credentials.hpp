// What both login services share about their stored credentials: the
// column wide enough for a hash, the check of a row (or of no row, in the
// same time), and the row stored again in the hashed form.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/database.hpp"
#include "services/password_hash.hpp"

namespace ostrivo {

using RunStatement = std::function<DbResult(const std::string& sql, const std::vector<DbValue>& values)>;

// The credential column as wide as a hash needs (varchar(255)): a table
// made with the narrower column before is altered in place, keeping its
// rows. `table` and `column` are this program's own names, never input.
// True when the column is (now) wide enough.
bool widenCredentialColumn(const RunStatement& run, const std::string& table, const std::string& column);

// checkCredential, and for a missing row (nullopt) a hash computed all the
// same, so that the time taken does not tell whether the account exists.
CredentialCheck checkStoredCredential(const std::optional<std::string>& stored, std::string_view sent);

}  // namespace ostrivo
