#include "server/storage/pg_connection.h"

#include <charconv>
#include <limits>
#include <memory>

namespace kivo {

namespace {

// A connection-level SQLSTATE, or the server going away (admin_shutdown, crash_shutdown,
// cannot_connect_now), or too many connections.
bool connectionState(std::string_view state) {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What a connection string sets of libpq's keywords, and of the options it passes on.
struct ConninfoKeys {
  bool connectTimeout = false, keepalives = false, tcpUserTimeout = false;
  bool statementTimeout = false, lockTimeout = false;
};

ConninfoKeys keysOf(const std::string& conninfo) {
  ConninfoKeys keys;
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
  if (error) PQfreemem(error);
  if (!options) return keys;
  for (PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (!option->val) continue;
    const std::string_view keyword = option->keyword, value = option->val;
    if (keyword == "connect_timeout") keys.connectTimeout = true;
    if (keyword.starts_with("keepalives")) keys.keepalives = true;
    if (keyword == "tcp_user_timeout") keys.tcpUserTimeout = true;
    if (keyword == "options") {
      keys.statementTimeout = value.find("statement_timeout") != std::string_view::npos;
      keys.lockTimeout = value.find("lock_timeout") != std::string_view::npos;
    }
  }
  return keys;
}

// Without these a database that black-holes holds a request for the kernel's TCP timeout.
PGconn* connectWithDefaults(const std::string& conninfo, const ConninfoKeys& keys) {
  std::vector<const char*> keywords, values;
  const auto add = [&](const char* keyword, const char* value) {
    keywords.push_back(keyword);
    values.push_back(value);
  };
  if (!keys.connectTimeout) add("connect_timeout", "10");
  if (!keys.keepalives) {
    add("keepalives", "1");
    add("keepalives_idle", "30");
    add("keepalives_interval", "10");
    add("keepalives_count", "3");
  }
  if (!keys.tcpUserTimeout) add("tcp_user_timeout", "30000");
  // Last, so that what the connection string sets wins.
  add("dbname", conninfo.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keywords.data(), values.data(), 1);
}

bool stalePlan(std::string_view state) { return state == "0A000"; }

}  // namespace

PgParam textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& value : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return PgParam(out);
}

PgParam integerArray(const std::vector<std::int64_t>& values) {
  std::string out = "{";
  for (const std::int64_t value : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(value);
  }
  out += '}';
  return PgParam(out);
}

std::string PgResult::text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column),
                     PQgetlength(result_.get(), row, column));
}

std::optional<std::string> PgResult::optionalText(int row, int column) const {
  if (isNull(row, column)) return std::nullopt;
  return text(row, column);
}

std::int64_t PgResult::integer(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  const int length = PQgetlength(result_.get(), row, column);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value, value + length, number);
  if (error != std::errc() || end != value + length)
    throw PgError("The database gave a number that is none: " + text(row, column), "", false);
  return number;
}

std::optional<std::int64_t> PgResult::optionalInteger(int row, int column) const {
  if (isNull(row, column)) return std::nullopt;
  return integer(row, column);
}

bool PgResult::boolean(int row, int column) const {
  return PQgetvalue(result_.get(), row, column)[0] == 't';
}

PgConnection::PgConnection(const std::string& conninfo) {
  const ConninfoKeys keys = keysOf(conninfo);
  connection_ = connectWithDefaults(conninfo, keys);
  if (connection_ == nullptr) throw PgError("The database connection could not be made.", "", true);
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(connection_));
    PQfinish(connection_);
    throw PgError("The database cannot be reached: " + message, "", true);
  }
  PQsetNoticeProcessor(
      connection_, [](void*, const char*) {}, nullptr);
  // A stalled statement fails its request instead of holding its thread and connection.
  if (!keys.statementTimeout) execScript("SET statement_timeout = '30s'");
  if (!keys.lockTimeout) execScript("SET lock_timeout = '20s'");
}

PgConnection::~PgConnection() { PQfinish(connection_); }

bool PgConnection::usable() const {
  // A pipeline whose end was never read leaves the connection unable to take a statement.
  return PQstatus(connection_) == CONNECTION_OK && PQpipelineStatus(connection_) == PQ_PIPELINE_OFF;
}

void PgConnection::fail(PGresult* result, std::string_view what) {
  std::string state;
  std::string message = trimmed(PQerrorMessage(connection_));
  if (result != nullptr) {
    if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = code;
    if (const char* text = PQresultErrorMessage(result); text && *text) message = trimmed(text);
    PQclear(result);
  }
  // A connection closed under a statement ("server closed the connection unexpectedly") has no
  // SQLSTATE, and libpq may not have noticed yet: every error the database itself reports has
  // one, so one without is libpq's own about the connection.
  const bool lost =
      PQstatus(connection_) != CONNECTION_OK || connectionState(state) || state.empty();
  if (stalePlan(state)) stalePlans_ = true;
  throw PgError(std::string(what) + ": " + message, state, lost);
}

PgResult PgConnection::exec(std::string_view sql, std::initializer_list<PgParam> params) {
  return exec(sql, std::vector<PgParam>(params));
}

const std::string& PgConnection::prepare(std::string_view sql, int parameters) {
  // Plans made before a schema change are dropped between transactions, where that is allowed.
  if (stalePlans_ && PQtransactionStatus(connection_) == PQTRANS_IDLE) {
    stalePlans_ = false;
    prepared_.clear();
    execScript("DEALLOCATE ALL");
  }
  std::string key(sql);
  auto found = prepared_.find(key);
  if (found == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* made = PQprepare(connection_, name.c_str(), key.c_str(), parameters, nullptr);
    if (made == nullptr || PQresultStatus(made) != PGRES_COMMAND_OK)
      fail(made, "A statement could not be prepared");
    PQclear(made);
    found = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  return found->second;
}

std::vector<const char*> PgConnection::values(const std::vector<PgParam>& params) const {
  std::vector<const char*> out;
  out.reserve(params.size());
  for (const PgParam& param : params) out.push_back(param.value ? param.value->c_str() : nullptr);
  return out;
}

PgResult PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
  if (!pending_.empty()) return std::move(sendPending({{std::string(sql), params}}).front());
  const std::string& name = prepare(sql, static_cast<int>(params.size()));
  const std::vector<const char*> bound = values(params);
  PGresult* result = PQexecPrepared(connection_, name.c_str(), static_cast<int>(bound.size()),
                                    bound.data(), nullptr, nullptr, 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "A statement failed");
  return PgResult(result);
}

void PgConnection::eachRow(std::string_view sql, const std::vector<PgParam>& params,
                           const std::function<void(const PgResult&)>& row, std::string_view then,
                           std::vector<PgResult>* ahead) {
  // What waits to be sent goes ahead of the statement in one pipeline, `then` behind it.
  PGresult* failed = nullptr;
  bool lost = false;
  const bool pipelined = !pending_.empty() || !then.empty();
  if (pipelined) {
    std::vector<Statement> batch;
    batch.swap(pending_);
    const std::size_t waiting = batch.size();
    batch.push_back({std::string(sql), params});
    if (!then.empty()) batch.push_back({std::string(then), {}});
    startPipeline(batch);
    for (std::size_t i = 0; i < waiting && !lost; ++i) lost = !readPipelined(failed, ahead);
  } else {
    const std::string& name = prepare(sql, static_cast<int>(params.size()));
    const std::vector<const char*> bound = values(params);
    if (!PQsendQueryPrepared(connection_, name.c_str(), static_cast<int>(bound.size()),
                             bound.data(), nullptr, nullptr, 0))
      fail(nullptr, "A statement could not be sent");
  }
  if (!lost) PQsetSingleRowMode(connection_);
  // Every result is read to the end, whatever happens on the way, so that the connection can
  // take the next statement.
  std::exception_ptr thrown;
  bool whole = false;
  while (PGresult* result = lost ? nullptr : PQgetResult(connection_)) {
    const ExecStatusType status = PQresultStatus(result);
    // Rows that came in one result, not one at a time, are not handed on as if there were none.
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) whole = true;
    if (status == PGRES_SINGLE_TUPLE && !failed && !thrown) {
      PgResult one(result);
      try {
        row(one);
      } catch (...) {
        thrown = std::current_exception();
      }
    } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
               status != PGRES_PIPELINE_ABORTED && !failed) {
      failed = result;
    } else {
      PQclear(result);
    }
  }
  if (!then.empty() && !lost) lost = !readPipelined(failed, nullptr);
  if (pipelined && !lost) lost = !endPipeline();
  if (failed) fail(failed, "A statement failed");
  if (lost || whole) fail(nullptr, "A pipeline's results were lost");
  if (thrown) std::rethrow_exception(thrown);
}

void PgConnection::execScript(std::string_view sql) {
  if (!pending_.empty()) sendPending({});
  const std::string text(sql);
  PGresult* result = PQexec(connection_, text.c_str());
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "A statement failed");
  PQclear(result);
}

bool PgConnection::tryLockSession(std::int64_t key) {
  return exec("SELECT pg_try_advisory_lock($1)", {key}).boolean(0, 0);
}

void PgConnection::unlockSession(std::int64_t key) { exec("SELECT pg_advisory_unlock($1)", {key}); }

void PgConnection::execLater(std::string_view sql, std::vector<PgParam> params) {
  pending_.push_back({std::string(sql), std::move(params)});
}

void PgConnection::dropPending(std::size_t from) {
  if (from < pending_.size()) pending_.resize(from);
}

bool PgConnection::inTransaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(connection_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void PgConnection::startPipeline(const std::vector<Statement>& batch) {
  ++sends_;
  // Prepared first, each in its own round trip, once in the connection's life.
  std::vector<std::string> names;
  for (const Statement& statement : batch)
    names.push_back(prepare(statement.sql, static_cast<int>(statement.params.size())));
  if (PQenterPipelineMode(connection_) != 1) fail(nullptr, "A pipeline could not be started");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::vector<const char*> bound = values(batch[i].params);
    if (PQsendQueryPrepared(connection_, names[i].c_str(), static_cast<int>(bound.size()),
                            bound.data(), nullptr, nullptr, 0) != 1)
      fail(nullptr, "A statement could not be sent");
  }
  if (PQpipelineSync(connection_) != 1) fail(nullptr, "A pipeline could not be sent");
}

bool PgConnection::readPipelined(PGresult*& failed, std::vector<PgResult>* kept) {
  PGresult* result = PQgetResult(connection_);
  if (result == nullptr) return false;
  bool keptOne = false;
  for (; result != nullptr; result = PQgetResult(connection_)) {
    const ExecStatusType status = PQresultStatus(result);
    if ((status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) && !failed) {
      failed = result;
    } else if (kept && !keptOne && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      kept->emplace_back(result);
      keptOne = true;
    } else {
      PQclear(result);
    }
  }
  return true;
}

bool PgConnection::endPipeline() {
  PGresult* sync = PQgetResult(connection_);
  const bool ended = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  return ended && PQexitPipelineMode(connection_) == 1;
}

std::vector<PgResult> PgConnection::sendPending(const std::vector<Statement>& wanted) {
  std::vector<Statement> batch;
  batch.swap(pending_);
  const std::size_t waiting = batch.size();
  batch.insert(batch.end(), wanted.begin(), wanted.end());
  startPipeline(batch);
  // Every result is read, up to the pipeline's end, so that the connection can take the next
  // statement; after a failure the statements behind it come back aborted.
  PGresult* failed = nullptr;
  std::vector<PgResult> kept;
  bool lost = false;
  for (std::size_t i = 0; i < batch.size() && !lost; ++i)
    lost = !readPipelined(failed, i < waiting ? nullptr : &kept);
  if (!lost) lost = !endPipeline();
  if (failed) fail(failed, "A statement failed");
  if (lost || kept.size() != wanted.size()) fail(nullptr, "A pipeline's results were lost");
  return kept;
}

PgPool::PgPool(std::string conninfo, int size, std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)), size_(size), wait_(wait) {}

PgPool::~PgPool() = default;

PgPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->giveBack(std::move(connection_));
}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mutex_);
  if (!returned_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < size_; }))
    throw PgError("No database connection came free in time.", PgError::kPoolExhausted, false);
  if (!idle_.empty()) {
    std::unique_ptr<PgConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<PgConnection>(conninfo_));
  } catch (...) {
    lock.lock();
    --open_;
    returned_.notify_one();
    throw;
  }
}

void PgPool::discardIdle() {
  std::vector<std::unique_ptr<PgConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  returned_.notify_all();
}

void PgPool::giveBack(std::unique_ptr<PgConnection> connection) {
  std::lock_guard lock(mutex_);
  if (connection->usable()) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  returned_.notify_one();
}

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) {
  connection_.execLater("BEGIN");
}

PgTransaction::~PgTransaction() {
  // What was never sent is dropped; a transaction begun, or one whose COMMIT a failed write
  // before it aborted, is rolled back.
  connection_.dropPending(0);
  if (!open_ && !connection_.inTransaction()) return;
  try {
    if (connection_.inTransaction()) connection_.execScript("ROLLBACK");
  } catch (const PgError&) {
    // A connection that is gone has rolled back on the server's side already.
  }
}

void PgTransaction::begin() {
  connection_.execLater("BEGIN");
  open_ = true;
  committed_ = false;
  hasSavepoint_ = false;
}

void PgTransaction::savepoint() {
  connection_.execLater("SAVEPOINT request");
  savepointAt_ = connection_.pendingCount() - 1;
  savepointSends_ = connection_.sends();
  hasSavepoint_ = true;
}

void PgTransaction::rollbackToSavepoint() {
  if (committed_) return;
  if (connection_.sends() == savepointSends_) {
    // Nothing after the savepoint has been sent: dropping it and what follows undoes it all.
    connection_.dropPending(savepointAt_);
    return;
  }
  connection_.dropPending(0);
  connection_.exec("ROLLBACK TO SAVEPOINT request");
}

void PgTransaction::commit() {
  if (committed_) return;
  open_ = false;
  try {
    connection_.exec("COMMIT");
  } catch (PgError& error) {
    error.markDuringCommit();
    throw;
  }
}

void PgTransaction::eachRowThenCommit(std::string_view sql, const std::vector<PgParam>& params,
                                      const std::function<void(const PgResult&)>& row,
                                      std::vector<PgResult>* ahead) {
  open_ = false;
  committed_ = true;
  try {
    connection_.eachRow(sql, params, row, "COMMIT", ahead);
  } catch (PgError& error) {
    error.markDuringCommit();
    throw;
  }
}

}  // namespace kivo
