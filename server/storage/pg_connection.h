#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"

namespace kivo {

// A failed PostgreSQL call: the server's message with its SQLSTATE, and whether the connection
// is gone (the server stopped, restarted or cannot be reached), which callers answer with "try
// again later" rather than as a fault.
class PgError : public Error {
 public:
  PgError(std::string message, std::string sqlState, bool connectionLost)
      : Error(std::move(message)),
        sqlState_(std::move(sqlState)),
        connectionLost_(connectionLost) {}
  const std::string& sqlState() const noexcept { return sqlState_; }
  bool connectionLost() const noexcept { return connectionLost_; }
  // Raised while a transaction's COMMIT was on its way: with the connection lost, whether it
  // committed is unknown.
  bool duringCommit() const noexcept { return duringCommit_; }
  void markDuringCommit() noexcept { duringCommit_ = true; }
  bool uniqueViolation() const noexcept { return sqlState_ == "23505"; }
  // A serialization failure, a deadlock, or a prepared plan that a schema change made stale
  // (the connection has dropped its plans): the transaction may simply run again.
  bool retryable() const noexcept {
    return sqlState_ == "40001" || sqlState_ == "40P01" || sqlState_ == "0A000";
  }
  // The database is busy rather than broken: a lock or statement timeout, or no connection of
  // the pool came free in time. Answered "try again later".
  bool busy() const noexcept {
    return sqlState_ == "55P03" || sqlState_ == "57014" || sqlState_ == kPoolExhausted;
  }
  // The state of the pool's own timeout (not one of PostgreSQL's).
  static constexpr const char* kPoolExhausted = "kivo-pool";

 private:
  std::string sqlState_;
  bool connectionLost_;
  bool duringCommit_ = false;
};

// One bound value of a statement, in PostgreSQL's text form; nullopt is NULL.
struct PgParam {
  std::optional<std::string> value;
  PgParam(std::nullopt_t) {}
  PgParam(const char* text) : value(text) {}
  PgParam(std::string_view text) : value(std::string(text)) {}
  PgParam(const std::string& text) : value(text) {}
  PgParam(const std::optional<std::string>& text) : value(text) {}
  PgParam(std::int64_t number) : value(std::to_string(number)) {}
  PgParam(int number) : value(std::to_string(number)) {}
  PgParam(bool flag) : value(flag ? "t" : "f") {}
};

// Arrays in PostgreSQL's text form, for statements that take a whole set in one parameter
// ($1::text[], $1::bigint[]).
PgParam textArray(const std::vector<std::string>& values);
PgParam integerArray(const std::vector<std::int64_t>& values);

// The rows of one statement.
class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result, &PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  bool empty() const { return rows() == 0; }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
  std::string text(int row, int column) const;
  // The value where the result holds it, valid while the result lives.
  std::string_view view(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  std::optional<std::string> optionalText(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  std::optional<std::int64_t> optionalInteger(int row, int column) const;
  bool boolean(int row, int column) const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// One connection. Statements are prepared on first use and kept until a schema change makes them
// stale; their SQL is constant text and every value is a bound parameter.
class PgConnection {
 public:
  // PgError (connectionLost) when the server cannot be reached or refuses the connection. A
  // remote database that stops answering fails the connection within seconds: connect_timeout,
  // keepalives and tcp_user_timeout are set unless `conninfo` sets them, and so are the
  // statement and lock timeouts unless its options do.
  explicit PgConnection(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PgResult exec(std::string_view sql, std::initializer_list<PgParam> params = {});
  PgResult exec(std::string_view sql, const std::vector<PgParam>& params);
  // The rows of a statement one at a time, each handed to `row` (column 0 … n − 1) and freed
  // before the next is read: a large result never sits in memory whole.
  // `then`, when given, is a statement without rows (a COMMIT) sent behind it in the same
  // pipeline: the database runs it once the rows are sent, whatever `row` does with them.
  // `ahead`, when given, gets the results of the statements that waited to be sent, in turn,
  // before the first row is handed on.
  void eachRow(std::string_view sql, const std::vector<PgParam>& params,
               const std::function<void(const PgResult&)>& row, std::string_view then = {},
               std::vector<PgResult>* ahead = nullptr);
  // Statements without parameters, run as they stand (schema changes).
  void execScript(std::string_view sql);
  // The database-wide lock named `key` for this connection's session, until unlockSession or
  // the connection's end: false, at once, while another session holds it.
  bool tryLockSession(std::int64_t key);
  void unlockSession(std::int64_t key);
  // A statement waiting to be sent, with its values.
  struct Statement {
    std::string sql;
    std::vector<PgParam> params;
  };
  // A statement whose result nobody reads (BEGIN, a savepoint, a write), sent with the next
  // statement in one round trip (libpq's pipeline mode). Its failure is thrown by that next
  // statement, which then does not run.
  void execLater(std::string_view sql, std::vector<PgParam> params = {});
  // The statements waiting to be sent, and how many times waiting ones were sent: a mark that
  // tells whether one of them has gone out since.
  std::size_t pendingCount() const { return pending_.size(); }
  std::uint64_t sends() const { return sends_; }
  // Drops the waiting statements from the `from`th on.
  void dropPending(std::size_t from);
  // Inside a transaction (or a failed one that still needs its ROLLBACK).
  bool inTransaction() const;
  // False once the connection is gone: the pool drops it.
  bool usable() const;

 private:
  // The waiting statements and then `wanted` in one round trip; the results of `wanted`.
  std::vector<PgResult> sendPending(const std::vector<Statement>& wanted);
  // Sends `batch` as one pipeline; then each statement's results are read in turn
  // (readPipelined: false when the connection gave none; the first failure kept in `failed`,
  // a statement's result in `kept` when given), then the pipeline's end (endPipeline: false
  // when it was lost).
  void startPipeline(const std::vector<Statement>& batch);
  bool readPipelined(PGresult*& failed, std::vector<PgResult>* kept);
  bool endPipeline();
  [[noreturn]] void fail(PGresult* result, std::string_view what);
  const std::string& prepare(std::string_view sql, int parameters);
  std::vector<const char*> values(const std::vector<PgParam>& params) const;
  PGconn* connection_;
  // Set once a plan was found stale: every plan is dropped before the next statement.
  bool stalePlans_ = false;
  std::unordered_map<std::string, std::string> prepared_;
  std::vector<Statement> pending_;
  std::uint64_t sends_ = 0;
};

// The connections that the requests of one process share.
class PgPool {
 public:
  // A request waits at most `wait` for a connection.
  PgPool(std::string conninfo, int size,
         std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));
  ~PgPool();

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    ~Lease();
    PgConnection& operator*() const { return *connection_; }
    PgConnection* operator->() const { return connection_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> connection_;
  };

  // A free connection, a new one while fewer than `size` exist, or the next one given back.
  // PgError (connectionLost) when a new connection cannot be made, PgError (busy) when none came
  // free in time.
  Lease acquire();
  // Closes every idle connection: after one was found gone (the server restarted), the others
  // opened before it are gone too.
  void discardIdle();

 private:
  void giveBack(std::unique_ptr<PgConnection> connection);
  const std::string conninfo_;
  const int size_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int open_ = 0;
};

// BEGIN on construction (sent with the first statement); ROLLBACK unless committed.
//
// Every transaction of the server runs at PostgreSQL's default isolation, READ COMMITTED: each
// statement sees what committed before it began. What a request decides from rows it must not
// lose to another process is locked first (SELECT ... FOR UPDATE, or the UPDATE itself), always
// in one order, so that two requests never wait for each other: a device's row (a signed
// request's last-seen time, a refresh, a sign-in's exchange), then its account's row, then the
// account's own rows (tokens, entities, blobs). The account's row is locked by ServerStore::lockAccount (a
// transfer's start, a blob's prepare and commit, the count of devices) and, for a push, by the
// first statement of the database's apply_push, which reads the account's sequence under that
// lock. The order holds for a push too: its one write of the device's row (the last-seen time,
// by the token's lookup or the known token's check) is a statement queued ahead of apply_push's
// on the same connection, which runs them in turn, and apply_push touches no device's row.
// A deadlock or serialization failure that happens all the same is undone whole and
// run again (SyncService::run); the sweep of expired rows and the migration take advisory locks
// of their own.
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection);
  // BEGIN again once committed.
  void begin();
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  PgResult exec(std::string_view sql, std::initializer_list<PgParam> params = {}) {
    return connection_.exec(sql, params);
  }
  PgResult exec(std::string_view sql, const std::vector<PgParam>& params) {
    return connection_.exec(sql, params);
  }
  // A write whose result nobody reads, sent with the next statement or the COMMIT.
  void execLater(std::string_view sql, std::vector<PgParam> params) {
    connection_.execLater(sql, std::move(params));
  }
  PgConnection& connection() const { return connection_; }
  // Its COMMIT returns before the database's log of it reaches the disk (sent with the next
  // statement): for a transaction whose loss in a crash costs nothing that matters.
  void commitWithoutWaitingForTheDisk() { execLater("SET LOCAL synchronous_commit = off", {}); }
  // What the request did from here on can be undone alone (rollbackToSavepoint), keeping what
  // came before it.
  void savepoint();
  // Whether this transaction (since its last begin()) has its savepoint.
  bool hasSavepoint() const { return hasSavepoint_; }
  void rollbackToSavepoint();
  // Sends what waits to be sent with the COMMIT.
  void commit();
  // The rows of a statement one at a time (PgConnection::eachRow) with the COMMIT behind it in
  // the same round trip, for a request that writes nothing after it: commit() is then done, and
  // nothing after the savepoint can be undone.
  // `ahead`: as for PgConnection::eachRow.
  void eachRowThenCommit(std::string_view sql, const std::vector<PgParam>& params,
                         const std::function<void(const PgResult&)>& row,
                         std::vector<PgResult>* ahead = nullptr);

 private:
  PgConnection& connection_;
  bool open_ = true;
  // Committed behind a statement's rows, until the next begin().
  bool committed_ = false;
  // Where the savepoint waits among the unsent statements, while none has been sent since.
  std::size_t savepointAt_ = 0;
  std::uint64_t savepointSends_ = 0;
  bool hasSavepoint_ = false;
};

}  // namespace kivo
