/*
 * One background thread runs the whole life cycle, and session_ is its state: set means connected
 * and waiting for the end, null means a session must be made. Close, called from other threads,
 * only sets closed_ and cancels ctx_; the loop in Run checks the flag between passes.
 */
#include "qvss/cluster/session.h"

#include <chrono>

#include "qvss/log.h"

namespace cluster {

qv::Context waitingChannelCloseCtx(const etcd::Session& session) { return session.Ctx(); }

AutoReconnectSession::AutoReconnectSession(std::shared_ptr<etcd::Client> client, int64_t session_timeout,
                                           std::vector<std::shared_ptr<SessionHandler>> handlers)
    : etcd_(std::move(client)),
      sessionTimeout_(session_timeout),
      ctx_(qv::WithCancel(qv::Context::Background())),
      handlers_(std::move(handlers)) {
  // Started last, since Run uses the other members at once.
  task_ = std::jthread([this] { Run(); });
}

AutoReconnectSession::~AutoReconnectSession() {
  Close();
  if (task_.joinable()) task_.join();
}

void AutoReconnectSession::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_) qvss::Glogger().Info("close auto reconnect session");
  closed_ = true;
  // Cancelled while mu_ is held, so a loop woken by it finds closed_ already true.
  ctx_.Cancel();
}

bool AutoReconnectSession::IsClosed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

void AutoReconnectSession::Run() {
  auto& log = qvss::Glogger();
  while (!IsClosed()) {
    if (session_) {
      session_->Ctx().Wait();
      // Moving empties session_, which sends the next pass to the creating branch, while the
      // handlers still get the ended session.
      auto ended = std::move(session_);
      log.Warnf("session disconnected, lease:%d", ended->Lease());
      for (const auto& h : handlers_) {
        qv::Status s = h->Disconnected(ended);
        if (!s.ok()) {
          log.Errorf("error execute session disconnect handler, err:%v", s);
          break;
        }
      }
      continue;
    }
    auto created = etcd::Session::New(etcd_, ctx_.ctx, sessionTimeout_);
    if (!created.ok()) {
      log.Errorf("error create session,err:%v", created.status());
      (void)qv::SleepFor(ctx_.ctx, std::chrono::seconds(1));
      continue;
    }
    std::shared_ptr<etcd::Session> session = std::move(*created);
    log.Infof("session connected, lease:%d", session->Lease());
    qv::Status failed;
    for (const auto& h : handlers_) {
      failed = h->Connected(session);
      if (!failed.ok()) {
        log.Errorf("error execute session connect handler, err:%v", failed);
        break;
      }
    }
    // Kept only once every handler has accepted it. With handlers A and B, if B fails, A gets no
    // Disconnected call for this session.
    if (failed.ok()) {
      session_ = std::move(session);
      continue;
    }
    qv::Status closed = session->Close();
    if (!closed.ok()) log.Errorf("error close session, err:%v", closed);
    (void)qv::SleepFor(ctx_.ctx, std::chrono::seconds(1));
  }
}

}  // namespace cluster
