// The whisper database: the one shared handle, its tables and seeded
// accounts, and the expiry sweep that deletes expired messages and accounts
// and the upload directories that expired messages link to.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/database.hpp"

namespace ostrivo::whisper {

// Message lifetimes (ms): thirty days; messages to or from "log" last until
// the last day of 2199, 15:00 UTC.
constexpr std::int64_t kMessageLifetime = 2592000000;
constexpr std::int64_t kLogMessageExpire = 7258086000000;
constexpr std::int64_t kAccountLifetime = 31536000000;        // one year
constexpr std::int64_t kSeedAccountLifetime = 1576800000000;  // fifty years

// Opens db with the first password, else the second; creates the tables and
// seeds the four accounts (existing rows stay as they are).
void openDatabase();
// Deletes expired messages and accounts, and the upload directories that the
// expired messages link to.
void sweepExpired();
void closeDatabase();

// Runs a statement on db; fails like any statement while db is absent or closed.
DbResult run(const std::string& sql, const std::vector<DbValue>& values = {});

// The upload link of a message text: the first "href=" only, a quoted value,
// "/upload/" in it, then exactly 64 hexadecimal digits. Gives the directory
// name and everything after "/upload/" (for the log), or nothing.
struct UploadLink {
  std::string directory;
  std::string afterUpload;
};
std::optional<UploadLink> uploadLinkOf(std::string_view msg);

}  // namespace ostrivo::whisper
