// One libpq server session whose connect and statements can be interrupted.
//
// Every wait polls the session's socket together with a wake-up descriptor
// that the caller's context signals when it ends, so nothing blocks past the
// context: connecting stops at once, and a running statement is cancelled on
// the server (a CancelRequest) and its answer awaited for a short grace time.
#pragma once

#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/utils/db/rows.h"

typedef struct pg_conn PGconn;

namespace qvss::db {

// Connection keywords and their values, in order; handed to the client as
// they are, so no value needs quoting or escaping.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

// The code of a statement's failure that the server reported as an ERROR
// on a session that is still usable (a failed cast, a violated constraint);
// a lost session or a terminated backend does not carry it.
inline constexpr int kServerStatementError = 0x51560001;

// Whether `s`, or an error it wraps, is such a server-reported failure.
inline bool IsServerStatementError(const qv::Status& s) { return !s.ok() && s.code() == kServerStatementError; }

struct RunOutcome {
  ExecResult exec;
  std::string command_tag;  // of the last statement ("COMMIT", "ROLLBACK", "INSERT 0 1" ...)
};

class PgSession {
 public:
  // Connects with the keywords and values. `ctx` may be null (no limit).
  static qv::Result<std::unique_ptr<PgSession>> Connect(const ConnParams& params, const qv::Context* ctx);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs a statement text. With arguments, or with `single`, it is one
  // statement (bound to $1, $2 ...), sent through the extended protocol, so
  // that the server refuses a text of several; otherwise the text may hold
  // several statements. The rows of the last row-returning statement go to
  // `rows` when given. When `ctx` ends, the statement is cancelled and the
  // context's error returned.
  qv::Result<RunOutcome> Run(const std::string& sql, const SqlArgs& args, const qv::Context* ctx, ResultSet* rows,
                             bool single = false);

  // True once the session can no longer be used (lost, or a cancel went
  // unanswered); the pool then closes it.
  bool Broken() const;

 private:
  explicit PgSession(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
  bool broken_ = false;
};

// A pool of sessions on one connection string. Statements of one caller run
// on one session at a time; the limits bound how many are kept and opened.
class SessionPool {
 public:
  explicit SessionPool(ConnParams params) : params_(std::move(params)) {}
  ~SessionPool() { Close(); }

  // 0 means no limit (the default for open sessions); idle sessions kept: 2.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);

  // An idle session, or a new one; waits while the open limit is reached.
  qv::Result<std::unique_ptr<PgSession>> Acquire(const qv::Context* ctx);
  // Returns a session; broken ones and those beyond the idle limit are closed.
  void Release(std::unique_ptr<PgSession> s);
  // Closes the idle sessions; sessions handed out are closed on release.
  void Close();

 private:
  const ConnParams params_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable released_;
  std::vector<std::unique_ptr<PgSession>> idle_;
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  bool closed_ = false;
};

}  // namespace qvss::db
