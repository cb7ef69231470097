// The instance listing over a real gRPC call, from records in a real etcd.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>

#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/listener/test/support.h"
#include "qvss/server/controller/management.h"

namespace {

using qvss::JobStatus;

qv::Context Bg() { return qv::Context::Background(); }

// Fixture that writes instance and job records straight into etcd, serves them through a
// ManagementServer on a local port and reads them back with a client stub.
class InstanceList : public clustertest::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    log_ = std::make_shared<qvss::testing::LineLogger>();
    qvss::InitGlobalLogger(log_);
  }
  // Serves a listing of cluster `id` whose coordinator is `coordinator`.
  void Serve(const std::string& id, const std::string& coordinator) {
    // The old server goes first: it keeps a bare pointer to service_, which is replaced a few
    // lines below. This lets a test call Serve more than once.
    if (server_) server_->Shutdown();
    server_.reset();
    path_.ClusterId = id;
    // The lambda copies the coordinator's id, because the service calls it after Serve has
    // returned and its parameter is gone.
    service_ = cluster::NewManagementServer(client_, path_, [coordinator] { return coordinator; });
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port only by
    // BuildAndStart, so it must not be read earlier; 0 afterwards means the bind failed.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = api::ClusterManagement::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  // The other two ports derive from port, 5000 giving 5001 and 5002, and Rows checks the same
  // offsets; change both together.
  void Instance(const std::string& id, int port) {
    cluster::InstanceEntity e;
    e.Id = id;
    e.Host = "127.0.0.9";
    e.Port = port;
    e.QvfdistPort = port + 1;
    e.ClusterPort = port + 2;
    ASSERT_TRUE(client_->Put(Bg(), path_.Instance(id), cluster::EncodeInstance(e)).ok());
  }
  void Job(const std::string& id, JobStatus status, const std::string& instance) {
    cluster::JobEntity j;
    j.Id = id;
    j.Name = "name-" + id;
    j.Status = static_cast<int64_t>(status);
    j.Schedule.Instance = instance;
    ASSERT_TRUE(client_->Put(Bg(), path_.Job(id), cluster::EncodeJob(j)).ok());
  }
  grpc::Status List(api::ListInstanceResponse* resp) {
    grpc::ClientContext cc;
    return stub_->ListInstances(&cc, api::ListInstanceRequest(), resp);
  }
  // id -> "role jobs"
  std::map<std::string, std::string> Rows() {
    // Rows returns a map, so it uses EXPECT; the fatal ASSERT forms need a void function. In a row
    // "1 2" the role comes first, 0 for the coordinator and 1 for a worker, then the job count.
    api::ListInstanceResponse resp;
    grpc::Status st = List(&resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::map<std::string, std::string> rows;
    for (const auto& i : resp.instances()) {
      EXPECT_EQ(i.cluster_id(), path_.ClusterId);
      EXPECT_EQ(i.host(), "127.0.0.9");
      EXPECT_EQ(i.qvfdistport(), i.port() + 1);
      EXPECT_EQ(i.clusterport(), i.port() + 2);
      EXPECT_GE(i.age(), 0);
      rows[i.id()] = std::to_string(i.role()) + " " + std::to_string(i.job_count());
    }
    return rows;
  }

  std::shared_ptr<qvss::testing::LineLogger> log_;
  // ClusterId is filled in by Serve, and Instance and Job build their keys from it, so Serve has
  // to come first in a test.
  cluster::Path path_;
  // Declared before server_ and therefore destroyed after it, since the server refers to the
  // service.
  std::unique_ptr<cluster::ManagementServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<api::ClusterManagement::Stub> stub_;
};

TEST_F(InstanceList, TheOnlyInstanceIsTheCoordinator) {
  Serve("single", "i1");
  Instance("i1", 5000);
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"i1", "0 0"}}));
}

TEST_F(InstanceList, RolesAndJobCounts) {
  Serve("three", "");
  Instance("i1", 5000);
  Instance("i2", 5010);
  Instance("i3", 5020);
  Job("a", JobStatus::Running, "i2");
  Job("b", JobStatus::Success, "i2");  // counts for the instance it last ran on
  Job("c", JobStatus::Running, "i3");
  Job("d", JobStatus::Submitted, "");  // never placed: counts for none
  Job("e", JobStatus::Running, "gone");
  // No coordinator known: every row is a worker.
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"i1", "1 0"}, {"i2", "1 2"}, {"i3", "1 1"}}));
  // A job on an instance without a record adds to no row and does not fail the listing; it leaves
  // this warning.
  EXPECT_TRUE(log_->Has("warning: job[id:e, name:name-e] is running on an unknown instance: gone"));

  // The records stay in etcd across the restart. Only the coordinator changes, so i3 switches to
  // role 0 and the counts stay the same.
  Serve("three", "i3");
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"i1", "1 0"}, {"i2", "1 2"}, {"i3", "0 1"}}));
}

TEST_F(InstanceList, UndecodableRecordsFailTheCall) {
  struct Case {
    std::string key, want;
  };
  Serve("bad", "i1");
  Instance("i1", 5000);
  // The broken job record is still there in the second round, yet the error expected then names
  // the instance: a bad instance record is reported ahead of a bad job record. Swapping the two
  // cases would break the first expectation.
  for (const Case& c : {Case{path_.Job("x"), "deserialize job error, key:" + path_.Job("x")},
                        Case{path_.Instance("y"), "deserialize instance error, key:" + path_.Instance("y")}}) {
    ASSERT_TRUE(client_->Put(Bg(), c.key, "[1,").ok());
    api::ListInstanceResponse resp;
    grpc::Status st = List(&resp);
    EXPECT_EQ(st.error_message(), c.want);
    EXPECT_EQ(resp.instances_size(), 0);
  }
}

}  // namespace
