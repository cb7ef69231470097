// The coordinator of a multi-host run: named RPC services on ports of their
// own (broker, heartbeat, logger, and the tools' services), the launch of the
// workers over ssh and the wait for their end. One per process.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "qv/result.h"
#include "qvsupport/framework/rpc/rpc.grpc.pb.h"

namespace coordinator {

// The port range; the lower end moves past every port handed out.
struct PortRange {
  int low = 50000;
  int high = 50100;
};
PortRange& portRange();

// Workers that failed to start ("start") and were lost ("heartbeat").
std::map<std::string, std::vector<std::string>> FailedWorkers();
void AddFailedWorker(const std::string& list, const std::string& id);

class HeartbeatServer final : public rpc::HeartbeatServer::Service {
 public:
  HeartbeatServer(unsigned interval, unsigned threshold);
  ~HeartbeatServer() override;

  grpc::Status RegisterWorker(grpc::ServerContext*, const rpc::WorkerID*, rpc::Interval*) override;
  grpc::Status Heartbeat(grpc::ServerContext*, const rpc::WorkerID*, rpc::BoolReply*) override;
  grpc::Status WorkerDone(grpc::ServerContext*, const rpc::WorkerID*, rpc::BoolReply*) override;

  // Starts watching a worker. Only IDs allowed beforehand are taken.
  qv::Status addWorker(const std::string& id, const std::string& host);
  qv::Status Done(const std::string& id);
  // Fixes the IDs that may register (added to the earlier ones).
  void AllowWorkers(const std::vector<std::string>& ids);

  // Waits for the next done or lost worker: the ID and whether it was lost.
  std::pair<std::string, bool> WaitDoneOrLost();
  unsigned interval() const { return interval_; }

 private:
  struct heartbeatClient {
    std::string workerID;
    std::string workerHost;
    unsigned numMissed = 0;
    std::mutex mu;
  };
  void sweepWorkers(std::stop_token st);
  void pushEvent(std::deque<std::string>& q, const std::string& id, std::unique_lock<std::mutex>& lk);

  std::mutex mu_;  // guards watched_, allowed_ and the two queues
  std::map<std::string, std::unique_ptr<heartbeatClient>> watched_;
  std::set<std::string> allowed_;
  unsigned threshold_;
  bool abort_ = false;
  std::deque<std::string> lost_, done_;  // at most 16 each
  std::condition_variable_any events_;
  unsigned interval_;
  std::jthread sweeper_;
};

class BrokerService final : public rpc::BrokerService::Service {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const rpc::WorkerID*, rpc::ServiceMap*) override;
};

class RPCLoggerService final : public rpc::RPCLoggerService::Service {
 public:
  grpc::Status LogMessage(grpc::ServerContext*, const rpc::LogLine*, rpc::BoolReply*) override;
};

// Formats and logs a forwarded worker line (a PANIC is logged, never raised).
void LogWorkerLine(const std::string& worker_id, const std::string& msg, unsigned severity);

// Runs a launch command; returns its merged output and status.
using Launcher = std::function<qv::Status(const std::vector<std::string>& argv, const std::string& stdin_text,
                                          std::string* output)>;
using Replicator = std::function<qv::Status(const std::vector<std::string>& hosts)>;

class RPCCoordinator {
 public:
  RPCCoordinator();

  // Starts a service under `key` on a port of its own.
  qv::Status startRPCService(const std::string& key, std::shared_ptr<grpc::Service> srv);
  // Port text of a service, empty when there is none.
  std::string PortOf(const std::string& key);
  // Every service key but the broker's, to its port.
  std::map<std::string, std::string> ServicePorts();
  HeartbeatServer* Heartbeat();

  // Puts a worker on each entry of the list and returns when none runs any
  // more. The list is sorted in place.
  qv::Status StartWorkers(std::vector<std::string>& workers);

  unsigned batchSize = 16;
  // Replaced by tests; default: copy the program with the run context.
  Replicator replicate;
  Launcher launch;
  // Called with the ID of a worker that could not be started or whose
  // heartbeat stopped, so that whatever waits on it can stop waiting.
  std::function<void(const std::string& id)> onWorkerLost;

  std::string commandForWorker(const std::string& id, const std::string& secret_dir_hint = "");
  std::vector<std::string> launchArgv(const std::string& id);

 private:
  qv::Status launchWorker(const std::string& id);
  std::vector<std::string> startWorkerBatch(std::vector<std::string> ids, unsigned count, unsigned* started);

  unsigned runningWorkers_ = 0;
  std::mutex mu_;  // guards rpcServers_
  struct serviceInfo {
    std::shared_ptr<grpc::Service> srv;
    std::unique_ptr<grpc::Server> server;
    std::string port;
  };
  std::map<std::string, serviceInfo> rpcServers_;
};

RPCCoordinator& GetRPCCoordinator();
qv::Status StartService(std::shared_ptr<grpc::Service> srv, const std::string& key);

// Worker IDs for a worker list (sorted in place).
qv::Result<std::vector<std::string>> assignWorkerIDs(std::vector<std::string>& workers);
std::vector<std::string> uniqueHostList(const std::vector<std::string>& workers);

// The coordinator's address for a host: the local interface address on a
// network holding one of the host's addresses, else the source address of
// "/sbin/ip route get" (field 7).
qv::Result<std::string> getInterfaceForAddr(const std::string& host);
qv::Result<std::string> parseRouteOutput(const std::string& out);

}  // namespace coordinator
