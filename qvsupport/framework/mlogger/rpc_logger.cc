/*
 * Moves log lines from the calling threads to a connection through a bounded queue and one sender
 * thread. Output filters, escapes and queues a line; sendMessages takes lines out in order and
 * calls the connection without holding mu_, so a slow call does not block filtering. Both sides
 * wait on changed_, which is why each queue change notifies all waiters.
 */
#include "qvsupport/framework/mlogger/rpc_logger.h"

#include "qvsupport/framework/mlogger/mlogger.h"

namespace mlogger {

RPCLoggerClient::RPCLoggerClient(unsigned a, unsigned b, std::string worker_id, std::shared_ptr<LogConnection> c)
    : window_(LevelWindow::Of(a, b)), c_(std::move(c)), worker_id_(std::move(worker_id)) {}

// The jthread joins when sender_ is destroyed, which happens before the other members go because
// it is declared last. Lines still queued are sent first: the wait in sendMessages returns true
// while the queue is not empty, even after a stop request.
RPCLoggerClient::~RPCLoggerClient() {
  sender_.request_stop();
  changed_.notify_all();
}

void RPCLoggerClient::Start() {
  std::lock_guard lk(mu_);
  if (sender_.joinable()) return;
  sender_ = std::jthread([this](std::stop_token st) { sendMessages(st); });
}

void RPCLoggerClient::EnableDebug() {
  std::lock_guard lk(mu_);
  window_.min = DEBUG;
}

void RPCLoggerClient::Output(unsigned level, std::string_view text) {
  std::unique_lock lk(mu_);
  if (!window_.Contains(level)) return;
  changed_.wait(lk, [&] { return messages_.size() < kQueueSize; });
  messages_.push_back(rpc::RPCLogMessage{worker_id_, rpc::RPCLogMessage::EscapePercent(text), level});
  changed_.notify_all();
}

void RPCLoggerClient::sendMessages(std::stop_token st) {
  for (;;) {
    rpc::RPCLogMessage m;
    {
      std::unique_lock lk(mu_);
      if (!changed_.wait(lk, st, [&] { return !messages_.empty(); })) return;
      m = std::move(messages_.front());
      messages_.pop_front();
      changed_.notify_all();
    }
    qv::Status s = c_->LogMessage(m);
    // To the console only, so that the failure is not forwarded again.
    if (!s.ok()) Mlog()->ErrorlnStdout("Error logging to coordinator: %v", s);
  }
}

namespace {
std::mutex rpc_logger_mu;  // guards rpc_logger: one forwarding target per process
std::shared_ptr<RPCLoggerClient> rpc_logger;
}  // namespace

qv::Result<std::shared_ptr<RPCLoggerClient>> SetupRPCLogger(unsigned a, unsigned b, const std::string& worker_id,
                                                            const std::string& address, const LogDialer& dial) {
  std::shared_ptr<RPCLoggerClient> target;
  {
    std::lock_guard lk(rpc_logger_mu);
    if (!rpc_logger) {
      Mlog()->Debugln("SetupRPCLogger(): dialing server with address: %s", address);
      // A failed dial returns here with rpc_logger still null, so a later call dials again.
      QV_ASSIGN_OR_RETURN(auto conn, dial(address));
      auto t = std::make_shared<RPCLoggerClient>(a, b, worker_id, std::move(conn));
      t->Start();
      rpc_logger = t;
    }
    target = rpc_logger;
  }
  // Done on every call, because SetMlog may have installed another Mlogger since the target was
  // made.
  auto m = Mlog();
  if (!m->HasLogger(target.get())) {
    m->AddLogger(target);
    if (m->Debug()) target->EnableDebug();
  }
  return target;
}

}  // namespace mlogger
