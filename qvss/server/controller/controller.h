// ServerController: assembles one load-service server and runs it.
//
// Construction creates the status-event listeners, the local job manager
// (its loop running), the job server and the management services.
// Prepare then, in this order: records the guard's settings, clears the job
// store when asked, starts the qvfdist server (fatal on failure), attaches
// the four listeners to the event bus, resumes the stored jobs, listens on
// the configured address (fatal on failure), builds the RPC server and
// registers its services, and starts the schedule loop. Serve blocks while
// the RPC server serves; at shutdown its hook stops the server gracefully,
// hard after 10 seconds.
//
// Front ends that need only parts of it (the stand-alone loader, the
// client's shadow and convert commands) build a controller without
// preparing it.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "qvss/server/controller/qvss_server.h"
#include "qv/context.h"
#include "qv/result.h"
#include "qvss/cluster/instance.h"
#include "qvss/cluster/worker.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/listener/mirror.h"
#include "qvss/listener/notifier.h"
#include "qvss/listener/schedule.h"
#include "qvss/manager/manager.h"
#include "qvss/server/controller/job_server.h"
#include "qvss/server/controller/management.h"
#include "qvss/utils/qvfdist/server.h"

namespace controller {

// What a front end hands in; kept by the controller.
struct Options {
  std::shared_ptr<const common::Config> Conf;  // null only for the client's convert
  std::shared_ptr<qvss::IntelligenceService> Intelligencer;
  std::shared_ptr<qvss::JobCollectService> Collector;
  std::shared_ptr<qvss::JobStoreService> JobStore;
  bool ClearJobStore = false;
};

class ServerController {
 public:
  // Builds the listeners, the manager (its loop started) and the services.
  static qv::Result<std::unique_ptr<ServerController>> New(Options options);
  ~ServerController();
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // REQUIRES: called once, before Serve. Fatal (status 1) when the qvfdist
  // server cannot start or the address cannot be listened on.
  void Prepare();
  // Adds the shutdown hook and blocks until the RPC server has stopped.
  void Serve();
  // Stops the RPC server at once, cutting every call.
  void Stop();

  // The shadowed text of `password` under the configured shadow key.
  qv::Result<std::string> Shadow(const qv::Context& ctx, const std::string& password);
  // `file` converted to the V3 dialect, written back with `edit_in_place`.
  // Errors read "singleConvert failed: <cause>".
  qv::Result<std::string> ConvertYamlToV3(const qv::Context& ctx, const std::string& file, bool edit_in_place);
  // Starts the qvfdist server for the stand-alone loader and hands it to the
  // job server (not made the process-wide instance).
  qv::Result<std::shared_ptr<JobServer>> GetQvkafkaServerWithQvfdistRunning();

  std::shared_ptr<JobServer> GetJobServer() const { return js_; }

 private:
  explicit ServerController(Options o) : options(std::move(o)) {}
  qv::Result<std::shared_ptr<qvss::qvfdist::Server>> startQvfdistServer();
  void clearJobStore(const qv::Context& ctx);
  void startupWarnings();
  void stopHook();
  qv::Result<std::shared_ptr<manager::ManageInterface>> joinCluster();

  Options options;
  std::shared_ptr<JobServer> js_;
  std::unique_ptr<grpc::Server> grpcServer;
  std::shared_ptr<Management> manageServer;
  std::shared_ptr<grpc::Service> clusterManagementServer;
  std::shared_ptr<listener::JobCollectorListener> collectorListener;
  std::shared_ptr<listener::JobStoreListener> jobStoreListener;
  std::shared_ptr<listener::Notifier> notifier_;
  std::shared_ptr<listener::JobScheduleListener> scheduleListener;
  std::shared_ptr<manager::Manager> manager_;
  std::shared_ptr<qvss::qvfdist::Server> qvfdist_;
  std::unique_ptr<qvss::controller::QvssServer> dataApi_;
  std::shared_ptr<cluster::Worker> worker_;      // cluster mode only
  std::shared_ptr<cluster::Instance> instance_;  // cluster mode only  // the data API and health services
};

// Binds host:port once (without port sharing) and releases it: OK when it
// can be listened on, else the bind error ("listen tcp <address>: bind: ...").
// An empty host means every interface.
qv::Status ProbeListen(const std::string& host, int port);

// Ends when the RPC server is stopped hard: handlers that do not follow
// their call's cancellation (the progress stream) end with it.
qv::Context ServerLife();

}  // namespace controller
