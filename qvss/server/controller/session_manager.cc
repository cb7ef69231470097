/*
 * Keeps the table of live data-API sessions and ends each one either on request or once it has
 * idled too long. A new session is counted under the manager's lock, opened without it, then
 * locked again to be entered in the table, so a slow database login holds up no other call.
 * Lookups refresh the activity time that the cleaner thread compares with the time-out once a
 * second. Deleting and expiring both take the session out of the table under that lock, so only
 * one of them gets to close its connections.
 */
#include "qvss/server/controller/session_manager.h"

#include <condition_variable>
#include <ctime>

#include "qvss/log.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/session.h"
#include "qvss/utils/db/connection_impl.h"

namespace qvss::controller {

const qv::Status ErrSessionIDNotExists = qv::NewError("sessionID not exists");
const qv::Status ErrTooManySessions =
    api::CodedError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "too many data-API sessions are open; disconnect one or raise maxdatasessions");

namespace {
// Local time with nanoseconds and zone offset, for log lines. strftime has no fraction, so the
// part below one second is taken from the epoch count and zero-padded to nine digits: 5 ms past
// the second prints as ".005000000".
std::string TimeText(Session::Clock::time_point t) {
  std::time_t tt = Session::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  return qv::Sprintf("%s.%09d %s", buf, ns, zone);
}
}  // namespace

// Takes no lock itself: the caller holds CatalogLock() across this call and its use of the result.
// A failed open stores nothing, so the next catalog call tries again.
qv::Result<std::shared_ptr<db::QVDBConnection>> Session::CatalogConn() {
  if (catalog_) return catalog_;
  // Without a stored description there is nothing to dial with, so catalog calls share the
  // session's main connection.
  if (!dsn_) return conn;
  db::DataSourceName d = *dsn_;
  auto c = db::OpenDBConnForDataAPI(qv::Context::Background(), d);
  if (!c.ok()) return c.status();
  (*c)->SetSingleStatements(true);
  catalog_ = *c;
  return catalog_;
}

// Takes catalogMu_ itself, so it waits for a catalog call in progress and must not be called by a
// thread that already holds CatalogLock(). Does nothing when no catalog connection was opened.
void Session::CloseCatalogConn() {
  std::lock_guard<std::mutex> lk(catalogMu_);
  if (catalog_) (void)catalog_->Close();
  catalog_.reset();
}

bool SessionExpired(int32_t timeout_seconds, Session::Clock::time_point last_active, Session::Clock::time_point now) {
  if (timeout_seconds == 0) return false;
  int64_t idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_active).count();
  // Strictly greater: with a time-out of 30, an idle time of 30000 ms still lives and 30001 ms
  // expires. The widening cast comes before the multiplication, which would overflow 32 bits from
  // 2147484 seconds on.
  return idle_ms > static_cast<int64_t>(timeout_seconds) * 1000;
}

std::string Session::LogID() const { return api::SessionLogID(ID); }

defaultManager::defaultManager(int64_t max_sessions) : maxSessions_(max_sessions) {
  Glogger().Infof("start timeout session cleaner...");
  cleaner_ = std::jthread([this](std::stop_token st) { clean(st); });
}

defaultManager::~defaultManager() {
  cleaner_.request_stop();
  // The cleaner must be gone before the enders are cleared, since its passes add to enders_.
  // Destroying each jthread then waits until its session has been ended.
  if (cleaner_.joinable()) cleaner_.join();
  std::lock_guard<std::mutex> lk(endersMu_);
  enders_.clear();  // joins
}

qv::Result<std::shared_ptr<Session>> defaultManager::NewSession(const std::string& dbname, const std::string& user,
                                                                const std::string& password, const std::string& host,
                                                                int32_t port, int32_t timeout_seconds,
                                                                const std::optional<::common::SSLConfig>& tls,
                                                                const qv::Context& ctx) {
  auto idMade = api::NewSessionID();
  if (!idMade.ok()) return idMade.status();
  auto s = std::make_shared<Session>();
  s->ID = *idMade;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Sessions still connecting count too, or several simultaneous calls could all pass the check
    // and overshoot the limit. With a limit of 10, 8 recorded and 2 opening, the next call is
    // refused.
    if (maxSessions_ > 0 && static_cast<int64_t>(sessions_.size()) + opening_ >= maxSessions_) {
      Glogger().Errorf("refused a session: %d sessions are open, the most allowed (maxdatasessions)", maxSessions_);
      return ErrTooManySessions;
    }
    if (sessions_.count(s->ID)) return qv::NewError("Session already exist: " + s->LogID());
    ++opening_;
    // Set before the connection is opened, because openSession puts the key in the connection's
    // description. A failed open uses its number up; it is not handed out again.
    s->Key = std::to_string(++nextKey_);
  }
  const std::string id = s->LogID();
  auto opened = openSession(*s, dbname, user, password, host, port, tls, ctx);
  std::lock_guard<std::mutex> lk(lock_);
  // Gives the reserved place back on success and failure alike; on success the table entry takes
  // it over under the same lock, so the total never dips in between.
  --opening_;
  if (!opened.ok()) return opened;
  s->TimeoutInSeconds = timeout_seconds;
  // The idle time starts here, after the login, so a slow connect does not eat into the time-out.
  s->CreatedTime = Session::Clock::now();
  s->LastActiveTime = s->CreatedTime;
  sessions_[s->ID] = s;
  Glogger().Infof("session:%s initialized, timeout:%d", id, timeout_seconds);
  return s;
}

qv::Status defaultManager::openSession(Session& s, const std::string& dbname, const std::string& user,
                                       const std::string& password, const std::string& host, int32_t port,
                                       const std::optional<::common::SSLConfig>& tls, const qv::Context& ctx) {
  const std::string id = s.LogID();
  Glogger().Infof("session:%s initializing...", id);
  db::DataSourceName dsn = db::NewDataSourceName(dbname, user, password, host, port, "qvss session " + s.Key);
  // The caller's credentials or none: the server's own identity (its PG*
  // variables, its password file) is for its jobs, never for a caller.
  dsn.OnlyGivenCredentials();
  if (tls) {
    Glogger().Infof("session:%s custom ssl config for db connection", id);
    dsn.CustomSSLCerts(tls->CertFile, tls->KeyFile, tls->CAFile);
  }
  Glogger().Infof("session:%s open db connection", id);
  auto opened = db::OpenDBConnForDataAPI(ctx, dsn);
  if (!opened.ok()) {
    Glogger().Errorf("session:%s open db connection error: %v", id, opened.status());
    return opened.status();
  }
  // The session runs texts of its client (pre and post statements, a
  // condition, names and types): each runs as one statement at most.
  (*opened)->SetSingleStatements(true);
  std::shared_ptr<db::QVDBConnection> conn = *opened;
  Glogger().Infof("session:%s create db extension qvss and vannet", id);
  for (const std::string& ext : db::kExtensions) {
    // The context is looked at before each extension because CreateExtension does not receive it;
    // a caller who has gone is noticed between two statements.
    qv::Status st = ctx.Done() ? ctx.Err() : conn->CreateExtension(ext);
    if (!st.ok()) {
      Glogger().Errorf("session:%s create db extension vannet error: %v", id, st);
      // No session will own the connection: release it now.
      (void)conn->Close();
      return st;
    }
  }
  // The session is filled only after every step has succeeded, so a failed open leaves it without
  // connection, task or stored password.
  s.conn = conn;
  s.task = std::make_shared<LoadTask>(conn);
  s.dsn_ = dsn;
  return qv::Status();
}

std::pair<std::shared_ptr<Session>, bool> defaultManager::GetSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {nullptr, false};
  it->second->LastActiveTime = Session::Clock::now();
  // The shared pointer keeps the object alive if the session is deleted meanwhile, but not its
  // connection, which may be closed under the holder.
  return {it->second, true};
}

qv::Status defaultManager::DelSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    Glogger().Infof("session:%s does not exist", api::SessionLogID(id));
    return ErrSessionIDNotExists;
  }
  std::shared_ptr<Session> s = it->second;
  Glogger().Infof("delete session:%s, reason: active delete", s->LogID());
  sessions_.erase(it);
  s->CloseCatalogConn();
  qv::Status st = s->conn->Close();
  if (!st.ok())
    Glogger().Errorf("error release qv connection of session:%s, err:%v", s->LogID(), st);
  else
    Glogger().Infof("release qv connection of session:%s success", s->LogID());
  // A failed close is only logged: the session has already left the table, so the caller gets OK,
  // and a second delete of the same id gets ErrSessionIDNotExists.
  return qv::Status();
}

void defaultManager::clean(std::stop_token st) {
  while (!st.stop_requested()) {
    cleanPass();
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    std::condition_variable_any cv;
    // The mutex guards nothing; the wait merely requires one. As the predicate is always false,
    // spurious wake-ups are ignored and the pause ends after the interval or at once on a stop
    // request.
    cv.wait_for(lk, st, kCleanInterval, [] { return false; });
  }
}

void defaultManager::cleanPass() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard<std::mutex> lk(lock_);
    const auto now = Session::Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second;
      if (SessionExpired(s->TimeoutInSeconds, s->LastActiveTime, now)) {
        Glogger().Infof(
            "delete session:%s, reason:session timeout, created time:%v, last active time:%v, timeout:%d seconds",
            s->LogID(), TimeText(s->CreatedTime), TimeText(s->LastActiveTime), s->TimeoutInSeconds);
        expired.push_back(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard<std::mutex> lk(endersMu_);
  // Drop the enders that have finished.
  for (auto it = enders_.begin(); it != enders_.end();) {
    // The flag is the last thing an ender's thread sets, so the join hidden in this erase hardly
    // waits. Enders still running stay in the list for a later pass.
    if (it->done->load()) {
      it = enders_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& s : expired) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own references to the session and the flag, so neither depends on this
    // pass or on the list entry.
    enders_.push_back(ender{done, std::jthread([s, done] {
                              endExpired(s);
                              *done = true;
                            })});
  }
}

void defaultManager::endExpired(std::shared_ptr<Session> s) {
  // Abort first, so that closing the task does not have to sit out a running statement; the main
  // connection goes last because the task was built on it.
  s->task->AbortQuery();
  qv::Status st = s->task->Close();
  if (!st.ok())
    Glogger().Errorf("error close task in timeout session cleaner, session:%v, err:%v", s->LogID(), st);
  s->CloseCatalogConn();
  st = s->conn->Close();
  if (!st.ok())
    Glogger().Errorf("error release qv connection of session in timeout session cleaner, session:%v, err:%v",
                     s->LogID(), st);
  else
    Glogger().Infof("release qv connection of session:%s success", s->LogID());
}

}  // namespace qvss::controller
