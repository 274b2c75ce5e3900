// MariaDB access with prepared statements only: values always travel as
// parameters of "?" placeholders. A Database is a pool of connections that
// several threads use at once; it connects when a statement needs it and
// replaces connections that the server dropped.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "services/settings.hpp"

namespace ostrivo {

using DbValue = std::variant<std::string, std::int64_t>;
using DbRow = std::vector<std::optional<std::string>>;  // columns in select-list order; nullopt for NULL

// The log line of a statement that failed: this prefix, then the error text.
inline constexpr const char* kStatementError = "xijjke=";

struct DbResult {
  bool ok = false;
  std::string error;  // the client library's or the server's text when !ok
  std::vector<DbRow> rows;
};

struct DbConnection;

class Database {
 public:
  Database(DbSettings where, std::string database, std::string password);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement; rows are read when it gives a result set.
  DbResult run(const std::string& sql, const std::vector<DbValue>& values = {});
  // True when a connection can be made (or a pooled one still answers).
  bool ping(std::string* error = nullptr);
  // Closes every connection; statements afterwards fail.
  void close();

  // Closes the pooled connections of every database that have waited
  // unused for `idleFor` or longer: after a burst, the connections (and
  // the server's threads for them) go back. Called once a second.
  static void closeIdleConnections(std::chrono::steady_clock::duration idleFor);

 private:
  DbResult runStatement(const std::string& sql, const std::vector<DbValue>& values);
  std::unique_ptr<DbConnection> acquire(std::string& error, bool& reused);
  void release(std::unique_ptr<DbConnection> connection);

  DbSettings where_;
  std::string database_, password_;
  std::string databaseLabel_;  // the label of this database's figures on the status page
  std::mutex mutex_;
  std::vector<std::unique_ptr<DbConnection>> idle_;
  bool closed_ = false;
};

// The text form of a column that holds a number; 0 when it does not parse.
std::int64_t columnInt(const DbRow& row, std::size_t column);
std::string columnText(const DbRow& row, std::size_t column);

}  // namespace ostrivo
