// JobServer: the job service and the public service of the server, a thin
// layer between the wire messages and the job manager. It builds jobs from
// their YAML text through the job factory, hands them to the manager and
// turns the results into replies. At start it resubmits the jobs of the
// job store (resume). The stand-alone loader calls the same object in
// process through the qv::Context forms, without the RPC layer.
//
// Every RPC handler runs through the call guard (guard.h). JobServer has no
// lock of its own: the manager serialises what needs it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qv/result.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/listener/notifier.h"
#include "qvss/manager/manager.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/controller/stream_limit.h"
#include "qvss/server/loader/kafkaload/progress.h"
#include "qvss/utils/qvfdist/server.h"

namespace controller {

extern const qv::Status errRawYamlEmpty;   // "raw yaml content is empty"
extern const qv::Status errPasswordEmpty;  // "password is empty"
extern const qv::Status errListEmpty;      // "list response is empty"
extern const qv::Status errNotKafkaJob;    // "not a kafka job"

struct JobServerOptions {
  std::shared_ptr<const common::Config> ServerConfig;
  std::shared_ptr<qvss::IntelligenceService> Ins;
  std::shared_ptr<qvss::JobStoreService> JobStore;
  std::shared_ptr<manager::ManageInterface> JobManager;
  std::shared_ptr<listener::Notifier> Notifier;
};

class JobServer : public api::Public::Service, public api::JobService::Service {
 public:
  // Logs the version and the Kafka library's version; never fails.
  static qv::Result<std::shared_ptr<JobServer>> New(JobServerOptions options);

  // The process-wide qvfdist server; jobs built before it is set have none.
  void SetQvfdistServer(std::shared_ptr<qvss::qvfdist::Server> s);
  std::shared_ptr<qvss::qvfdist::Server> QvfdistServer() const;
  std::shared_ptr<manager::ManageInterface> Manager() const { return jm_; }

  // In-process forms of the calls.
  // `stored`: the job comes from the job store (resume) and is not checked
  // against it; otherwise a job the store cannot hold is refused.
  qv::Result<api::SubmitJobResponse> SubmitJob(const qv::Context& ctx, const api::SubmitJobRequest& req,
                                               bool stored = false);
  api::StartJobResponse StartJob(const qv::Context& ctx, const api::StartJobRequest& req);
  api::StopJobResponse StopJob(const qv::Context& ctx, const api::StopJobRequest& req);
  // Removes the job from the manager, then its store entry; an entry that
  // stays is reported as a failed job.
  qv::Result<api::RemoveJobResponse> RemoveJob(const qv::Context& ctx, const api::RemoveJobRequest& req);
  qvss::BatchOperationResponse RemoveAll(const qv::Context& ctx);
  qv::Result<api::ListJobResponse> ListJobs(const qv::Context& ctx, const api::ListJobRequest& req);
  qv::Result<api::GetJobStatusResponse> GetJobStatus(const qv::Context& ctx, const api::GetJobStatusRequest& req);
  qv::Result<api::WaitJobResponse> WaitJob(const qv::Context& ctx, const api::WaitJobRequest& req);
  qv::Result<api::GetJobPartitionStatusResponse> GetJobPartitionStatus(const qv::Context& ctx,
                                                                       const api::GetJobPartitionStatusRequest& req);
  // A feed of the job's committed batches (Kafka jobs); for other kinds a
  // feed that carries nothing and closes when the job stops running.
  qv::Result<std::shared_ptr<qvss::kafkaload::ProgressChan>> GetProgressStream(
      const qv::Context& ctx, const api::GetCurrentProgressRequest& req);

  // "password is empty", else the shadowing service's text.
  qv::Result<std::string> shadow(const qv::Context& ctx, const qvss::KeyText& kt);
  // Resubmits every stored job; starts again those stored Running or Error
  // unless their entry is damaged. An entry whose job file cannot be read
  // or built is listed as an UnreadableStoredJob; a damaged one is listed
  // with its damage until it is started, replaced or removed.
  void resume(const qv::Context& ctx);

  // The RPCs.
  grpc::Status SubmitJob(grpc::ServerContext* ctx, const api::SubmitJobRequest* req,
                         api::SubmitJobResponse* resp) override;
  grpc::Status StartJob(grpc::ServerContext* ctx, const api::StartJobRequest* req,
                        api::StartJobResponse* resp) override;
  grpc::Status StopJob(grpc::ServerContext* ctx, const api::StopJobRequest* req, api::StopJobResponse* resp) override;
  grpc::Status RemoveJob(grpc::ServerContext* ctx, const api::RemoveJobRequest* req,
                         api::RemoveJobResponse* resp) override;
  grpc::Status MonitorJob(grpc::ServerContext* ctx, const api::MonitorJobRequest* req,
                          grpc::ServerWriter<api::MonitorJobResponse>* writer) override;
  grpc::Status ListJobs(grpc::ServerContext* ctx, const api::ListJobRequest* req, api::ListJobResponse* resp) override;
  grpc::Status StartAllJobs(grpc::ServerContext* ctx, const api::StartAllJobRequest* req,
                            api::StartJobResponse* resp) override;
  grpc::Status StopAllJobs(grpc::ServerContext* ctx, const api::StopAllJobRequest* req,
                           api::StopJobResponse* resp) override;
  grpc::Status RemoveAllJobs(grpc::ServerContext* ctx, const api::RemoveAllJobRequest* req,
                             api::RemoveJobResponse* resp) override;
  grpc::Status GetJobStatus(grpc::ServerContext* ctx, const api::GetJobStatusRequest* req,
                            api::GetJobStatusResponse* resp) override;
  grpc::Status WaitJob(grpc::ServerContext* ctx, const api::WaitJobRequest* req, api::WaitJobResponse* resp) override;
  grpc::Status GetJobPartitionStatus(grpc::ServerContext* ctx, const api::GetJobPartitionStatusRequest* req,
                                     api::GetJobPartitionStatusResponse* resp) override;
  grpc::Status GetCurrentProgress(grpc::ServerContext* ctx, const api::GetCurrentProgressRequest* req,
                                  grpc::ServerWriter<api::GetCurrentProgressResponse>* writer) override;
  grpc::Status Dryrun(grpc::ServerContext* ctx, const api::DryrunRequest* req,
                      grpc::ServerWriter<api::DryrunResponse>* writer) override;

 private:
  explicit JobServer(JobServerOptions o);
  qv::Result<std::shared_ptr<qvss::Job>> build(const std::string& name, const std::string& yaml);
  qv::Result<api::SubmitJobResponse> submitJob(const qv::Context& ctx, const api::SubmitJobRequest& req, bool stored);
  qv::Status removeStored(const qv::Context& ctx, const std::string& id);
  // Empty: none.
  void setNote(const std::string& id, const std::string& note);
  // Adds to a listed job's status message what the store lacks of it.
  void annotate(api::JobInfo& info) const;
  qv::Status monitor(const qv::Context& ctx, grpc::ServerWriter<api::MonitorJobResponse>* writer);
  qv::Status progress(grpc::ServerContext* call, const api::GetCurrentProgressRequest& req,
                      grpc::ServerWriter<api::GetCurrentProgressResponse>* writer);

  std::shared_ptr<manager::ManageInterface> jm_;
  std::shared_ptr<qvss::JobStoreService> jobStore_;
  std::shared_ptr<const common::Config> conf_;
  // A job text that a caller sends is held, stored and described for as long
  // as its job exists: texts over the configured size are refused.
  qv::Status checkTextSize(const std::string& text) const;
  // Calls that stay open (monitor, progress, wait) each hold threads for
  // as long as they run: at most the configured number at once.
  qv::Result<std::unique_ptr<StreamLimit::Slot>> openStream(const char* what);
  StreamLimit streams_{"job streams"};
  std::shared_ptr<qvss::IntelligenceService> intelligencer_;
  std::shared_ptr<listener::Notifier> notifier_;
  mutable std::mutex qvfdistMu_;  // qvfdistServer_, set once while calls may already build jobs
  std::shared_ptr<qvss::qvfdist::Server> qvfdistServer_;
  mutable std::mutex notesMu_;  // notes_
  std::map<std::string, std::string> notes_;  // job id -> why the resume did not start it
};

}  // namespace controller
