// A real gRPC server and client over loopback TCP: one call of every
// service, the streaming kinds, call paths, and server reflection. The
// handlers are small stand-ins; they answer through the wire helpers.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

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
#include "reflection_mirror.pb.h"

namespace api {
namespace {

class DataService final : public Qvss::Service {
 public:
  grpc::Status Connect(grpc::ServerContext* ctx, const ConnectRequest* req, Session* out) override {
    QVSS_API_RETURN_IF_ERROR(CheckConnectRequest(*req));
    // Credentials travel as call metadata.
    auto user = ctx->client_metadata().find("username");
    if (user == ctx->client_metadata().end() || user->second != "loader") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad credentials");
    }
    *out = MakeSession(ids_.Next());
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext*, const WriteRequest* req, google::protobuf::Empty*) override {
    QVSS_API_RETURN_IF_ERROR(CheckWriteRequest(*req));
    for (const auto& row : req->rows()) {
      QVSS_API_RETURN_IF_ERROR(AppendRowFrame(std::string_view(row.data()), &frames));
    }
    return grpc::Status::OK;
  }
  std::string frames;  // what the load would receive

 private:
  SessionIDIssuer ids_;
};

class JobServiceImpl final : public JobService::Service {
 public:
  grpc::Status GetJobStatus(grpc::ServerContext*, const GetJobStatusRequest* req,
                            GetJobStatusResponse* out) override {
    if (JobNameOrID(req->job_identifier()) != "nightly") {
      return ToGrpcStatus(qv::ErrWrap(qv::NewError("job not found in job manager"), "ListJobs failed"));
    }
    auto code = ToJobStatusCode(qvss::JobStatus::Submitted);
    if (!code.ok()) return ToGrpcStatus(code.status());
    out->mutable_status()->set_code(*code);
    return grpc::Status::OK;
  }
  grpc::Status GetJobPartitionStatus(grpc::ServerContext*, const GetJobPartitionStatusRequest* req,
                                     GetJobPartitionStatusResponse*) override {
    return ToGrpcStatus(qv::ErrWrap(
        FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "Partition ID is invalid")),
        "GetJobPartitionStatus failed"));
  }
  grpc::Status GetCurrentProgress(grpc::ServerContext*, const GetCurrentProgressRequest*,
                                  grpc::ServerWriter<GetCurrentProgressResponse>* w) override {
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
    if (!w->Write(first)) return grpc::Status::OK;
    MonitorJobResponse event;
    auto* info = event.add_job_infos();
    info->set_id("0123abcd");
    info->mutable_status()->set_code(JOB_RUNNING);
    w->Write(event);
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    if (req->source_instance_id() != "coord") {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "reject request sent from " + req->source_instance_id() + ", coordinator is coord");
    }
    auto* job = out->add_jobs();
    job->set_id("0123abcd");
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

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)SchemaFiles();  // every schema file linked in and served by reflection
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    server_ = new Server;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&server_->data);
    b.RegisterService(&server_->job);
    b.RegisterService(&server_->pub);
    b.RegisterService(&server_->mgmt);
    b.RegisterService(&server_->cluster);
    b.RegisterService(&server_->cluster_mgmt);
    b.RegisterService(&server_->health);
    server_->server = b.BuildAndStart();
    ASSERT_NE(server_->server, nullptr);
    ASSERT_GT(port_, 0);
  }
  static void TearDownTestSuite() {
    server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  // Every call is bounded, so that a broken server fails the test instead of hanging it.
  static void Bound(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  struct Server {
    DataService data;
    JobServiceImpl job;
    PublicImpl pub;
    ManagementImpl mgmt;
    ClusterImpl cluster;
    ClusterManagementImpl cluster_mgmt;
    HealthImpl health;
    std::unique_ptr<grpc::Server> server;
  };
  static Server* server_;
  static int port_;
};
ServiceTest::Server* ServiceTest::server_ = nullptr;
int ServiceTest::port_ = 0;

TEST_F(ServiceTest, DataAPI) {
  auto stub = Qvss::NewStub(Channel());
  ConnectRequest req;
  req.set_db("postgres");
  Session session;
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    ctx.AddMetadata("username", "loader");
    ctx.AddMetadata("password", "secret");
    ASSERT_TRUE(stub->Connect(&ctx, req, &session).ok());
    EXPECT_FALSE(session.id().empty());
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    ConnectRequest neg = req;
    neg.set_sessiontimeout(-1);
    Session s;
    grpc::Status st = stub->Connect(&ctx, neg, &s);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "session timeout should be >=0");
  }
  WriteRequest write;
  *write.mutable_session() = session;
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::protobuf::Empty e;
    grpc::Status st = stub->Write(&ctx, write, &e);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Missing Rows");
  }
  {
    Row a, b;
    a.add_columns()->set_int32value(5);
    a.add_columns()->set_stringvalue("abc");
    b.add_columns()->set_nullvalue(google::protobuf::NULL_VALUE);
    write.add_rows()->set_data(a.SerializeAsString());
    write.add_rows()->set_data(b.SerializeAsString());
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::protobuf::Empty e;
    ASSERT_TRUE(stub->Write(&ctx, write, &e).ok());
    // Two rows, two frames, in request order.
    auto first = ReadRowFrame(server_->data.frames);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->row, a.SerializeAsString());
    auto second = DecodeRowFrame(std::string_view(server_->data.frames).substr(first->frame_size));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->columns(0).DBType_case(), DBValue::kNullValue);
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    Columns cols;
    EXPECT_EQ(stub->DescribeTable(&ctx, DescribeTableRequest(), &cols).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(ServiceTest, JobService) {
  auto stub = JobService::NewStub(Channel());
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    GetJobStatusRequest req;
    *req.mutable_job_identifier() = JobIdentifierByID("nightly");  // a name in job_id still finds it
    GetJobStatusResponse resp;
    ASSERT_TRUE(stub->GetJobStatus(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status().code(), JOB_SUBMITTED);
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    GetJobStatusResponse resp;
    grpc::Status st = stub->GetJobStatus(&ctx, GetJobStatusRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "ListJobs failed: job not found in job manager");
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    GetJobPartitionStatusRequest req;
    req.set_partition_id(-1);
    GetJobPartitionStatusResponse resp;
    grpc::Status st = stub->GetJobPartitionStatus(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "GetJobPartitionStatus failed: rpc error: code = NotFound desc = Partition ID is invalid");
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    auto reader = stub->GetCurrentProgress(&ctx, GetCurrentProgressRequest());
    std::vector<int64_t> got;
    GetCurrentProgressResponse r;
    while (reader->Read(&r)) got.push_back(r.inserted_record_num());
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(got, (std::vector<int64_t>{10, 20}));
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    DryrunRequest req;
    auto reader = stub->Dryrun(&ctx, req);
    DryrunResponse r;
    EXPECT_FALSE(reader->Read(&r));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_message(), "raw yaml content is empty");
  }
}

TEST_F(ServiceTest, PublicMonitorAndSubmit) {
  auto stub = Public::NewStub(Channel());
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    SubmitJobRequest req;
    req.set_yaml_content("version: v3\n");
    req.set_job_name("nightly");
    SubmitJobResponse resp;
    ASSERT_TRUE(stub->SubmitJob(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.job_name(), "nightly");
  }
  grpc::ClientContext ctx;
  Bound(&ctx);
  auto reader = stub->MonitorJob(&ctx, MonitorJobRequest());
  MonitorJobResponse r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.job_infos_size(), 2);
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.job_infos_size(), 1);
  EXPECT_EQ(r.job_infos(0).ShortDebugString(), R"(id: "0123abcd" status { code: JOB_RUNNING })");
  ctx.TryCancel();
  while (reader->Read(&r)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ServiceTest, ManagementAndCluster) {
  {
    auto stub = ManagementService::NewStub(Channel());
    grpc::ClientContext ctx;
    Bound(&ctx);
    VersionResponse resp;
    ASSERT_TRUE(stub->Version(&ctx, VersionRequest(), &resp).ok());
    EXPECT_EQ(resp.version(), "1.11.2");
  }
  {
    auto stub = Cluster::NewStub(Channel());
    grpc::ClientContext ctx;
    Bound(&ctx);
    ListWorkerJobsRequest req;
    req.set_source_instance_id("coord");
    ListWorkerJobsResponse resp;
    ASSERT_TRUE(stub->ListWorkerJobs(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.jobs_size(), 1);
    EXPECT_EQ(resp.jobs(0).status(), 6);
  }
  {
    auto stub = ClusterManagement::NewStub(Channel());
    grpc::ClientContext ctx;
    Bound(&ctx);
    ListInstanceResponse resp;
    grpc::Status st = stub->ListInstances(&ctx, ListInstanceRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "list instance is only supported in cluster mode");
  }
}

TEST_F(ServiceTest, HealthCheckAndWatch) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  auto stub = grpc::health::v1::Health::NewStub(Channel());
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    HealthCheckResponse resp;
    ASSERT_TRUE(stub->Check(&ctx, HealthCheckRequest(), &resp).ok());
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  }
  grpc::ClientContext ctx;
  Bound(&ctx);
  auto watch = stub->Watch(&ctx, HealthCheckRequest());
  HealthCheckResponse resp;
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  ctx.TryCancel();
  while (watch->Read(&resp)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// Calls travel under "/api." + service + "/" + method, and a request with
// fields this schema does not know is answered normally.
TEST_F(ServiceTest, PathsAndUnknownFields) {
  auto channel = Channel();
  VersionRequest req;
  req.GetReflection()->MutableUnknownFields(&req)->AddVarint(99, 1);
  grpc::internal::RpcMethod method("/api.ManagementService/Version", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  Bound(&ctx);
  VersionResponse resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall(channel.get(), method, &ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.version(), "1.11.2");

  grpc::internal::RpcMethod unknown("/api.Management/Version", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx2;
  Bound(&ctx2);
  EXPECT_EQ(grpc::internal::BlockingUnaryCall(channel.get(), unknown, &ctx2, req, &resp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

namespace refl = apitest::reflection;

// One reflection request on a stream of its own: the reflection library of
// this gRPC version does not clear its answer between the requests of one
// stream, so later answers would repeat earlier ones.
refl::ServerReflectionResponse Reflect(grpc::Channel* channel, const refl::ServerReflectionRequest& req) {
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  std::unique_ptr<grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<refl::ServerReflectionRequest, refl::ServerReflectionResponse>::Create(
          channel, method, &ctx));
  refl::ServerReflectionResponse resp;
  EXPECT_TRUE(stream->Write(req));
  EXPECT_TRUE(stream->Read(&resp));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return resp;
}

// The name of the first file of a file answer: the file asked for (the rest
// are what it imports).
std::string FirstFileName(const refl::ServerReflectionResponse& resp) {
  if (resp.message_response_case() != refl::ServerReflectionResponse::kFileDescriptorResponse ||
      resp.file_descriptor_response().file_descriptor_proto_size() == 0) {
    return "error: " + resp.error_response().error_message();
  }
  google::protobuf::FileDescriptorProto file;
  if (!file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0))) return "unparsable";
  return file.name() + " " + file.package() + " " + file.syntax();
}

TEST_F(ServiceTest, ReflectionServesAllSixFiles) {
  auto channel = Channel();
  refl::ServerReflectionRequest req;
  req.set_list_services("");
  std::set<std::string> services;
  const refl::ServerReflectionResponse listed = Reflect(channel.get(), req);
  for (const auto& s : listed.list_services_response().service()) services.insert(s.name());
  EXPECT_EQ(services, (std::set<std::string>{"api.Qvss", "api.JobService", "api.Public", "api.ManagementService",
                                             "api.Cluster", "api.ClusterManagement", "grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection"}));

  for (const char* name : {"qvss.proto", "data.proto", "job.proto", "management.proto", "public.proto",
                           "cluster.proto"}) {
    req.set_file_by_filename(name);
    EXPECT_EQ(FirstFileName(Reflect(channel.get(), req)), std::string(name) + " api proto3");
  }

  // Types are found by symbol too, the row format's included.
  const char* symbols[][2] = {{"api.DBValue", "data.proto"},
                              {"api.JobStatusCode", "public.proto"},
                              {"api.JobService", "job.proto"},
                              {"api.ClusterManagement", "cluster.proto"},
                              {"grpc.health.v1.Health", "grpc/health/v1/health.proto"}};
  for (const auto& [symbol, file] : symbols) {
    req.set_file_containing_symbol(symbol);
    EXPECT_EQ(FirstFileName(Reflect(channel.get(), req)).substr(0, std::string(file).size()), file) << symbol;
  }
}

}  // namespace
}  // namespace api
