// Kafka jobs through the qvss program: the mock Kafka cluster, the testbed
// cluster, gRPC between the test and the server, a file job store across
// restarts of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/controller/test/server_process.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/services/log.h"
#include "qvss/utils/db/connection.h"
#include "qvtestbed/kafka_mock.h"

namespace qvss::kafkaload {
namespace {

using controller::Ctx;
using controller::Qvss;

using testing::Mock;

// A qvss process whose standard output is read on a task of its own, so
// that a long run never fills the pipe; it can be killed and started again
// on the same directory.
class Server {
 public:
  explicit Server(const std::string& name) : q_(name) {}
  ~Server() { Kill(); }
  Qvss& q() { return q_; }
  bool Start(std::vector<std::string> extra = {}, bool logDir = true) {
    if (!q_.Start(std::move(extra), logDir)) return false;
    drain_ = std::thread([this] {
      for (std::string l; q_.child().ReadLine(&l, std::chrono::seconds(3600));) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(l);
      }
    });
    return true;
  }
  void Kill() { end(SIGKILL); }
  int Stop() { return end(SIGTERM); }
  bool Saw(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    return controller::Contains(lines_, part) || controller::Contains(q_.lines, part);
  }
  // The output lines that hold `part`.
  int Times(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  int end(int sig) {
    if (!drain_.joinable()) return -1;
    q_.child().Signal(sig);
    drain_.join();
    return q_.Stop();
  }
  Qvss q_;
  std::thread drain_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class KafkaServerTest : public qvss::loadertest::TestbedFixture {
 protected:
  void SetUp() override {
    OpenFresh("kafkasrv");
    topic_ = "srv_" + std::to_string(getpid()) + "_" + std::to_string(++topics_);
  }

  // A job of the topic into `tables` (all in schema public) with the given
  // extra source lines and COMMIT lines.
  std::string JobText(const std::vector<std::string>& tables, const std::string& source = "",
                      const std::string& commit = "    MAX_ROW: 4000\n", const std::string& extra = "") {
    std::string y = "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password +
                    "\nHOST: " + info_->host + "\nPORT: " + std::to_string(info_->port) +
                    "\nVERSION: 2\nKAFKA:\n  INPUT:\n    SOURCE:\n      BROKERS: " + Mock().bootstrap() +
                    "\n      TOPIC: " + topic_ + "\n" + source +
                    "    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n"
                    "          TYPE: text\n      FORMAT: csv\n  OUTPUTS:\n";
    for (const auto& t : tables) y += "    - TABLE: " + t + "\n      SCHEMA: public\n";
    y += "  METADATA:\n    SCHEMA: public\n  COMMIT:\n" + commit + extra;
    return y;
  }

  static std::vector<std::string> Lines(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(std::to_string(i) + ",v" + std::to_string(i));
    return out;
  }

  int64_t Count(const std::string& table) { return std::stoll(Value("SELECT count(*) FROM " + table)); }
  // "rows/distinct keys" of a table.
  std::string Shape(const std::string& table) {
    return Value("SELECT count(*) || '/' || count(DISTINCT k) FROM " + table);
  }

  // Polls `done` every 200 ms for up to `limit` (a safety net, not a clock).
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(240)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
  }

  // The latest saved next offset of every partition of `table`'s history.
  std::map<int32_t, int64_t> History(const std::string& table) {
    std::string hist = Value("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE 'qvkafka\\_" +
                             table + "\\_%'");
    std::map<int32_t, int64_t> out;
    if (hist == "<none>") return out;
    db::ResultSet rs;
    qv::Status st = conn_->Select(&rs, "SELECT partitionId, endOffset FROM (SELECT *, rank() OVER (PARTITION BY "
                                       "partitionId ORDER BY endTime DESC) AS r FROM public." + hist +
                                       ") AS h WHERE r = 1");
    EXPECT_TRUE(st.ok()) << st.message();
    for (const auto& row : rs.rows) out[std::stoi(*row[0])] = std::stoll(*row[1]);
    return out;
  }
  // Every partition's saved offset is its end (the high watermark).
  bool HistoryAtEnd(const std::string& table) {
    auto parts = Mock().Describe(topic_);
    if (!parts.ok()) return false;
    auto h = History(table);
    for (const auto& p : *parts) {
      if (h[p.partition] != p.high) return false;
    }
    return true;
  }

  static void Submit(api::Public::Stub& pub, const std::string& name, const std::string& yaml) {
    api::SubmitJobRequest r;
    r.set_job_name(name);
    r.set_yaml_content(yaml);
    api::SubmitJobResponse resp;
    grpc::Status st = pub.SubmitJob(Ctx().get(), r, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  static void Start(api::Public::Stub& pub, const std::string& name) {
    api::StartJobRequest r;
    r.mutable_job_identifier()->set_job_name(name);
    api::StartJobResponse resp;
    grpc::Status st = pub.StartJob(Ctx().get(), r, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  static void Stop(api::Public::Stub& pub, const std::string& name) {
    api::StopJobRequest r;
    r.mutable_job_identifier()->set_job_name(name);
    api::StopJobResponse resp;
    grpc::Status st = pub.StopJob(Ctx().get(), r, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  static api::JobStatusCode StatusOf(api::JobService::Stub& js, const std::string& name) {
    api::GetJobStatusRequest r;
    r.mutable_job_identifier()->set_job_name(name);
    api::GetJobStatusResponse resp;
    grpc::Status st = js.GetJobStatus(Ctx().get(), r, &resp);
    return st.ok() ? resp.status().code() : api::JobStatusCode(-1);
  }

  static void UseStore(Server& s) {
    s.q().conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + s.q().dir() + "/store\"}}"});
  }
  // The status the store of `s` holds for its one job ("" when none).
  static std::string StoredStatus(Server& s) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.q().dir() + "/store", ec)) {
      if (!e.is_directory(ec)) continue;
      std::ifstream in(e.path() / "status_code");
      std::string code;
      std::getline(in, code);
      return code;
    }
    return "";
  }

  std::string topic_;
  static inline int topics_ = 0;
};

// The server is killed five times while a job loads six partitions, and
// started again on its job store each time: the resumed job reaches the end
// of every partition, with no message lost or loaded twice.
TEST_F(KafkaServerTest, KilledAndRestartedJobReachesEveryPartitionEnd) {
  constexpr int kMessages = 200000;
  ASSERT_TRUE(Mock().CreateTopic(topic_, 6).ok());
  ASSERT_TRUE(Mock().Produce(topic_, Lines(0, kMessages)).ok());
  Sql("CREATE TABLE t (k int, v text)");
  Server s("kafkakill");
  UseStore(s);
  ASSERT_TRUE(s.Start());
  {
    auto pub = api::Public::NewStub(s.q().Channel());
    Submit(*pub, "kill", JobText({"t"}, "", "    MAX_ROW: 4000\n    MINIMAL_INTERVAL: 300\n"));
    Start(*pub, "kill");
  }
  int64_t seen = 0;
  for (int round = 1; round <= 5; round++) {
    // Killed once the job has loaded a little more.
    const int64_t before = seen;
    ASSERT_TRUE(Eventually([&] { return (seen = Count("t")) > before || seen == kMessages; }))
        << "round " << round << ": no progress from " << before << "\n" << s.Lines();
    // The store writes a status after the run has begun (a write of its
    // own, synced): a kill before it lands finds the job submitted, not
    // running, at the restart, which would not resume it.
    ASSERT_TRUE(Eventually([&] { return StoredStatus(s) == "2"; })) << "round " << round << ": status not stored";
    // At another point of a batch each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(130 * round));
    s.Kill();
    std::printf("round %d: killed at %lld rows\n", round, static_cast<long long>(seen));
    ASSERT_TRUE(s.Start()) << "round " << round;
  }
  EXPECT_TRUE(Eventually([&] { return Count("t") >= kMessages; }))
      << Count("t") << " of " << kMessages << "\n" << s.Lines();
  EXPECT_EQ(Shape("t"), std::to_string(kMessages) + "/" + std::to_string(kMessages));
  EXPECT_EQ(s.Stop(), 0);
}

// Three targets standing at three offsets of a topic written in
// transactions: the job is stopped and started again twice while it aligns
// them; in the end every target holds every message exactly once. (The
// library's mock cluster keeps aborted messages readable and writes no
// markers, so aborts are left out here; the reader's tests cover offset
// gaps.)
TEST_F(KafkaServerTest, TargetsAtDifferentOffsetsOfATransactionalTopicGetEachMessageOnce) {
  ASSERT_TRUE(Mock().CreateTopic(topic_, 3).ok());
  for (const char* t : {"t1", "t2", "t3"}) Sql(std::string("CREATE TABLE ") + t + " (k int, v text)");
  Server s("kafkatx");
  ASSERT_TRUE(s.Start());
  auto pub = api::Public::NewStub(s.q().Channel());
  auto js = api::JobService::NewStub(s.q().Channel());
  const std::string slow = "    MAX_ROW: 300\n    MINIMAL_INTERVAL: 200\n";
  int64_t produced = 0;
  auto produce = [&](int n) {
    auto r = Mock().ProduceTransactional(topic_, Lines(produced, produced + n), 0);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(*r, n);
    produced += n;
  };
  auto loadInto = [&](const std::string& name, const std::vector<std::string>& tables) {
    Submit(*pub, name, JobText(tables, "", slow));
    Start(*pub, name);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& t : tables)
        if (!HistoryAtEnd(t)) return false;
      return true;
    })) << name << "\n" << s.Lines();
    Stop(*pub, name);
  };
  // t1 ahead of t2, t3 empty.
  produce(1500);
  loadInto("first", {"t1", "t2"});
  produce(1500);
  loadInto("second", {"t1"});
  produce(1500);
  EXPECT_EQ(Count("t1"), 3000);
  EXPECT_EQ(Count("t2"), 1500);
  EXPECT_EQ(Count("t3"), 0);
  Submit(*pub, "all", JobText({"t1", "t2", "t3"}, "", slow));
  for (int stop = 0; stop < 2; stop++) {
    if (stop > 0) produce(600);  // the first run may have aligned them all already
    // Counted while the job is stopped: a run may load all it has before a
    // count taken after the start is read.
    const int64_t before = Count("t3");
    Start(*pub, "all");
    ASSERT_TRUE(Eventually([&] { return Count("t3") > before; })) << s.Lines();
    Stop(*pub, "all");
    ASSERT_TRUE(Eventually([&] { return StatusOf(*js, "all") != api::JOB_RUNNING; }));
  }
  Start(*pub, "all");
  EXPECT_TRUE(Eventually([&] { return HistoryAtEnd("t1") && HistoryAtEnd("t2") && HistoryAtEnd("t3"); }))
      << s.Lines();
  const std::string want = std::to_string(produced) + "/" + std::to_string(produced);
  for (const char* t : {"t1", "t2", "t3"}) EXPECT_EQ(Shape(t), want) << t;
  EXPECT_EQ(s.Stop(), 0);
}

constexpr const char* kRetries = "SCHEDULE:\n  MAX_RETRIES: 3\n  RETRY_INTERVAL: 1s\n";

// A broker failure ends a run in error; a run that loaded something counts
// the retries from zero again. Five failures with progress in between keep
// the job going with MAX_RETRIES 3; failures in a row without progress end
// it after its three retries.
TEST_F(KafkaServerTest, RetriesCountFromZeroAfterARunThatMadeProgress) {
  ASSERT_TRUE(Mock().CreateTopic(topic_, 1).ok());
  Sql("CREATE TABLE t (k int, v text)");
  Server s("kafkaretry");
  ASSERT_TRUE(s.Start());
  auto pub = api::Public::NewStub(s.q().Channel());
  auto js = api::JobService::NewStub(s.q().Channel());
  Submit(*pub, "retry", JobText({"t"}, "", "    MAX_ROW: 100\n", kRetries));
  Start(*pub, "retry");
  for (int failure = 1; failure <= 5; failure++) {
    ASSERT_TRUE(Mock().Produce(topic_, Lines(100 * (failure - 1), 100 * failure)).ok());
    ASSERT_TRUE(Eventually([&] { return Count("t") == 100 * failure; })) << failure << "\n" << s.Lines();
    ASSERT_TRUE(Mock().Fail("Fetch", 1, "TOPIC_AUTHORIZATION_FAILED").ok());
    ASSERT_TRUE(Eventually([&] {
      return s.Times("Schedule job retry to retry in") >= failure && StatusOf(*js, "retry") == api::JOB_RUNNING;
    })) << failure << "\n" << s.Lines();
  }
  EXPECT_EQ(StatusOf(*js, "retry"), api::JOB_RUNNING);
  // Now every fetch fails: the first failure and three retries, then the end.
  ASSERT_TRUE(Mock().Fail("Fetch", 1000, "TOPIC_AUTHORIZATION_FAILED").ok());
  EXPECT_TRUE(Eventually([&] { return s.Saw("times reach limit"); })) << s.Lines();
  EXPECT_EQ(StatusOf(*js, "retry"), api::JOB_ERROR);
  EXPECT_EQ(Shape("t"), "500/500");
  ASSERT_TRUE(Mock().Fail("Fetch", 0, "0").ok());
  EXPECT_EQ(s.Stop(), 0);
}

// The retry of a failed job is pending when the job is replaced as
// `qvsscli submit --force` does (stop, remove, submit the new file): the
// retry is dropped, the new configuration waits for its own start.
TEST_F(KafkaServerTest, PendingRetryOfAReplacedJobIsDropped) {
  ASSERT_TRUE(Mock().CreateTopic(topic_, 1).ok());
  Sql("CREATE TABLE t (k int, v text)");
  Server s("kafkareplace");
  ASSERT_TRUE(s.Start());
  auto pub = api::Public::NewStub(s.q().Channel());
  auto js = api::JobService::NewStub(s.q().Channel());
  const std::string retries = "SCHEDULE:\n  MAX_RETRIES: 3\n  RETRY_INTERVAL: 3s\n";
  Submit(*pub, "job", JobText({"t"}, "", "    MAX_ROW: 100\n    MINIMAL_INTERVAL: 200\n", retries));
  ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 10)).ok());
  Start(*pub, "job");
  ASSERT_TRUE(Eventually([&] { return Count("t") == 10; })) << s.Lines();
  ASSERT_TRUE(Mock().Fail("Fetch", 1, "TOPIC_AUTHORIZATION_FAILED").ok());
  ASSERT_TRUE(Eventually([&] { return StatusOf(*js, "job") == api::JOB_ERROR; })) << s.Lines();
  Stop(*pub, "job");
  {
    api::RemoveJobRequest r;
    r.mutable_job_identifier()->set_job_name("job");
    api::RemoveJobResponse resp;
    grpc::Status st = pub->RemoveJob(Ctx().get(), r, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  Submit(*pub, "job", JobText({"t"}, "", "    MAX_ROW: 200\n    MINIMAL_INTERVAL: 200\n", retries));
  ASSERT_TRUE(Mock().Produce(topic_, Lines(10, 50)).ok());
  // Well past the retry's time.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(StatusOf(*js, "job"), api::JOB_SUBMITTED) << s.Lines();
  EXPECT_EQ(Count("t"), 10);
  EXPECT_TRUE(s.Saw("has been replaced, stop old schedule") || s.Saw("doesn't exist anymore")) << s.Lines();
  // Its own start loads.
  Start(*pub, "job");
  EXPECT_TRUE(Eventually([&] { return Count("t") == 50; }, std::chrono::seconds(60))) << s.Lines();
  EXPECT_EQ(s.Stop(), 0);
}

// A server without a log directory (-l) still writes the job's progress log
// (where its other logs go then), and the end of a run reports its targets,
// brokers, topic and partition positions in the job log.
TEST_F(KafkaServerTest, ProgressLogWithoutLogDirectoryAndEndOfRunReport) {
  ASSERT_TRUE(Mock().CreateTopic(topic_, 2).ok());
  ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 40)).ok());
  Sql("CREATE TABLE t (k int, v text)");
  Server s("kafkaplog");
  auto logDir = services::DefaultLogDir();
  ASSERT_TRUE(logDir.ok());
  const std::string plog = "progress_plog_" + topic_;  // unique: the job is named after the topic
  ASSERT_TRUE(s.Start({}, false));
  auto pub = api::Public::NewStub(s.q().Channel());
  const std::string name = "plog_" + topic_;
  Submit(*pub, name, JobText({"t"}, "", "    MAX_ROW: 10\n    MINIMAL_INTERVAL: 200\n"));
  Start(*pub, name);
  ASSERT_TRUE(Eventually([&] { return Count("t") == 40; }));
  Stop(*pub, name);
  ASSERT_TRUE(Eventually([&] { return s.Saw("Partition 1 at offset 19"); })) << s.Lines();
  for (const std::string& line : std::vector<std::string>{"Target table: \"public\".\"t\"", "Inserted 40 rows", "Rejected 0 rows",
                                  "Broker: " + Mock().bootstrap(), "Topic: " + topic_, "Partition 0 at offset 19"})
    EXPECT_TRUE(s.Saw(line)) << line << "\n" << s.Lines();
  int files = 0, batches = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*logDir, ec)) {
    if (e.path().filename().string().rfind(plog + "_", 0) != 0) continue;
    files++;
    {
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) batches += l.find(",batch_id,") == std::string::npos ? 1 : 0;
    }
    std::filesystem::remove(e.path(), ec);
  }
  EXPECT_EQ(files, 1);
  EXPECT_GE(batches, 4);
  EXPECT_EQ(s.Stop(), 0);
}

// A job of the whole topic and a job of named partitions on one target, in
// two servers (one server holds one job per target and topic): the second
// to start cannot take the partitions the first holds, so no message is
// loaded twice.
TEST_F(KafkaServerTest, WholeTopicAndPartitionsJobsOnOneTargetNeverLoadAPartitionTwice) {
  ASSERT_TRUE(Mock().CreateTopic(topic_, 3).ok());
  ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 300)).ok());
  Sql("CREATE TABLE t (k int, v text)");
  Server one("kafkalock1"), two("kafkalock2");
  ASSERT_TRUE(one.Start());
  ASSERT_TRUE(two.Start());
  auto pub1 = api::Public::NewStub(one.q().Channel());
  auto js1 = api::JobService::NewStub(one.q().Channel());
  auto pub2 = api::Public::NewStub(two.q().Channel());
  auto js2 = api::JobService::NewStub(two.q().Channel());
  const std::string commit = "    MAX_ROW: 50\n    MINIMAL_INTERVAL: 200\n";
  Submit(*pub1, "parts", JobText({"t"}, "      PARTITIONS: 0,1\n", commit));
  Submit(*pub2, "whole", JobText({"t"}, "", commit));
  Start(*pub1, "parts");
  ASSERT_TRUE(Eventually([&] { return Count("t") == 200; })) << one.Lines();
  Start(*pub2, "whole");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*js2, "whole") == api::JOB_ERROR; })) << two.Lines();
  // The output is read on a task of its own: the line may come after the status.
  EXPECT_TRUE(Eventually([&] { return two.Saw("fail to get advisory lock"); })) << two.Lines();
  ASSERT_TRUE(Mock().Produce(topic_, Lines(300, 600)).ok());
  ASSERT_TRUE(Eventually([&] { return Count("t") == 400; })) << one.Lines();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Shape("t"), "400/400");
  // Once the partitions job is stopped the whole-topic job takes it all.
  Stop(*pub1, "parts");
  ASSERT_TRUE(Eventually([&] { return StatusOf(*js1, "parts") != api::JOB_RUNNING; }));
  Start(*pub2, "whole");
  EXPECT_TRUE(Eventually([&] { return HistoryAtEnd("t"); })) << two.Lines();
  EXPECT_EQ(Shape("t"), "600/600");
  EXPECT_EQ(one.Stop(), 0);
  EXPECT_EQ(two.Stop(), 0);
}

// A target name of 40 bytes loads; its history table has the shortened
// name and is found again by the next run after a restart of the server.
TEST_F(KafkaServerTest, LongTargetNameLoadsAndFindsItsHistoryAgain) {
  const std::string table(40, 'l');
  ASSERT_TRUE(Mock().CreateTopic(topic_, 2).ok());
  ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 100)).ok());
  Sql("CREATE TABLE " + table + " (k int, v text)");
  Server s("kafkalong");
  UseStore(s);
  ASSERT_TRUE(s.Start());
  {
    auto pub = api::Public::NewStub(s.q().Channel());
    Submit(*pub, "long", JobText({table}, "", "    MAX_ROW: 30\n    MINIMAL_INTERVAL: 200\n"));
    Start(*pub, "long");
  }
  ASSERT_TRUE(Eventually([&] { return Count(table) == 100; })) << s.Lines();
  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'qvkafka\\_" + table.substr(0, 22) +
                  "\\_%' AND length(tablename) = 63"),
            "1");
  EXPECT_EQ(s.Stop(), 0);
  ASSERT_TRUE(Mock().Produce(topic_, Lines(100, 150)).ok());
  ASSERT_TRUE(s.Start());
  EXPECT_TRUE(Eventually([&] { return Count(table) == 150; })) << s.Lines();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Shape(table), "150/150");
  EXPECT_EQ(s.Stop(), 0);
}


// Answers of "offset out of range" while a streaming job loads (MAX_ROW
// 2000), with and without auto.offset.reset in the properties, of the whole
// topic, of named partitions and in a consumer group: the job fetches again
// from its own next offset each time, so every message lands exactly once,
// and the refused offset is named in a warning.
TEST_F(KafkaServerTest, OutOfRangeAnswersDuringAStreamingLoadNeitherSkipNorRepeat) {
  struct Case {
    int answers;
    std::string reset;  // auto.offset.reset, "" for none
    bool partitions;    // PARTITIONS: 0,1,2
    bool group;         // group.id, offsets committed to the group
  };
  const Case cases[] = {{1, "", false, false},       {3, "", true, false},         {10, "", false, false},
                        {1, "earliest", true, false}, {3, "latest", false, false}, {10, "earliest", false, false},
                        {3, "earliest", false, true}};
  constexpr int kChunks = 6, kChunk = 4000;
  Server s("kafkarange");
  ASSERT_TRUE(s.Start());
  auto pub = api::Public::NewStub(s.q().Channel());
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = "case " + std::to_string(n) + " (" + std::to_string(c.answers) + " answers, reset '" +
                             c.reset + "'" + (c.partitions ? ", partitions" : "") + (c.group ? ", group" : "") + ")";
    const std::string table = "r" + std::to_string(n++);
    topic_ = table + "_" + std::to_string(getpid());
    ASSERT_TRUE(Mock().CreateTopic(topic_, 3).ok());
    Sql("CREATE TABLE " + table + " (k int, v text)");
    std::string props;
    if (!c.reset.empty()) props += "    auto.offset.reset: " + c.reset + "\n";
    if (c.group) props += "    group.id: g_" + topic_ + "\n";
    Submit(*pub, table,
           JobText({table}, c.partitions ? "      PARTITIONS: 0,1,2\n" : "",
                   std::string("    MAX_ROW: 2000\n    MINIMAL_INTERVAL: 200\n") +
                       (c.group ? "    CONSISTENCY: at-least\n" : ""),
                   props.empty() ? "" : "  PROPERTIES:\n" + props));
    const int warned = s.Times("as out of range");
    Start(*pub, table);
    // The answers are spread over the chunks, each given while the job is
    // fetching what was just produced. An answer can reach a fetch whose
    // result the client no longer uses, so not every answer is warned of;
    // each case is warned of at least once.
    for (int i = 0; i < kChunks; i++) {
      ASSERT_TRUE(Mock().Produce(topic_, Lines(i * kChunk, (i + 1) * kChunk)).ok());
      const int k = c.answers / kChunks + (i < c.answers % kChunks ? 1 : 0);
      if (k > 0) {
        ASSERT_TRUE(Mock().Fail("Fetch", k, "OFFSET_OUT_OF_RANGE").ok());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(Eventually([&] { return Count(table) >= kChunks * kChunk && s.Times("as out of range") > warned; }))
        << what << ": " << Count(table) << " rows\n" << s.Lines();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // nothing more comes
    EXPECT_EQ(Shape(table), std::to_string(kChunks * kChunk) + "/" + std::to_string(kChunks * kChunk)) << what;
    if (!c.group) {
      EXPECT_TRUE(HistoryAtEnd(table)) << what;
    }
    Stop(*pub, table);
  }
  EXPECT_FALSE(s.Saw("were deleted before they were loaded")) << s.Lines();
  EXPECT_EQ(s.Stop(), 0);
}

// Messages deleted by the broker's retention while a job could not fetch
// them: the job names the partition and the lost offsets at error level and
// goes on from FALLBACK_OFFSET "earliest"; without FALLBACK_OFFSET it fails
// with the gap. Nothing it loaded is loaded again.
TEST_F(KafkaServerTest, MessagesDeletedBeforeTheyWereLoadedAreNamedAndTheJobGoesOnFromTheFallback) {
  Server s("kafkadeleted");
  ASSERT_TRUE(s.Start());
  auto pub = api::Public::NewStub(s.q().Channel());
  auto js = api::JobService::NewStub(s.q().Channel());
  // Lines of 1 KiB: the mock keeps about 5 MB of a partition.
  auto big = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(std::to_string(i) + "," + std::string(1024, 'x'));
    return out;
  };
  for (const std::string fallback : {"earliest", ""}) {
    const std::string table = fallback.empty() ? "nofallback" : "fallback";
    topic_ = table + "_" + std::to_string(getpid());
    ASSERT_TRUE(Mock().CreateTopic(topic_, 1).ok());
    Sql("CREATE TABLE " + table + " (k int, v text)");
    ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 1000)).ok());
    Submit(*pub, table,
           JobText({table}, fallback.empty() ? "" : "      FALLBACK_OFFSET: " + fallback + "\n",
                   "    MAX_ROW: 2000\n    MINIMAL_INTERVAL: 200\n"));
    Start(*pub, table);
    ASSERT_TRUE(Eventually([&] { return Count(table) == 1000 && HistoryAtEnd(table); })) << s.Lines();
    // Every fetch fails (the client retries these on its own) while the
    // retention deletes the job's next messages.
    ASSERT_TRUE(Mock().Fail("Fetch", 100000, "NOT_LEADER_FOR_PARTITION").ok());
    ASSERT_TRUE(Mock().Produce(topic_, big(1000, 13000)).ok());
    auto parts = Mock().Describe(topic_);
    ASSERT_TRUE(parts.ok() && parts->size() == 1);
    const int64_t low = (*parts)[0].low, high = (*parts)[0].high;
    ASSERT_GT(low, 1000) << "the mock deleted nothing";
    ASSERT_TRUE(Mock().Fail("Fetch", 0, "0").ok());
    const std::string lost = "partition 0: messages at offsets 1000 to " + std::to_string(low - 1) +
                             " were deleted before they were loaded";
    ASSERT_TRUE(Eventually([&] { return s.Times(lost) >= 1; })) << s.Lines();
    if (fallback.empty()) {
      EXPECT_TRUE(Eventually([&] { return StatusOf(*js, table) == api::JOB_ERROR; })) << s.Lines();
      const std::string gap = "partition 0 offset: 1000  out of range [" + std::to_string(low) + ", " +
                              std::to_string(high) + "]: offset gap detected";
      EXPECT_TRUE(Eventually([&] { return s.Saw(gap); }, std::chrono::seconds(60))) << s.Lines();
      EXPECT_EQ(Count(table), 1000);
    } else {
      ASSERT_TRUE(Eventually([&] { return Count(table) == 1000 + (high - low) && HistoryAtEnd(table); }))
          << Count(table) << "\n" << s.Lines();
      EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) || '/' || min(k) FILTER (WHERE k >= 1000) FROM " +
                      table),
                std::to_string(1000 + high - low) + "/" + std::to_string(1000 + high - low) + "/" +
                    std::to_string(low));
      Stop(*pub, table);
    }
  }
  EXPECT_EQ(s.Stop(), 0);
}

// While every fetch of a partition fails, the job names the partition, its
// offset and the error in a warning once the stall limit (here 2 s) has
// passed, and says when the partition moves again; nothing is lost or
// doubled. The simple consumer meets an error the client retries on its own,
// the group consumer one whose error events it drops.
TEST_F(KafkaServerTest, AKafkaOutageIsNamedInAWarningAndItsEndInALine) {
  struct Case {
    bool group;
    std::string error, text;
  };
  const Case cases[] = {{false, "NOT_LEADER_FOR_PARTITION", "Broker: Not leader for partition"},
                        {true, "REQUEST_TIMED_OUT", "Broker: Request timed out"}};
  Server s("kafkaoutage");
  setenv("QVSS_KAFKA_STALL_WARNING", "2", 1);
  const bool started = s.Start();
  unsetenv("QVSS_KAFKA_STALL_WARNING");
  ASSERT_TRUE(started);
  auto pub = api::Public::NewStub(s.q().Channel());
  int warnings = 0;
  for (const auto& c : cases) {
    const std::string table = c.group ? "tgroup" : "tsimple";
    topic_ = table + "_" + std::to_string(getpid());
    ASSERT_TRUE(Mock().CreateTopic(topic_, 1).ok());
    ASSERT_TRUE(Mock().Produce(topic_, Lines(0, 100)).ok());
    Sql("CREATE TABLE " + table + " (k int, v text)");
    Submit(*pub, table,
           JobText({table}, "",
                   std::string("    MAX_ROW: 50\n    MINIMAL_INTERVAL: 200\n") +
                       (c.group ? "    CONSISTENCY: at-least\n" : ""),
                   c.group ? "  PROPERTIES:\n    group.id: g_" + topic_ + "\n" : ""));
    Start(*pub, table);
    ASSERT_TRUE(Eventually([&] { return Count(table) == 100; })) << s.Lines();
    // A quiet partition at its end is no outage.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(s.Times("has made no progress"), warnings) << s.Lines();
    ASSERT_TRUE(Mock().Fail("Fetch", 100000, c.error).ok());
    ASSERT_TRUE(Mock().Produce(topic_, Lines(100, 200)).ok());
    const std::string warning = "Job " + table + " partition 0 has made no progress for";
    ASSERT_TRUE(Eventually([&] {
      return s.Saw(warning) && s.Saw("at offset 100 while the broker answers errors: " + c.text);
    })) << table << "\n" << s.Lines();
    EXPECT_EQ(Count(table), 100);
    EXPECT_FALSE(s.Saw("Job " + table + " partition 0 makes progress again"));
    ASSERT_TRUE(Mock().Fail("Fetch", 0, "0").ok());
    ASSERT_TRUE(Eventually([&] {
      return Count(table) == 200 && s.Saw("Job " + table + " partition 0 makes progress again at offset 100");
    })) << table << "\n" << s.Lines();
    EXPECT_EQ(s.Times(warning), 1) << s.Lines();
    EXPECT_EQ(Shape(table), "200/200");
    Stop(*pub, table);
    warnings++;
  }
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace qvss::kafkaload
