// The etcd client against a real etcd-server: guarded transactions, paged
// and prefix reads, watches across restarts, fail-over between members,
// authentication with expiring tokens, TLS, and the election service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/utils/etcd/client.h"
#include "qvss/utils/etcd/election.h"
#include "qvss/utils/etcd/session.h"
#include "qvss/utils/etcd/txn.h"
#include "qvss/utils/etcd/watch.h"

namespace {

using clustertest::Eventually;
using clustertest::TestEtcd;
using namespace std::chrono_literals;

qv::Context Bg() { return qv::Context::Background(); }

// A waiting call's context: the wait ends within two minutes at the latest,
// and the test fails with what it waited for rather than riding on ctest's
// time-out.
qv::ContextWithCancel Bounded() { return qv::WithTimeout(Bg(), std::chrono::seconds(120)); }

// The value of `f` once it is ready; fails with `what` when it is not ready
// within two minutes.
template <typename T>
std::optional<T> Within(std::future<T>& f, const std::string& what) {
  // get() empties the future, so this can be called once for a given future.
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within 120 s";
    return std::nullopt;
  }
  return f.get();
}

using etcd::AddPut;
using etcd::CreateRevisionIs;

// One etcd for the tests that neither stop nor restart it.
class EtcdKV : public clustertest::EtcdSuite {};

// The tests of this suite share one etcd, so each one keeps to keys of its own; a key used twice
// would upset the checks on creation and on counts.
TEST_F(EtcdKV, GuardedTxnCreatesBothKeysOnceAndCountsOnFailure) {
  auto insert = [&](const std::string& value) {
    // A creation revision of 0 means that the key does not exist. Both compares must hold, so the
    // record and its name key are written together or not at all.
    etcdserverpb::TxnRequest txn;
    *txn.add_compare() = CreateRevisionIs("/t/rec/j1", 0);
    *txn.add_compare() = CreateRevisionIs("/t/name/n1", 0);
    AddPut(txn.mutable_success(), "/t/rec/j1", value);
    AddPut(txn.mutable_success(), "/t/name/n1", "j1");
    // Runs in place of the puts when a compare fails. The count tells the caller whether the name
    // is taken without sending its value.
    auto* r = txn.add_failure()->mutable_request_range();
    r->set_key("/t/name/n1");
    r->set_count_only(true);
    return client_->Txn(Bg(), txn);
  };
  auto first = insert("v1");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->succeeded());
  auto second = insert("v2");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->succeeded());
  // The failure branch holds one operation, hence one response. Its count of 1 is the name key
  // from the first insert, and the read below shows that "v2" was not written over "v1".
  ASSERT_EQ(second->responses_size(), 1);
  EXPECT_EQ(second->responses(0).response_range().count(), 1);
  auto got = client_->Get(Bg(), "/t/rec/j1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->kvs(0).value(), "v1");
}

TEST_F(EtcdKV, StaleModRevisionLoses) {
  ASSERT_TRUE(client_->Put(Bg(), "/t/mod", "a").ok());
  auto read = client_->Get(Bg(), "/t/mod");
  ASSERT_TRUE(read.ok());
  // The modification revision changes with each write to the key, so it serves as a version number
  // for a read followed by a write.
  int64_t rev = read->kvs(0).mod_revision();
  ASSERT_TRUE(client_->Put(Bg(), "/t/mod", "b").ok());  // another writer
  etcdserverpb::TxnRequest txn;
  auto* c = txn.add_compare();
  c->set_target(etcdserverpb::Compare::MOD);
  c->set_key("/t/mod");
  // The comparison itself stays at its default, EQUAL. The put of "b" has moved the key past rev,
  // so "c" is not written; without this guard it would overwrite the other writer's value.
  c->set_mod_revision(rev);
  AddPut(txn.mutable_success(), "/t/mod", "c");
  auto r = client_->Txn(Bg(), txn);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->succeeded());
  EXPECT_EQ(client_->Get(Bg(), "/t/mod")->kvs(0).value(), "b");
}

TEST_F(EtcdKV, PagedReadOf450KeysGives200200And50) {
  const std::string prefix = "/t/page/";
  for (int i = 0; i < 450; ++i) {
    char k[64];
    // Padding to four digits makes byte order, in which etcd returns keys, the same as numeric
    // order.
    snprintf(k, sizeof k, "%s%04d", prefix.c_str(), i);
    ASSERT_TRUE(client_->Put(Bg(), k, std::to_string(i)).ok());
  }
  std::vector<int> pages;
  std::set<std::string> seen;
  std::string start = prefix, end = etcd::PrefixEnd(prefix);
  for (;;) {
    // Each page is read at the revision current at that moment. That suffices here because nothing
    // writes under the prefix during the loop.
    auto r = client_->Get(Bg(), start, {.RangeEnd = end, .Limit = 200});
    ASSERT_TRUE(r.ok()) << r.status().message();
    pages.push_back(r->kvs_size());
    for (const auto& kv : r->kvs()) seen.insert(kv.key());
    if (!r->more()) break;
    // The last key with a zero byte added is the smallest key that sorts after it, so the next
    // page neither repeats nor skips one. It is taken only when more() is true, which means the
    // page was not empty.
    start = r->kvs(r->kvs_size() - 1).key() + std::string(1, '\0');
  }
  EXPECT_EQ(pages, (std::vector<int>{200, 200, 50}));
  // The pages add up to 450 and the set also holds 450, so no key came twice.
  EXPECT_EQ(seen.size(), 450u);
  auto count = client_->Get(Bg(), prefix, {.RangeEnd = end, .CountOnly = true});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->count(), 450);
  EXPECT_EQ(count->kvs_size(), 0);
}

TEST_F(EtcdKV, PrefixEndingIn0xFF) {
  // The end of a prefix range is found by dropping trailing 0xFF bytes and raising the byte before
  // them: "a\xff\xff" gives "b". When nothing is left to raise, the end is a single zero byte,
  // which etcd takes as the end of the key space.
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"ab", "ac"},
      {std::string("a\xff", 2), "b"},
      {std::string("a\xff\xff", 3), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(etcd::PrefixEnd(c.prefix), c.end);

  const std::string p("/t/ff\xff", 6);
  // "/t/fg" is exactly PrefixEnd(p): the 0xFF is dropped and the last f becomes g. The end of a
  // range is exclusive, so this key must not be among the results.
  for (const auto& k : {p, p + "x", p + "\xff", std::string("/t/fg")}) ASSERT_TRUE(client_->Put(Bg(), k, "1").ok());
  auto r = client_->Get(Bg(), p, {.RangeEnd = etcd::PrefixEnd(p)});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> keys;
  for (const auto& kv : r->kvs()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{p, p + "x", p + "\xff"}));  // bytewise order
}

TEST_F(EtcdKV, WatchFromReadRevisionSeesWriteBetweenReadAndWatch) {
  auto read = client_->Get(Bg(), "/t/w/", {.RangeEnd = etcd::PrefixEnd("/t/w/")});
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(client_->Put(Bg(), "/t/w/a", "between").ok());
  // The read shows the state at its header revision R, so the watch starts at R + 1. Starting from
  // the present instead would miss the put made in between.
  etcd::Watcher w(client_, Bg(), "/t/w/", etcd::PrefixEnd("/t/w/"), read->header().revision() + 1);
  etcd::WatchResponse resp;
  ASSERT_TRUE(w.Next(&resp));
  ASSERT_TRUE(resp.Err.ok());
  ASSERT_EQ(resp.Events.size(), 1u);
  EXPECT_EQ(resp.Events[0].kv().value(), "between");
  // Close ends a blocked Next.
  auto blocked = std::async(std::launch::async, [&] { return w.Next(&resp); });
  // Gives the other thread time to enter Next, so that Close meets a call that is already waiting.
  std::this_thread::sleep_for(200ms);
  w.Close();
  // An optional holding false means that Next returned false; an empty one means that it never
  // returned.
  EXPECT_EQ(Within(blocked, "a watch's Next after Close"), std::optional<bool>(false));
}

TEST_F(EtcdKV, WatchFromCompactedRevisionFails) {
  ASSERT_TRUE(client_->Put(Bg(), "/t/c", "1").ok());
  auto r = client_->Put(Bg(), "/t/c", "2");
  ASSERT_TRUE(r.ok());
  // Compacting at the revision of the second put discards the history before it, so a watch from
  // revision 1 asks for events that etcd no longer has.
  etcd_->Ctl("compact " + std::to_string(r->header().revision()));
  etcd::Watcher w(client_, Bg(), "/t/c", "", 1);
  etcd::WatchResponse resp;
  // The failure arrives as a response, with Next still returning true. Only the call after it
  // returns false, so a reader must look at Err before using the events.
  ASSERT_TRUE(w.Next(&resp));
  EXPECT_TRUE(resp.Err.Is(etcd::ErrCompacted)) << resp.Err.message();
  EXPECT_GT(resp.CompactRevision, 0);
  EXPECT_FALSE(w.Next(&resp));
}

TEST_F(EtcdKV, CallsEndWithTheirContext) {
  auto ctx = qv::WithCancel(Bg());
  // Cancelled before the call is made, so the result does not depend on how fast etcd answers.
  ctx.Cancel();
  auto r = client_->Get(ctx.ctx, "/t/x");
  EXPECT_TRUE(r.status().Is(qv::ErrCanceled)) << r.status().message();
}

TEST_F(EtcdKV, ElectionLeaderIsLowestCreationRevisionAndObserveFollowsRevokedLeader) {
  const std::string name = "/qvss/c1/coordinator";
  // Each candidate needs a lease of its own: the lease id in hex is the last part of its election
  // key, as the check on la shows.
  auto a = etcd::Session::New(client_, Bg(), 30);
  auto b = etcd::Session::New(client_, Bg(), 30);
  ASSERT_TRUE(a.ok() && b.ok());
  auto la = etcd::Campaign(*client_, Bg(), name, (*a)->Lease(), "A");
  ASSERT_TRUE(la.ok()) << la.status().message();
  EXPECT_EQ(la->key(), name + "/" + clustertest::Hex((*a)->Lease()));

  etcd::Observer observer(client_, Bg(), name);
  mvccpb::KeyValue seen;
  ASSERT_TRUE(observer.Next(&seen));
  EXPECT_EQ(seen.value(), "A");

  // The task holds this by reference, so it must be declared before the future: the future's
  // destructor waits for the task, and only then may the context go. The deadline also limits that
  // wait if an assertion ends the test early.
  const auto bound = Bounded();
  auto campaign_b = std::async(std::launch::async,
                               [&] { return etcd::Campaign(*client_, bound.ctx, name, (*b)->Lease(), "B"); });
  // Campaign returns only on winning, so a future that is not ready after 500 ms means that B is
  // still queued behind A.
  EXPECT_EQ(campaign_b.wait_for(500ms), std::future_status::timeout);  // A leads
  auto leader = etcd::Leader(*client_, Bg(), name);
  ASSERT_TRUE(leader.ok());
  EXPECT_EQ(leader->value(), "A");

  // Revoking the lease deletes A's key with it, which leaves B's key with the lowest creation
  // revision.
  ASSERT_TRUE((*a)->Close().ok());  // revokes A's lease
  auto lb = campaign_b.get();  // bounded by its context
  ASSERT_TRUE(lb.ok()) << "B's campaign after A's lease was revoked: " << lb.status().message();
  EXPECT_EQ(lb->key(), name + "/" + clustertest::Hex((*b)->Lease()));
  // The observer has already handed out A, so its next value is the change of leader.
  ASSERT_TRUE(observer.Next(&seen));
  EXPECT_EQ(seen.value(), "B");
  EXPECT_EQ(etcd::Leader(*client_, Bg(), name)->value(), "B");
}

TEST(EtcdConnect, NoEndpointsAndUnreachableEndpoint) {
  etcd::Config none;
  auto c = etcd::Client::New(none);
  EXPECT_TRUE(c.status().Is(etcd::ErrNoAvailableEndpoints));
  EXPECT_EQ(c.status().message(), "etcdclient: no available endpoints");

  etcd::Config dead;
  dead.Endpoints = {"127.0.0.1:1"};
  // New waits for a connection and reports the time-out itself, so a caller does not get a client
  // that has yet to reach etcd.
  dead.DialTimeout = 1s;
  auto d = etcd::Client::New(dead);
  EXPECT_TRUE(d.status().Is(qv::ErrDeadlineExceeded)) << d.status().message();
}

// ---- restarts and members -------------------------------------------------

TEST(EtcdRestart, WatchGoesOnWithNothingLostOrRepeated) {
  TestEtcd e("watch_restart");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  etcd::Watcher w(client, Bg(), "/r/", etcd::PrefixEnd("/r/"), 0);
  std::vector<std::string> got;
  std::mutex mu;
  // Appends values under the lock until Next returns false, which Close brings about below.
  std::thread reader([&] {
    etcd::WatchResponse resp;
    while (w.Next(&resp)) {
      ASSERT_TRUE(resp.Err.ok()) << resp.Err.message();
      std::lock_guard<std::mutex> l(mu);
      for (const auto& ev : resp.Events) got.push_back(ev.kv().value());
    }
  });
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  };
  // The watch is in place (the constructor waited for etcd to create it):
  // one first write shows. Writing again until one shows counted a write
  // whose event was still on its way on a busy machine.
  ASSERT_TRUE(client->Put(Bg(), "/r/k", "0").ok());
  ASSERT_TRUE(Eventually([&] { return count() > 0; }));
  // Later checks count from here. With the one first write base is 1, so the six writes that
  // follow must bring the total to 7.
  size_t base = count();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client->Put(Bg(), "/r/k", std::to_string(i)).ok());
  ASSERT_TRUE(e.Restart().ok());
  for (int i = 4; i <= 6; ++i) {
    qv::Status last;
    // While the member comes back a put may fail, so each value is retried until it is accepted,
    // and the next is not sent before that. This keeps 4, 5 and 6 in order.
    ASSERT_TRUE(Eventually([&] {
      last = client->Put(Bg(), "/r/k", std::to_string(i)).status();
      return last.ok();
    })) << last.message();
  }
  ASSERT_TRUE(Eventually([&] { return count() >= base + 6; }));
  // The count is already reached; the pause gives a repeated event time to arrive and spoil the
  // exact size checked below.
  std::this_thread::sleep_for(300ms);
  w.Close();
  // After the join no other thread touches got, so it is read without the lock from here on.
  reader.join();
  // Stepping back six from the end is valid because the wait above asserted at least base + 6
  // entries.
  std::vector<std::string> tail(got.end() - 6, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(got.size(), base + 6);
}

// Something else listening on a stopped etcd's port (its ports stay
// reserved for it, but not every program asks): the start fails at once with
// the member's own words instead of waiting out its health checks.
TEST(EtcdRestart, StartWhosePortIsTakenFailsAtOnce) {
  TestEtcd e("port_taken");
  REQUIRE_ETCD(e);
  // Frees the port so that the test can bind it; the data directory stays for the later Start.
  ASSERT_TRUE(e.Stop().ok());
  const std::string& ep = e.info().endpoints[0];
  const int port = std::stoi(ep.substr(ep.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past its connections' TIME_WAIT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 8), 0);
  // Taken after the socket is in place, so only the start itself is timed.
  const auto t0 = std::chrono::steady_clock::now();
  qv::Status st = e.Start();
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("ended while starting"), std::string::npos) << st.message();
  EXPECT_LT(took, 60s);
}

TEST(EtcdRestart, SessionOutlivesRestartShorterThanHalfItsTTL) {
  TestEtcd e("session_restart");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  // Half of this TTL is 6 s, the longest outage that the test's name speaks of.
  auto s = etcd::Session::New(client, Bg(), 12);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(e.Restart().ok());
  std::this_thread::sleep_for(4s);  // several keep-alive periods after the return
  EXPECT_FALSE((*s)->Done());
  // Done() is the client's view; this asks etcd itself, so a lease lost without the session
  // noticing would still show.
  EXPECT_TRUE(clustertest::LeaseAlive(e, (*s)->Lease()));
}

TEST(EtcdMembers, KillingTheMemberInUseChangesNothing) {
  // Three members keep a majority of two after one is killed, so writes remain possible.
  TestEtcd e("members", {.members = 3});
  REQUIRE_ETCD(e);
  auto client = e.Client();
  auto s = etcd::Session::New(client, Bg(), 10);
  ASSERT_TRUE(s.ok());
  etcd::Watcher w(client, Bg(), "/m/k", "", 0);
  ASSERT_TRUE(client->Put(Bg(), "/m/k", "before").ok());
  etcd::WatchResponse resp;
  ASSERT_TRUE(w.Next(&resp));
  EXPECT_EQ(resp.Events.at(0).kv().value(), "before");

  size_t in_use;
  // The index of the channel is used as the number of the member to kill, so the endpoint list and
  // the member pid files must count in the same order.
  client->CurrentChannel(&in_use);
  e.Kill(static_cast<int>(in_use));
  // The first call after the loss already goes to another member (a
  // leader election may make etcd itself answer with a retryable error).
  ASSERT_TRUE(Eventually([&] { return client->Put(Bg(), "/m/k", "after").ok(); }, 10s));
  // This is the watcher created before the kill: it has to carry on at another member by itself.
  ASSERT_TRUE(w.Next(&resp));
  EXPECT_EQ(resp.Events.at(0).kv().value(), "after");
  auto got = client->Get(Bg(), "/m/k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->kvs(0).value(), "after");
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE((*s)->Done());
}

// ---- authentication and TLS -----------------------------------------------

TEST(EtcdAuth, CallsAndBlockedCampaignWorkPastTokenExpiry) {
  TestEtcd e("auth", {.user = "alice:secret-1", .token_ttl = 2});
  REQUIRE_ETCD(e);
  auto client = e.Client();
  ASSERT_TRUE(client->Put(Bg(), "/a/k", "1").ok());
  std::this_thread::sleep_for(3500ms);  // the idle token expires
  // The token lasts 2 s and the client has been idle for 3.5 s, so this call succeeds only if the
  // client logs in again on its own.
  auto got = client->Get(Bg(), "/a/k");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->kvs(0).value(), "1");

  const std::string name = "/qvss/auth/coordinator";
  auto a = etcd::Session::New(client, Bg(), 30);
  auto b = etcd::Session::New(client, Bg(), 30);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(etcd::Campaign(*client, Bg(), name, (*a)->Lease(), "A").ok());
  // A second client, so that its token idles while its campaign waits.
  auto other = e.Client();
  const auto bound = Bounded();
  auto blocked = std::async(std::launch::async,
                            [&] { return etcd::Campaign(*other, bound.ctx, name, (*b)->Lease(), "B"); });
  // The wait is twice the token's lifetime, so B's campaign is still blocked when its client's
  // token runs out and has to finish after that.
  EXPECT_EQ(blocked.wait_for(4s), std::future_status::timeout);
  ASSERT_TRUE((*a)->Close().ok());
  auto lb = blocked.get();  // bounded by its context
  ASSERT_TRUE(lb.ok()) << "B's campaign after A's lease was revoked: " << lb.status().message();
  EXPECT_EQ(etcd::Leader(*client, Bg(), name)->value(), "B");
}

TEST(EtcdAuth, WatchGoesOnAfterRestartWithAuthentication) {
  TestEtcd e("auth_watch", {.user = "bob:pw-2"});
  REQUIRE_ETCD(e);
  auto client = e.Client();
  auto start = client->Put(Bg(), "/aw/k", "0");
  ASSERT_TRUE(start.ok());
  // Starts just after the put of "0", so the first event can only be the write made after the
  // restart.
  etcd::Watcher w(client, Bg(), "/aw/k", "", start->header().revision() + 1);
  ASSERT_TRUE(e.Restart().ok());  // the member forgets every token
  ASSERT_TRUE(Eventually([&] { return client->Put(Bg(), "/aw/k", "1").ok(); }));
  etcd::WatchResponse resp;
  ASSERT_TRUE(w.Next(&resp));
  ASSERT_TRUE(resp.Err.ok()) << resp.Err.message();
  EXPECT_EQ(resp.Events.at(0).kv().value(), "1");
}

TEST(EtcdAuth, SessionOutlivesTokenExpiryAndRestart) {
  TestEtcd e("auth_session", {.user = "erin:pw-5", .token_ttl = 2});
  REQUIRE_ETCD(e);
  auto client = e.Client();
  auto s = etcd::Session::New(client, Bg(), 12);
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::this_thread::sleep_for(4s);  // the token expires between keep-alives
  EXPECT_FALSE((*s)->Done());
  ASSERT_TRUE(e.Restart().ok());  // and the restarted member forgets it
  // Along with the sleep before the restart this makes 8 s; the keep-alives have to get past an
  // expired token and then a forgotten one.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE((*s)->Done());
  EXPECT_TRUE(clustertest::LeaseAlive(e, (*s)->Lease()));
}

TEST(EtcdAuth, WrongPasswordFailsWithEtcdText) {
  TestEtcd e("auth_wrong", {.user = "carol:right"});
  REQUIRE_ETCD(e);
  auto config = e.ClientConfig();
  config.Password = "wrong";
  // The login is part of New, so a wrong password shows here and not at the first call.
  auto c = etcd::Client::New(config);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "etcdserver: authentication failed, invalid user ID or password");
  // The password tried must not reach the error text. This check needs a word that etcd's own
  // message does not contain.
  EXPECT_EQ(c.status().message().find("wrong"), std::string::npos);
}

TEST(EtcdTLS, ClientCertificatesAreRequired) {
  TestEtcd e("tls", {.tls = true});
  REQUIRE_ETCD(e);
  common::SSLConfig ssl{.CertFile = e.info().cert, .KeyFile = e.info().key, .CAFile = e.info().cacert};
  common::EtcdConfig section{.Endpoints = e.info().endpoints, .DialTimeout = 10, .Certificate = ssl};
  // Loads the certificate files into PEM text, so a missing file fails here, before any connection
  // is tried; the last check below relies on that.
  auto config = etcd::ConfigFromEtcdConfig(section);
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto client = etcd::Client::New(*config);
  ASSERT_TRUE(client.ok()) << client.status().message();
  ASSERT_TRUE((*client)->Put(Bg(), "/tls/k", "v").ok());
  EXPECT_EQ((*client)->Get(Bg(), "/tls/k")->kvs(0).value(), "v");

  // Certificate and key are cleared but the CA stays, so the server can still be verified and what
  // is missing is the client's own identity.
  auto no_cert = *config;
  no_cert.TLS->CertPEM.clear();
  no_cert.TLS->KeyPEM.clear();
  no_cert.DialTimeout = 2s;
  EXPECT_FALSE(etcd::Client::New(no_cert).ok());

  common::EtcdConfig bad = section;
  bad.Certificate->CertFile = e.dir() + "/missing.crt";
  EXPECT_FALSE(etcd::ConfigFromEtcdConfig(bad).ok());
}

}  // namespace
