// The self-reconnecting session and the dynamic settings against a real
// etcd, in process and through cluster_helper as a separate process.
#include <signal.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/session.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/test/child_process.h"

namespace {

using clustertest::Eventually;
using clustertest::LeaseAlive;
using clustertest::TestEtcd;
using qvss::testing::ChildProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

qv::Context Bg() { return qv::Context::Background(); }

// Records its calls as "<name> connected <lease>" / "<name> disconnected
// <lease>"; fails the first `failures` connects.
class RecordingHandler : public cluster::SessionHandler {
 public:
  // Handlers built on the same log write into one list, which lets a test check the order of calls
  // across them.
  RecordingHandler(std::string name, std::vector<std::string>* log, std::mutex* mu, int failures = 0)
      : name_(std::move(name)), log_(log), mu_(mu), failures_(failures) {}
  qv::Status Connected(const std::shared_ptr<etcd::Session>& s) override {
    std::lock_guard<std::mutex> l(*mu_);
    log_->push_back(name_ + " connected " + std::to_string(s->Lease()));
    // The call is already in the log when it is refused, so refused connects count as entries too.
    // With `failures` 2 the handler logs three connects, returning an error for the first two and
    // success for the third.
    if (failures_ > 0) {
      --failures_;
      return qv::NewError("handler " + name_ + " refuses");
    }
    return qv::Status();
  }
  qv::Status Disconnected(const std::shared_ptr<etcd::Session>& s) override {
    std::lock_guard<std::mutex> l(*mu_);
    log_->push_back(name_ + " disconnected " + std::to_string(s->Lease()));
    return qv::Status();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
  int failures_;
};

// Owns the log and mutex its handlers point into. Declare it before the session that uses those
// handlers, so that it is destroyed after them.
struct Recorder {
  std::vector<std::string> log;
  std::mutex mu;
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return log;
  }
  std::shared_ptr<cluster::SessionHandler> Handler(const std::string& name, int failures = 0) {
    return std::make_shared<RecordingHandler>(name, &log, &mu, failures);
  }
};

// Reads the number after the last space, so "B connected 77" gives 77. Without a decimal number
// there std::stoll throws.
int64_t LeaseOf(const std::string& entry) { return std::stoll(entry.substr(entry.rfind(' ') + 1)); }

TEST(AutoReconnectSession, FailingHandlerClosesTheSessionAndRetries) {
  TestEtcd e("handlers");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  Recorder rec;
  // B turns down the first two connects and an attempt stops at the handler that refuses, so C is
  // reached on the third one. The log is then A B, A B, A B C, which makes seven entries.
  auto session = std::make_unique<cluster::AutoReconnectSession>(
      client, 30, std::vector{rec.Handler("A"), rec.Handler("B", 2), rec.Handler("C")});
  ASSERT_TRUE(Eventually([&] { return rec.Snapshot().size() >= 7; }));
  auto log = rec.Snapshot();
  ASSERT_EQ(log.size(), 7u);
  // Twelve characters cover the name and the whole word up to the space, so a "disconnected" entry
  // in these places would fail. A refused attempt is thus not reported as an end to the handler
  // that had accepted it.
  for (size_t i : {0, 2, 4}) EXPECT_EQ(log[i].substr(0, 12), "A connected ");
  for (size_t i : {1, 3, 5}) EXPECT_EQ(log[i].substr(0, 12), "B connected ");
  EXPECT_EQ(log[6].substr(0, 12), "C connected ");
  // The refused sessions were closed, revoking their leases; the third lives.
  EXPECT_NE(LeaseOf(log[0]), LeaseOf(log[2]));
  EXPECT_FALSE(LeaseAlive(e, LeaseOf(log[0])));
  EXPECT_FALSE(LeaseAlive(e, LeaseOf(log[2])));
  int64_t live = LeaseOf(log[6]);
  EXPECT_TRUE(LeaseAlive(e, live));

  // Close: every handler hears of the end once more, in order; the lease is
  // left to expire.
  session->Close();
  session.reset();
  log = rec.Snapshot();
  // Seven entries plus three ends. The session was closed and then destroyed, so a destructor that
  // reported the end again would push the count past ten.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[7], "A disconnected " + std::to_string(live));
  EXPECT_EQ(log[8], "B disconnected " + std::to_string(live));
  EXPECT_EQ(log[9], "C disconnected " + std::to_string(live));
  EXPECT_TRUE(LeaseAlive(e, live));
}

TEST(AutoReconnectSession, EtcdAbsentAtStartConnectsWhenItAnswers) {
  TestEtcd e("absent");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  ASSERT_TRUE(e.Stop().ok());
  Recorder rec;
  // Construction has to return with no server answering, because the server is started further
  // down on this same thread.
  cluster::AutoReconnectSession session(client, 10, {rec.Handler("A")});
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(rec.Snapshot().empty());
  ASSERT_TRUE(e.Start().ok());
  ASSERT_TRUE(Eventually([&] { return !rec.Snapshot().empty(); }));
  EXPECT_EQ(rec.Snapshot()[0].substr(0, 12), "A connected ");
}

// ---- through the helper process -------------------------------------------

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Waits for the helper's next "connected <lease>" or "disconnected <lease>".
int64_t WaitSession(ChildProcess& helper, const std::string& what) {
  std::string found;
  if (!helper.WaitFor([&](const std::string& l) {
        // The match is anchored at the line start and includes the space, so waiting for
        // "connected" does not accept "disconnected 77".
        if (!StartsWith(l, what + " ")) return false;
        found = l;
        return true;
      })) {
    return 0;
  }
  return std::stoll(found.substr(what.size() + 1));
}

TEST(SessionHelper, RevokedLeaseEndsTheSessionAtItsNextKeepAlive) {
  TestEtcd e("revoke");
  REQUIRE_ETCD(e);
  ChildProcess helper({"session", e.info().Endpoints(), "8"}, CLUSTER_HELPER);
  int64_t lease = WaitSession(helper, "connected");
  ASSERT_NE(lease, 0);
  // The helper prints the lease in decimal while the etcd command line takes it in hexadecimal,
  // hence the conversion.
  e.Ctl("lease revoke " + clustertest::Hex(lease));
  // Taken once the revocation has gone through, so the time spent running the command is not
  // counted. With a TTL of 8 the next keep-alive comes within 2 s, and 1.5 s are left for slack.
  auto t0 = Clock::now();
  EXPECT_EQ(WaitSession(helper, "disconnected"), lease);
  EXPECT_LT(Clock::now() - t0, 2s + 1500ms);  // the next keep-alive is at most TTL/4 away
  int64_t next = WaitSession(helper, "connected");
  EXPECT_NE(next, 0);
  EXPECT_NE(next, lease);
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.Wait(), 0);
}

TEST(SessionHelper, KilledHelperLeavesItsLeaseToExpire) {
  TestEtcd e("kill9");
  REQUIRE_ETCD(e);
  ChildProcess helper({"session", e.info().Endpoints(), "3"}, CLUSTER_HELPER);
  int64_t lease = WaitSession(helper, "connected");
  ASSERT_NE(lease, 0);
  // SIGKILL cannot be handled, so the helper gets no chance to revoke. It is reaped before the
  // lease is looked at, which rules out a keep-alive sent after the checks begin; a lease of 3 s
  // then has up to 10 s to vanish.
  helper.Signal(SIGKILL);
  helper.Wait();
  EXPECT_TRUE(LeaseAlive(e, lease));
  EXPECT_TRUE(Eventually([&] { return !LeaseAlive(e, lease); }, 10s));
}

TEST(SessionHelper, LongStopEndsTheSessionBeforeTheLeaseCouldExpire) {
  TestEtcd e("long_stop");
  REQUIRE_ETCD(e);
  ChildProcess helper({"session", e.info().Endpoints(), "4"}, CLUSTER_HELPER);
  int64_t lease = WaitSession(helper, "connected");
  ASSERT_NE(lease, 0);
  // At a TTL of 4 keep-alives go out about once a second, so this pause lets one be answered
  // before the server stops.
  std::this_thread::sleep_for(1500ms);
  auto stop = Clock::now();
  ASSERT_TRUE(e.Stop().ok());
  EXPECT_EQ(WaitSession(helper, "disconnected"), lease);
  // 3/4 of the TTL after the last answered keep-alive, which went out before
  // the stop, plus a second.
  EXPECT_LT(Clock::now() - stop, 3s + 1s);
  std::this_thread::sleep_until(stop + 8s);
  ASSERT_TRUE(e.Start().ok());
  auto back = Clock::now();
  int64_t next = WaitSession(helper, "connected");
  EXPECT_NE(next, 0);
  EXPECT_LT(Clock::now() - back, 2s + 500ms);
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.Wait(), 0);
}

// ---- settings ---------------------------------------------------------------

std::vector<std::string> SettingsOnce(const TestEtcd& e, const std::string& cid) {
  ChildProcess helper({"settings", e.info().Endpoints(), cid, "--once"}, CLUSTER_HELPER);
  std::vector<std::string> lines;
  std::string l;
  while (helper.ReadLine(&l)) {
    if (!StartsWith(l, "log: ")) lines.push_back(l);
  }
  helper.Wait();
  return lines;
}

TEST(ConfigInformer, InvalidOrDeletedValuesGiveTheDefaultAndChangesAreFollowed) {
  TestEtcd e("settings");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  cluster::Path p{"c1"};
  EXPECT_EQ(SettingsOnce(e, "c1"),
            (std::vector<std::string>{"session.timeout=5", "scheduler.global-rescheduling-threshold=80",
                                      "scheduler.inspection-interval=10", "scheduler.job-lease-timeout=10",
                                      "instance.rpc-timeout=3"}));
  ASSERT_TRUE(client->Put(Bg(), p.Config("session.timeout"), " 5").ok());
  ASSERT_TRUE(client->Put(Bg(), p.Config("scheduler.inspection-interval"), "abc").ok());
  // This is 2^63, one more than a signed 64-bit integer holds, so the setting falls back to its
  // default of 3. The -1 written next does fit and is shown as it stands.
  ASSERT_TRUE(client->Put(Bg(), p.Config("instance.rpc-timeout"), "9223372036854775808").ok());
  ASSERT_TRUE(client->Put(Bg(), p.Config("scheduler.global-rescheduling-threshold"), "-1").ok());
  ASSERT_TRUE(client->Put(Bg(), p.Config("unknown.setting"), "1").ok());
  ASSERT_TRUE(client->Put(Bg(), cluster::Path{"c2"}.Config("session.timeout"), "99").ok());  // another cluster
  EXPECT_EQ(SettingsOnce(e, "c1"),
            (std::vector<std::string>{"session.timeout=5", "scheduler.global-rescheduling-threshold=-1",
                                      "scheduler.inspection-interval=10", "scheduler.job-lease-timeout=10",
                                      "instance.rpc-timeout=3"}));

  // The first getter below is read without a wait, so New must return with the stored values
  // already loaded. Later writes arrive through the watch and are polled for.
  auto informer = cluster::ConfigInformer::New(client, "c1");
  ASSERT_TRUE(informer.ok()) << informer.status().message();
  auto& in = **informer;
  EXPECT_EQ(in.GetStringConfig(cluster::Config::SessionTimeout), " 5");
  ASSERT_TRUE(client->Put(Bg(), p.Config("scheduler.job-lease-timeout"), "20").ok());
  EXPECT_TRUE(Eventually([&] { return in.GetIntConfig(cluster::Config::JobLeaseTimeout) == 20; }));
  ASSERT_TRUE(client->Put(Bg(), p.Config("instance.rpc-timeout"), "").ok());
  EXPECT_TRUE(Eventually([&] { return in.GetStringConfig(cluster::Config::InstanceRpcTimeout).empty(); }));
  ASSERT_TRUE(client->Delete(Bg(), p.Config("scheduler.job-lease-timeout")).ok());
  EXPECT_TRUE(Eventually([&] { return in.GetIntConfig(cluster::Config::JobLeaseTimeout) == 10; }));
}

TEST(ConfigInformer, WatchErrorIsLoggedThenSettingsAreReadAndWatchedAgain) {
  TestEtcd e("settings_mend");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  cluster::Path p{"c1"};
  ChildProcess helper({"settings", e.info().Endpoints(), "c1"}, CLUSTER_HELPER);
  // The writes and the compaction must come after this line, so that the helper's watch is older
  // than the revision that gets compacted.
  ASSERT_TRUE(helper.WaitForLine("--"));
  // Writes elsewhere and a compaction leave the informer's watch, which has
  // seen no event, resuming from a compacted revision after the restart.
  etcdserverpb::PutResponse last;
  for (int i = 0; i < 3; ++i) last = *client->Put(Bg(), "/elsewhere", std::to_string(i));
  // Compacting at the newest revision discards the history before it; a watch resuming from an
  // earlier revision gets the error awaited below.
  e.Ctl("compact " + std::to_string(last.header().revision()));
  qv::Status restarted = e.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  std::vector<std::string> seen;
  ASSERT_TRUE(helper.WaitFor(
      [](const std::string& l) {
        return l == "log: error error watch configs, err:etcdserver: mvcc: required revision has been compacted";
      },
      &seen));
  ASSERT_TRUE(Eventually([&] { return client->Put(Bg(), p.Config("scheduler.inspection-interval"), "30").ok(); }));
  EXPECT_TRUE(helper.WaitForLine("scheduler.inspection-interval=30"));
  // And it keeps following: a deletion restores the default.
  ASSERT_TRUE(client->Delete(Bg(), p.Config("scheduler.inspection-interval")).ok());
  EXPECT_TRUE(helper.WaitForLine("scheduler.inspection-interval=10"));
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.Wait(), 0);
}

}  // namespace

namespace {

// Unlike SettingsOnce this keeps log lines and hands back the exit status. Output is read to its
// end before the wait, since a child with lines left to write might not get to exit.
std::vector<std::string> HelperLines(std::vector<std::string> args, int* status) {
  qvss::testing::ChildProcess helper(std::move(args), CLUSTER_HELPER);
  std::vector<std::string> lines;
  std::string l;
  while (helper.ReadLine(&l)) lines.push_back(l);
  *status = helper.Wait();
  return lines;
}

TEST(ClusterHelper, PartitionsAndTransfersAsText) {
  int status = -1;
  // A line is a sum and its members: 3 + 9 gives 12 for D and A, 4 + 7 gives 11 for C and B. The
  // total of 23 is odd, so two groups cannot differ by less than one.
  EXPECT_EQ(HelperLines({"kk", "2", "A:9", "B:7", "C:4", "D:3"}, &status),
            (std::vector<std::string>{"12 D A", "11 C B"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(HelperLines({"transfer", "7", "4"}, &status), (std::vector<std::string>{"JobStatusRunning"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(HelperLines({"transfer", "2", "3"}, &status),
            (std::vector<std::string>{"current job status:JobStatusRunning, can't remove"}));
  EXPECT_EQ(status, 1);
  // An item without its colon cannot be read and exits with 2, apart from the 1 of a refused
  // transfer above.
  HelperLines({"kk", "2", "A9"}, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
