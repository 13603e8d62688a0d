#include "server/storage/pg_connection.h"

#include <charconv>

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

}  // namespace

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

PgConnection::PgConnection(const std::string& conninfo)
    : connection_(PQconnectdb(conninfo.c_str())) {
  if (connection_ == nullptr) throw PgError("The database connection could not be made.", "", true);
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(connection_));
    PQfinish(connection_);
    throw PgError("The database cannot be reached: " + message, "", true);
  }
  PQsetNoticeProcessor(
      connection_, [](void*, const char*) {}, nullptr);
  // A stalled statement fails its request instead of holding its thread and connection.
  execScript("SET statement_timeout = '30s'; SET lock_timeout = '20s'");
}

PgConnection::~PgConnection() { PQfinish(connection_); }

bool PgConnection::usable() const { return PQstatus(connection_) == CONNECTION_OK; }

void PgConnection::fail(PGresult* result, std::string_view what) {
  std::string state;
  std::string message = trimmed(PQerrorMessage(connection_));
  if (result != nullptr) {
    if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = code;
    if (const char* text = PQresultErrorMessage(result); text && *text) message = trimmed(text);
    PQclear(result);
  }
  const bool lost = PQstatus(connection_) != CONNECTION_OK || connectionState(state);
  throw PgError(std::string(what) + ": " + message, state, lost);
}

PgResult PgConnection::exec(std::string_view sql, std::initializer_list<PgParam> params) {
  return exec(sql, std::vector<PgParam>(params));
}

PgResult PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
  std::string key(sql);
  auto found = prepared_.find(key);
  if (found == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    PGresult* made =
        PQprepare(connection_, name.c_str(), key.c_str(), static_cast<int>(params.size()), nullptr);
    if (made == nullptr || PQresultStatus(made) != PGRES_COMMAND_OK)
      fail(made, "A statement could not be prepared");
    PQclear(made);
    found = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& param : params)
    values.push_back(param.value ? param.value->c_str() : nullptr);
  PGresult* result =
      PQexecPrepared(connection_, found->second.c_str(), static_cast<int>(values.size()),
                     values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "A statement failed");
  return PgResult(result);
}

void PgConnection::execScript(std::string_view sql) {
  const std::string text(sql);
  PGresult* result = PQexec(connection_, text.c_str());
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result, "A statement failed");
  PQclear(result);
}

PgPool::PgPool(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size) {}

PgPool::~PgPool() = default;

PgPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->giveBack(std::move(connection_));
}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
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
  connection_.exec("BEGIN");
}

PgTransaction::~PgTransaction() {
  if (!open_) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (const PgError&) {
    // A connection that is gone has rolled back on the server's side already.
  }
}

void PgTransaction::savepoint() { connection_.exec("SAVEPOINT request"); }

void PgTransaction::rollbackToSavepoint() { connection_.exec("ROLLBACK TO SAVEPOINT request"); }

void PgTransaction::commit() {
  open_ = false;
  connection_.exec("COMMIT");
}

}  // namespace kivo
