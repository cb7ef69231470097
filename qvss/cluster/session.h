// The self-reconnecting etcd session of an instance. It creates a session,
// tells every handler (in list order) that the instance is connected, waits
// until the session ends, tells them it is disconnected, and creates a new
// session: over and over until Close. Creation failures and failing connect
// handlers are retried every second without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/context.h"
#include "qv/status.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/session.h"

namespace cluster {

// Called on the session's own task, one after the other; a handler that
// blocks delays reconnection. Handlers must tolerate being called again for
// every new session.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // A new session is in place. An error closes it (revoking its lease) and a
  // new one is tried a second later; later handlers are not called.
  virtual qv::Status Connected(const std::shared_ptr<etcd::Session>& session) = 0;
  // That session has ended. An error stops the later handlers for this loss.
  virtual qv::Status Disconnected(const std::shared_ptr<etcd::Session>& session) = 0;
};

// A context that ends when `session` ends (its Err is then the cancellation
// error). Tasks that must stop with the session run under it.
qv::Context waitingChannelCloseCtx(const etcd::Session& session);

class AutoReconnectSession {
 public:
  // Starts the reconnecting task and returns at once. `session_timeout` is
  // the lease's time-to-live in seconds (<= 0: 60).
  AutoReconnectSession(std::shared_ptr<etcd::Client> client, int64_t session_timeout,
                       std::vector<std::shared_ptr<SessionHandler>> handlers);
  // Closes and waits for the task to end.
  ~AutoReconnectSession();
  AutoReconnectSession(const AutoReconnectSession&) = delete;
  AutoReconnectSession& operator=(const AutoReconnectSession&) = delete;

  // Ends the current session without revoking its lease (it expires after
  // its time-to-live); the disconnect handlers run once more and the task
  // ends.
  void Close();
  bool IsClosed() const;

 private:
  void Run();

  mutable std::mutex mu_;  // guards closed_
  bool closed_ = false;
  std::shared_ptr<etcd::Client> etcd_;
  int64_t sessionTimeout_;
  qv::ContextWithCancel ctx_;  // every session is made under it
  std::vector<std::shared_ptr<SessionHandler>> handlers_;
  std::shared_ptr<etcd::Session> session_;  // touched by the task only
  std::jthread task_;
};

}  // namespace cluster
