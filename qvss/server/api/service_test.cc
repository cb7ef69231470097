// A real gRPC server process and client over loopback TCP: one call of every
// service, the streaming kinds, call paths, and server reflection.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvss/server/api/credentials.h"
#include "qvss/server/api/job_identifier.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/data.pb.h"
#include "qvss/server/api/proto/grpc/health/v1/health.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/management.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/api/proto/qvss.grpc.pb.h"
#include "qvtestbed/testbed.h"
#include "reflection_mirror.pb.h"

namespace api {
namespace {

// Starts the stand-in server as a process of its own and talks to it over
// loopback TCP. The server ends when the pipe to its standard input closes,
// also when this test dies; its pid file lets the run directory's clean-up
// find it all the same.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one server and whatever state earlier calls left
  // in it.
  static void SetUpTestSuite() {
    int to_child[2], from_child[2];
    // Close-on-exec matters here: if the child inherited the write end of its own input pipe, it
    // would never see end of file and would not stop when the test closes its end.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so exactly these two pipe ends
    // stay open in the server as its standard input and output.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(API_TEST_SERVER), nullptr};
    const int rc = posix_spawn(&pid_, API_TEST_SERVER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. With from_child[1] still open here, a
    // server that dies early would not show up as end of file in the read loop below.
    close(to_child[0]);
    close(from_child[1]);
    stdin_fd_ = to_child[1];
    // Checked after stdin_fd_ is stored, so that TearDownTestSuite closes the pipe even when the
    // start failed.
    ASSERT_EQ(rc, 0) << "cannot start " << API_TEST_SERVER;

    std::filesystem::create_directories(QV_RUN_DIR);
    // The process id in the name keeps runs that share the directory from overwriting each other's
    // file.
    pid_file_ = std::string(QV_RUN_DIR) + "/api_test_server." + std::to_string(pid_) + ".pid";
    std::ofstream(pid_file_) << pid_ << "\n";

    // The first line tells the port; end of file means the server failed.
    // It comes within a minute, or the server is taken as hung.
    std::string line;
    // Holds the last byte read. Anything but a newline after the loop means a timeout, end of file
    // or read error, and line then has what arrived so far.
    char c = 0;
    pollfd in{from_child[0], POLLIN, 0};
    while (poll(&in, 1, 60000) == 1 && read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    // Nothing after the port line is read. This was the last read end of the pipe, so a later
    // write by the server to its standard output would fail.
    close(from_child[0]);
    ASSERT_EQ(c, '\n') << "the server wrote no port line within 60 s; it said: " << line;
    ASSERT_EQ(line.rfind("port ", 0), 0u) << "server said: " << line;
    // Skips the five characters of "port ", whose presence was just checked.
    port_ = std::stoi(line.substr(5));
  }
  static void TearDownTestSuite() {
    // Closing the pipe is the signal to stop, so it has to come before the wait; otherwise the
    // wait would run into its 60 s limit.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
      auto waited = qvtestbed::WaitChild(pid_, std::chrono::seconds(60), "the api test server after its input closed");
      EXPECT_TRUE(waited.ok()) << waited.status().message();
      pid_ = 0;
    }
    if (!pid_file_.empty()) std::filesystem::remove(pid_file_);
  }

  std::shared_ptr<grpc::Channel> Channel() {
    // Channels connect lazily, so an unreachable server shows up at the first call and not here.
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  // Every call is bounded, so that a broken server fails the test instead of hanging it.
  static void Bound(grpc::ClientContext* ctx) {
    // The deadline covers the whole call, streams included, so a streaming test must read and
    // finish within these 30 s. A ClientContext serves one call, which is why each call below
    // makes its own.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

  // Static because googletest builds a new fixture object for each test, while the server outlives
  // them all.
  static pid_t pid_;
  static int stdin_fd_;
  static int port_;
  static std::string pid_file_;
};
pid_t ServiceTest::pid_ = 0;
// -1 marks that there is no pipe to close, as 0 in pid_ marks that there is no child to wait for;
// teardown relies on both after a partial start.
int ServiceTest::stdin_fd_ = -1;
int ServiceTest::port_ = 0;
std::string ServiceTest::pid_file_;

TEST_F(ServiceTest, DataAPI) {
  auto stub = Qvss::NewStub(Channel());
  ConnectRequest req;
  req.set_db("postgres");
  req.set_username("loader");
  Session session;
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    AttachCredentials(&ctx, "loader", "secret");
    ASSERT_TRUE(stub->Connect(&ctx, req, &session).ok());
    // Holds while this is the first successful Connect the server sees; a test that connects
    // earlier would shift the number.
    EXPECT_EQ(session.id(), "1");  // the first session of a fresh server
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    Session s;
    EXPECT_EQ(stub->Connect(&ctx, req, &s).error_code(), grpc::StatusCode::UNAUTHENTICATED);  // none sent
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    ConnectRequest neg = req;
    neg.set_sessiontimeout(-1);
    Session s;
    // No credentials are attached here either, yet the answer is INVALID_ARGUMENT and not
    // UNAUTHENTICATED: the request is checked before the credentials.
    grpc::Status st = stub->Connect(&ctx, neg, &s);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "session timeout should be >=0");
  }
  // Sent twice: first with a session and no rows, to be refused, then with two rows added, to be
  // accepted.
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
    // A row travels as the serialized bytes of a Row, not as a nested message, so the server can
    // frame it as it is.
    write.add_rows()->set_data(a.SerializeAsString());
    write.add_rows()->set_data(b.SerializeAsString());
    grpc::ClientContext ctx;
    Bound(&ctx);
    google::protobuf::Empty e;
    ASSERT_TRUE(stub->Write(&ctx, write, &e).ok());
  }
  {
    // The server framed each row on its own, in request order.
    grpc::ClientContext ctx;
    Bound(&ctx);
    // Within this block the name hides the POSIX close function used by the fixture.
    CloseRequest close;
    *close.mutable_session() = session;
    TransferStats stats;
    ASSERT_TRUE(stub->Close(&ctx, close, &stats).ok());
    // Both rows count as successes although errorrows lists them too: in this exchange that field
    // carries the decoded rows back as text, so the test can compare their content and order.
    EXPECT_EQ(stats.successcount(), 2);
    EXPECT_THAT(stats.errorrows(), ::testing::ElementsAre(R"(Columns { Int32Value: 5 } Columns { StringValue: "abc" })",
                                                          "Columns { NullValue: NULL_VALUE }"));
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
    // The request names no job. The error has no gRPC code of its own, so it arrives as UNKNOWN
    // with its text intact.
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
    // Shows a code surviving two steps: the inner status was turned into "rpc error: code =
    // NotFound desc = ...", then context was put in front, and the answer is still NOT_FOUND.
    EXPECT_EQ(st.error_message(), "GetJobPartitionStatus failed: rpc error: code = NotFound desc = Partition ID is invalid");
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    auto reader = stub->GetCurrentProgress(&ctx, GetCurrentProgressRequest());
    std::vector<int64_t> got;
    GetCurrentProgressResponse r;
    while (reader->Read(&r)) got.push_back(r.inserted_record_num());
    // Read returns false both at a normal end and on failure; the status from Finish tells them
    // apart.
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(got, (std::vector<int64_t>{10, 20}));
  }
  {
    grpc::ClientContext ctx;
    Bound(&ctx);
    DryrunRequest req;
    auto reader = stub->Dryrun(&ctx, req);
    DryrunResponse r;
    // The refusal arrives as the final status, with no message before it.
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
  // The size of each answer depends on its place in the stream: two jobs in the first, one in the
  // second.
  EXPECT_EQ(r.job_infos_size(), 2);
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_EQ(r.job_infos_size(), 1);
  // Comparing the text form checks every set field at once, so an unexpected extra field fails
  // too. It also ties the test to protobuf's debug format.
  EXPECT_EQ(r.job_infos(0).ShortDebugString(), R"(id: "0123abcd" status { code: JOB_RUNNING })");
  // The stream is ended from this side. Cancelling is asynchronous and messages may already be
  // under way, so the loop reads until Read fails before Finish collects the status.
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
  // Watch sends the current status at once and then stays open for changes, so after this answer
  // the client has to cancel it.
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
  // Stores field 99 as an unknown varint; it is serialized with the request and so really reaches
  // the server.
  req.GetReflection()->MutableUnknownFields(&req)->AddVarint(99, 1);
  // The path is spelled out instead of taken from the generated stub, because a stub would
  // silently follow a renamed service or package.
  grpc::internal::RpcMethod method("/api.ManagementService/Version", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  Bound(&ctx);
  VersionResponse resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall(channel.get(), method, &ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.version(), "1.11.2");

  // The same method under a service name that does not exist. The refusal shows that the full path
  // is matched, not just the method name.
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
  // The message types belong to another package than the service named in the path. That works
  // because the wire carries field numbers and types, not message names.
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
  // Half-closes the stream so that the server can end it. Without this, Finish would wait until
  // the deadline and report a failure.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return resp;
}

// The name of the first file of a file answer: the file asked for (the rest
// are what it imports).
std::string FirstFileName(const refl::ServerReflectionResponse& resp) {
  if (resp.message_response_case() != refl::ServerReflectionResponse::kFileDescriptorResponse ||
      resp.file_descriptor_response().file_descriptor_proto_size() == 0) {
    // Failures are returned as text, so the caller's comparison prints the server's message next
    // to the expected name.
    return "error: " + resp.error_response().error_message();
  }
  // Each entry of the answer is a serialized FileDescriptorProto and has to be parsed on its own.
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
  // The sets must be equal, so an extra service fails as well as a missing one. data.proto cannot
  // show up here, as it has no service; the look-up by file name below covers it.
  EXPECT_EQ(services, (std::set<std::string>{"api.Qvss", "api.JobService", "api.Public", "api.ManagementService",
                                             "api.Cluster", "api.ClusterManagement", "grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection"}));

  for (const char* name : {"qvss.proto", "data.proto", "job.proto", "management.proto", "public.proto",
                           "cluster.proto"}) {
    // The request kinds form a oneof, so setting the file name replaces the service listing and
    // req can be reused.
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
    // Only the leading file name is compared, because the text goes on with package and syntax,
    // and the health file's package is not "api".
    EXPECT_EQ(FirstFileName(Reflect(channel.get(), req)).substr(0, std::string(file).size()), file) << symbol;
  }
}

}  // namespace
}  // namespace api
