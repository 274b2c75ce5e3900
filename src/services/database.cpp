/*
 * Runs prepared statements over a pool of MariaDB connections that threads share. A statement
 * takes an idle connection or opens one, has it to itself while it binds, executes and reads its
 * rows, and hands it back if it is still usable. Prepared statements are kept per connection,
 * since a handle is valid only there. Two locks guard the shared state: registryMutex the set of
 * open databases, and each database's mutex_ its idle list and closed flag; the sweep takes them
 * in that order.
 */
#include "services/database.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <unordered_map>

#include "base/metrics.hpp"
#include "base/strings.hpp"

namespace ostrivo {

struct DbConnection {
  MYSQL* mysql = nullptr;
  std::chrono::steady_clock::time_point idleSince;  // when it went back to the pool
  // Statements prepared on this connection, by their text; a statement is
  // prepared once per connection and executed many times.
  std::unordered_map<std::string, MYSQL_STMT*> statements;

  // Statements go first, while the connection is still open to tell the server. mysql is null when
  // mysql_init failed.
  ~DbConnection() {
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    if (mysql) mysql_close(mysql);
  }

  void forget(const std::string& sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) return;
    mysql_stmt_close(it->second);
    statements.erase(it);
  }

  // An idle connection has nothing to read; readable means the server
  // closed it (restart, idle timeout) or it is out of step: not reusable.
  bool looksAlive() const {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql));
    if (p.fd < 0) return false;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }
};

namespace {

// Bounds the waiting connections only, not those in use: with 32 idle, the next one released is
// closed.
constexpr std::size_t kMaxIdle = 32;

// Every open Database, for closing idle connections on the tick.
std::mutex registryMutex;
std::set<Database*> registry;
constexpr std::size_t kFirstBuffer = 256;

// mysql_init would do this setup itself, but that is not thread-safe when several threads connect
// first at the same moment.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors of the client library that mean the connection itself is broken.
bool connectionBroken(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
         code == CR_CONNECTION_ERROR || code == CR_COMMANDS_OUT_OF_SYNC || code == CR_SERVER_LOST_EXTENDED;
}

}  // namespace

Database::Database(DbSettings where, std::string database, std::string password)
    : where_(std::move(where)), database_(std::move(database)), password_(std::move(password)) {
  databaseLabel_ = "database=\"" + metrics::labelValue(database_) + "\"";
  initLibraryOnce();
  std::lock_guard lock(registryMutex);
  registry.insert(this);
}

Database::~Database() {
  {
    // Leaves the registry before anything is torn down: the lock waits for a sweep in progress,
    // and later sweeps cannot reach this object.
    std::lock_guard lock(registryMutex);
    registry.erase(this);
  }
  close();
}

void Database::closeIdleConnections(std::chrono::steady_clock::duration idleFor) {
  // With idleFor 60 s at second 100 the cutoff is 40: connections idle since 10 and 40 go, one
  // from 41 stays.
  auto cutoff = std::chrono::steady_clock::now() - idleFor;
  std::vector<std::unique_ptr<DbConnection>> gone;  // closed outside the locks
  std::lock_guard registered(registryMutex);
  for (Database* db : registry) {
    std::lock_guard lock(db->mutex_);
    // The pool hands out its newest connection first: the oldest are in front.
    auto stale = std::find_if(db->idle_.begin(), db->idle_.end(),
                              [&](const auto& connection) { return connection->idleSince > cutoff; });
    std::move(db->idle_.begin(), stale, std::back_inserter(gone));
    db->idle_.erase(db->idle_.begin(), stale);
  }
}

// Connections in use are not in idle_; release closes them when they come back, because closed_ is
// set. The idle ones close after the inner scope has unlocked.
void Database::close() {
  std::vector<std::unique_ptr<DbConnection>> gone;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(idle_);
  }
}

// Gives the caller sole use of a connection until release, or null with the reason in error.
// Taking the newest lets the surplus of a burst age at the front, where the sweep looks.
std::unique_ptr<DbConnection> Database::acquire(std::string& error, bool& reused) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      error = "sql: database is closed";
      return nullptr;
    }
    while (!idle_.empty()) {
      std::unique_ptr<DbConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->looksAlive()) {
        reused = true;
        return connection;
      }
    }
  }
  // The lock is released by here, so a slow connect does not keep other threads from the pool.
  reused = false;
  metrics::counter("ostrivo_db_pool_waits_total", databaseLabel_).fetch_add(1, std::memory_order_relaxed);
  auto connection = std::make_unique<DbConnection>();
  connection->mysql = mysql_init(nullptr);
  if (!connection->mysql) {
    error = "out of memory";
    return nullptr;
  }
  // TCP always: "localhost" would otherwise mean the Unix socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Bounded waits: the sweep runs on the event loop, which must never hang on a stalled server.
  unsigned connectTimeout = 3, ioTimeout = 10;
  // A silent reconnect would lose the statements prepared on the server while `statements` still
  // held their handles.
  my_bool reconnect = 0;
  mysql_options(connection->mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(connection->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(connection->mysql, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_options(connection->mysql, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_options(connection->mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(connection->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(connection->mysql, where_.host.c_str(), where_.user.c_str(), password_.c_str(),
                          database_.c_str(), where_.port, nullptr, 0)) {
    error = mysql_error(connection->mysql);
    return nullptr;
  }
  return connection;
}

void Database::release(std::unique_ptr<DbConnection> connection) {
  std::unique_ptr<DbConnection> extra;
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.size() >= kMaxIdle) {
    extra = std::move(connection);  // closed outside the lock
    return;
  }
  // Stamped under the lock, so idle_ stays sorted by time, which the sweep relies on.
  connection->idleSince = std::chrono::steady_clock::now();
  idle_.push_back(std::move(connection));
}

bool Database::ping(std::string* error) {
  std::string text;
  bool reused = false;
  auto connection = acquire(text, reused);
  if (connection && mysql_ping(connection->mysql) != 0) {
    text = mysql_error(connection->mysql);
    connection.reset();
  }
  if (!connection) {
    if (error) *error = text;
    return false;
  }
  release(std::move(connection));
  return true;
}

DbResult Database::run(const std::string& sql, const std::vector<DbValue>& values) {
  DbResult result = runStatement(sql, values);
  if (!result.ok)
    metrics::counter("ostrivo_db_failures_total", databaseLabel_).fetch_add(1, std::memory_order_relaxed);
  return result;
}

// At most two rounds: only a prepare that finds a pooled connection broken starts the second. From
// the execute on nothing is repeated, since the server may have carried out the statement before
// the error. A connection that is not released closes when it goes out of scope.
DbResult Database::runStatement(const std::string& sql, const std::vector<DbValue>& values) {
  DbResult result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    auto connection = acquire(result.error, reused);
    if (!connection) return result;

    MYSQL_STMT* stmt = nullptr;
    if (auto it = connection->statements.find(sql); it != connection->statements.end()) {
      stmt = it->second;
    } else {
      stmt = mysql_stmt_init(connection->mysql);
      if (!stmt) {
        result.error = mysql_error(connection->mysql);
        return result;
      }
      if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        result.error = mysql_stmt_error(stmt);
        unsigned code = mysql_stmt_errno(stmt);
        mysql_stmt_close(stmt);
        if (connectionBroken(code)) {
          // Nothing ran yet, so a dead pooled connection may be replaced once.
          if (reused) continue;
          return result;
        }
        release(std::move(connection));
        return result;
      }
      connection->statements.emplace(sql, stmt);
    }

    // Checked before binding because mysql_stmt_bind_param reads one MYSQL_BIND per placeholder
    // and is not told how many `params` has.
    if (mysql_stmt_param_count(stmt) != values.size()) {
      result.error = "statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " values, got " +
                     std::to_string(values.size());
      release(std::move(connection));
      return result;
    }
    // params holds pointers into lengths, numbers and values, so these are sized once and must
    // live until the execute.
    std::vector<MYSQL_BIND> params(values.size());
    std::vector<unsigned long> lengths(values.size());
    std::vector<long long> numbers(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::memset(&params[i], 0, sizeof(MYSQL_BIND));
      if (const auto* text = std::get_if<std::string>(&values[i])) {
        lengths[i] = text->size();
        params[i].buffer_type = MYSQL_TYPE_STRING;
        params[i].buffer = const_cast<char*>(text->data());
        params[i].buffer_length = text->size();
        params[i].length = &lengths[i];
      } else {
        numbers[i] = std::get<std::int64_t>(values[i]);
        params[i].buffer_type = MYSQL_TYPE_LONGLONG;
        params[i].buffer = &numbers[i];
      }
    }
    // The order matters: text points into the statement that forget closes, so it is copied first,
    // and the connection is moved away last. Callers must return at once, as stmt is gone; a
    // broken connection closes on that return.
    auto fail = [&](unsigned code, const char* text) {
      result.error = text;
      connection->forget(sql);
      if (!connectionBroken(code)) release(std::move(connection));
    };
    if (!values.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) {
      fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
      return result;
    }
    if (mysql_stmt_execute(stmt) != 0) {
      fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
      return result;
    }

    // Null for a statement without a result set, such as an UPDATE: rows stays empty and the run
    // still succeeds.
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta) {
      unsigned columns = mysql_num_fields(meta);
      mysql_free_result(meta);
      std::vector<MYSQL_BIND> out(columns);
      std::vector<std::string> buffers(columns, std::string(kFirstBuffer, '\0'));
      std::vector<unsigned long> outLengths(columns);
      std::vector<my_bool> nulls(columns), errors(columns);
      for (unsigned c = 0; c < columns; ++c) {
        std::memset(&out[c], 0, sizeof(MYSQL_BIND));
        out[c].buffer_type = MYSQL_TYPE_STRING;  // numbers arrive as their text
        out[c].buffer = buffers[c].data();
        out[c].buffer_length = kFirstBuffer;
        out[c].length = &outLengths[c];
        out[c].is_null = &nulls[c];
        out[c].error = &errors[c];
      }
      if (mysql_stmt_bind_result(stmt, out.data()) != 0) {
        fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
        return result;
      }
      while (true) {
        // Rows come from the server one per call. Truncation is reported as neither 1 nor
        // MYSQL_NO_DATA, so it falls through and is handled per column by length.
        int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
          result.rows.clear();
          return result;
        }
        DbRow row(columns);
        for (unsigned c = 0; c < columns; ++c) {
          if (nulls[c]) continue;
          // The length is the column's full size even when the data was cut: 256 bytes fit, 300
          // are fetched again.
          if (outLengths[c] <= kFirstBuffer) {
            row[c] = std::string(buffers[c].data(), outLengths[c]);
            continue;
          }
          // Longer than the first buffer: read this column again in full.
          std::string whole(outLengths[c], '\0');
          MYSQL_BIND again{};
          again.buffer_type = MYSQL_TYPE_STRING;
          again.buffer = whole.data();
          again.buffer_length = whole.size();
          unsigned long length = 0;
          again.length = &length;
          if (mysql_stmt_fetch_column(stmt, &again, c, 0) != 0) {
            fail(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
            result.rows.clear();
            return result;
          }
          whole.resize(std::min<unsigned long>(length, whole.size()));
          row[c] = std::move(whole);
        }
        result.rows.push_back(std::move(row));
      }
      // Ends the result before another caller can get the connection and execute the same cached
      // statement.
      mysql_stmt_free_result(stmt);
    }
    result.ok = true;
    // Drops the text a failed first round left.
    result.error.clear();
    release(std::move(connection));
    return result;
  }
  // Reached when both rounds got a pooled connection that broke in prepare; error holds the second
  // one's text.
  return result;
}

std::int64_t columnInt(const DbRow& row, std::size_t column) {
  // NULL and a missing column also give 0, so a caller cannot tell them from a stored 0.
  if (column >= row.size() || !row[column]) return 0;
  return parseDecimal<std::int64_t>(*row[column]).value_or(0);
}

std::string columnText(const DbRow& row, std::size_t column) {
  if (column >= row.size() || !row[column]) return {};
  return *row[column];
}

}  // namespace ostrivo
