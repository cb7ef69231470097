// The worker side of a multi-host run: registers with the coordinator's
// broker, beats to its heartbeat service, forwards its log lines, and runs
// the worker routine of every further service the coordinator offers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "qv/result.h"
#include "qvsupport/context/context.h"
#include "qvsupport/framework/rpc/rpc.grpc.pb.h"

namespace worker {

// A one-shot signal that a task can wait for.
class Signal {
 public:
  void Raise();
  bool Raised();
  // True when raised within the wait.
  bool WaitFor(std::chrono::milliseconds d);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class RPCWorker;

struct RPCTask {
  std::shared_ptr<Signal> Abrt = std::make_shared<Signal>();
  std::string TaskName;
  std::shared_ptr<grpc::Channel> Client;
  std::function<void(RPCTask&, context::Context)> startFunc;
  RPCWorker* Worker = nullptr;
};

using WorkerRoutine = std::function<void(RPCTask&, context::Context)>;
// Service key to worker routine; each service adds its entry at start-up.
void AddWorkerEntry(const std::string& key, WorkerRoutine r);

class RPCWorker {
 public:
  std::string ID;
  std::string coordinatorAddr;
  void Abort();

 private:
  friend qv::Status StartWorker(context::Context ctx);
  std::shared_ptr<Signal> abort_ = std::make_shared<Signal>();
  std::mutex mu_;
  std::vector<std::unique_ptr<RPCTask>> tasks_;
};

// Runs the worker of this process (worker mode only).
qv::Status StartWorker(context::Context ctx);

}  // namespace worker
