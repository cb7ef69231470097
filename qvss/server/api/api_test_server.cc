// A gRPC server with small stand-in handlers for every service of the wire
// contract, answering through the wire helpers. The service test starts it
// as a process of its own: it listens on a free loopback port, prints
// "port <n>" on its standard output, and ends when its standard input closes
// (so it cannot outlive the test that started it) or on SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include "qvss/server/api/credentials.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/grpc/health/v1/health.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/management.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/api/proto/qvss.grpc.pb.h"
#include "qvss/server/api/row_frame.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/api/schema.h"
#include "qvss/server/api/session.h"
#include "qvss/server/api/status_code.h"

namespace api {
namespace {

// Keeps rows as frames between Write and Close, so a client can see that what it sent survived the
// framing and the parsing.
class DataService final : public Qvss::Service {
 public:
  grpc::Status Connect(grpc::ServerContext* ctx, const ConnectRequest* req, Session* out) override {
    QVSS_API_RETURN_IF_ERROR(CheckConnectRequest(*req));
    const CallCredentials creds = CredentialsOf(*ctx);
    // A call lacking either metadata entry is refused like one with wrong values. The check comes
    // after the request check, so a malformed request is reported first even without credentials.
    if (!creds.present || creds.username != "loader" || creds.password != "secret") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad credentials");
    }
    *out = MakeSession(ids_.Next());
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext*, const WriteRequest* req, google::protobuf::Empty*) override {
    QVSS_API_RETURN_IF_ERROR(CheckWriteRequest(*req));
    // Held over the whole request, so the rows of one Write stay together and in order when
    // several calls overlap.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& row : req->rows()) {
      QVSS_API_RETURN_IF_ERROR(AppendRowFrame(std::string_view(row.data()), &frames_));
    }
    return grpc::Status::OK;
  }
  // Reports what the load received: one row per frame, each in text form.
  grpc::Status Close(grpc::ServerContext*, const CloseRequest* req, TransferStats* out) override {
    QVSS_API_RETURN_IF_ERROR(CheckCloseRequest(*req));
    std::lock_guard<std::mutex> lock(mu_);
    // A view into frames_, not a copy: the lock must be held and frames_ left unchanged until the
    // loop is done, which is why the clearing comes last.
    std::string_view rest = frames_;
    while (!rest.empty()) {
      auto frame = ReadRowFrame(rest);
      QVSS_API_RETURN_IF_ERROR(frame.status());
      Row row;
      if (!row.ParseFromString(std::string(frame->row))) return grpc::Status(grpc::StatusCode::INTERNAL, "bad row");
      // The error rows serve as the echo: a row that arrived well is put there as text and also
      // counted as a success, so two frames give two strings and a count of 2.
      out->add_errorrows(row.ShortDebugString());
      out->set_successcount(out->successcount() + 1);
      // frame_size spans the whole frame and not just the row, so rest then begins at the next
      // frame, or is empty after the last.
      rest.remove_prefix(frame->frame_size);
    }
    frames_.clear();
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;       // guards frames_
  // One buffer for all sessions: rows are not kept apart by session, so a Close reports whatever
  // any client wrote since the last one.
  std::string frames_;  // what the load received since the last Close
  SessionIDIssuer ids_;
};

class JobServiceImpl final : public JobService::Service {
 public:
  grpc::Status GetJobStatus(grpc::ServerContext*, const GetJobStatusRequest* req,
                            GetJobStatusResponse* out) override {
    // "nightly" is the one job that exists here; any other identifier takes the error path, where
    // a wrapped error is turned into a gRPC status.
    if (JobNameOrID(req->job_identifier()) != "nightly") {
      return ToGrpcStatus(qv::ErrWrap(qv::NewError("job not found in job manager"), "ListJobs failed"));
    }
    // The internal status and the wire code are separate numberings, so the value has to go
    // through the conversion, which can fail, and may not be cast.
    auto code = ToJobStatusCode(qvss::JobStatus::Submitted);
    if (!code.ok()) return ToGrpcStatus(code.status());
    out->mutable_status()->set_code(*code);
    return grpc::Status::OK;
  }
  grpc::Status GetJobPartitionStatus(grpc::ServerContext*, const GetJobPartitionStatusRequest* req,
                                     GetJobPartitionStatusResponse*) override {
    // Runs both conversions in one call: a gRPC status becomes an error, gets a message wrapped
    // around it, and becomes a gRPC status again. The request plays no part.
    return ToGrpcStatus(qv::ErrWrap(
        FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "Partition ID is invalid")),
        "GetJobPartitionStatus failed"));
  }
  grpc::Status GetCurrentProgress(grpc::ServerContext*, const GetCurrentProgressRequest*,
                                  grpc::ServerWriter<GetCurrentProgressResponse>* w) override {
    // Two messages, with 10 and then 20 inserted records, let a client check that a stream arrives
    // complete and in order. Write returns false once the stream is broken.
    for (int64_t n : {10, 20}) {
      GetCurrentProgressResponse r;
      r.set_inserted_record_num(n);
      r.add_partition_records()->mutable_record()->set_partition_id(3);
      if (!w->Write(r)) return grpc::Status(grpc::StatusCode::INTERNAL, "RPC Send failed");
    }
    return grpc::Status::OK;
  }
  grpc::Status Dryrun(grpc::ServerContext*, const DryrunRequest* req, grpc::ServerWriter<DryrunResponse>* w) override {
    if (req->yaml_content().empty()) return grpc::Status(grpc::StatusCode::UNKNOWN, "raw yaml content is empty");
    DryrunResponse r;
    r.set_description("jobname: " + req->job_name() + "\n");
    w->Write(r);
    return grpc::Status::OK;
  }
};

class PublicImpl final : public Public::Service {
 public:
  grpc::Status SubmitJob(grpc::ServerContext*, const SubmitJobRequest* req, SubmitJobResponse* out) override {
    out->set_job_id("0123abcd");
    out->set_job_name(req->job_name());
    return grpc::Status::OK;
  }
  // The first message holds every job; the stream lasts until cancelled.
  grpc::Status MonitorJob(grpc::ServerContext* ctx, const MonitorJobRequest*,
                          grpc::ServerWriter<MonitorJobResponse>* w) override {
    MonitorJobResponse first;
    first.add_job_infos()->set_id("0123abcd");
    first.add_job_infos()->set_id("4567ef01");
    // A failed write means the client is gone, so no one is left to read the status.
    if (!w->Write(first)) return grpc::Status::OK;
    // The second message carries just the job that changed, now running, unlike the first one with
    // both jobs.
    MonitorJobResponse event;
    auto* info = event.add_job_infos();
    info->set_id("0123abcd");
    info->mutable_status()->set_code(JOB_RUNNING);
    w->Write(event);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached only after cancellation, which the loop above polls for every 5 milliseconds.
    return grpc::Status::CANCELLED;
  }
};

class ManagementImpl final : public ManagementService::Service {
 public:
  grpc::Status Version(grpc::ServerContext*, const VersionRequest*, VersionResponse* out) override {
    out->set_version("1.11.2");
    return grpc::Status::OK;
  }
};

class ClusterImpl final : public Cluster::Service {
 public:
  grpc::Status ListWorkerJobs(grpc::ServerContext*, const ListWorkerJobsRequest* req,
                              ListWorkerJobsResponse* out) override {
    // Only the instance "coord" may ask. A request from "w1" is refused with "reject request sent
    // from w1, coordinator is coord".
    if (req->source_instance_id() != "coord") {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "reject request sent from " + req->source_instance_id() + ", coordinator is coord");
    }
    auto* job = out->add_jobs();
    job->set_id("0123abcd");
    // The status field of a worker job is a plain int32 and not a JobStatusCode, so there is no
    // conversion as in GetJobStatus.
    job->set_status(static_cast<int32_t>(qvss::JobStatus::Success));  // the internal number
    return grpc::Status::OK;
  }
};

class ClusterManagementImpl final : public ClusterManagement::Service {
 public:
  grpc::Status ListInstances(grpc::ServerContext*, const ListInstanceRequest*, ListInstanceResponse*) override {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "list instance is only supported in cluster mode");
  }
};

class HealthImpl final : public grpc::health::v1::Health::Service {
 public:
  using Req = grpc::health::v1::HealthCheckRequest;
  using Resp = grpc::health::v1::HealthCheckResponse;
  // The service name in the request is not looked at; the answer is the same for any name.
  grpc::Status Check(grpc::ServerContext*, const Req*, Resp* out) override {
    out->set_status(Resp::SERVING);
    return grpc::Status::OK;
  }
  // Stays open while the client is there.
  grpc::Status Watch(grpc::ServerContext* ctx, const Req*, grpc::ServerWriter<Resp>* w) override {
    Resp r;
    r.set_status(Resp::SERVING);
    w->Write(r);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status(grpc::StatusCode::CANCELLED, "Session has ended.");
  }
};

}  // namespace
}  // namespace api

int main() {
  // SIGTERM (from the run directory's clean-up) ends the process at once;
  // the normal way out is the closed standard input.
  std::signal(SIGTERM, [](int) { _exit(0); });

  (void)api::SchemaFiles();  // every schema file linked in and served by reflection
  // Has to run before the ServerBuilder below is constructed, since a builder picks up the
  // registered plug-ins at that point.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // The server does not own its services. They are declared before it so that they are destroyed
  // after it.
  api::DataService data;
  api::JobServiceImpl job;
  api::PublicImpl pub;
  api::ManagementImpl mgmt;
  api::ClusterImpl cluster;
  api::ClusterManagementImpl cluster_mgmt;
  api::HealthImpl health;

  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 asks the system for a free port. The number is written to port by BuildAndStart, and
  // stays 0 if the address could not be bound.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* s : std::initializer_list<grpc::Service*>{&data, &job, &pub, &mgmt, &cluster, &cluster_mgmt,
                                                                 &health}) {
    b.RegisterService(s);
  }
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server || port <= 0) {
    std::cerr << "cannot listen on a loopback port\n";
    return 1;
  }
  // Printed only once the server is listening, so a reader may connect at once. endl flushes,
  // without which the line could sit in the buffer of a pipe while the parent waits for it.
  std::cout << "port " << port << std::endl;

  char buf[256];
  // The input is thrown away. The loop ends when read returns 0 at end of file or -1 on an error.
  while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
  // MonitorJob and Watch do not finish by themselves. After the 5 seconds the calls still open are
  // cancelled, which ends their polling loops and lets the shutdown complete.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return 0;
}
