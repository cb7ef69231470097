// Joining and leaving a cluster: identity and published host from the
// environment, the registry record under the session lease, start-up
// errors, against a real etcd.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "qvss/cluster/instance.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/log.h"
#include "qvss/services/shadow.h"

namespace {

using clustertest::Eventually;
using clustertest::LeaseAlive;
using clustertest::TestEtcd;
using namespace std::chrono_literals;

// Keeps every message; the session's task logs from its own thread.
class Lines : public qvss::Logger {
 public:
  void Write(qvss::LogLevel, const qvss::LogFields&, std::string_view m) override {
    std::lock_guard<std::mutex> l(mu_);
    // Stores a copy, since the view need not stay valid after the call.
    lines_.emplace_back(m);
  }
  // Accepts all levels, so no message is filtered out before a test looks for it.
  bool Enabled(qvss::LogLevel) const override { return true; }
  void CloseLogger() override {}
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs the global logger on the first call; later calls return the same object with its lines
// cleared. A test that needs a clean log must therefore call this first, and all holders of the
// pointer see the clearing.
std::shared_ptr<Lines> CaptureLog() {
  static std::shared_ptr<Lines> lines = [] {
    auto l = std::make_shared<Lines>();
    qvss::InitGlobalLogger(l);
    return l;
  }();
  lines->Clear();
  return lines;
}

// Sets (or, for nullptr, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = getenv(k);
      // Copied into a string before the change, because setenv may invalidate what getenv
      // returned. An empty optional records "was not set", which differs from set to an empty
      // text.
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v)
        setenv(k, v, 1);
      else
        unsetenv(k);
    }
  }
  // Also runs when an assertion leaves the test early, so one test's environment does not leak
  // into the next.
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kLoopTarget = "127.0.0.1:80";

// A process counts as inside Kubernetes only when the service host and the service port are both
// set and not empty. Inside, the id is HOSTNAME and the pod IP comes before the configured host.
// Outside, the id is random and the pod IP is ignored. With neither address to use, the host is
// guessed.
TEST(Identity, KubernetesVariablesDecideIdAndHost) {
  struct Case {
    const char* name;
    const char* svcHost;
    const char* svcPort;
    const char* hostname;
    const char* podIp;
    std::string configuredHost;
    bool inside;
    std::string id;    // "uuid": a random one
    std::string host;  // what instanceHost publishes
    // Empty means that the row does not check the log, not that nothing was logged: a row that
    // guesses its host may leave it empty.
    std::string warning;
  };
  const Case cases[] = {
      {"outside, host set", nullptr, nullptr, "box", nullptr, "10.1.2.3", false, "uuid", "10.1.2.3", ""},
      {"outside, no host: guessed", nullptr, nullptr, "box", nullptr, "", false, "uuid", "127.0.0.1",
       "[Cluster.Host] is unspecified, use host: 127.0.0.1"},
      {"only the service host", "10.0.0.1", nullptr, "pod-a", "10.9.9.9", "", false, "uuid", "127.0.0.1", ""},
      {"only the service port", nullptr, "443", "pod-a", "10.9.9.9", "", false, "uuid", "127.0.0.1", ""},
      {"an empty service port", "10.0.0.1", "", "pod-a", "10.9.9.9", "", false, "uuid", "127.0.0.1", ""},
      {"inside: pod ip wins over host", "10.0.0.1", "443", "pod-a", "10.9.9.9", "10.1.2.3", true, "pod-a",
       "10.9.9.9", "config [Cluster.Host] is ignored, will use pod ip instead"},
      {"inside, no pod ip: guessed", "10.0.0.1", "443", "pod-b", "", "", true, "pod-b", "127.0.0.1",
       "[Cluster.Host] is unspecified"},
      {"inside, empty hostname", "10.0.0.1", "443", "", "10.9.9.9", "", true, "", "10.9.9.9", ""},
  };
  // The fixed 4 is the UUID version for random ids, and the class [89ab] is the variant.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so a warning from an earlier row cannot satisfy this one.
    auto log = CaptureLog();
    ScopedEnv env({{"KUBERNETES_SERVICE_HOST", c.svcHost},
                   {"KUBERNETES_SERVICE_PORT", c.svcPort},
                   {"HOSTNAME", c.hostname},
                   {"POD_IP", c.podIp}});
    EXPECT_EQ(cluster::InsideKubernetesCluster(), c.inside);
    // HOSTNAME is taken as it stands, so an empty one inside Kubernetes gives an empty id; no
    // random id takes its place.
    std::string id = cluster::generateInstanceId();
    if (c.id == "uuid")
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    else
      EXPECT_EQ(id, c.id);
    common::ClusterConfig section;
    section.Host = c.configuredHost;
    auto host = cluster::instanceHost(section, kLoopTarget);
    ASSERT_TRUE(host.ok()) << host.status().message();
    EXPECT_EQ(*host, c.host);
    if (!c.warning.empty()) EXPECT_TRUE(log->Has(c.warning));
  }
}

TEST(Identity, TwoIdsDiffer) {
  // Without the service host the ids are random. In a real pod each call would return the same
  // HOSTNAME and the set would hold one entry.
  ScopedEnv env({{"KUBERNETES_SERVICE_HOST", nullptr}});
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(cluster::generateInstanceId());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Identity, GuessHostRoutesWithoutSending) {
  auto v4 = cluster::guessHost("127.0.0.1:80");
  ASSERT_TRUE(v4.ok()) << v4.status().message();
  EXPECT_EQ(*v4, "127.0.0.1");
  // The brackets set the IPv6 address apart from the port; they are not part of the result.
  auto v6 = cluster::guessHost("[::1]:80");
  if (v6.ok()) EXPECT_EQ(*v6, "::1");  // IPv6 may be off on the machine
  // An address without a port, a host that is not an address, and an empty target are refused, so
  // no host is made up for them.
  for (const char* bad : {"127.0.0.1", "not-an-address:80", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cluster::guessHost(bad).ok());
  }
}

common::Config ClusterConf(const TestEtcd& e, const std::string& cluster_id) {
  common::Config conf;
  conf.ListenAddress.Port = 15000;
  conf.Qvfdist.Port = 18080;
  conf.ListenAddress.DebugPort = 16060;
  common::ClusterConfig c;
  c.ID = cluster_id;
  c.Host = "127.0.0.7";
  common::EtcdConfig ec;
  ec.Endpoints = e.info().endpoints;
  ec.DialTimeout = 10;
  ec.UserName = e.info().user;
  ec.Password = e.info().password;
  c.Etcd = ec;
  conf.cluster = c;
  return conf;
}

cluster::InstanceOptions TestOptions() {
  cluster::InstanceOptions o;
  // Several instances come and go within one test process, so none of them adds a shutdown hook.
  o.AddShutdownHook = false;
  o.GuessTarget = kLoopTarget;
  return o;
}

TEST(Instance, RegistersUnderTheSessionLeaseAndLeaves) {
  TestEtcd e("instance_join");
  REQUIRE_ETCD(e);
  auto log = CaptureLog();
  auto client = e.Client();
  ASSERT_TRUE(client);
  const cluster::Path path{"joins"};
  // Must be stored before NewInstance, which takes the session time-out from it: "2" appears in
  // the log as 2s. The short lease also keeps the wait for its expiry at the end brief.
  ASSERT_TRUE(client->Put(qv::Context::Background(), path.Config("session.timeout"), "2").ok());

  auto ins = cluster::NewInstance(ClusterConf(e, "joins"), {}, TestOptions());
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  const std::string key = path.Instance((*ins)->Id);
  mvccpb::KeyValue kv;
  // Polled, because the record may be written after NewInstance has returned.
  ASSERT_TRUE(Eventually([&] {
    auto r = client->Get(qv::Context::Background(), key);
    if (!r.ok() || r->kvs_size() != 1) return false;
    kv = r->kvs(0);
    return true;
  }));
  auto record = cluster::DecodeInstance(kv.value());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Id, (*ins)->Id);
  EXPECT_EQ(record->Host, "127.0.0.7");
  EXPECT_EQ(record->Port, 15000);
  EXPECT_EQ(record->QvfdistPort, 18080);
  EXPECT_EQ(record->ClusterPort, 5001);  // no port in the section
  EXPECT_EQ(record->DebugPort, 16060);
  // Lease 0 would mean a key without a lease, which would outlast an instance that died.
  ASSERT_NE(kv.lease(), 0);
  EXPECT_TRUE(LeaseAlive(e, kv.lease()));
  EXPECT_TRUE(log->Has("create session with timeout: 2s"));
  EXPECT_TRUE(log->Has("[cluster event] instance joins, instance id:" + (*ins)->Id + ", cluster:joins"));

  // Leaving does not revoke the lease: the record goes when it runs out.
  (*ins)->Destroy();
  EXPECT_TRUE(log->Has("[cluster event] instance leaves"));
  // The lease lasts about 2 s and Eventually allows 20 s, enough for etcd to expire it and delete
  // the key.
  ASSERT_TRUE(Eventually([&] {
    auto r = client->Get(qv::Context::Background(), key);
    return r.ok() && r->kvs_size() == 0;
  }));
  EXPECT_FALSE(LeaseAlive(e, kv.lease()));
}

TEST(Instance, StartupErrors) {
  TestEtcd e("instance_errors");
  REQUIRE_ETCD(e);
  auto log = CaptureLog();
  struct Case {
    const char* name;
    // Applied to a fresh, working configuration for each case, so a case breaks just what it
    // names.
    std::function<void(common::Config&)> edit;
    // Empty where only the failure is checked and not its text.
    std::string error;
  };
  const Case cases[] = {
      {"no endpoints", [](common::Config& c) { c.cluster->Etcd->Endpoints.clear(); },
       "etcdclient: no available endpoints"},
      {"etcd absent", [](common::Config& c) {
         c.cluster->Etcd->Endpoints = {"127.0.0.1:1"};
         // One second instead of ten keeps the unreachable endpoint within the 30 s limit below.
         c.cluster->Etcd->DialTimeout = 1;
       }, ""},
      {"bad TLS files", [](common::Config& c) {
         common::SSLConfig s;
         s.CertFile = "/nonexistent/client.crt";
         s.KeyFile = "/nonexistent/client.key";
         c.cluster->Etcd->Certificate = s;
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ClusterConf(e, "errors");
    // This etcd runs without authentication; the password is there to be searched for in the log.
    conf.cluster->Etcd->Password = "s3cret-pass";
    c.edit(conf);
    auto start = std::chrono::steady_clock::now();
    auto ins = cluster::NewInstance(conf, {}, TestOptions());
    ASSERT_FALSE(ins.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(ins.status().message(), c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(log->Has("error init etcd client, config:"));
    EXPECT_FALSE(log->Has("s3cret-pass"));  // the configuration is logged masked
  }
}

TEST(Instance, ShadowedEtcdPassword) {
  qvtestbed::EtcdOptions o;
  o.user = "qvuser:etcd-Pa55";
  TestEtcd e("instance_shadow", o);
  REQUIRE_ETCD(e);
  CaptureLog();
  services::Intelligencer intel;
  auto shadowed = intel.Encrypt(qv::Context::Background(), qvss::KeyText("k1", "etcd-Pa55"));
  ASSERT_TRUE(shadowed.ok());

  auto conf = ClusterConf(e, "shadow");
  conf.shadow = common::Shadow{"k1", ""};
  // The prefix marks the text after it as encrypted, so it is not used as the password itself.
  conf.cluster->Etcd->Password = std::string("SHADOW:") + *shadowed;
  auto opts = TestOptions();
  // Without the shadowing service a shadowed password is refused.
  EXPECT_FALSE(cluster::NewInstance(conf, {}, opts).ok());
  // A different object from the one that encrypted, so decryption depends on the configuration and
  // the stored text, not on state kept in intel.
  opts.Intelligencer = std::make_shared<services::Intelligencer>();
  auto ins = cluster::NewInstance(conf, {}, opts);
  // This etcd demands a login, so success shows that the decrypted text equals the real password.
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  // Logs in with the plain password from the fixture, so the check on the record does not depend
  // on the shadowing.
  auto client = e.Client();
  EXPECT_TRUE(Eventually([&] {
    auto r = client->Get(qv::Context::Background(), cluster::Path{"shadow"}.Instance((*ins)->Id));
    return r.ok() && r->kvs_size() == 1;
  }));
  (*ins)->Destroy();
}

}  // namespace
