// The internal-service client cache against a real etcd and stand-in
// Cluster servers on loopback addresses.
#include "qvss/cluster/client_proxy.h"

#include <chrono>

#include <gtest/gtest.h>

#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/cluster/test/stand_in_worker.h"

namespace {

using clustertest::Eventually;
using clustertest::StandInWorker;
using clustertest::TestEtcd;
using namespace std::chrono_literals;

struct ClientProxyTestEtcd {
  static constexpr const char* kName = "client_proxy";
};

class ClientProxyTest : public clustertest::SharedEtcdTest<ClientProxyTestEtcd> {
 protected:
  void SetUp() override {
    clustertest::SharedEtcdTest<ClientProxyTestEtcd>::SetUp();
    if (HasFatalFailure()) return;
    cluster_id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = cluster::Path{cluster_id_};
  }

  grpc::Status List(cluster::ClientProxy& proxy, const std::string& target) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    api::ListWorkerJobsRequest request;
    request.set_source_instance_id("coordinator");
    request.set_target_instance_id(target);
    api::ListWorkerJobsResponse reply;
    return proxy.ListWorkerJobs(&context, request, &reply);
  }

  std::string cluster_id_;
  cluster::Path path_;
};

TEST_F(ClientProxyTest, FirstCallReadsTheRecordLaterCallsReuseTheConnection) {
  StandInWorker w("w1", "127.0.0.1", client_, path_);
  w.Register();
  auto proxy = cluster::ClientProxy::New(client_, cluster_id_, "");
  ASSERT_TRUE(List(*proxy, "w1").ok());
  EXPECT_EQ(proxy->Size(), 1u);

  // The record is gone, but the cached connection is still used.
  ASSERT_TRUE(client_->Delete(qv::Context::Background(), path_.Instance("w1")).ok());
  grpc::Status again = List(*proxy, "w1");
  EXPECT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(w.Count("list"), 2u);

  // A call to an instance without a record fails wrapped and makes no entry.
  grpc::Status missing = List(*proxy, "w9");
  EXPECT_EQ(missing.error_message(), "error create grpc client to instance:w9: instance w9 not found");
  EXPECT_EQ(proxy->Size(), 1u);

  // A record that does not decode.
  ASSERT_TRUE(client_->Put(qv::Context::Background(), path_.Instance("w8"), "{not json").ok());
  grpc::Status broken = List(*proxy, "w8");
  EXPECT_EQ(broken.error_message(),
            "error create grpc client to instance:w8: deserialize instance error, key:" + path_.Instance("w8"));

  ASSERT_TRUE(proxy->Close().ok());
  EXPECT_EQ(proxy->Size(), 0u);
  // After Close a call still makes an entry (the record is back).
  w.Register();
  EXPECT_TRUE(List(*proxy, "w1").ok());
  EXPECT_EQ(proxy->Size(), 1u);
}

TEST_F(ClientProxyTest, IdleConnectionIsClosedAndTheNextCallDialsTheCurrentRecord) {
  StandInWorker first("w1", "127.0.0.1", client_, path_);
  first.Register();
  cluster::ClientProxyOptions options;
  options.InactiveTimeout = 300ms;
  options.CleanInterval = 50ms;
  auto proxy = cluster::ClientProxy::New(client_, cluster_id_, "", options);
  ASSERT_TRUE(List(*proxy, "w1").ok());
  ASSERT_EQ(proxy->Size(), 1u);
  ASSERT_TRUE(Eventually([&] { return proxy->Size() == 0; }));

  // The instance moved: the new connection follows its record.
  StandInWorker moved("w1", "127.0.0.1", client_, path_);
  moved.Register();
  ASSERT_TRUE(List(*proxy, "w1").ok());
  EXPECT_EQ(first.Count("list"), 1u);
  EXPECT_EQ(moved.Count("list"), 1u);
}

// Peers as the stand-in sees them: from the proxy's own host when it has
// one that can be bound.
TEST_F(ClientProxyTest, BoundConnectionsStartFromTheOwnHost) {
  struct Case {
    std::string own_host;
    std::string peer_prefix;
  };
  StandInWorker w("w1", "127.0.0.3", client_, path_);
  w.Register();
  for (const Case& c : {Case{"127.0.0.2", "ipv4:127.0.0.2:"}, Case{"127.0.0.4", "ipv4:127.0.0.4:"},
                        Case{"", "ipv4:127.0.0.1:"},
                        // Not an address of this machine: the connection starts unbound.
                        Case{"192.0.2.1", "ipv4:127.0.0.1:"}}) {
    SCOPED_TRACE(c.own_host);
    auto proxy = cluster::ClientProxy::New(client_, cluster_id_, c.own_host);
    size_t before = w.Peers().size();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(List(*proxy, "w1").ok());
    auto peers = w.Peers();
    ASSERT_EQ(peers.size(), before + 3);
    // One connection serves every call: the peer's port does not change.
    for (size_t i = before; i < peers.size(); ++i) {
      EXPECT_EQ(peers[i].rfind(c.peer_prefix, 0), 0u) << peers[i];
      EXPECT_EQ(peers[i], peers[before]);
    }
    EXPECT_EQ(proxy->Size(), 1u);
  }
}

TEST_F(ClientProxyTest, BoundConnectionThatBreaksIsDialledAgain) {
  auto w = std::make_unique<StandInWorker>("w1", "127.0.0.3", client_, path_);
  w->Register();
  auto proxy = cluster::ClientProxy::New(client_, cluster_id_, "127.0.0.2");
  ASSERT_TRUE(List(*proxy, "w1").ok());
  w.reset();  // the peer goes away
  grpc::Status gone = List(*proxy, "w1");
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::UNAVAILABLE) << gone.error_message();
  EXPECT_EQ(proxy->Size(), 0u);
  // Refused at connect: the transport's error, not wrapped, and no entry.
  gone = List(*proxy, "w1");
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(gone.error_message().find("error create grpc client"), std::string::npos) << gone.error_message();
  EXPECT_EQ(proxy->Size(), 0u);

  StandInWorker back("w1", "127.0.0.3", client_, path_);
  back.Register();
  grpc::Status ok = List(*proxy, "w1");
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  ASSERT_EQ(back.Peers().size(), 1u);
  EXPECT_EQ(back.Peers()[0].rfind("ipv4:127.0.0.2:", 0), 0u);
}

}  // namespace
