// Who can reach what on a running server: the TLS floor of the RPC and
// qvfdist ports (openssl s_client), who gets the s3 parameters from qvfdist
// (curl), the warnings about doors left open, the metrics and debug
// endpoints under a burst of idle connections, and the call guard when
// credentials cannot be checked (a gRPC client).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "qvss/server/api/proto/management.grpc.pb.h"
#include "qvss/server/api/proto/qvss.grpc.pb.h"
#include "qvss/server/controller/guard.h"
#include "qvss/server/controller/management.h"
#include "qvss/server/controller/test/server_process.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/utils/qvfdist/server.h"
#include "qvtestbed/testbed.h"

namespace controller {
namespace {

// A shell command's exit status and its output (standard error included).
std::pair<int, std::string> Shell(const std::string& cmd) {
  qvtestbed::ShellRun r = qvtestbed::RunShell(cmd);
  return {r.status, std::move(r.output)};
}

// A TLS handshake with openssl s_client at `version` ("-tls1_2", "-tls1_3");
// true when it succeeded.
bool Handshake(int port, const std::string& version, const std::string& extra = "") {
  auto [rc, out] = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + version +
                         " -brief " + extra + " </dev/null");
  return rc == 0 && out.find("CONNECTION ESTABLISHED") != std::string::npos;
}

// curl's HTTP status for a GET ("000" when no answer came) and the body.
std::pair<std::string, std::string> Curl(const std::string& url, const std::string& options) {
  auto [rc, out] = Shell("curl -s --max-time 30 -w '\\n%{http_code}' " + options + " '" + url + "'");
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

int Connect(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

std::string CertSection(const std::string& dir, const std::string& ca, const std::string& min) {
  return "{\"CertFile\": \"" + dir + "/server.pem\", \"KeyFile\": \"" + dir + "/server.key\", \"CAFile\": \"" + ca +
         "\", \"MinTLSVersion\": \"" + min + "\"}";
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvss::testing::ScratchDir("qvss_access_certs");
    ASSERT_TRUE(qvss::loadertest::MakeTestCertificates(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Access, TlsFloorOnTheRpcPortAndOnQvfdist) {
  const std::string client = "-cert " + dir_ + "/client.pem -key " + dir_ + "/client.key";
  struct {
    const char* min;
    bool tls12;
  } cases[] = {{"1.3", false}, {"1.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    Qvss q(std::string("tls_floor_") + c.min);
    const int qvfdist = FreePort();
    const std::string cert = CertSection(dir_, dir_ + "/ca.pem", c.min);
    q.conf = {{"ListenAddress", "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(q.port) +
                                    ", \"Certificate\": " + cert + "}"},
              {"Qvfdist", "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(qvfdist) +
                              ", \"BindAddress\": \"127.0.0.1\", \"Certificate\": " + cert + "}"}};
    ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
    // The RPC server speaks HTTP/2 only, chosen during the handshake.
    EXPECT_EQ(Handshake(q.port, "-tls1_2", "-alpn h2"), c.tls12);
    EXPECT_TRUE(Handshake(q.port, "-tls1_3", "-alpn h2"));
    EXPECT_EQ(Handshake(qvfdist, "-tls1_2", client), c.tls12);
    EXPECT_TRUE(Handshake(qvfdist, "-tls1_3", client));
    // A gRPC client still gets its answer.
    grpc::SslCredentialsOptions so;
    so.pem_root_certs = Read(dir_ + "/ca.pem");
    auto mgmt = api::ManagementService::NewStub(q.Channel(grpc::SslCredentials(so)));
    api::VersionResponse v;
    grpc::Status st = mgmt->Version(Ctx().get(), {}, &v);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(q.Stop(), 0);
    // Client certificates are verified: no warning about qvfdist.
    EXPECT_EQ(Count(q.lines, "qvfdist serves without client certificates"), 0u) << ::testing::PrintToString(q.lines);
  }
}

TEST_F(Access, QvfdistWithoutClientCertificatesWarnsOnceAndDataCallsAreFramed) {
  struct {
    const char* name;
    bool tls;
  } cases[] = {{"plain", false}, {"tls without a CA", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qvss q(std::string("qvfdist_warning_") + (c.tls ? "tls" : "plain"));
    const int qvfdist = FreePort();
    q.conf[1].second = "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(qvfdist) +
                       ", \"BindAddress\": \"127.0.0.1\"" +
                       (c.tls ? ", \"Certificate\": " + CertSection(dir_, "", "") : std::string()) + "}";
    ASSERT_TRUE(q.Start({"--verbose"})) << ::testing::PrintToString(q.lines);

    // The data API's calls pass the same frame as the job calls: the lines
    // before and after, and the failure line.
    auto data = api::Qvss::NewStub(q.Channel());
    api::Session session;
    EXPECT_FALSE(data->Connect(Ctx().get(), api::ConnectRequest(), &session).ok());  // no database to reach
    api::WriteRequest w;
    w.mutable_session()->set_id("no-such-session");
    w.add_rows()->set_data("1");
    w.add_rows()->set_data("2");
    google::protobuf::Empty empty;
    EXPECT_FALSE(data->Write(Ctx().get(), w, &empty).ok());
    EXPECT_EQ(q.Stop(), 0);

    const std::string warning = "qvfdist serves without client certificates: any host that reaches 127.0.0.1:" +
                                std::to_string(qvfdist) + " can read and write load sessions";
    EXPECT_EQ(Count(q.lines, warning), 1u) << ::testing::PrintToString(q.lines);
    EXPECT_EQ(Count(q.lines, ", /api.Qvss/Connect"), 2u) << ::testing::PrintToString(q.lines);  // before and after
    EXPECT_EQ(Count(q.lines, "RPC method /api.Qvss/Connect failed: "), 1u);
    EXPECT_EQ(Count(q.lines, ", /api.Qvss/Write, no-such-session, 2"), 1u) << ::testing::PrintToString(q.lines);
    EXPECT_EQ(Count(q.lines, "RPC method /api.Qvss/Write failed: "), 1u);
  }
}

// The s3 parameters (access id, secret, token) are served by the session
// that holds them, whatever the request's headers ask for.
TEST_F(Access, S3ParametersGoOverTlsOnlyToVerifiedClientsWhateverTheHeaders) {
  const std::string key = "/s3parameters/\"public\".\"s3ext_job\"";
  const std::string ini = "[default]\naccessid = AKID\nsecret = s3-secret\ntoken = s3-token\n";
  const std::string token = qvss::qvfdist::NewToken();
  const std::string path = "/" + token + "/s3parameters/%22public%22.%22s3ext_job%22";
  struct {
    const char* name;
    std::string ca;  // empty: client certificates are not requested
  } servers[] = {{"no CA", ""}, {"CA", dir_ + "/ca.pem"}};
  const std::string verified = "--cacert " + dir_ + "/ca.pem --cert " + dir_ + "/client.pem --key " + dir_ + "/client.key";
  for (const auto& srv : servers) {
    SCOPED_TRACE(srv.name);
    auto server = std::make_shared<qvss::qvfdist::ServerImpl>("127.0.0.1:0");
    ASSERT_TRUE(server->Start(qvss::qvfdist::TlsConfig{dir_ + "/server.pem", dir_ + "/server.key", srv.ca, ""}).ok());
    auto params = std::make_shared<qvss::qvfdist::ReadSession>(key, token);
    params->SetInput(ini);
    ASSERT_TRUE(server->SessionAttach(params).ok());
    const std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + path;
    for (const char* header : {"X-QV-PROTO: 1", "S3_Param_Req: true", "X-QV-PROTO: 1' -H 'S3_Param_Req: true"}) {
      SCOPED_TRACE(header);
      auto [code, body] = Curl(url, std::string("-H '") + header + "' " + (srv.ca.empty() ? "-k" : verified));
      if (srv.ca.empty()) {
        EXPECT_EQ(code, "403");
        EXPECT_EQ(body, "s3 parameters are served only to clients with verified certificates");
      } else {
        EXPECT_EQ(code, "200");
        EXPECT_EQ(body, ini);
      }
    }
    if (!srv.ca.empty()) {
      // Without a certificate the handshake itself fails.
      EXPECT_EQ(Curl(url, "-H 'S3_Param_Req: true' --cacert " + dir_ + "/ca.pem").first, "000");
    }
    server->SessionDetach(key);
    (void)server->Stop();
  }
}

TEST_F(Access, EndpointsOutliveABurstOfIdleConnections) {
  Qvss q("endpoints_burst");
  const int metrics = FreePort(), debug = FreePort();
  // No listen host: the RPC port on every interface, the debug port on
  // 127.0.0.1 only. The metrics port on every interface.
  q.conf[0].second = "{\"Host\": \"\", \"Port\": " + std::to_string(q.port) + ", \"DebugPort\": " +
                     std::to_string(debug) + "}";
  q.conf.push_back({"monitor", "{\"prometheus\": {\"listening\": \":" + std::to_string(metrics) + "\"}}"});
  // Few descriptors, so that a burst that took one per connection would run
  // the process out of them.
  q.launcher = {"/usr/bin/prlimit", "--nofile=256:256"};
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  std::string ready;
  for (int i = 0; i < 100 && ready.empty(); i++) {
    ready = HttpGet(metrics, "/metrics", std::chrono::seconds(5));
    if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(ready.find("qvss_jobs_total"), std::string::npos) << ready;

  std::vector<int> idle;
  for (int port : {metrics, debug}) {
    for (int i = 0; i < 200; i++) {
      int fd = Connect("127.0.0.1", port);
      if (fd >= 0) idle.push_back(fd);
    }
  }
  EXPECT_GT(idle.size(), 300u);
  // Scrapes are still answered at once on both ports.
  for (int port : {metrics, debug}) {
    EXPECT_NE(HttpGet(port, "/metrics", std::chrono::seconds(5)).find("qvss_jobs_total"), std::string::npos) << port;
  }
  for (int fd : idle) close(fd);
  auto mgmt = api::ManagementService::NewStub(q.Channel());
  api::VersionResponse v;
  EXPECT_TRUE(mgmt->Version(Ctx().get(), {}, &v).ok());

  // A connection that sends nothing is closed by the server after its read
  // time limit.
  int quiet = Connect("127.0.0.1", metrics);
  ASSERT_GE(quiet, 0);
  timeval tv{60, 0};
  setsockopt(quiet, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(read(quiet, &byte, 1), 0) << "the server kept an idle connection open";
  close(quiet);

  // The debug port is not reachable on another address of the host.
  EXPECT_LT(Connect("127.0.0.2", debug), 0);
  int other = Connect("127.0.0.2", metrics);
  EXPECT_GE(other, 0);
  if (other >= 0) close(other);

  // The profiles this server does not record answer 501 with a text.
  const std::string base = "http://127.0.0.1:" + std::to_string(debug) + "/debug/pprof/";
  for (const char* page : {"block", "mutex", "trace", "symbol"}) {
    auto [code, body] = Curl(base + page, "");
    EXPECT_EQ(code, "501") << page;
    EXPECT_EQ(body, std::string(page) + " profiles are not recorded by this server\n");
  }
  EXPECT_EQ(Curl(base + "goroutine", "").first, "200");
  EXPECT_EQ(q.Stop(), 0);
  EXPECT_EQ(Count(q.lines, "the metrics endpoint listens on all interfaces without authentication"), 1u)
      << ::testing::PrintToString(q.lines);
  EXPECT_EQ(Count(q.lines, "the debug endpoint listens on"), 0u);

  // A debug port on a configured host other than loopback is warned of.
  Qvss open("endpoints_open_debug");
  open.conf[0].second = "{\"Host\": \"0.0.0.0\", \"Port\": " + std::to_string(open.port) + ", \"DebugPort\": " +
                        std::to_string(FreePort()) + "}";
  ASSERT_TRUE(open.Start()) << ::testing::PrintToString(open.lines);
  EXPECT_EQ(open.Stop(), 0);
  EXPECT_EQ(Count(open.lines, "the debug endpoint listens on 0.0.0.0 without authentication: any host that reaches "
                              "it can read"),
            1u)
      << ::testing::PrintToString(open.lines);
}

// Authentication configured but nothing to check it with: every call is
// refused, the correct credentials included.
TEST(Guard, RefusesCallsWithoutAShadowingService) {
  auto conf = std::make_shared<common::Config>(common::NewDefaultConfig());
  conf->authentication = common::Authentication{"u", "SHADOW:x"};
  SetGuardSettings(conf, true, nullptr);
  Management mgmt("1.11.2");
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&mgmt);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = api::ManagementService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  api::VersionResponse v;
  grpc::Status st = stub->Version(Ctx("u", "x", true).get(), {}, &v);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
  EXPECT_EQ(v.version(), "");
  server->Shutdown();
  SetGuardSettings(nullptr, false, nullptr);
}

}  // namespace
}  // namespace controller
