// The RabbitMQ queue and stream jobs against the testbed cluster and the
// fixture's broker: what a crash around a commit leaves behind per
// consistency mode, the stream start positions, the history store's lock
// and alignment, the queue's QoS, acknowledgements and TLS, and how a run
// ends when the broker goes away.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "qv/sprintf.h"
#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/rabbitmq/queue.h"
#include "qvss/server/loader/rabbitmq/stream/client.h"
#include "qvss/server/loader/rabbitmq/stream_job.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/child_process.h"
#include "qvtestbed/cpu_load.h"

namespace qvss {
namespace {

namespace stream = rabbitmq::stream;

using qvtestbed::Shell;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The broker of the fixture the test runs under: the shared one, or the one
// that cases which close all of a broker's connections take turns on.
const std::string kBroker = std::getenv("QVRMQ_TEST_DIR") ? std::getenv("QVRMQ_TEST_DIR")
                                                          : std::string(QV_RUN_DIR) + "/rabbitmq/default";

class RabbitTest : public loadertest::TestbedFixture {
 protected:
  static void SetUpTestSuite() {
    TestbedFixture::SetUpTestSuite();
    setenv("QVRMQ_PUBLISH", QVRMQ_PUBLISH, 1);
    std::string env = Shell(std::string(QVRMQ_SCRIPT) + " env --dir " + kBroker);
    std::stringstream ss(env);
    std::string line;
    while (std::getline(ss, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) (*rmq_)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_FALSE((*rmq_)["QVRMQ_AMQP_PORT"].empty()) << env;
  }
  void SetUp() override {
    OpenFresh("rmq");
    name_ = db_;  // a queue or stream of its own per test
  }
  static std::string Env(const std::string& k) { return (*rmq_)[k]; }
  std::string Server(const std::string& port_var) const {
    return Env("QVRMQ_USER") + ":" + Env("QVRMQ_PASSWORD") + "@127.0.0.1:" + Env(port_var);
  }

  // Publishes the lines "<i>,v<i>" for i in [from, to).
  void Publish(bool stream, int from, int to, const std::string& name = "", const std::string& message_id = "") {
    std::string file = dir_ + "/pub.txt";
    {
      std::ofstream f(file);
      for (int i = from; i < to; ++i) f << i << ",v" << i << "\n";
    }
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker + (stream ? " --stream " : " --queue ") +
                                (name.empty() ? name_ : name) +
                                (message_id.empty() ? "" : " --message-id '" + message_id + "'") + " " + file + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // Publishes the lines "<i>,<padding>" of about `bytes` each for i in
  // [from, from + count), waiting for the broker's confirmations after every
  // `every` messages as a publisher at a normal pace does: the broker writes
  // each such group as one chunk or a few. `target` is "--stream S" or
  // "--queue Q [--queue-type T]".
  void PublishSized(const std::string& target, int from, int count, size_t bytes, int every) {
    std::string file = dir_ + "/pub_sized.txt";
    {
      std::ofstream f(file);
      const std::string pad(bytes, 'x');
      for (int i = from; i < from + count; ++i) f << i << "," << pad << "\n";
    }
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker + " " + target +
                                " --confirm-every " + std::to_string(every) + " " + file + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  void PublishLines(bool stream, const std::string& lines) {
    std::string file = dir_ + "/pub.txt";
    std::ofstream(file) << lines;
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker +
                                (stream ? " --stream " : " --queue ") + name_ + " " + file + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // Publishes each body as one message of queue `queue` (any bytes), with the
  // message and correlation id `id`.
  void PublishBodies(const std::string& queue, const std::vector<std::string>& bodies, const std::string& id) {
    std::string file = dir_ + "/pub.hex";
    {
      std::ofstream f(file);
      for (const auto& b : bodies) {
        for (unsigned char c : b) f << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        f << "\n";
      }
    }
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker + " --hex --queue " + queue +
                                " --message-id '" + id + "' " + file + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  std::string Ctl(const std::string& args) {
    return Shell(std::string(QVRMQ_SCRIPT) + " ctl --dir " + kBroker + " -- " + args + " 2>&1");
  }

  struct JobSpec {
    bool stream = true;
    std::string consistency = "strong";
    int maxRow = 100;
    int interval = 600000;  // MINIMAL_INTERVAL
    std::string source;  // more SOURCE lines
    std::string properties = "    eof.when.idle: \"1500\"\n";
    std::string outputs;  // an OUTPUTS section instead of OUTPUT
    std::string server;   // SERVER instead of the plain AMQP or stream address
    std::string input;    // more INPUT lines (META, TRANSFORMER)
    std::string extra;    // top-level sections after the job (SCHEDULE)
  };
  std::string JobText(const JobSpec& s) const {
    std::string server = !s.server.empty() ? s.server : Server(s.stream ? "QVRMQ_STREAM_PORT" : "QVRMQ_AMQP_PORT");
    return "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password + "\nHOST: " +
           info_->host + "\nPORT: " + std::to_string(info_->port) +
           "\nVERSION: \"2\"\nRABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: " + server + "\n      " +
           (s.stream ? "STREAM: " : "QUEUE: ") + name_ + "\n" + s.source +
           "    DATA:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
           "      FORMAT: csv\n" +
           s.input + (s.outputs.empty() ? "  OUTPUT:\n    TABLE: t\n" : s.outputs) +
           "  COMMIT:\n    MAX_ROW: " + std::to_string(s.maxRow) +
           "\n    MINIMAL_INTERVAL: " + std::to_string(s.interval) + "\n    CONSISTENCY: " + s.consistency + "\n  PROPERTIES:\n" + s.properties +
           s.extra;
  }
  // Runs the job file through qvss_jobrun; the exit status (or 128 + signal)
  // and the output.
  std::pair<int, std::string> RunJob(const std::string& text, const std::string& args = "") {
    std::string file = dir_ + "/job.yaml";
    std::ofstream(file) << text;
    int rc = 0;
    std::string out = Shell(std::string(QVSS_JOBRUN) + " --quit-at-eof " + args + " " + file + " 2>" + dir_ +
                                "/job.log",
                            &rc);
    int code = WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : WEXITSTATUS(rc);
    return {code, out};
  }
  std::string Log() {
    std::stringstream t;
    t << std::ifstream(dir_ + "/job.log").rdbuf();
    return t.str();
  }
  std::shared_ptr<common::ForeignSourceQorvaneTargetJob> InProcess(
      const std::string& text, std::shared_ptr<qvfdist::ServerImpl> server = nullptr) {
    auto jc = parse::OmniParseToJobConfig(text);
    EXPECT_TRUE(jc.ok()) << jc.status().message();
    if (!jc.ok()) return nullptr;
    auto cfg = config_;
    if (!server) {
      server = server_;
    } else {
      auto c = std::make_shared<::common::Config>(*config_);
      c->Qvfdist.Port = server->Port();
      cfg = c;
    }
    auto rc = (*jc)->ForeignSourceRabbitMQ;
    return rc->GetQueue().empty() ? rabbitmq::NewStreamJob(rc, "", "", text, cfg, server)
                                  : rabbitmq::NewQueueJob(rc, "", "", text, cfg, server);
  }
  // Waits up to `limit` until `done` holds for the value of `sql`; the last
  // value.
  std::string WaitValue(const std::string& sql, const std::function<bool(const std::string&)>& done,
                        std::chrono::seconds limit) {
    std::string v;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      v = Value(sql);
      if (done(v)) break;
    }
    return v;
  }
  std::string HistoryTable() {
    return Value("SELECT tablename FROM pg_tables WHERE tablename LIKE 'qvrabbitmq_t_%' ORDER BY 1 LIMIT 1");
  }

  static inline std::map<std::string, std::string>* rmq_ = new std::map<std::string, std::string>();
  std::string name_;
};

TEST_F(RabbitTest, StrongStreamLoadsEachMessageOnceAcrossAKillAndAFailedCommit) {
  Sql("CREATE TABLE t(k int, v text)");
  Publish(true, 0, 1000);
  JobSpec s;
  const std::string text = JobText(s);
  struct Case {
    const char* fault;
    int code;
  };
  for (const Case& c : {Case{"--kill-before-commit 4", 128 + SIGKILL}, Case{"--fail-commit 4", 1}}) {
    Sql("TRUNCATE t");
    if (HistoryTable() != "<none>") Sql("DROP TABLE " + HistoryTable());
    auto [rc, out] = RunJob(text, c.fault);
    EXPECT_EQ(rc, c.code) << c.fault << out << Log();
    // Three batches committed; the fourth's rows and history went with its
    // transaction.
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "300") << c.fault;
    EXPECT_EQ(Value("SELECT max(endoffset) FROM " + HistoryTable()), "300") << c.fault;
    std::tie(rc, out) = RunJob(text);
    EXPECT_EQ(rc, 0) << out << Log();
    EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) || '/' || min(k) || '/' || max(k) FROM t"),
              "1000/1000/0/999")
        << c.fault;
    EXPECT_EQ(Value("SELECT max(endoffset) FROM " + HistoryTable()), "1000") << c.fault;
  }
  // Caught up: a third run loads nothing and fails nothing.
  auto [rc, out] = RunJob(text);
  EXPECT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "1000");
}

TEST_F(RabbitTest, AtLeastRepeatsTheKilledBatchAndAtMostLosesIt) {
  struct Case {
    bool stream;
    const char* mode;
    const char* fault;
    const char* rows;  // total/distinct after the rerun
    const char* twice;  // keys loaded twice
    const char* missing;
  };
  const Case cases[] = {
      {false, "at-least", "--kill-after-commit 4", "1100/1000", "100/300/399", "0"},
      {false, "at-most", "--kill-before-commit 4", "900/900", "0//", "100"},
      {true, "at-least", "--kill-after-commit 4", "1100/1000", "100/300/399", "0"},
      {true, "at-most", "--kill-before-commit 4", "900/900", "0//", "100"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string label = std::string(c.stream ? "stream " : "queue ") + c.mode;
    name_ = db_ + "_" + std::to_string(n++);
    Sql("DROP TABLE IF EXISTS t");
    Sql("CREATE TABLE t(k int, v text)");
    Publish(c.stream, 0, 1000);
    JobSpec s;
    s.stream = c.stream;
    s.consistency = c.mode;
    const std::string text = JobText(s);
    auto [rc, out] = RunJob(text, c.fault);
    EXPECT_EQ(rc, 128 + SIGKILL) << label << out << Log();
    std::tie(rc, out) = RunJob(text);
    EXPECT_EQ(rc, 0) << label << out << Log();
    EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), c.rows) << label;
    EXPECT_EQ(Value("SELECT count(*) || '/' || coalesce(min(k)::text, '') || '/' || coalesce(max(k)::text, '') FROM "
                    "(SELECT k FROM t GROUP BY k HAVING count(*) > 1) d"),
              c.twice)
        << label;
    EXPECT_EQ(Value("SELECT count(*) FROM generate_series(0, 999) g WHERE g NOT IN (SELECT k FROM t)"), c.missing)
        << label;
  }
}

TEST_F(RabbitTest, StreamClientStartPositionsAndAResumeInsideAChunk) {
  Publish(true, 0, 10);
  stream::Options o;
  o.brokers.push_back(*stream::ParseAddress("rabbitmq-stream://" + Server("QVRMQ_STREAM_PORT") + "/"));
  auto env = stream::Environment::Create(o);
  ASSERT_TRUE(env.ok()) << env.status().message();
  // The offsets a subscription gets within a second.
  auto read = [&](stream::OffsetSpec spec) {
    std::mutex mu;
    std::vector<int64_t> got;
    auto c = (*env)->Subscribe(name_, "probe", spec, 10, [&](stream::Consumer&, int64_t off, std::string_view) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(off);
    });
    EXPECT_TRUE(c.ok()) << c.status().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (c.ok()) (*c)->Close();
    std::lock_guard<std::mutex> lk(mu);
    return got;
  };
  std::vector<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(read(stream::OffsetSpec::First()), all);
  EXPECT_EQ(read(stream::OffsetSpec::Timestamp(0)), all);
  // The ten messages were published together: offset 5 lies inside a chunk,
  // whose earlier entries are dropped.
  EXPECT_EQ(read(stream::OffsetSpec::Offset(5)), (std::vector<int64_t>{5, 6, 7, 8, 9}));
  EXPECT_TRUE(read(stream::OffsetSpec::Next()).empty());
  auto last = read(stream::OffsetSpec::Last());
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), 9);
  EXPECT_EQ(read(stream::OffsetSpec::Timestamp(NowMs() + 3600000)), std::vector<int64_t>{});
  EXPECT_TRUE((*env)->QueryOffset("nobody", name_).status().Is(stream::ErrOffsetNotFound));
  ASSERT_TRUE((*env)->StoreOffset("probe", name_, 41).ok());
  auto stored = (*env)->QueryOffset("probe", name_);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(*stored, 41);
  auto missing = (*env)->Subscribe(name_ + "_none", "probe", stream::OffsetSpec::First(), 10,
                                   [](stream::Consumer&, int64_t, std::string_view) {});
  EXPECT_EQ(missing.status().message(), "stream " + name_ + "_none: stream does not exist");
  (*env)->Close();
}

TEST_F(RabbitTest, StrongStreamStartsFromItsHistoryOrItsFallback) {
  Sql("CREATE TABLE t(k int, v text)");
  Publish(true, 0, 10);
  JobSpec s;
  auto [rc, out] = RunJob(JobText(s));
  ASSERT_EQ(rc, 0) << out << Log();
  const std::string h = HistoryTable();
  EXPECT_EQ(Value("SELECT max(endoffset) FROM " + h), "10");
  struct Case {
    int64_t history;
    std::string fallback, offset;
    int code;
    std::string rows;  // loaded: count/min/max
    std::string message;
  };
  const Case cases[] = {
      {5, "", "", 0, "5/5/9", ""},
      {10, "", "", 0, "0//", ""},  // caught up
      {90, "", "", 1, "0//",
       "history stream " + name_ + " offset: 90  out of range [0, 10]: offset gap detected"},
      {90, "earliest", "", 0, "10/0/9", ""},
      {90, "latest", "", 0, "0//", ""},
      {90, "", "earliest", 0, "10/0/9", ""},  // a force-reset option overrides the history
      {3, "", "abc", 1, "0//", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string label = std::to_string(c.history) + " " + c.fallback + " " + c.offset;
    Sql("TRUNCATE t");
    Sql("TRUNCATE " + h);
    Sql("INSERT INTO " + h + " VALUES (now(), now(), 0, " + std::to_string(c.history) + ", '" + name_ + "', '" +
        name_ + "', '1.11.2')");
    JobSpec js;
    if (!c.fallback.empty()) js.source = "      FALLBACK_OFFSET: " + c.fallback + "\n";
    std::tie(rc, out) = RunJob(JobText(js), c.offset.empty() ? "" : "--offset " + c.offset);
    EXPECT_EQ(rc, c.code) << label << out << Log();
    EXPECT_EQ(Value("SELECT count(*) || '/' || coalesce(min(k)::text, '') || '/' || coalesce(max(k)::text, '') FROM t"),
              c.rows)
        << label;
    if (!c.message.empty()) EXPECT_NE(out.find(c.message), std::string::npos) << label << out;
  }
}

// A chunk is the broker's unit of delivery: whatever it wrote together comes
// in one Deliver frame, over the negotiated frame size when the messages were
// large or many. Every message is loaded, and a restarted strong job's probe
// sees the stream's real range and goes on after its history.
TEST_F(RabbitTest, StrongStreamReadsChunksOverTheFrameSizeAndItsProbeSeesThem) {
  Sql("CREATE TABLE t(k int, v text)");
  struct Case {
    size_t bytes;
    int count, every;
  };
  const Case cases[] = {
      {1024, 900, 900},           // one chunk just under 1 MiB
      {1024, 3000, 1000},         // chunks just over 1 MiB
      {10 * 1024, 1000, 200},     // 2 MiB chunks
      {100 * 1024, 60, 60},       // a 6 MiB chunk
      {(1 << 20) + 1024, 3, 1},   // messages over 1 MiB, one per chunk
  };
  const std::string base = name_;
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.bytes) + " x " + std::to_string(c.count);
    SCOPED_TRACE(label);
    name_ = base + "_" + std::to_string(c.bytes) + "_" + std::to_string(c.count);
    Sql("TRUNCATE t");
    if (HistoryTable() != "<none>") Sql("DROP TABLE " + HistoryTable());
    PublishSized("--stream " + name_, 0, c.count, c.bytes, c.every);
    JobSpec s;
    auto [rc, out] = RunJob(JobText(s));
    ASSERT_EQ(rc, 0) << out << Log();
    const std::string rows = "SELECT count(*) || '/' || count(DISTINCT k) || '/' || max(k) FROM t";
    EXPECT_EQ(Value(rows), qv::Sprintf("%d/%d/%d", c.count, c.count, c.count - 1));
    // Restarted with five more: the probe gives [0, count + 5) and the job
    // loads only the new ones.
    PublishSized("--stream " + name_, c.count, 5, c.bytes, 5);
    std::tie(rc, out) = RunJob(JobText(s));
    ASSERT_EQ(rc, 0) << out << Log();
    EXPECT_NE(Log().find(qv::Sprintf("history store offset:%d, broker [earliest,latest):[0,%d)", c.count,
                                     c.count + 5)),
              std::string::npos)
        << Log();
    EXPECT_EQ(Value(rows), qv::Sprintf("%d/%d/%d", c.count + 5, c.count + 5, c.count + 4));
  }
}

// A probe that cannot read the stream fails Prepare with its cause, with and
// without FALLBACK_OFFSET: the fallback is for a stream that holds no such
// offset, not for one that could not be read. The chunk limit is lowered
// below the stream's messages, so that every chunk is over it and the probe
// fails.
TEST_F(RabbitTest, AFailingRangeProbeFailsPrepareWhateverTheFallback) {
  Sql("CREATE TABLE t(k int, v text)");
  PublishSized("--stream " + name_, 0, 20, 100 * 1024, 20);
  JobSpec s;
  auto [rc, out] = RunJob(JobText(s));
  ASSERT_EQ(rc, 0) << out << Log();
  PublishSized("--stream " + name_, 20, 5, 100 * 1024, 5);
  for (const std::string fallback : {"", "earliest", "latest"}) {
    SCOPED_TRACE(fallback);
    JobSpec js;
    if (!fallback.empty()) js.source = "      FALLBACK_OFFSET: " + fallback + "\n";
    setenv("QVSS_RABBITMQ_STREAM_MAX_CHUNK", "65536", 1);
    std::tie(rc, out) = RunJob(JobText(js));
    unsetenv("QVSS_RABBITMQ_STREAM_MAX_CHUNK");
    EXPECT_EQ(rc, 1) << out << Log();
    EXPECT_NE(out.find("job failed to prepare: probe of the first offset of stream " + name_ + ": stream " + name_ +
                       ": stream chunk at offset 0 of "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("exceeds the chunk limit of 65536 bytes"), std::string::npos) << out;
    EXPECT_EQ(Log().find("fallback to"), std::string::npos) << Log();
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "20");
  }
  // With the limit back the job goes on after its history.
  std::tie(rc, out) = RunJob(JobText(s));
  ASSERT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), "25/25");
}

TEST_F(RabbitTest, ASecondJobOnOneKeyWaitsForTheLockAndEditedHistoryIsRefused) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE TABLE t2(k int, v text)");
  Publish(true, 0, 3);
  JobSpec s;
  const std::string text = JobText(s);
  // The first job as another server would run it: a qvfdist server of its own.
  auto other = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
  ASSERT_TRUE(other->Start(std::nullopt).ok());
  auto first = InProcess(text, other);
  auto second = InProcess(text);
  ASSERT_TRUE(first && second);
  JobInitOptions quit;
  quit.QuitAtEOF = true;
  ASSERT_TRUE(first->Prepare(qv::Context::Background(), &quit).ok());
  qv::Status st = second->Prepare(qv::Context::Background(), &quit);
  EXPECT_EQ(st.message().rfind("job failed to prepare: fail to get advisory lock ", 0), 0u) << st.message();
  // Stopped before it loads anything, the first job cleans up and unlocks.
  qv::ContextWithCancel stop = qv::WithCancel(qv::Context::Background());
  stop.Cancel();
  EXPECT_TRUE(first->Do(stop.ctx).Is(ErrStoppedByUser));
  (void)other->Stop();
  st = second->Prepare(qv::Context::Background(), &quit);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(second->Do(qv::Context::Background()).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");

  // Two outputs of another stream: two history tables that must agree.
  name_ += "_two";
  Publish(true, 0, 3);
  JobSpec two;
  two.outputs = "  OUTPUTS:\n    - TABLE: t\n    - TABLE: t2\n";
  Sql("TRUNCATE t");
  auto [rc, out] = RunJob(JobText(two));
  ASSERT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT count(*) FROM t") + "/" + Value("SELECT count(*) FROM t2"), "3/3");
  Sql("UPDATE " + Value("SELECT tablename FROM pg_tables WHERE tablename LIKE 'qvrabbitmq_t2_%'") +
      " SET endoffset = 2");
  std::tie(rc, out) = RunJob(JobText(two));
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("job failed to prepare: offsets are not aligned"), std::string::npos) << out;
}

TEST_F(RabbitTest, QueuePrefetchAndOneMultipleAckOverRejectedDeliveries) {
  Sql("CREATE TABLE t(k int, v text)");
  Publish(false, 0, 3);
  struct Case {
    const char* prefetch;
    const char* sent;
  };
  // Without a count of its own the job asks for two batches (MAX_ROW is 100
  // here), so that the next batch arrives while the last one commits.
  for (const Case& c : {Case{"", "200"}, Case{"0", "0"}, Case{"50", "50"}, Case{"65536", "0"}}) {
    JobSpec s;
    s.stream = false;
    s.consistency = "at-least";
    if (*c.prefetch) s.properties += std::string("    qos.prefetch.count: \"") + c.prefetch + "\"\n";
    auto job = InProcess(JobText(s));
    JobInitOptions quit;
    quit.QuitAtEOF = true;
    ASSERT_TRUE(job->Prepare(qv::Context::Background(), &quit).ok());
    std::string consumers = Ctl("list_consumers queue_name prefetch_count");
    EXPECT_NE(consumers.find(name_ + "\t" + c.sent), std::string::npos) << c.prefetch << consumers;
    ASSERT_TRUE(job->Do(qv::Context::Background()).ok());
  }
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");

  // Rejected deliveries before an accepted one are acknowledged with it;
  // those after the last accepted one come back.
  Sql("TRUNCATE t");
  PublishLines(false, "7,a\ndrop\ndrop\n8,b\ndrop\ndrop\n");
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.input = "    TRANSFORMER:\n      PATH: " + std::string(QVTR_GOOD) + "\n";
  auto [rc, out] = RunJob(JobText(s));
  ASSERT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT string_agg(k || v, ',' ORDER BY k) FROM t"), "7A,8B");
  EXPECT_NE(Ctl("list_queues name messages").find(name_ + "\t2"), std::string::npos) << Ctl("list_queues name messages");
}

// A batch ended by its interval is acknowledged right after its commit, not
// when the next message comes: a SIGKILL after the commit loads nothing
// twice. A prefetch count below MAX_ROW then loads batch by batch, and the
// idle end does not cut it short while a batch waits for its acknowledgement.
TEST_F(RabbitTest, QueueBatchEndedByItsIntervalIsAcknowledgedAtOnce) {
  Sql("CREATE TABLE t(k int, v text)");
  Publish(false, 0, 2000);
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.maxRow = 5000;
  s.interval = 1000;
  const std::string file = dir_ + "/interval.yaml";
  std::ofstream(file) << JobText(s);
  {
    // No --quit-at-eof: the run waits for more messages that never come.
    qvss::testing::ChildProcess run({file}, QVSS_JOBRUN);
    for (int i = 0; i < 300 && Value("SELECT count(*) FROM t") != "2000"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(Value("SELECT count(*) FROM t"), "2000");
    std::string unacked;
    for (int i = 0; i < 50; ++i) {
      unacked = Ctl("list_queues name messages_unacknowledged");
      if (unacked.find(name_ + "\t0") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(unacked.find(name_ + "\t0"), std::string::npos) << "still unacknowledged 10 s after the commit:\n"
                                                               << unacked;
    run.Signal(SIGKILL);
    run.Wait();
  }
  auto [rc, out] = RunJob(JobText(s));
  EXPECT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), "2000/2000");

  // Prefetch 100 below MAX_ROW 500: twenty batches, each ended by its
  // interval and acknowledged before the broker sends the next hundred.
  Sql("TRUNCATE t");
  Publish(false, 0, 2000);
  s.maxRow = 500;
  s.interval = 200;
  s.properties += "    qos.prefetch.count: \"100\"\n";
  std::tie(rc, out) = RunJob(JobText(s));
  EXPECT_EQ(rc, 0) << out << Log();
  EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), "2000/2000") << Log();
}

TEST_F(RabbitTest, QueueOverTLSWithExternalLoginAndStreamOverTLSCheckTheServerName) {
  Sql("CREATE TABLE t(k int, v text)");
  Publish(false, 0, 4);
  auto tlsProps = [&](const std::string& name, const std::string& cert = "") {
    return "    eof.when.idle: \"1500\"\n    use.ssl: \"true\"\n    ssl_options.cacertfile: " + Env("QVRMQ_CACERT") +
           "\n    ssl_options.certfile: " + (cert.empty() ? Env("QVRMQ_CERT") : cert) +
           "\n    ssl_options.keyfile: " + Env("QVRMQ_KEY") + "\n    ssl_options.servername: " + name + "\n";
  };
  struct Case {
    std::string server, servername;
    int code;
    std::string message;
    std::string cert;  // instead of the client certificate
  };
  const std::string tlsAddr = "127.0.0.1:" + Env("QVRMQ_AMQPS_PORT");
  // The key pair is loaded when the job prepares: a certificate that is not
  // PEM, or one that the key does not belong to, fails there.
  const std::string notPem = dir_ + "/not.pem";
  std::ofstream(notPem) << "not a certificate\n";
  const Case cases[] = {
      {tlsAddr, "localhost", 1, "job failed to prepare: Loading certfile or keyfile failed", notPem},
      {tlsAddr, "localhost", 1, "job failed to prepare: Loading certfile or keyfile failed", Env("QVRMQ_CACERT")},
      {tlsAddr, "wrong.example", 1, "job failed to prepare: Connection failed"},
      {Server("QVRMQ_AMQPS_PORT"), "localhost", 1,
       "job failed to prepare: Username and password do not need to be specified"},
      {tlsAddr, "localhost", 0, "job finished successfully"},
  };
  for (const auto& c : cases) {
    JobSpec s;
    s.stream = false;
    s.consistency = "at-least";
    s.server = c.server;
    s.properties = tlsProps(c.servername, c.cert);
    auto [rc, out] = RunJob(JobText(s));
    EXPECT_EQ(rc, c.code) << c.servername << out << Log();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "4");

  // A stream over TLS, the server name checked likewise. The login is PLAIN
  // with the address's user: this broker's stream listener fails EXTERNAL
  // logins (its SASL state is not set up for the mechanism).
  Sql("TRUNCATE t");
  name_ = db_ + "_tls";
  Publish(true, 0, 3);
  for (const Case& c : {Case{Server("QVRMQ_STREAM_TLS_PORT"), "localhost", 1,
                             "job failed to prepare: Loading certfile or keyfile failed", Env("QVRMQ_CACERT")},
                        Case{Server("QVRMQ_STREAM_TLS_PORT"), "wrong.example", 1, "TLS handshake"},
                        Case{Server("QVRMQ_STREAM_TLS_PORT"), "localhost", 0, "job finished successfully"}}) {
    JobSpec s;
    s.server = c.server;
    s.properties = tlsProps(c.servername, c.cert);
    auto [rc, out] = RunJob(JobText(s));
    EXPECT_EQ(rc, c.code) << c.servername << out << Log();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");
}

// Sub-entry batches as the stream clients publish them when they batch and
// compress: every compression reaches the table whole.
TEST_F(RabbitTest, StreamLoadsCompressedSubEntryBatches) {
  Sql("CREATE TABLE t(k int, v text)");
  const std::string base = name_;
  int first = 0;
  for (const std::string codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    name_ = base + "_" + codec;
    const std::string file = dir_ + "/batch.txt";
    {
      std::ofstream f(file);
      for (int i = first; i < first + 200; ++i) f << i << "," << codec << "\n";
    }
    int rc = 0;
    std::string out = Shell(std::string(QVRMQ_SCRIPT) + " publish --dir " + kBroker + " --stream " + name_ +
                                " --sub-entry " + codec + " " + file + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0) << out;
    JobSpec s;
    s.maxRow = 1000;
    auto [code, run] = RunJob(JobText(s));
    EXPECT_EQ(code, 0) << run << Log();
    EXPECT_EQ(Value("SELECT count(*) || ':' || min(k) || ':' || max(k) FROM t WHERE v = '" + codec + "'"),
              "200:" + std::to_string(first) + ":" + std::to_string(first + 199));
    first += 200;
  }
  name_ = base;
}

// A run that never ends by itself, in the background: the exit status and
// the output once it ended.
struct Background {
  std::thread t;
  std::pair<int, std::string> result;
};

TEST_F(RabbitTest, ABrokerThatGoesAwayEndsTheRunInError) {
  Sql("CREATE TABLE t(k int, v text)");
  for (bool stream : {false, true}) {
    name_ = db_ + (stream ? "_s" : "_q");
    Sql("TRUNCATE t");
    Publish(stream, 0, 5);
    JobSpec s;
    s.stream = stream;
    s.consistency = "at-least";
    s.maxRow = 5;
    const std::string file = dir_ + "/forever.yaml";
    std::ofstream(file) << JobText(s);
    Background bg;
    bg.t = std::thread([&] {
      int rc = 0;
      // No --quit-at-eof: only the broker can end this run.
      bg.result.second = Shell(std::string(QVSS_JOBRUN) + " " + file + " 2>/dev/null", &rc);
      bg.result.first = WEXITSTATUS(rc);
    });
    for (int i = 0; i < 300 && Value("SELECT count(*) FROM t") != "5"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "5");
    if (stream)
      Ctl("delete_queue " + name_);
    else
      Ctl("close_all_connections 'closed by the test'");
    bg.t.join();
    EXPECT_EQ(bg.result.first, 1) << bg.result.second;
    EXPECT_NE(bg.result.second.find("status: JobStatusError"), std::string::npos) << bg.result.second;
  }
}

TEST_F(RabbitTest, CredentialsInServerAreMaskedInLogsAndInTheJobDescription) {
  Sql("CREATE TABLE t(k int, v text)");
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.server = Env("QVRMQ_USER") + ":wrong-" + Env("QVRMQ_PASSWORD") + "@127.0.0.1:" + Env("QVRMQ_AMQP_PORT");
  const std::string text = JobText(s);
  auto [rc, out] = RunJob(text);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(out.find(Env("QVRMQ_PASSWORD")), std::string::npos) << out;
  EXPECT_EQ(Log().find(Env("QVRMQ_PASSWORD")), std::string::npos) << Log();
  auto job = InProcess(text);
  auto info = job->PBInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ((*info)->yaml_content().find(Env("QVRMQ_PASSWORD")), std::string::npos) << (*info)->yaml_content();
  EXPECT_NE((*info)->yaml_content().find(Env("QVRMQ_USER") + ":******@"), std::string::npos)
      << (*info)->yaml_content();
}


namespace {

// qvss as a child process with its own configuration, job store and ports,
// driven through qvsscli; stopped with SIGTERM at the end.
struct QvssServer {
  explicit QvssServer(const std::string& dir) : dir(dir) {
    std::filesystem::create_directories(dir + "/jobstore");
    port = ::cmd::clitest::FreePort();
    std::ofstream(dir + "/qvss.json") << "{\"ListenAddress\": {\"Host\": \"127.0.0.1\", \"Port\": " << port
                                      << "}, \"Qvfdist\": {\"Host\": \"127.0.0.1\", \"Port\": "
                                      << ::cmd::clitest::FreePort() << "}, \"JobStore\": {\"File\": {\"Directory\": \""
                                      << dir << "/jobstore\"}}}";
    child = std::make_unique<qvss::testing::ChildProcess>(
        std::vector<std::string>{"-c", dir + "/qvss.json", "-l", dir + "/log"}, QVSS_PROGRAM);
    for (int i = 0; i < 300 && !ready; ++i) {
      ready = Cli({"--version"}).out.find("Server version is") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~QvssServer() {
    child->Signal(SIGTERM);
    child->Wait();
  }
  ::cmd::clitest::RunResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--qvss-port", port});
    return ::cmd::clitest::RunCli(QVSSCLI, args);
  }
  // Writes `text` into the server's directory, submits it as job `name` and
  // starts it (to the end of its input when `quit`): the first refusal, or
  // the start's result.
  ::cmd::clitest::RunResult SubmitAndStart(const std::string& name, const std::string& text, bool quit) {
    const std::string file = dir + "/" + name + ".yaml";
    std::ofstream(file) << text;
    auto r = Cli({"submit", "--name", name, file});
    if (r.status != 0) return r;
    return quit ? Cli({"start", "--quit-at-eof", name}) : Cli({"start", name});
  }
  std::string dir;
  std::string port;
  bool ready = false;
  std::unique_ptr<qvss::testing::ChildProcess> child;
};

// A framed record: magic, flags 0, length, payload.
std::string Frame(uint16_t magic, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(magic & 0xff);
  h[1] = static_cast<char>(magic >> 8);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return h + payload;
}

// An Avro object container of the records {"id": n} for the given ids.
std::string AvroFile(const std::vector<int>& ids) {
  auto zigzag = [](int64_t v) {
    std::string out;
    uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    do {
      uint8_t b = z & 0x7f;
      z >>= 7;
      out.push_back(static_cast<char>(z ? b | 0x80 : b));
    } while (z);
    return out;
  };
  auto text = [&](const std::string& s) { return zigzag(static_cast<int64_t>(s.size())) + s; };
  const std::string schema = R"({"type":"record","name":"r","fields":[{"name":"id","type":"long"}]})";
  const std::string sync(16, '\x5a');
  std::string data;
  for (int id : ids) data += zigzag(id);
  return std::string("Obj\x01", 4) + zigzag(1) + text("avro.schema") + text(schema) + zigzag(0) + sync +
         zigzag(static_cast<int64_t>(ids.size())) + zigzag(static_cast<int64_t>(data.size())) + data + sync;
}

}  // namespace

// Every DATA format that a queue job accepts next to a META section, loaded
// through qvss as a user runs it: each row carries its message's meta, a
// message of several records gives each of them the same meta, and CSV keeps
// its quoting and its NULL against empty text.
TEST_F(RabbitTest, QueueWithMetaLoadsEveryDataFormatThroughTheServer) {
  Sql("CREATE FUNCTION framed_json_in() RETURNS record AS '" + std::string(QVEXT_TEST_FORMATTER) +
      "', 'framed_json_import' LANGUAGE C STABLE");
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  auto cli = [&](std::vector<std::string> args) { return server.Cli(std::move(args)); };

  struct Case {
    std::string name, columns, data, select;
    std::vector<std::string> bodies;
    std::string want;
  };
  std::vector<Case> cases = {
      {"csv", "k int, v text",
       "      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
       "      FORMAT: csv\n",
       "k || ':' || coalesce(quote_literal(v), 'NULL')",
       {"1,a", "2,\"b,c\"\n3,", "4,\"\"\r\n5,\"say \"\"hi\"\"\nthere\"\n"},
       "1:'a';2:'b,c';3:NULL;4:'';5:'say \"hi\"\nthere'"},
      {"csvopts", "k int, v text, w text",
       "      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
       "        - NAME: w\n          TYPE: text\n      FORMAT: csv\n      CSV_OPTION:\n        DELIMITER: \"|\"\n"
       "        QUOTE: \"'\"\n        ESCAPE: \"\\\\\"\n        NULL_STRING: NA\n        FORCE_NOT_NULL: w\n"
       "        FILL_MISSING_FIELDS: true\n",
       "k || ':' || coalesce(quote_literal(v), 'NULL') || ':' || coalesce(quote_literal(w), 'NULL')",
       {"1|NA|NA", "2|'a|b'", "3|'it\\'s'|x"},
       "1:NULL:'NA';2:'a|b':NULL;3:'it''s':'x'"},
      {"delimited", "k int, v text",
       "      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
       "      FORMAT: delimited\n      DELIMITED_OPTION:\n        DELIMITER: \"|\"\n",
       "k || ':' || v", {"1|a", "2|b"}, "1:a;2:b"},
      {"json", "doc json", "      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: json\n",
       "doc->>'k'", {"{\"k\": 1}", "{\"k\": 2}"}, "1;2"},
      {"jsonl", "doc jsonb", "      COLUMNS:\n        - NAME: doc\n          TYPE: jsonb\n      FORMAT: jsonl\n",
       "doc->>'k'", {"{\"k\": 1}\n{\"k\": 2}\n\n", "{\"k\": 3}"}, "1;2;3"},
      {"binary", "b bytea", "      COLUMNS:\n        - NAME: b\n          TYPE: bytea\n      FORMAT: binary\n",
       "encode(b, 'hex')", {std::string("\0\x01z", 3), "\n"}, "00017a;0a"},
      {"avro", "doc json", "      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: avro\n",
       "doc->>'id'", {AvroFile({7})}, "7"},
      {"custom", "doc json",
       "      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: custom\n"
       "      CUSTOM_OPTION:\n        NAME: framed_json_in\n",
       "doc->>'k'", {Frame(0x4A53, "{\"k\": 9}")}, "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = name_ + "_" + c.name;
    Sql("CREATE TABLE meta_" + c.name + "(" + c.columns + ", m json)");
    PublishBodies(queue, c.bodies, "id-" + c.name);
    const std::string job =
        "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password + "\nHOST: " + info_->host +
        "\nPORT: " + std::to_string(info_->port) + "\nVERSION: \"2\"\nRABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: " +
        Server("QVRMQ_AMQP_PORT") + "\n      QUEUE: " + queue + "\n    DATA:\n" + c.data +
        "    META:\n      COLUMNS:\n        - NAME: m\n          TYPE: json\n      FORMAT: json\n"
        "  OUTPUT:\n    TABLE: meta_" + c.name + "\n  COMMIT:\n    MAX_ROW: 100\n    MINIMAL_INTERVAL: 600000\n"
        "    CONSISTENCY: at-least\n  PROPERTIES:\n    eof.when.idle: \"1500\"\n";
    const std::string file = dir + "/" + c.name + ".yaml";
    std::ofstream(file) << job;
    auto r = cli({"submit", "--name", c.name, file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = cli({"start", "--quit-at-eof", c.name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = cli({"wait", c.name});
    EXPECT_EQ(r.status, 0) << r.out << r.err << cli({"status", c.name}).out;
    EXPECT_EQ(Value("SELECT string_agg(" + c.select + ", ';' ORDER BY " + c.select + ") FROM meta_" + c.name), c.want);
    EXPECT_EQ(Value("SELECT count(*) FROM meta_" + c.name + " WHERE m->>'queue' = '" + queue +
                    "' AND m->>'messageId' = 'id-" + c.name + "'"),
              Value("SELECT count(*) FROM meta_" + c.name));
    EXPECT_NE(Ctl("list_queues name messages").find(queue + "\t0"), std::string::npos);
  }
  // Protobuf rows cannot be read inside the container: refused at submit.
  std::string file = dir + "/protobuf.yaml";
  std::ofstream(file) << "DATABASE: " << db_ << "\nUSER: " << info_->user << "\nPASSWORD: " << info_->password << "\nHOST: " << info_->host
                      << "\nPORT: " << info_->port << "\nVERSION: \"2\"\nRABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: "
                      << Server("QVRMQ_AMQP_PORT") << "\n      QUEUE: " << name_
                      << "\n    DATA:\n      COLUMNS:\n        - NAME: a\n          TYPE: int\n      FORMAT: protobuf\n"
                         "    META:\n      COLUMNS:\n        - NAME: m\n          TYPE: json\n      FORMAT: json\n"
                         "  OUTPUT:\n    TABLE: t\n  COMMIT:\n    CONSISTENCY: at-least\n";
  auto r = cli({"submit", file});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("PROTOBUF data cannot be read together with META"), std::string::npos) << r.out;
}

// Two jobs of one configuration (the same job key, other ids) share its
// reused external table, and so its qvfdist session key: a job that ran
// before and now fails to prepare again, because the other one runs, must
// leave the other one's session alone.
TEST_F(RabbitTest, AFailedPrepareOnSharedTablesLeavesTheOtherJobsSession) {
  Sql("CREATE TABLE t(k int, v text)");
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  const std::string text = JobText(s);
  auto jc = parse::OmniParseToJobConfig(text);
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  auto rc = (*jc)->ForeignSourceRabbitMQ;
  JobInitOptions quit;
  quit.QuitAtEOF = true;
  Publish(false, 0, 3);
  auto second = rabbitmq::NewQueueJob(rc, "second", "second", text, config_, server_);
  ASSERT_TRUE(second->Prepare(qv::Context::Background(), &quit).ok());
  ASSERT_TRUE(second->Do(qv::Context::Background()).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");

  auto first = rabbitmq::NewQueueJob(rc, "first", "first", text, config_, server_);
  ASSERT_TRUE(first->Prepare(qv::Context::Background(), &quit).ok());
  qv::Status st = second->Prepare(qv::Context::Background(), &quit);
  EXPECT_NE(st.message().find("is in use by another job"), std::string::npos) << st.message();
  // The first job still loads through its session.
  Publish(false, 3, 6);
  st = first->Do(qv::Context::Background());
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "6");
}

}  // namespace

namespace {

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

// The broker closes the connection (connection_forced) while deliveries lie
// buffered ahead of its Close: the run takes no more of them, rolls back the
// batch in flight and ends in Error with the broker's reason about a second
// after the Close; a second run loads the rest. At most once nothing comes
// twice; at least once at most one batch does and nothing is missing.
TEST_F(RabbitTest, QueueJobEndsAtTheBrokersCloseWithItsReason) {
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  struct Case {
    const char* mode;
    const char* prefetch;  // "" for the default
    bool load;             // beside busy threads: the guarantees, not the time
  };
  const Case cases[] = {{"at-least", "", false}, {"at-least", "500", false}, {"at-most", "", false},
                        {"at-most", "500", false}, {"at-most", "", true},   {"at-least", "", true}};
  constexpr int kMessages = 20000, kMaxRow = 500;
  int n = 0;
  for (const Case& c : cases) {
    const std::string job = "closed" + std::to_string(n++);
    SCOPED_TRACE(job + " " + c.mode + " prefetch " + (*c.prefetch ? c.prefetch : "default") +
                 (c.load ? " under load" : ""));
    name_ = db_ + "_" + job;
    Sql("CREATE TABLE " + job + "(k int, v text)");
    Publish(false, 0, kMessages);
    JobSpec s;
    s.stream = false;
    s.consistency = c.mode;
    s.maxRow = kMaxRow;
    s.interval = 1000;
    s.outputs = "  OUTPUT:\n    TABLE: " + job + "\n";
    if (*c.prefetch) s.properties += std::string("    qos.prefetch.count: \"") + c.prefetch + "\"\n";
    std::optional<qvtestbed::CpuLoad> load;
    if (c.load) load.emplace(6);
    // No --quit-at-eof: only the broker ends this run.
    auto r = server.SubmitAndStart(job, JobText(s), false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string count = "SELECT count(*) FROM " + job;
    std::string v = WaitValue(
        count, [](const std::string& x) { return std::atoi(x.c_str()) >= 2000; }, std::chrono::seconds(120));
    ASSERT_GE(std::atoi(v.c_str()), 2000) << v;
    Ctl("close_all_connections 'closed by the test'");
    const auto closed = std::chrono::steady_clock::now();
    std::string status;
    for (int i = 0; i < 600; ++i) {
      status = server.Cli({"status", job}).out;
      if (!Has(status, "JOB_RUNNING")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_TRUE(Has(status, "status JOB_ERROR")) << status;
    EXPECT_TRUE(Has(status, "CONNECTION_FORCED - closed by the test")) << status;
    // qvsscli's own start-up is part of the time.
    if (!c.load) EXPECT_LT(took, 3.0) << status;
    load.reset();

    r = server.Cli({"start", "--quit-at-eof", job});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = server.Cli({"wait", job});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server.Cli({"status", job}).out;
    const int twice = std::atoi(Value("SELECT count(*) - count(DISTINCT k) FROM " + job).c_str());
    const int missing = std::atoi(Value("SELECT count(*) FROM generate_series(0, " + std::to_string(kMessages - 1) +
                                        ") g WHERE g NOT IN (SELECT k FROM " + job + ")").c_str());
    if (std::string(c.mode) == "at-most") {
      EXPECT_EQ(twice, 0);
    } else {
      EXPECT_LE(twice, kMaxRow);
      EXPECT_EQ(missing, 0);
    }
  }
}

// The consumed queue is deleted during a load: the broker cancels the
// consumer, the run ends in Error naming the queue within seconds, and a
// retry consumes the queue declared again.
TEST_F(RabbitTest, QueueDeletedDuringALoadEndsTheRunAndARetryLoadsTheNewQueue) {
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  Sql("CREATE TABLE t(k int, v text)");
  Publish(false, 0, 20000);
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.maxRow = 500;
  s.interval = 1000;
  s.extra = "SCHEDULE:\n  MAX_RETRIES: 20\n  RETRY_INTERVAL: 2s\n";
  auto r = server.SubmitAndStart("deleted", JobText(s), false);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string v = WaitValue("SELECT count(*) FROM t", [](const std::string& x) { return std::atoi(x.c_str()) >= 1000; },
                            std::chrono::seconds(120));
  ASSERT_GE(std::atoi(v.c_str()), 1000) << v;
  Ctl("delete_queue " + name_);
  std::string status;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    status = server.Cli({"status", "deleted"}).out;
    ended = Has(status, "status JOB_ERROR") && Has(status, "queue " + name_) && Has(status, "cancel");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "10 s after the queue was deleted:\n" << status;
  Publish(false, 100000, 100100);
  v = WaitValue("SELECT count(*) FROM t WHERE k >= 100000", [](const std::string& x) { return x == "100"; },
                std::chrono::seconds(60));
  EXPECT_EQ(v, "100") << server.Cli({"status", "deleted"}).out;
  EXPECT_EQ(Value("SELECT count(DISTINCT k) FROM t WHERE k >= 100000"), "100");
  r = server.Cli({"stop", "deleted"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Another session holds the table for 60 s while a batch waits on it, on a
// busy machine, with more messages waiting than the sockets' buffers hold
// (a broker whose send blocks for 15 s drops the connection): the
// connection to the broker is kept served meanwhile, so the batch is
// acknowledged once it commits and nothing comes twice.
TEST_F(RabbitTest, QueueLoadWaitsOutAMinuteLongTableLockWithoutLosingItsConnection) {
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  Sql("CREATE TABLE t(k int, v text)");
  constexpr int kMessages = 20000;
  {
    std::string lines;
    const std::string pad(1024, 'x');
    for (int i = 0; i < kMessages; ++i) lines += std::to_string(i) + "," + pad + "\n";
    PublishLines(false, lines);
  }
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.maxRow = 500;
  s.interval = 1000;
  auto r = server.SubmitAndStart("locked", JobText(s), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string v =
      WaitValue("SELECT count(*) FROM t", [](const std::string& x) { return x != "0"; }, std::chrono::seconds(30));
  ASSERT_NE(v, "0");
  std::string locked;
  {
    qvtestbed::CpuLoad load(6);
    locked = qvtestbed::FirstValue(info_->ConnString(db_),
                                   "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT", "");
  }
  r = server.Cli({"wait", "locked"});
  EXPECT_EQ(r.status, 0) << locked << "\n" << r.out << r.err << server.Cli({"status", "locked"}).out;
  EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), "20000/20000");
  EXPECT_TRUE(Has(Ctl("list_queues name messages"), name_ + "\t0")) << Ctl("list_queues name messages");
}

// The broker closes the connection while the database commits a batch (a
// deferred trigger makes the commit last): in "at-least" mode the batch
// stays committed, its acknowledgement is refused and the run ends with the
// broker's reason, without a rollback of the committed transaction; the
// next run loads that batch again and nothing else twice.
TEST_F(RabbitTest, QueueCloseDuringTheCommitEndsTheRunWithoutARollback) {
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE FUNCTION slow_commit() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(3); RETURN NULL; END $$ "
      "LANGUAGE plpgsql");
  Sql("CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
      "WHEN (NEW.k = 0) EXECUTE FUNCTION slow_commit()");
  Publish(false, 0, 100);
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.maxRow = 1000;
  s.interval = 1000;
  auto r = server.SubmitAndStart("commit", JobText(s), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string v = WaitValue(
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = current_database()",
      [](const std::string& x) { return x != "0"; }, std::chrono::seconds(60));
  ASSERT_NE(v, "0");
  Ctl("close_all_connections 'closed by the test'");
  r = server.Cli({"wait", "commit"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const std::string status = server.Cli({"status", "commit"}).out;
  EXPECT_TRUE(Has(status, "Failed to save history after commit")) << status;
  EXPECT_TRUE(Has(status, "CONNECTION_FORCED - closed by the test")) << status;
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "100");
  std::string log;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/log", ec))
    if (e.is_regular_file()) log += ::cmd::clitest::ReadFile(e.path().string());
  EXPECT_FALSE(Has(log, "rollback failed")) << log;
  Sql("DROP TRIGGER slow ON t");
  r = server.Cli({"start", "--quit-at-eof", "commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = server.Cli({"wait", "commit"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Value("SELECT count(*) || '/' || count(DISTINCT k) FROM t"), "200/100");
}

// The broker stops answering (its processes stopped for 25 s) while a batch
// waits on a table lock: the connection is lost by the heartbeat check, and
// the run ends in Error with a line that says so and how long the batch had
// waited on the database; the batch in flight is rolled back, so that the
// next run loads everything and at most one batch twice.
TEST_F(RabbitTest, QueueConnectionLostWhileABatchWaitsOnTheDatabaseSaysSo) {
  const std::string dir = dir_ + "/qvss";
  QvssServer server(dir);
  ASSERT_TRUE(server.ready) << "qvss did not answer";
  Sql("CREATE TABLE t(k int, v text)");
  Publish(false, 0, 3000);
  JobSpec s;
  s.stream = false;
  s.consistency = "at-least";
  s.maxRow = 500;
  s.interval = 1000;
  auto r = server.SubmitAndStart("lost", JobText(s), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string v =
      WaitValue("SELECT count(*) FROM t", [](const std::string& x) { return x != "0"; }, std::chrono::seconds(30));
  ASSERT_NE(v, "0");
  std::thread lock([&] {
    qvtestbed::FirstValue(info_->ConnString(db_),
                          "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(40); COMMIT", "");
  });
  v = WaitValue("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                "current_database()",
                [](const std::string& x) { return x != "0"; }, std::chrono::seconds(30));
  EXPECT_NE(v, "0") << "no batch waits on the lock";
  // The broker's process group, as the testbed started it.
  const pid_t broker = static_cast<pid_t>(std::atoi(::cmd::clitest::ReadFile(kBroker + "/rabbitmq.pid").c_str()));
  ASSERT_GT(broker, 0);
  ASSERT_EQ(kill(-broker, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(25));
  ASSERT_EQ(kill(-broker, SIGCONT), 0);
  lock.join();
  r = server.Cli({"wait", "lost"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const std::string status = server.Cli({"status", "lost"}).out;
  EXPECT_TRUE(Has(status, "the connection was lost while the batch waited ")) << status;
  EXPECT_TRUE(Has(status, " s on the database")) << status;
  r = server.Cli({"start", "--quit-at-eof", "lost"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = server.Cli({"wait", "lost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << server.Cli({"status", "lost"}).out;
  EXPECT_EQ(Value("SELECT count(DISTINCT k) FROM t"), "3000");
  EXPECT_LE(std::atoi(Value("SELECT count(*) - count(DISTINCT k) FROM t").c_str()), 500);
}

}  // namespace qvss
