// Data-API sessions: one client's database connection with the state of the
// table it has open, and the manager that makes, finds, deletes and times
// them out.
//
// A session's id is its handle: 128 random bits, which the logs show only in
// part (api::SessionLogID). Its key, a number counted up from 1 for the life
// of the process, names what the database sees of it (the connection's
// application name, the external tables), so that reused tables are found
// again by later sessions and no database user learns an id.
//
// The manager's lock guards the session table, the key counter and every
// session's last-activity time. A session's connection is opened outside
// it; the table then holds at most the configured number of sessions, and
// a Connect over that number is refused (ErrTooManySessions). The cleaner
// scans under the lock once a second and ends the expired sessions outside
// it, each in a short task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qv/result.h"
#include "qvss/common/config.h"
#include "qvss/server/controller/load_task.h"
#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/dsn.h"
#include "qvss/utils/qvfdist/session.h"

namespace qvss::controller {

extern const qv::Status ErrSessionIDNotExists;  // "sessionID not exists"
// A Connect while the configured number of sessions is open.
extern const qv::Status ErrTooManySessions;

class Session {
 public:
  using Clock = std::chrono::system_clock;

  std::string ID;   // the handle: never logged whole
  std::string Key;  // "1", "2", ...: what the database sees
  // The token of the session's qvfdist sessions, in the LOCATION of every
  // table it opens.
  const std::string QvfdistToken = qvss::qvfdist::NewToken();
  std::shared_ptr<db::QVDBConnection> conn;
  std::shared_ptr<LoadTask> task;
  int32_t TimeoutInSeconds = 0;  // 0: never times out
  Clock::time_point CreatedTime;
  Clock::time_point LastActiveTime;  // guarded by the manager's lock

  // The part of the id that log lines show.
  std::string LogID() const;

  // The connection for catalog calls: a second connection of this session,
  // opened on first use, so that a catalog call neither waits on nor runs
  // inside the transaction of a running load. Calls are serialized on it.
  qv::Result<std::shared_ptr<db::QVDBConnection>> CatalogConn();
  // Closes the catalog connection when one was opened.
  void CloseCatalogConn();

 private:
  friend class defaultManager;
  std::optional<db::DataSourceName> dsn_;  // holds the password: never logged
  std::mutex catalogMu_;                    // guards catalog_ and serializes its use
  std::shared_ptr<db::QVDBConnection> catalog_;

 public:
  // Held by a catalog call for its whole use of CatalogConn().
  std::mutex& CatalogLock() { return catalogMu_; }
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Opens the session's database connection as `user` with `password` (or
  // none), never with the server's own PG* variables or password file, and
  // creates the formatter extensions on it. `tls` names the client
  // certificate, key and CA files. `ctx` ends the attempt (a caller gone):
  // whatever was opened is closed again. ErrTooManySessions when the
  // table is full.
  virtual qv::Result<std::shared_ptr<Session>> NewSession(const std::string& db, const std::string& user,
                                                          const std::string& password, const std::string& host,
                                                          int32_t port, int32_t timeout_seconds,
                                                          const std::optional<::common::SSLConfig>& tls,
                                                          const qv::Context& ctx = qv::Context::Background()) = 0;
  // The session and whether it was found; a hit counts as activity.
  virtual std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& id) = 0;
  // Removes the session and closes its connection; ErrSessionIDNotExists
  // when the id is not recorded. The load task is not touched.
  virtual qv::Status DelSession(const std::string& id) = 0;
};

// The manager of the data-API service. Its cleaner runs from construction
// until destruction.
class defaultManager : public SessionManager {
 public:
  // The pause between two cleaner passes.
  static constexpr std::chrono::seconds kCleanInterval{1};

  // At most `max_sessions` sessions at once (0: no bound).
  explicit defaultManager(int64_t max_sessions = 0);
  ~defaultManager() override;

  qv::Result<std::shared_ptr<Session>> NewSession(const std::string& db, const std::string& user,
                                                  const std::string& password, const std::string& host, int32_t port,
                                                  int32_t timeout_seconds,
                                                  const std::optional<::common::SSLConfig>& tls,
                                                  const qv::Context& ctx = qv::Context::Background()) override;
  std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& id) override;
  qv::Status DelSession(const std::string& id) override;

 private:
  // Opens the connection of `s` and fills its connection, task and
  // description.
  qv::Status openSession(Session& s, const std::string& dbname, const std::string& user, const std::string& password,
                         const std::string& host, int32_t port, const std::optional<::common::SSLConfig>& tls,
                         const qv::Context& ctx);
  void clean(std::stop_token st);
  void cleanPass();
  static void endExpired(std::shared_ptr<Session> s);

  std::mutex lock_;  // guards sessions_, opening_, nextKey_ and every LastActiveTime
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t opening_ = 0;  // sessions whose connection is being opened
  int64_t nextKey_ = 0;
  const int64_t maxSessions_;

  std::mutex endersMu_;  // guards enders_
  struct ender {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<ender> enders_;
  std::jthread cleaner_;
};

// Whether a session with `timeout_seconds` (0: never) and the given last
// activity has been idle too long at `now`: idle whole milliseconds
// (truncated) above the time-out times 1000.
bool SessionExpired(int32_t timeout_seconds, Session::Clock::time_point last_active, Session::Clock::time_point now);

}  // namespace qvss::controller
