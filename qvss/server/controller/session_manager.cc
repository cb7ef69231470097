#include "qvss/server/controller/session_manager.h"

#include <condition_variable>
#include <ctime>

#include "qvss/log.h"
#include "qvss/utils/db/connection_impl.h"

namespace qvss::controller {

const qv::Status ErrSessionIDNotExists = qv::NewError("sessionID not exists");

namespace {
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

qv::Result<std::shared_ptr<db::QVDBConnection>> Session::CatalogConn() {
  if (catalog_) return catalog_;
  if (!dsn_) return conn;
  db::DataSourceName d = *dsn_;
  auto c = db::OpenDBConnForDataAPI(qv::Context::Background(), d);
  if (!c.ok()) return c.status();
  (*c)->SetSingleStatements(true);
  catalog_ = *c;
  return catalog_;
}

void Session::CloseCatalogConn() {
  std::lock_guard<std::mutex> lk(catalogMu_);
  if (catalog_) (void)catalog_->Close();
  catalog_.reset();
}

bool SessionExpired(int32_t timeout_seconds, Session::Clock::time_point last_active, Session::Clock::time_point now) {
  if (timeout_seconds == 0) return false;
  int64_t idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_active).count();
  return idle_ms > static_cast<int64_t>(timeout_seconds) * 1000;
}

defaultManager::defaultManager() {
  Glogger().Infof("start timeout session cleaner...");
  cleaner_ = std::jthread([this](std::stop_token st) { clean(st); });
}

defaultManager::~defaultManager() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
  std::lock_guard<std::mutex> lk(endersMu_);
  enders_.clear();  // joins
}

qv::Result<std::shared_ptr<Session>> defaultManager::NewSession(const std::string& dbname, const std::string& user,
                                                                const std::string& password, const std::string& host,
                                                                int32_t port, int32_t timeout_seconds,
                                                                const std::optional<::common::SSLConfig>& tls) {
  std::lock_guard<std::mutex> lk(lock_);
  ++nextID_;
  const std::string id = std::to_string(nextID_);
  if (sessions_.count(id)) return qv::NewError("Session already exist: " + id);
  Glogger().Infof("session:%s initializing...", id);
  db::DataSourceName dsn = db::NewDataSourceName(dbname, user, password, host, port, id);
  if (tls) {
    Glogger().Infof("session:%s custom ssl config for db connection", id);
    dsn.CustomSSLCerts(tls->CertFile, tls->KeyFile, tls->CAFile);
  }
  Glogger().Infof("session:%s open db connection", id);
  auto opened = db::OpenDBConnForDataAPI(qv::Context::Background(), dsn);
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
    qv::Status st = conn->CreateExtension(ext);
    if (!st.ok()) {
      Glogger().Errorf("session:%s create db extension vannet error: %v", id, st);
      // No session will own the connection: release it now.
      (void)conn->Close();
      return st;
    }
  }
  auto s = std::make_shared<Session>();
  s->ID = id;
  s->conn = conn;
  s->task = std::make_shared<LoadTask>(conn);
  s->TimeoutInSeconds = timeout_seconds;
  s->CreatedTime = Session::Clock::now();
  s->LastActiveTime = s->CreatedTime;
  s->dsn_ = dsn;
  sessions_[id] = s;
  Glogger().Infof("session:%s initialized, timeout:%d", id, timeout_seconds);
  return s;
}

std::pair<std::shared_ptr<Session>, bool> defaultManager::GetSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {nullptr, false};
  it->second->LastActiveTime = Session::Clock::now();
  return {it->second, true};
}

qv::Status defaultManager::DelSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    Glogger().Infof("session:%s does not exist", id);
    return ErrSessionIDNotExists;
  }
  Glogger().Infof("delete session:%s, reason: active delete", id);
  std::shared_ptr<Session> s = it->second;
  sessions_.erase(it);
  s->CloseCatalogConn();
  qv::Status st = s->conn->Close();
  if (!st.ok())
    Glogger().Errorf("error release qv connection of session:%s, err:%v", id, st);
  else
    Glogger().Infof("release qv connection of session:%s success", id);
  return qv::Status();
}

void defaultManager::clean(std::stop_token st) {
  while (!st.stop_requested()) {
    cleanPass();
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    std::condition_variable_any cv;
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
            s->ID, TimeText(s->CreatedTime), TimeText(s->LastActiveTime), s->TimeoutInSeconds);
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
    if (it->done->load()) {
      it = enders_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& s : expired) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    enders_.push_back(ender{done, std::jthread([s, done] {
                              endExpired(s);
                              *done = true;
                            })});
  }
}

void defaultManager::endExpired(std::shared_ptr<Session> s) {
  s->task->AbortQuery();
  qv::Status st = s->task->Close();
  if (!st.ok())
    Glogger().Errorf("error close task in timeout session cleaner, session:%v, err:%v", s->ID, st);
  s->CloseCatalogConn();
  st = s->conn->Close();
  if (!st.ok())
    Glogger().Errorf("error release qv connection of session in timeout session cleaner, session:%v, err:%v", s->ID,
                     st);
  else
    Glogger().Infof("release qv connection of session:%s success", s->ID);
}

}  // namespace qvss::controller
