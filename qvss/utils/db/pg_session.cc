#include "qvss/utils/db/pg_session.h"

#include <cstring>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "qv/sprintf.h"

namespace qvss::db {

namespace {

// How long a cancelled statement's answer is awaited before the session is
// given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);

std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A descriptor that becomes readable once Notify was called.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  void Notify() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for the socket (read and/or write) or the waker. Returns the poll
// result for the socket in `sock_ready` and whether the waker fired.
struct WaitResult {
  bool socket = false;
  bool woken = false;
  bool timeout = false;
};

WaitResult WaitOn(int sock, bool for_read, bool for_write, const Waker& waker, int timeout_ms) {
  pollfd fds[2] = {};
  fds[0].fd = sock;
  fds[0].events = static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0));
  fds[1].fd = waker.fd();
  fds[1].events = POLLIN;
  WaitResult r;
  int n = poll(fds, 2, timeout_ms);
  if (n == 0) r.timeout = true;
  if (n > 0) {
    r.socket = fds[0].revents != 0;
    r.woken = (fds[1].revents & POLLIN) != 0;
  }
  if (n < 0) r.socket = true;  // EINTR and the like: let libpq look again
  return r;
}

std::string ServerError(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (msg == nullptr) return TrimNewlines(PQresultErrorMessage(res));
  std::string out = std::string(sev ? sev : "ERROR") + ": " + msg;
  if (code != nullptr) out += std::string(" (SQLSTATE ") + code + ")";
  return out;
}

}  // namespace

qv::Result<std::unique_ptr<PgSession>> PgSession::Connect(const ConnParams& params, const qv::Context* ctx) {
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  // The client library treats an empty value as none given and fills it
  // from PGPASSWORD; only inside a connection text that it expands from the
  // database name does an empty password stay empty. So a "password" given
  // empty turns the database name into such a text, quoted, which then
  // names no other keyword.
  bool noPassword = false;
  for (const auto& [k, v] : params) noPassword = noPassword || (k == "password" && v.empty());
  std::string expanded;
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    keys.push_back(k.c_str());
    if (noPassword && k == "dbname") {
      expanded = "dbname='";
      for (char c : v) {
        if (c == '\\' || c == '\'') expanded.push_back('\\');
        expanded.push_back(c);
      }
      expanded += "' password=''";
      values.push_back(expanded.c_str());
    } else {
      values.push_back(v.c_str());
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), expanded.empty() ? 0 : 1);
  if (conn == nullptr) return qv::NewError("out of memory allocating a database connection");
  std::unique_ptr<PgSession> s(new PgSession(conn));
  if (PQstatus(conn) == CONNECTION_BAD) return qv::NewError(TrimNewlines(PQerrorMessage(conn)));

  Waker waker;
  qv::CancelRegistration reg;
  if (ctx != nullptr) reg = ctx->OnDone([&waker] { waker.Notify(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return qv::NewError(TrimNewlines(PQerrorMessage(conn)));
    WaitResult w = WaitOn(PQsocket(conn), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, waker, -1);
    if (w.woken) return ctx->Err();
    st = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) return qv::NewError(TrimNewlines(PQerrorMessage(conn)));
  // Server notices ("already exists, skipping") are not errors; keep them off
  // the process's standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return s;
}

PgSession::~PgSession() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PgSession::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

qv::Result<RunOutcome> PgSession::Run(const std::string& sql, const SqlArgs& args, const qv::Context* ctx,
                                      ResultSet* rows, bool single) {
  if (ctx != nullptr && ctx->Done()) return ctx->Err();
  if (Broken()) return qv::NewError("driver: bad connection");

  int sent;
  if (args.empty() && !single) {
    sent = PQsendQuery(conn_, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a.Value() ? a.Value()->c_str() : nullptr);
    sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (!sent) {
    broken_ = PQstatus(conn_) != CONNECTION_OK;
    return qv::NewError(TrimNewlines(PQerrorMessage(conn_)));
  }

  Waker waker;
  qv::CancelRegistration reg;
  if (ctx != nullptr) reg = ctx->OnDone([&waker] { waker.Notify(); });

  bool cancel_sent = false;
  std::chrono::steady_clock::time_point grace_end;
  // Sends the CancelRequest once the context ended; false when the grace time
  // for the server's answer is over.
  auto on_wake = [&]() -> bool {
    if (!cancel_sent) {
      waker.Drain();
      cancel_sent = true;
      grace_end = std::chrono::steady_clock::now() + kCancelGrace;
      if (PGcancel* c = PQgetCancel(conn_)) {
        char err[256];
        PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
      }
      return true;
    }
    return std::chrono::steady_clock::now() < grace_end;
  };
  auto wait_ms = [&]() -> int {
    if (!cancel_sent) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto give_up = [&]() -> qv::Status {
    broken_ = true;
    return ctx->Err();
  };

  // Push the query out.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      return qv::NewError(TrimNewlines(PQerrorMessage(conn_)));
    }
    WaitResult w = WaitOn(PQsocket(conn_), true, true, waker, wait_ms());
    if ((w.woken || w.timeout) && !on_wake()) return give_up();
    if (w.socket && !PQconsumeInput(conn_)) {
      broken_ = true;
      return qv::NewError(TrimNewlines(PQerrorMessage(conn_)));
    }
  }

  RunOutcome out;
  std::string first_error;
  bool have_error = false;
  bool statement_error = false;
  for (;;) {
    while (PQisBusy(conn_)) {
      WaitResult w = WaitOn(PQsocket(conn_), true, false, waker, wait_ms());
      if ((w.woken || w.timeout) && !on_wake()) return give_up();
      if (w.socket && !PQconsumeInput(conn_)) {
        broken_ = true;
        return qv::NewError(TrimNewlines(PQerrorMessage(conn_)));
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
        if (rows != nullptr) {
          rows->columns.clear();
          rows->rows.clear();
          int nf = PQnfields(res), nt = PQntuples(res);
          for (int i = 0; i < nf; ++i) rows->columns.emplace_back(PQfname(res, i));
          rows->rows.reserve(nt);
          for (int r = 0; r < nt; ++r) {
            std::vector<std::optional<std::string>> row;
            row.reserve(nf);
            for (int i = 0; i < nf; ++i) {
              if (PQgetisnull(res, r, i)) {
                row.emplace_back(std::nullopt);
              } else {
                row.emplace_back(std::string(PQgetvalue(res, r, i), PQgetlength(res, r, i)));
              }
            }
            rows->rows.push_back(std::move(row));
          }
        }
        [[fallthrough]];
      case PGRES_COMMAND_OK: {
        const char* n = PQcmdTuples(res);
        out.exec.rows_affected = (n != nullptr && *n != '\0') ? std::atoll(n) : 0;
        out.command_tag = PQcmdStatus(res);
        break;
      }
      case PGRES_COPY_IN:
        PQputCopyEnd(conn_, "COPY from the client is not supported");
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
        break;
      }
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!have_error) {
          have_error = true;
          first_error = ServerError(res);
          // An ERROR the server reported for the statement; FATAL and PANIC
          // end the session and are not the statement's fault.
          const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
          statement_error = sev != nullptr && std::strcmp(sev, "ERROR") == 0;
        }
        break;
      default:
        break;
    }
    PQclear(res);
  }
  if (cancel_sent) {
    // The cancel request travels on a connection of its own and may reach
    // the server after this statement ended, where it would cancel the
    // session's next one (a rollback, a teardown): a session that sent one
    // is not used again. Closing it ends its transaction, if any.
    broken_ = true;
    return ctx->Err();
  }
  if (have_error) {
    if (statement_error && PQstatus(conn_) == CONNECTION_OK) return qv::NewError(first_error, kServerStatementError);
    return qv::NewError(first_error);
  }
  return out;
}

void SessionPool::SetMaxOpenConns(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  max_open_ = n;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  released_.notify_all();
}

void SessionPool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<PgSession>> drop;
  std::lock_guard<std::mutex> lk(mu_);
  max_idle_ = n;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.back()));
    idle_.pop_back();
    --open_;
  }
}

qv::Result<std::unique_ptr<PgSession>> SessionPool::Acquire(const qv::Context* ctx) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return qv::NewError("sql: database is closed");
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
      if (max_open_ <= 0 || open_ < max_open_) break;
      if (ctx == nullptr) {
        released_.wait(lk);
      } else {
        if (ctx->Done()) return ctx->Err();
        released_.wait_for(lk, std::chrono::milliseconds(100));
      }
    }
    ++open_;
  }
  auto s = PgSession::Connect(params_, ctx);
  if (!s.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    --open_;
    released_.notify_one();
  }
  return s;
}

void SessionPool::Release(std::unique_ptr<PgSession> s) {
  std::unique_ptr<PgSession> drop;
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || s->Broken() || static_cast<int>(idle_.size()) >= max_idle_) {
    drop = std::move(s);
    --open_;
  } else {
    idle_.push_back(std::move(s));
  }
  released_.notify_one();
}

void SessionPool::Close() {
  std::vector<std::unique_ptr<PgSession>> drop;
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  released_.notify_all();
}

}  // namespace qvss::db
