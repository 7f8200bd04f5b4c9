// A bounded pool of PostgreSQL connections (libpq) and the one way statements run on them: every
// statement is prepared once per connection and run with bound parameters in binary form (texts
// as bytea, numbers as bigint), so no value is ever spliced into SQL and texts travel byte for
// byte.
//
// Threads: Acquire and the lease's release may be called from any thread; one lease (and its
// connection) belongs to one thread while it is held.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Parameters of one statement, in order ($1, $2, ...).
class PgParams {
 public:
  PgParams& Text(const std::string& v);  // bytea
  PgParams& Int(int64_t v);              // bigint

  std::vector<std::string> values;
  std::vector<Oid> types;
};

// The rows of one statement; ok() false when it failed (already logged).
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r, PQclear) {}
  bool ok() const;
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  // Rows an INSERT, UPDATE or DELETE changed.
  int64_t affected() const;
  // A bigint (or integer) column; 0 for NULL.
  int64_t Int(int row, int col) const;
  // A bytea column's bytes.
  std::string Text(int row, int col) const;
  // Whether the value is NULL (an outer join's missing side).
  bool Null(int row, int col) const { return !r_ || PQgetisnull(r_.get(), row, col) != 0; }
  // The SQLSTATE of a failure ("" when none).
  std::string state() const;

 private:
  std::shared_ptr<PGresult> r_;
};

struct PgConnection {
  PGconn* conn = nullptr;
  std::unordered_map<std::string, std::string> prepared;  // SQL text -> statement name
};

class PgPool {
 public:
  // conninfo: a libpq connection string or URL; it may hold a password and is never logged.
  PgPool(std::string conninfo, int maxConnections);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // One connection for one caller. When the first statement of a lease finds its connection
  // broken (the database restarted since it was last used), the connection is opened again and
  // the statement sent once more. That first statement is a BEGIN or a statement of its own,
  // which the storage writes so that running it twice changes nothing more than once (a row
  // that exists already is reported as existing). On release a transaction left open is rolled
  // back and a broken connection is closed (the next caller opens a new one).
  class Lease {
   public:
    Lease() = default;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return c_ != nullptr; }

    // Runs sql (prepared on first use) with p. Failures are logged.
    PgResult Run(const char* sql, const PgParams& p = PgParams());
    // Runs a statement without parameters or rows (BEGIN, COMMIT, DDL). Returns 0 or -1 (logged).
    int Exec(const char* sql);

   private:
    friend class PgPool;
    // True (once per lease) when failure (state: its SQLSTATE, "" when the server gave none)
    // shows a broken connection before anything of the lease ran, and it could be opened again.
    bool Reconnect(const std::string& state);
    PgResult RunOnce(const char* sql, const PgParams& p);

    PgPool* pool_ = nullptr;
    std::unique_ptr<PgConnection> c_;
    bool first_ = true;
  };

  // Waits (at most 30 s) for a free connection, opening one while fewer than the maximum are
  // open. Returns 0, or -1 (logged) when none can be had; lease is then empty.
  int Acquire(Lease& lease);
  // Closes every idle connection and refuses new leases.
  void Close();

 private:
  void Release(std::unique_ptr<PgConnection> c);

  std::string conninfo_;
  int max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};
