// The job manager's context for one RPC call: it ends when the call is
// cancelled (the client went away, its deadline passed, or the server
// stopped hard). The synchronous server API has no notification of that,
// so a watcher task looks every 100 ms for as long as the object lives.
#pragma once

#include <chrono>
#include <thread>

#include <grpcpp/server_context.h>

#include "qv/context.h"

namespace controller {

class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* call) : cc_(qv::WithCancel(qv::Context::Background())) {
    auto cancel = cc_.cancel;
    watcher_ = std::jthread([call, cancel](std::stop_token st) {
      while (!st.stop_requested()) {
        if (call->IsCancelled()) {
          cancel(qv::Status());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~CallContext() {
    watcher_.request_stop();
    watcher_.join();
    cc_.Cancel();
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const qv::Context& ctx() const { return cc_.ctx; }

 private:
  qv::ContextWithCancel cc_;
  std::jthread watcher_;
};

}  // namespace controller
