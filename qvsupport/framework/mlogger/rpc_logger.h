// Forwarding log target of a worker: queues lines (at most 10 outstanding)
// and sends them one at a time, in order, to the coordinator's logger service
// ("RPCLoggerService.LogMessage").
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "qv/result.h"
#include "qvsupport/framework/mlogger/logger.h"
#include "qvsupport/framework/rpc/log_message.h"

namespace mlogger {

// An open connection to the coordinator's logger service.
class LogConnection {
 public:
  virtual ~LogConnection() = default;
  // Calls "RPCLoggerService.LogMessage" and waits for the reply.
  virtual qv::Status LogMessage(const rpc::RPCLogMessage& msg) = 0;
};

// Opens a connection to the logger service at "address:port".
using LogDialer = std::function<qv::Result<std::shared_ptr<LogConnection>>(const std::string& address)>;

class RPCLoggerClient : public Logger {
 public:
  static constexpr size_t kQueueSize = 10;

  RPCLoggerClient(unsigned a, unsigned b, std::string worker_id, std::shared_ptr<LogConnection> c);
  ~RPCLoggerClient() override;

  qv::Status DestroyLogger() override { return qv::Status::OK(); }
  void EnableDebug() override;
  // Queues the line; blocks while kQueueSize lines are outstanding.
  void Output(unsigned level, std::string_view text) override;

  // Starts the sender task (once).
  void Start();

 private:
  void sendMessages(std::stop_token st);

  std::mutex mu_;  // guards messages_ and window_
  std::condition_variable_any changed_;
  LevelWindow window_;
  std::shared_ptr<LogConnection> c_;
  std::string worker_id_;
  std::deque<rpc::RPCLogMessage> messages_;
  std::jthread sender_;
};

// Creates the process's only forwarding target on the first call (dialing
// `address`; a dial failure is returned and nothing is attached) and attaches
// it to Mlog() unless Mlog() already holds it; debug is enabled on it when
// Mlog() is in debug mode.
qv::Result<std::shared_ptr<RPCLoggerClient>> SetupRPCLogger(unsigned a, unsigned b, const std::string& worker_id,
                                                            const std::string& address, const LogDialer& dial);

}  // namespace mlogger
