/*
 * Runs SQL over a pool of libpq sessions and opens such connections from a data source name. Exec,
 * Query, Select and Get all go through Run, which uses the session of the open transaction or else
 * borrows one from the pool for a single statement. Begin takes a session out of the pool and
 * keeps it in tx_ until the transaction ends or the connection closes. Opening turns the name into
 * parameters and a pool, runs a version query under a deadline, and after one kind of refusal
 * tries again without TLS.
 */
#include "qvss/utils/db/connection_impl.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "qv/sprintf.h"
#include "qvss/services/job_logger.h"
#include "qvss/utils/db/quote.h"

namespace qvss::db {

const qv::Status ErrTxAlreadyInProgress =
    qv::NewError("Cannot begin transaction; there is already a transaction in progress");
const qv::Status ErrNoTxToCommit = qv::NewError("Cannot commit transaction; there is no transaction in progress");
const qv::Status ErrNoTxToRollback = qv::NewError("Cannot rollback transaction; there is no transaction in progress");
const qv::Status ErrCommitRolledBack = qv::NewError("commit unexpectedly resulted in rollback");
const qv::Status ErrExtensionNameRequired = qv::NewError("Extension name is required");

namespace {
constexpr const char* kVersionQuery = "SELECT VERSION();";
constexpr const char* kQvfmtVersionQuery = "SELECT qvfmt_version FROM qvfmt_version()";
constexpr const char* kVannetVersionQuery = "SELECT vannet_version FROM vannet_version()";
constexpr int64_t kDefaultConnectTimeoutSeconds = 10;

// A variable that is set but empty counts as unset, so an empty PGSSLMODE still lets ConnParamsFor
// add its default.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

std::string FormatDBTime(std::chrono::system_clock::time_point t) {
  // Microseconds, as the database stamps its error log: a time cut to the
  // millisecond could end a batch's window before the start of a statement
  // of the same millisecond, and its rejected rows went uncounted.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  int frac = static_cast<int>(us % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, which become -1 and 999999, that is
  // 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // The zero padding keeps the place value: 50000 microseconds become "050000" and, once
    // trimmed, ".05", not ".5". A whole second gets no point at all.
    std::string digits = qv::Sprintf("%06d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "+00";
}

QVDBConnectionImpl::QVDBConnectionImpl(std::unique_ptr<SessionPool> pool, std::shared_ptr<Logger> logger)
    : pool_(std::move(pool)), logger_(std::move(logger)) {}

QVDBConnectionImpl::~QVDBConnectionImpl() { (void)Close(); }

// An open transaction is dropped with its session, not handed back, before the old pool is
// destroyed.
void QVDBConnectionImpl::ReplacePool(std::unique_ptr<SessionPool> pool) {
  tx_.reset();
  pool_ = std::move(pool);
}

qv::Result<RunOutcome> QVDBConnectionImpl::Run(const std::string& sql, const SqlArgs& args, const qv::Context* ctx,
                                               ResultSet* rows) {
  // Inside a transaction each statement has to use the session that ran BEGIN; another session
  // would neither see its uncommitted changes nor be part of it.
  if (tx_) return tx_->Run(sql, args, ctx, rows, single_);
  QV_ASSIGN_OR_RETURN(auto session, pool_->Acquire(ctx));
  auto r = session->Run(sql, args, ctx, rows, single_);
  // The session goes back before the result is looked at, so a failed statement returns it too.
  pool_->Release(std::move(session));
  return r;
}

// Borrows a session even while a transaction is open, and obeys the given context, not the one
// from SetContext, both for the wait on the pool and for the query. The rows are discarded.
qv::Status QVDBConnectionImpl::Ping(const qv::Context& ctx) {
  ResultSet rs;
  QV_ASSIGN_OR_RETURN(auto session, pool_->Acquire(&ctx));
  auto r = session->Run(kVersionQuery, {}, &ctx, &rs);
  pool_->Release(std::move(session));
  return r.status();
}

qv::Status QVDBConnectionImpl::Begin() {
  if (tx_) return ErrTxAlreadyInProgress;
  QV_ASSIGN_OR_RETURN(auto session, pool_->Acquire(nullptr));
  auto r = session->Run("BEGIN", {}, nullptr, nullptr);
  if (!r.ok()) {
    pool_->Release(std::move(session));
    return r.status();
  }
  // Set only once BEGIN has succeeded, so a failed Begin leaves the connection outside a
  // transaction.
  tx_ = std::move(session);
  return qv::Status();
}

qv::Status QVDBConnectionImpl::EndTransaction(const char* statement, const qv::Status& none_error) {
  if (!tx_) return none_error;
  // tx_ is emptied before the statement runs, so the transaction is over for this object whatever
  // the server answers: a Rollback after a failed Commit returns ErrNoTxToRollback.
  std::unique_ptr<PgSession> session = std::move(tx_);
  auto r = session->Run(statement, {}, nullptr, nullptr);
  pool_->Release(std::move(session));
  if (!r.ok()) return r.status();
  // A commit of a transaction that failed earlier ends it with a rollback.
  if (std::string_view(statement) == "COMMIT" && r->command_tag == "ROLLBACK") return ErrCommitRolledBack;
  return qv::Status();
}

qv::Status QVDBConnectionImpl::Commit() { return EndTransaction("COMMIT", ErrNoTxToCommit); }
qv::Status QVDBConnectionImpl::Rollback() { return EndTransaction("ROLLBACK", ErrNoTxToRollback); }

qv::Status QVDBConnectionImpl::Close() {
  // An open transaction is not committed: closing its session rolls it back.
  tx_.reset();
  if (pool_) pool_->Close();
  return qv::Status();
}

qv::Result<ExecResult> QVDBConnectionImpl::Exec(const std::string& query, const SqlArgs& args) {
  QV_ASSIGN_OR_RETURN(auto out, Run(query, args, ctx_ ? &*ctx_ : nullptr, nullptr));
  return out.exec;
}

qv::Result<ExecResult> QVDBConnectionImpl::ExecSQLQuery(const SQLQuery& query) { return Exec(query.Construct()); }

// EXPLAIN without ANALYZE parses and plans a statement but does not run it, so a syntax error or
// an unknown table shows up as a failed status and no data changes.
qv::Result<ExecResult> QVDBConnectionImpl::ExplainSQLQuery(const SQLQuery& query) {
  std::string text = "EXPLAIN " + query.Construct();
  Log().Debugf("SQL syntax check: %s", text);
  return Exec(text);
}

// Run reads the whole result into memory first, so the cursor holds no session while it is read,
// and a large result costs its full size at once.
qv::Result<std::unique_ptr<Rows>> QVDBConnectionImpl::Query(const std::string& query, const SqlArgs& args) {
  ResultSet rs;
  QV_RETURN_IF_ERROR(Run(query, args, ctx_ ? &*ctx_ : nullptr, &rs).status());
  return std::make_unique<Rows>(std::move(rs));
}

// `dest` is written only after success; on an error it keeps its old contents.
qv::Status QVDBConnectionImpl::Select(ResultSet* dest, const std::string& query, const SqlArgs& args) {
  ResultSet rs;
  QV_RETURN_IF_ERROR(Run(query, args, nullptr, &rs).status());
  *dest = std::move(rs);
  return qv::Status();
}

qv::Status QVDBConnectionImpl::Get(ResultSet* dest, const std::string& query, const SqlArgs& args) {
  ResultSet rs;
  QV_RETURN_IF_ERROR(Run(query, args, nullptr, &rs).status());
  // Having no rows is an error here, unlike in Select, and leaves `dest` untouched.
  if (rs.rows.empty()) return ErrNoRows;
  *dest = std::move(rs);
  return qv::Status();
}

// The stored context governs later Exec and Query calls until another replaces it. Begin, Commit
// and Rollback pass none, so a cancelled context does not stop a rollback.
qv::Status QVDBConnectionImpl::SetContext(const qv::Context& ctx) {
  ctx_ = ctx;
  return qv::Status();
}

qv::Result<std::string> QVDBConnectionImpl::GetDBTime() { return FormatDBTime(std::chrono::system_clock::now()); }

// Only a success is cached; after a failure the next call asks the server again.
qv::Result<SemVersion> QVDBConnectionImpl::GetQVDBVersion() {
  if (version_) return *version_;
  std::vector<std::string> texts;
  QV_RETURN_IF_ERROR(SelectInto(*this, &texts, kVersionQuery));
  QV_ASSIGN_OR_RETURN(SemVersion v, ParseQVDBVersion(texts));
  version_ = v;
  return v;
}

qv::Result<bool> QVDBConnectionImpl::HasPersistentErrorLogSupport() {
  QV_ASSIGN_OR_RETURN(SemVersion v, GetQVDBVersion());
  return PersistentErrorLogSupported(v);
}

qv::Status QVDBConnectionImpl::CreateExtension(const std::string& name) {
  if (name.empty()) return ErrExtensionNameRequired;
  const std::string sql = qv::Sprintf("CREATE EXTENSION IF NOT EXISTS %s", QuoteIdentifierIfNeeded(name));
  qv::Status st = Exec(sql).status();
  // Two sessions that create the extension at once (two jobs preparing in a
  // new database): the one that loses meets the other's catalog row and
  // fails; once the other has committed, the statement finds the extension.
  auto concurrent = [](const qv::Status& s) {
    // The codes are unique_violation and duplicate_object. They are looked for in the message
    // text, so this depends on errors keeping the "(SQLSTATE ...)" form.
    const std::string& m = s.message();
    return m.find("(SQLSTATE 23505)") != std::string::npos || m.find("(SQLSTATE 42710)") != std::string::npos;
  };
  // At most four runs in all, with 300 ms of waiting between them. Any other error ends the loop
  // at once, and the status of the last run is returned.
  for (int attempt = 0; attempt < 3 && !st.ok() && concurrent(st); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = Exec(sql).status();
  }
  return st;
}

qv::Status QVDBConnectionImpl::CreateExtensions() {
  // Stops at the first failure, so later extensions are not attempted.
  for (const auto& e : kExtensions) QV_RETURN_IF_ERROR(CreateExtension(e));
  return qv::Status();
}

qv::Result<std::string> QVDBConnectionImpl::GetQvfmtVersion() {
  std::string v;
  QV_RETURN_IF_ERROR(GetInto(*this, &v, kQvfmtVersionQuery));
  return v;
}

qv::Result<std::string> QVDBConnectionImpl::GetVannetVersion() {
  std::string v;
  QV_RETURN_IF_ERROR(GetInto(*this, &v, kVannetVersionQuery));
  return v;
}

// An explicit parameter overrides libpq's environment variables, so "require" is added only when
// neither the name nor PGSSLMODE chooses a mode. libpq's own default, "prefer", would fall back to
// plain text silently.
ConnParams ConnParamsFor(const DataSourceName& dsn) {
  ConnParams params = dsn.Keywords();
  if (dsn.SSLMode().empty() && !EnvSet("PGSSLMODE")) params.emplace_back("sslmode", "require");
  return params;
}

std::string ConnInfoFor(const DataSourceName& dsn) {
  std::string info;
  for (const auto& [key, value] : ConnParamsFor(dsn)) {
    if (!info.empty()) info.push_back(' ');
    // An empty value must be written as '' because libpq skips blanks after the equals sign:
    // "password= sslmode=require" would take "sslmode=require" as the password.
    info += key + "=" + (value.empty() ? std::string("''") : EscapeDSNValue(value));
  }
  return info;
}

qv::Result<std::unique_ptr<SessionPool>> Open(const DataSourceName& dsn) {
  return std::make_unique<SessionPool>(ConnParamsFor(dsn));
}

bool ShouldRetryWithoutTLS(const DataSourceName& dsn, const std::string& error_text) {
  if (!dsn.SSLMode().empty() || EnvSet("PGSSLMODE")) return false;
  if (error_text.find("no pg_hba.conf entry") == std::string::npos) return false;
  // The server names the refused encryption "SSL on" (older releases) or
  // "SSL encryption".
  return error_text.find("SSL on") != std::string::npos || error_text.find("SSL encryption") != std::string::npos;
}

qv::Result<int64_t> GetConnectionTimeout() {
  const char* v = std::getenv("QVDB_CONNECT_TIMEOUT");
  if (v == nullptr || *v == '\0') return kDefaultConnectTimeoutSeconds;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good value
  // look out of range.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Trailing text is rejected: "10s" stops at the "s" and gives "invalid syntax". Zero and
  // negative numbers pass here, and CheckConnection reports them as a timeout.
  if (*end != '\0' || errno == ERANGE) {
    std::string reason = errno == ERANGE ? "value out of range" : "invalid syntax";
    return qv::Errorf("invalid timeout environment variable: %s, strconv.Atoi: parsing %q: %s", v, v, reason);
  }
  return static_cast<int64_t>(n);
}

// On any failure the connection is closed, so a caller that wants another try must first give it a
// new pool.
qv::Status CheckConnection(QVDBConnectionImpl& conn, const std::string& host, const std::string& port,
                           int64_t timeout_seconds, const qv::Context& ctx) {
  auto timeout_error = [&] {
    return qv::Errorf("failed to connect to qvdb: timeout, host:%s port:%s", host, port);
  };
  if (timeout_seconds <= 0) {
    (void)conn.Close();
    return timeout_error();
  }
  // The check runs on this thread under a deadline: a check that runs out of
  // time is cancelled before the connection is closed, so no task is left
  // using a closed connection.
  auto limited = qv::WithTimeout(ctx, std::chrono::seconds(timeout_seconds));
  qv::Status s = conn.Ping(limited.ctx);
  // Reported as a timeout only if this deadline expired while the caller's context was still live;
  // if the caller cancelled, the query's own error is returned.
  bool timed_out = !s.ok() && !ctx.Done() && limited.ctx.Err().Is(qv::ErrDeadlineExceeded);
  limited.Cancel();
  if (s.ok()) return s;
  (void)conn.Close();
  return timed_out ? timeout_error() : s;
}

// `dsn` is changed when the connection falls back to plain text, so the caller's copy then has SSL
// disabled.
qv::Result<std::shared_ptr<QVDBConnectionImpl>> OpenDBConnForDataAPI(const qv::Context& ctx, DataSourceName& dsn,
                                                                     std::shared_ptr<Logger> logger) {
  QV_ASSIGN_OR_RETURN(auto pool, Open(dsn));
  if (!logger) logger = services::ContextEffectiveLoggerShared(ctx);
  auto conn = std::make_shared<QVDBConnectionImpl>(std::move(pool), std::move(logger));
  QV_ASSIGN_OR_RETURN(int64_t timeout, GetConnectionTimeout());
  qv::Status s = CheckConnection(*conn, dsn.Host(), dsn.Port(), timeout, ctx);
  if (!s.ok() && ShouldRetryWithoutTLS(dsn, s.message())) {
    conn->Log().Warnf("Try a non-SSL connection because of SSL connection failed: %s", s.message());
    // Must come before Open, which builds the parameters from `dsn`. The second check gets the
    // full timeout again, so with the default of 10 seconds the two may take about 20.
    dsn.DisableSSL();
    QV_ASSIGN_OR_RETURN(auto plain, Open(dsn));
    conn->ReplacePool(std::move(plain));
    s = CheckConnection(*conn, dsn.Host(), dsn.Port(), timeout, ctx);
  }
  QV_RETURN_IF_ERROR(s);
  return conn;
}

qv::Result<std::shared_ptr<QVDBConnection>> OpenDBConn(const qv::Context& ctx, DataSourceName& dsn,
                                                       std::shared_ptr<Logger> logger) {
  QV_ASSIGN_OR_RETURN(auto conn, OpenDBConnForDataAPI(ctx, dsn, std::move(logger)));
  // Temporary tables and SET values belong to one server session, so code that relies on them
  // across statements needs these limits of one. OpenDBConnForDataAPI leaves the pool's limits as
  // they are.
  conn->Pool().SetMaxIdleConns(1);
  conn->Pool().SetMaxOpenConns(1);
  return std::shared_ptr<QVDBConnection>(std::move(conn));
}

// The answer is a status, not a yes or no: OK when the server version is available, otherwise the
// error met in getting it.
qv::Status IsDoingRecover(QVDBConnection& conn) { return conn.GetQVDBVersion().status(); }

}  // namespace qvss::db
