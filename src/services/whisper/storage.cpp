/*
 * Owns the whisper database handle and everything that works on whole tables. openDatabase must
 * run after the settings are set; it connects, prepares the tables and seeds accounts. Afterwards
 * run carries the statements of the accounts, the message routes and the sweep. sweepExpired reads
 * the expired messages for their upload links before it deletes the rows.
 */
#include "services/whisper/storage.hpp"

#include <mutex>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "services/credentials.hpp"
#include "services/json_answer.hpp"
#include "services/settings.hpp"

namespace ostrivo::whisper {

namespace {

// pswd holds an Argon2id hash (services/password_hash.hpp), hence
// varchar(255); tables made with char(64) are widened at open.
const char* const kCreateAccount =
    "CREATE TABLE IF NOT EXISTS account (name char(64) PRIMARY KEY NOT NULL, pswd varchar(255) NOT NULL, stamp "
    "BIGINT NOT NULL , expire BIGINT NOT NULL,phone char(20),email char(40))";
// The digest of a message is its key, so the table itself refuses a second copy.
const char* const kCreateMessage =
    "CREATE TABLE IF NOT EXISTS message (dst char(64) NOT NULL, src char(64) NOT NULL, msg char(255) NOT "
    "NULL,stamp BIGINT NOT NULL,hash char(64) PRIMARY KEY NOT NULL, expire BIGINT NOT NULL,host char(20))";
const char* const kInsertAccount = "insert into account (name,pswd,stamp,expire,phone,email) values (?,?,?,?,?,?)";
// Only the text is needed, to find its upload link; the bound must match the one in the delete
// below.
const char* const kExpiredMessages = "SELECT msg from message where expire<?";
const char* const kDeleteMessages = "delete from message where expire<?";
const char* const kDeleteAccounts = "delete from account where expire<?";

// db: absent (null) until openDatabase makes it; requests hold their own
// reference, so replacing it never pulls a pool from under a statement.
std::mutex dbMutex;
std::shared_ptr<Database> db;

// Returns a copy of the pointer made under the lock, so the caller can go on using the database
// after the lock is released.
std::shared_ptr<Database> handle() {
  std::lock_guard lock(dbMutex);
  return db;
}

void setHandle(std::shared_ptr<Database> next) {
  std::lock_guard lock(dbMutex);
  db = std::move(next);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

DbResult run(const std::string& sql, const std::vector<DbValue>& values) {
  std::shared_ptr<Database> current = handle();
  // Before openDatabase has run, callers get an ordinary result with an error text instead of a
  // null pointer.
  if (!current) {
    DbResult result;
    result.error = "whisper database is not open";
    return result;
  }
  return current->run(sql, values);
}

// Each step needs the one before it, so the first failure ends the opening: without a connection
// no table is made, and without both tables no account is seeded.
void openDatabase() {
  const ServiceSettings& s = serviceSettings();
  setHandle(std::make_shared<Database>(s.db, s.whisperDatabase, s.whisperPassword1));
  if (!handle()->ping()) {
    // Log texts kept as they are.
    logLine("----------open database failure1");
    // This handle stays in place even when its ping fails too, so later statements go to it rather
    // than to the null branch of run.
    setHandle(std::make_shared<Database>(s.db, s.whisperDatabase, s.whisperPassword2));
    if (!handle()->ping()) {
      logLine("----------open database failure2");
      return;
    }
  }
  if (!run(kCreateAccount).ok) {
    logLine("----------create account table failure");
    return;
  }
  // Comes before the seeding, which writes hashes that need the wider column.
  if (!widenCredentialColumn(run, "account", "pswd")) return;
  if (!run(kCreateMessage).ok) {
    logLine("----------create message table failure");
    return;
  }
  // One time for all four seeds, which therefore share the same stamp and expiry.
  std::int64_t now = nowMillis();
  const std::pair<std::string, std::string> seeds[] = {{"admin", s.whisperSeed1},
                                                       {"log", s.whisperSeed1},
                                                       {s.whisperUser1, s.whisperSeed2},
                                                       {s.whisperUser2, s.whisperSeed2}};
  for (const auto& [name, password] : seeds) {
    // An existing account refuses the insert and keeps its row as it is.
    // Clients send the SHA-256 digest of the password: that is hashed.
    run(kInsertAccount,
        {name, hashCredential(sha256Hex(password)), now, now + kSeedAccountLifetime, s.whisperPhone, s.whisperEmail});
  }
}

// For href='/upload/D/a.txt', where D stands for 64 hexadecimal digits, directory is D and
// afterUpload is D/a.txt. Any step that does not match gives nothing.
std::optional<UploadLink> uploadLinkOf(std::string_view msg) {
  std::size_t href = msg.find("href=");
  if (href == std::string_view::npos) return std::nullopt;
  // Skips the five characters of "href=" to reach the opening quote.
  std::size_t quotePos = href + 5;
  if (quotePos >= msg.size() || (msg[quotePos] != '\'' && msg[quotePos] != '"')) return std::nullopt;
  // Looks for the same kind of quote that opened the value, so the other kind may occur inside it.
  std::size_t close = msg.find(msg[quotePos], quotePos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view link = msg.substr(quotePos + 1, close - quotePos - 1);
  std::size_t upload = link.find("/upload/");
  if (upload == std::string_view::npos) return std::nullopt;
  std::string_view after = link.substr(upload + 8);
  // The length test must come before the loop, which reads 64 characters without checking the end.
  if (after.size() < 64) return std::nullopt;
  for (std::size_t i = 0; i < 64; ++i) {
    if (!isHex(after[i])) return std::nullopt;
  }
  // The directory name consists of hexadecimal digits alone, so it has no slash or dot and names a
  // direct entry of the upload directory.
  return UploadLink{std::string(after.substr(0, 64)), std::string(after)};
}

// One time bounds the select and both deletes. A row whose expire equals it is kept until a later
// sweep, as the comparison is strict.
void sweepExpired() {
  if (!handle()) return;
  std::int64_t now = nowMillis();
  DbResult expired = run(kExpiredMessages, {now});
  // Without the list the links would be lost with their rows, so nothing is deleted this time.
  if (!expired.ok) return;
  for (const DbRow& row : expired.rows) {
    auto link = uploadLinkOf(columnText(row, 0));
    if (!link) continue;
    std::string error;
    // A directory that cannot be removed is logged and does not stop the sweep.
    if (!removeTree("./upload/" + link->directory, error)) logLine("remove ./upload/" + link->directory + ": " + error);
    else logLine("removed upload/" + link->afterUpload);
  }
  run(kDeleteMessages, {now});
  run(kDeleteAccounts, {now});
}

// The handle itself stays set, so later statements still reach the closed database and fail there.
void closeDatabase() {
  if (std::shared_ptr<Database> current = handle()) current->close();
}

}  // namespace ostrivo::whisper
