/*
 * Lends libpq connections to callers and runs their SQL. A lease takes an idle connection or opens
 * one within the limit, prepares each distinct SQL text given to Run once per connection, and
 * hands the connection back when destroyed, which also rolls back a transaction not committed. The
 * mutex guards the idle list, the open count and the closed flag; connecting, closing and running
 * statements happen outside it. Only a lease's first statement may be repeated after a reconnect,
 * because later ones could depend on a transaction that was lost.
 */
#include "server/storage/pg_pool.h"

#include <chrono>
#include <cstring>

#include "log/log.h"

namespace {

constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;

}  // namespace

PgParams& PgParams::Text(const std::string& v) {
  values.push_back(v);
  types.push_back(kByteaOid);
  return *this;
}

// A binary bigint is 8 bytes, highest first: 258 becomes six zero bytes, then 1 and 2.
PgParams& PgParams::Int(int64_t v) {
  std::string b(8, '\0');
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  values.push_back(std::move(b));
  types.push_back(kInt8Oid);
  return *this;
}

bool PgResult::ok() const {
  if (!r_) return false;
  ExecStatusType s = PQresultStatus(r_.get());
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}

int64_t PgResult::affected() const {
  if (!r_) return 0;
  const char* n = PQcmdTuples(r_.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

int64_t PgResult::Int(int row, int col) const {
  if (!r_ || PQgetisnull(r_.get(), row, col)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col));
  int n = PQgetlength(r_.get(), row, col);
  uint64_t u = 0;
  for (int i = 0; i < n; ++i) u = (u << 8) | p[i];
  // A 4-byte integer needs its sign extended: FF FF FF FF is -1, not 4294967295.
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(u));
  return static_cast<int64_t>(u);
}

std::string PgResult::Text(int row, int col) const {
  if (!r_ || PQgetisnull(r_.get(), row, col)) return "";
  return std::string(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
}

std::string PgResult::state() const {
  if (!r_) return "";
  const char* s = PQresultErrorField(r_.get(), PG_DIAG_SQLSTATE);
  return s ? s : "";
}

PgPool::PgPool(std::string conninfo, int maxConnections)
    : conninfo_(std::move(conninfo)), max_(maxConnections > 0 ? maxConnections : 1) {}

PgPool::~PgPool() {
  Close();
}

void PgPool::Close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Leased connections stay open until Release sees this flag; waiters in Acquire wake up and
    // give up.
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  for (auto& c : idle) PQfinish(c->conn);
  freed_.notify_all();
}

int PgPool::Acquire(Lease& lease) {
  lease.c_.reset();
  lease.pool_ = this;
  lease.first_ = true;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // One deadline for the whole wait, so repeated wake-ups don't extend it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (closed_) return -1;
      if (!idle_.empty()) {
        lease.c_ = std::move(idle_.back());
        idle_.pop_back();
        return 0;
      }
      if (open_ < max_) {
        // The slot is counted before the lock is dropped, so callers connecting at the same time
        // can't exceed max_; a failed connect gives it back below.
        ++open_;
        break;
      }
      if (freed_.wait_until(lock, until) == std::cv_status::timeout) {
        Log(40, "postgresql: no free connection in the pool\n");
        return -1;
      }
    }
  }
  auto c = std::make_unique<PgConnection>();
  c->conn = PQconnectdb(conninfo_.c_str());
  if (PQstatus(c->conn) != CONNECTION_OK) {
    Log(40, "postgresql: can't connect [%s]\n", PQerrorMessage(c->conn));
    PQfinish(c->conn);
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
    return -1;
  }
  // Drops server notices, which libpq would otherwise print to stderr.
  PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
  lease.c_ = std::move(c);
  return 0;
}

void PgPool::Release(std::unique_ptr<PgConnection> c) {
  if (PQstatus(c->conn) == CONNECTION_OK && PQtransactionStatus(c->conn) != PQTRANS_IDLE) {
    PQclear(PQexec(c->conn, "ROLLBACK"));
  }
  bool broken = PQstatus(c->conn) != CONNECTION_OK || PQtransactionStatus(c->conn) != PQTRANS_IDLE;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken && !closed_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  // c is null here when it went back to the idle list.
  if (c) PQfinish(c->conn);
  freed_.notify_one();
}

PgPool::Lease::~Lease() {
  if (c_ && pool_) pool_->Release(std::move(c_));
}

bool PgPool::Lease::Reconnect(const std::string& state) {
  if (!first_) return false;
  first_ = false;
  // A write to a closed connection may leave the status good until the next read: a failure
  // without a server's SQLSTATE, or of class 08 (connection) or 57P (shut down), counts too.
  bool broken = PQstatus(c_->conn) != CONNECTION_OK || state.empty() || state.rfind("08", 0) == 0 ||
                state.rfind("57P", 0) == 0;
  if (!broken) return false;
  PQreset(c_->conn);
  // The new session has none of the old prepared statements.
  c_->prepared.clear();
  if (PQstatus(c_->conn) != CONNECTION_OK) return false;
  Log(30, "postgresql: connection opened again\n");
  return true;
}

// PQexec takes several statements in one string, which the migration scripts need; the prepared
// form in Run takes one.
int PgPool::Lease::Exec(const char* sql) {
  PgResult r(PQexec(c_->conn, sql));
  if (!r.ok() && Reconnect(r.state())) r = PgResult(PQexec(c_->conn, sql));
  first_ = false;
  if (r.ok()) return 0;
  Log(40, "postgresql: statement failed [%s]\n", PQerrorMessage(c_->conn));
  return -1;
}

PgResult PgPool::Lease::Run(const char* sql, const PgParams& p) {
  PgResult res = RunOnce(sql, p);
  if (!res.ok() && Reconnect(res.state())) res = RunOnce(sql, p);
  first_ = false;
  // 23505, a unique violation, is left to the caller without a log line.
  if (!res.ok() && res.state() != "23505") {
    Log(40, "postgresql: statement failed [%s]\n", PQerrorMessage(c_->conn));
  }
  return res;
}

PgResult PgPool::Lease::RunOnce(const char* sql, const PgParams& p) {
  const int n = static_cast<int>(p.values.size());
  auto it = c_->prepared.find(sql);
  if (it == c_->prepared.end()) {
    // The names s0, s1, ... stay distinct because entries are only cleared all together, along
    // with the session.
    std::string name = "s" + std::to_string(c_->prepared.size());
    PgResult prep(PQprepare(c_->conn, name.c_str(), sql, n, p.types.data()));
    if (!prep.ok()) return prep;
    it = c_->prepared.emplace(sql, name).first;
  }
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n, 1);
  for (int i = 0; i < n; ++i) {
    values[i] = p.values[i].data();
    lengths[i] = static_cast<int>(p.values[i].size());
  }
  return PgResult(PQexecPrepared(c_->conn, it->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1));
}
