// Keys and JSON records of cluster mode, and the read of one job record
// from a real etcd.
#include <gtest/gtest.h>

#include "qvss/cluster/entity.h"
#include "qvss/cluster/etcd_client.h"
#include "qvss/cluster/test/etcd_fixture.h"
#include "qvss/manager/errors.h"

namespace {

using cluster::JobEntity;
using cluster::Path;

// Keys that name a family end in a slash and are the prefix of the record keys below them: Jobs()
// followed by "j1" is exactly Job("j1"). Coordinator() has no slash, since it is an election name
// and not a family. Stored data is found by these texts, so a changed layout leaves existing keys
// unread.
TEST(Path, KeysOfEveryFamily) {
  Path p{"c1"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {p.Cluster(), "/qvss/c1/"},
      {p.Configs(), "/qvss/c1/configs/"},
      {p.Config("session.timeout"), "/qvss/c1/configs/session.timeout"},
      {p.Instances(), "/qvss/c1/instances/"},
      {p.Instance("i1"), "/qvss/c1/instances/i1"},
      {p.Coordinator(), "/qvss/c1/coordinator"},
      {p.Jobs(), "/qvss/c1/jobs/id/"},
      {p.Job("j1"), "/qvss/c1/jobs/id/j1"},
      {p.JobName("a/b"), "/qvss/c1/jobs/name/a/b"},  // more levels, nothing escaped
      {p.JobLeases(), "/qvss/c1/jobs/lease/"},
      {p.JobLease("j1"), "/qvss/c1/jobs/lease/j1"},
      {Path{""}.Job("j1"), "/qvss//jobs/id/j1"},  // empty cluster id
      {Path{""}.Instance(""), "/qvss//instances/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Both texts are compared whole, so key order counts as well as content. In the bare record the
// unset type, status and message are left out, while schedule and options are written even when
// empty, as {}.
TEST(JobEntity, GoldenJsonAndRoundTrip) {
  JobEntity bare;
  bare.Id = "j1";
  bare.Name = "n";
  EXPECT_EQ(cluster::EncodeJob(bare), R"({"id":"j1","name":"n","schedule":{},"options":{}})");

  JobEntity full;
  full.Id = "j2";
  full.Name = "n2";
  full.Type = 1;
  full.Content = "a: \"b\"\n";
  full.Status = 2;
  full.StatusUpdateTime = 1700000000123;
  // Filled by position: load 7 first, then the instance id, as the expected JSON shows.
  full.Schedule = {7, "i1"};
  full.Options = {true, true};
  full.StartTime = 1700000000000;
  full.Message = "m";
  full.Revision = 99;  // never stored
  const std::string want =
      R"({"id":"j2","name":"n2","type":1,"content":"a: \"b\"\n","status":2,"statusUpdateTime":1700000000123,)"
      R"("schedule":{"load":7,"instance":"i1"},"options":{"quitAtEOF":true,"skipExplain":true},)"
      R"("startTime":1700000000000,"message":"m"})";
  EXPECT_EQ(cluster::EncodeJob(full), want);
  auto back = cluster::DecodeJob(want);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Decoding leaves Revision at 0, because the JSON has no key for it. Setting it to 99 again
  // shows that a decoded record drops it on encoding too.
  EXPECT_EQ(back->Revision, 0);
  back->Revision = 99;
  // Encoding the decoded record again checks all stored fields at once: one that decoding lost
  // would be absent from the text.
  EXPECT_EQ(cluster::EncodeJob(*back), want);
}

TEST(JobEntity, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  JobEntity j;
  j.Id = "j1";
  j.Name = "caf\xe9";  // Latin-1
  std::string json = cluster::EncodeJob(j);
  // The byte E9 opens a three-byte UTF-8 sequence that never comes, so it is replaced by U+FFFD,
  // the bytes EF BF BD. The original byte cannot be recovered from the stored record.
  EXPECT_EQ(json, "{\"id\":\"j1\",\"name\":\"caf\xef\xbf\xbd\",\"schedule\":{},\"options\":{}}");
  EXPECT_TRUE(cluster::DecodeJob(json).ok());
}

// Unknown keys are skipped at the top level ("extra") and inside schedule ("zone"), and a null
// status reads as 0.
TEST(JobEntity, UnknownKeysAreDroppedAndBadValuesRefused) {
  auto j = cluster::DecodeJob(R"({"id":"j1","extra":{"x":[1,2]},"schedule":{"load":3,"zone":"z"},"status":null})");
  ASSERT_TRUE(j.ok()) << j.status().message();
  EXPECT_EQ(j->Schedule.Load, 3);
  EXPECT_EQ(j->Status, 0);
  // The unknown keys are gone after a decode and encode, so rewriting a record drops whatever
  // another writer added to it. The zero status is omitted as if it had never been set.
  EXPECT_EQ(cluster::EncodeJob(*j), R"({"id":"j1","schedule":{"load":3},"options":{}})");

  // In order: empty text, an array at the top, a cut-off object, a string and a fraction for an
  // integer, an array for an object, a number for a boolean, and 2^64-1, which is above the signed
  // 64-bit range.
  for (const char* bad : {"", "[1]", "{", R"({"status":"2"})", R"({"status":2.5})", R"({"schedule":[]})",
                          R"({"options":{"quitAtEOF":1}})", R"({"type":18446744073709551615})"}) {
    EXPECT_FALSE(cluster::DecodeJob(bad).ok()) << bad;
  }
}

TEST(InstanceEntity, JsonTextFormAndTotalLoad) {
  cluster::InstanceEntity in;
  in.Id = "i1";
  in.Host = "10.0.0.1";
  in.Port = 5000;
  in.ClusterPort = 5001;
  EXPECT_EQ(cluster::EncodeInstance(in), R"({"id":"i1","host":"10.0.0.1","port":5000,"clusterPort":5001})");
  EXPECT_EQ(in.String(), "[id:i1, host:10.0.0.1, port:5000]");
  // The record has no host and an unknown key x; neither stops the decode.
  auto back = cluster::DecodeInstance(R"({"id":"i1","port":5000,"qvfdistPort":8080,"debugPort":6060,"x":1})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->QvfdistPort, 8080);
  EXPECT_EQ(back->DebugPort, 6060);
  // 4294967296 is 2^32, one more than 32 bits can hold. It is refused and does not wrap round to
  // port 0.
  EXPECT_FALSE(cluster::DecodeInstance(R"({"port":4294967296})").ok());  // not 32-bit

  JobEntity a, b, c;
  a.Schedule.Load = 2;
  b.Schedule.Load = 3;
  c.Schedule.Load = 4;
  // The total follows the list as it stands at the call: 2 + 3 = 5, and 9 once the job with load 4
  // is added.
  in.Jobs = {a, b};
  EXPECT_EQ(in.TotalLoad(), 5);
  in.Jobs.push_back(c);
  EXPECT_EQ(in.TotalLoad(), 9);
}

TEST(JobEntity, StatusOperations) {
  JobEntity j;
  j.Id = "j1";
  j.Name = "n";
  EXPECT_EQ(j.String(), "[id:j1, name:n]");
  int64_t before = cluster::NowMillis();
  j.SetStatus(qvss::JobStatus::Pending);
  // At least, not greater: both clock readings may fall in the same millisecond.
  EXPECT_GE(j.StatusUpdateTime, before);
  EXPECT_TRUE(j.IsPending() && j.IsRunningOrPending() && !j.IsRunning());
  j.SetStatus(qvss::JobStatus::Running);
  EXPECT_TRUE(j.IsRunning() && j.IsRunningOrPending());
  j.SetStatus(qvss::JobStatus::Stopped);
  EXPECT_FALSE(j.IsRunningOrPending());
}

TEST(QueryJobById, FoundMissingAndUndecodable) {
  clustertest::TestEtcd e("query_job");
  REQUIRE_ETCD(e);
  auto client = e.Client();
  auto bg = qv::Context::Background();
  // The empty cluster id gives keys that start with "/qvss//", so both rounds can use one etcd
  // without meeting each other's records.
  for (std::string cid : {"c1", ""}) {
    Path p{cid};
    JobEntity j;
    j.Id = "j1";
    j.Name = "a/b";
    auto put = client->Put(bg, p.Job("j1"), cluster::EncodeJob(j));
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(client->Put(bg, p.JobName("a/b"), "j1").ok());
    auto got = cluster::queryJobById(bg, *client, cid, "j1");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->Job.Name, "a/b");
    EXPECT_EQ(got->Job.Revision, 0);
    // The put of the name key has raised the store's revision since the job was written. Equality
    // with the first put's header therefore shows that this is the revision of the job's own key,
    // not that of the store at the time of the read.
    EXPECT_EQ(got->Revision, put->header().revision());
    auto name = client->Get(bg, p.JobName("a/b"));
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->kvs(0).value(), "j1");

    // A missing key has its own error, so a caller can tell an absent job from one whose record
    // cannot be decoded.
    EXPECT_TRUE(cluster::queryJobById(bg, *client, cid, "absent").status().Is(manager::ErrJobNotFound));
    ASSERT_TRUE(client->Put(bg, p.Job("bad"), "{not json").ok());
    EXPECT_EQ(cluster::queryJobById(bg, *client, cid, "bad").status().message(), "deserialize job error, id:bad");
  }
}

}  // namespace

namespace {

TEST(InitEtcdClient, FromTheClusterSection) {
  clustertest::TestEtcd e("init_client", {.user = "dave:pw-4"});
  REQUIRE_ETCD(e);
  common::EtcdConfig section{.Endpoints = e.info().endpoints, .DialTimeout = 10, .UserName = "dave",
                             .Password = "pw-4"};
  auto c = cluster::initEtcdClient(section);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // A put that succeeds shows that the user and password of the section were accepted, not just
  // that a connection was made.
  EXPECT_TRUE((*c)->Put(qv::Context::Background(), "/init/k", "v").ok());
  EXPECT_EQ(cluster::FormatEtcdConfig(section).find("pw-4"), std::string::npos);

  common::EtcdConfig empty;
  EXPECT_EQ(cluster::initEtcdClient(empty).status().message(), "etcdclient: no available endpoints");
  // Copied from the section that just worked, so the missing certificate files are the one
  // difference that can make this fail.
  common::EtcdConfig bad_tls = section;
  bad_tls.Certificate = common::SSLConfig{.CertFile = "/nonexistent.crt", .KeyFile = "/nonexistent.key"};
  EXPECT_FALSE(cluster::initEtcdClient(bad_tls).ok());
}

TEST(InitEtcdClient, WithoutSectionTriesTheLocalPortFor5Seconds) {
  EXPECT_EQ(cluster::FormatEtcdConfig(common::DefaultEtcdConfig()),
            "{Endpoints:[127.0.0.1:2379] DialTimeout:5 UserName: Password: Certificate:<nil>}");
  auto start = std::chrono::steady_clock::now();
  auto c = cluster::initEtcdClient(std::nullopt);
  // With an etcd on the default port there is no time-out to measure, so the test is skipped and
  // not failed.
  if (c.ok()) GTEST_SKIP() << "an etcd answers on 127.0.0.1:2379";
  EXPECT_TRUE(c.status().Is(qv::ErrDeadlineExceeded)) << c.status().message();
  // The lower bound shows that the default time-out of 5 s was waited out; 100 ms are left as
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

}  // namespace
