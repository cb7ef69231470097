// The data-API tests' set-up: the testbed cluster through the proxy, one
// qvfdist server and one data-API service behind a real gRPC server in the
// test process, a fresh database per test, and clients that dial the
// service as the client library does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "qvss/server/controller/qvss_server.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/utils/dataapi/client.h"

namespace qvss::controller {

class DataAPIFixture : public loadertest::TestbedFixture {
 protected:
  void SetUp() override { OpenFresh("qvdataapi"); }
  void TearDown() override {
    StopServer();
    loadertest::TestbedFixture::TearDown();
  }

  // Starts the service with `reuse` tables and, when `guard` is set, that
  // call guard. Tests that need no particular setting call Serve().
  void Serve(bool reuse = true, QvssServer::CallGuard guard = nullptr,
             std::shared_ptr<grpc::ServerCredentials> creds = nullptr) {
    auto cfg = std::make_shared<::common::Config>(*config_);
    cfg->Qvfdist.ReuseTables = reuse;
    svc_ = NewQvssServer(server_, cfg);
    if (guard) svc_->SetCallGuard(std::move(guard));
    if (frame_) svc_->SetCallFrame(frame_);
    grpc::ServerBuilder b;
    // As the server program has it.
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(svc_->NewUnansweredConnectCloser());
    b.experimental().SetInterceptorCreators(std::move(interceptors));
    b.AddListeningPort("127.0.0.1:0", creds ? creds : grpc::InsecureServerCredentials(), &port_);
    b.SetMaxReceiveMessageSize(128000000);
    b.RegisterService(svc_.get());
    b.RegisterService(svc_->HealthService());
    grpc_ = b.BuildAndStart();
    ASSERT_TRUE(grpc_);
  }
  void StopServer() {
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    grpc_.reset();
    svc_.reset();
  }

  // The client configuration for this test's database; plain, health
  // checked unless keep-alive settings are added.
  dataapi::Config ClientConfig() const {
    dataapi::Config c;
    c.Qvsshost = "127.0.0.1";
    c.Qvssport = port_;
    c.Qvdb.Host = info_->host;
    c.Qvdb.Port = info_->port;
    c.Qvdb.Username = info_->user;
    c.Qvdb.Password = info_->password;
    c.Qvdb.Database = db_;
    return c;
  }
  dataapi::QvssClient Client(const std::optional<dataapi::Authentication>& auth = std::nullopt) {
    auto c = dataapi::NewClient(ClientConfig(), auth);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }
  // A session with the given idle time-out.
  api::Session Connect(api::Qvss::StubInterface& c, int32_t timeout = 0) {
    dataapi::Config cfg = ClientConfig();
    cfg.SessionTimeout = timeout;
    auto s = dataapi::ConnectQvss(cfg, c);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : api::Session();
  }
  // Write parameters of table `table` (k int, v text) in CSV.
  static dataapi::WriteParams CsvParams(const std::string& table) {
    dataapi::WriteParams p;
    p.Schema = "public";
    p.Table = table;
    p.InsertColumns = {"k", "v"};
    p.MatchColumns = {"k"};
    p.UpdateColumns = {"v"};
    p.Format.FormatType = "CSV";
    p.Format.Csv.Columns = {{"k", "int"}, {"v", "text"}};
    p.Format.Csv.Delimiter = ",";
    p.Format.Csv.Quote = "\"";
    p.Format.Csv.Escape = "\"";
    p.Format.Csv.Newline = "LF";
    return p;
  }
  static grpc::Status WriteRows(api::Qvss::StubInterface& c, const api::Session& s,
                                const std::vector<std::string>& rows) {
    api::WriteRequest req;
    *req.mutable_session() = s;
    for (const auto& r : rows) req.add_rows()->set_data(r);
    grpc::ClientContext ctx;
    google::protobuf::Empty e;
    return c.Write(&ctx, req, &e);
  }
  static grpc::Status CloseLoad(api::Qvss::StubInterface& c, const api::Session& s, int32_t max_error_rows,
                                bool abort, api::TransferStats* stats) {
    api::CloseRequest req;
    *req.mutable_session() = s;
    req.set_maxerrorrows(max_error_rows);
    req.set_abort(abort);
    grpc::ClientContext ctx;
    return c.Close(&ctx, req, stats);
  }
  bool SessionAlive(const api::Session& s) { return svc_->Sessions().GetSession(s.id()).second; }

  // The call frame Serve sets, when any.
  QvssServer::CallFrame frame_;
  std::unique_ptr<QvssServer> svc_;
  std::unique_ptr<grpc::Server> grpc_;
  int port_ = 0;
};

}  // namespace qvss::controller
