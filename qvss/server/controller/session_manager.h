// Data-API sessions: one client's database connection with the state of the
// table it has open, and the manager that makes, finds, deletes and times
// them out.
//
// The manager's lock guards the session table, the id counter and every
// session's last-activity time. NewSession holds it for the whole call (the
// connection check and the extension creation included), so ids are given
// in call order. The cleaner scans under the lock once a second and ends the
// expired sessions outside it, each in a short task of its own.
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

namespace qvss::controller {

extern const qv::Status ErrSessionIDNotExists;  // "sessionID not exists"

class Session {
 public:
  using Clock = std::chrono::system_clock;

  std::string ID;
  std::shared_ptr<db::QVDBConnection> conn;
  std::shared_ptr<LoadTask> task;
  int32_t TimeoutInSeconds = 0;  // 0: never times out
  Clock::time_point CreatedTime;
  Clock::time_point LastActiveTime;  // guarded by the manager's lock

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
  // Opens the session's database connection and creates the formatter
  // extensions on it. `tls` names the client certificate, key and CA files.
  virtual qv::Result<std::shared_ptr<Session>> NewSession(const std::string& db, const std::string& user,
                                                          const std::string& password, const std::string& host,
                                                          int32_t port, int32_t timeout_seconds,
                                                          const std::optional<::common::SSLConfig>& tls) = 0;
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

  defaultManager();
  ~defaultManager() override;

  qv::Result<std::shared_ptr<Session>> NewSession(const std::string& db, const std::string& user,
                                                  const std::string& password, const std::string& host, int32_t port,
                                                  int32_t timeout_seconds,
                                                  const std::optional<::common::SSLConfig>& tls) override;
  std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& id) override;
  qv::Status DelSession(const std::string& id) override;

 private:
  void clean(std::stop_token st);
  void cleanPass();
  static void endExpired(std::shared_ptr<Session> s);

  std::mutex lock_;  // guards sessions_, nextID_ and every LastActiveTime
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int64_t nextID_ = 0;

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
