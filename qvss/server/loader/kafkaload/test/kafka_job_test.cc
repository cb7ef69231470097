// The Kafka job against the mock Kafka cluster and the testbed cluster
// (through the proxy), with the qvfdist server in this process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/api/rpc_status.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/server/loader/kafkaload/test/job_files.h"
#include "qvss/server/loader/kafkaload/test/kafka_test_util.h"
#include "qvss/server/loader/test/formatter_stand_in.h"
#include "qvss/test/child_process.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/quote.h"
#include "qvtestbed/testbed.h"

namespace qvss::kafkaload {
namespace {

using testing::Mock;
using qvss::testing::ChildProcess;
using qvss::testing::ScratchDir;

class KafkaJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = qvtestbed::Cluster();
    ASSERT_TRUE(c.ok()) << c.status().message();
    info_ = new qvtestbed::ClusterInfo(*c);
    unsetenv("PGSSLMODE");
    server_ = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
    ASSERT_TRUE(server_->Start(std::nullopt).ok());
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->Stop();
    server_.reset();
  }
  void SetUp() override {
    auto db = qvtestbed::FreshDatabase("kafkajob");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    auto c = Open("t");
    ASSERT_TRUE(c.ok()) << c.status().message();
    conn_ = *c;
    bool installed = false;
    ASSERT_TRUE(loadertest::FormatterExtensions(*conn_, &installed).ok());
    Sql("CREATE TABLE t (k int, v text)");
    auto cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = server_->Port();
    // The progress logs of a server without a log directory go to the home
    // directory: these go to a scratch one.
    cfg->SetLoggingDir(ScratchDir("kafkajob_logs"));
    config_ = cfg;
    topic_ = testing::Topic("job");
    ASSERT_TRUE(Mock().CreateTopic(topic_, 3).ok());
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
  }

  qv::Result<std::shared_ptr<db::QVDBConnection>> Open(const std::string& app) {
    auto d = db::NewDataSourceName(db_, info_->user, info_->password, info_->host, info_->port, app);
    return db::OpenDBConn(qv::Context::Background(), d);
  }
  void Sql(const std::string& sql) {
    auto r = conn_->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().message();
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    db::ResultSet rs;
    qv::Status s = conn_->Select(&rs, sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.message();
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rs.rows) {
      std::vector<std::string> row;
      for (const auto& v : r) row.push_back(v.value_or("NULL"));
      out.push_back(row);
    }
    return out;
  }
  std::string Value(const std::string& sql) {
    auto r = Rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  std::string JobText(const std::string& commit = "", const std::string& properties = "") {
    return qv::Sprintf(
               "DATABASE: %s\nUSER: %s\nPASSWORD: %q\nHOST: %s\nPORT: %d\nVERSION: 2\nKAFKA:\n  INPUT:\n"
               "    SOURCE:\n      BROKERS: %q\n      TOPIC: %q\n"
               "    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n"
               "          TYPE: text\n      FORMAT: csv\n"
               "  OUTPUT:\n    TABLE: t\n  METADATA:\n    SCHEMA: public\n  COMMIT:\n    MAX_ROW: 10\n",
               db_, info_->user, info_->password, info_->host, info_->port, Mock().bootstrap(), topic_) +
           commit + properties;
  }

  std::shared_ptr<KafkaJob> Job(const std::string& text) {
    auto jc = kafkaconfig::ParseConfig(text);
    EXPECT_TRUE(jc.ok()) << jc.status().message();
    if (!jc.ok()) return nullptr;
    auto j = NewJob({*jc, config_, server_, "", "", text, nullptr});
    EXPECT_TRUE(j.ok()) << j.status().message();
    return j.ok() ? *j : nullptr;
  }

  qv::Status RunOnce(KafkaJob& j) {
    JobInitOptions o;
    o.QuitAtEOF = true;
    qv::Status st = j.Prepare(qv::Context::Background(), &o);
    if (!st.ok()) return st;
    return j.Do(qv::Context::Background());
  }

  void Produce(int from, int to, std::optional<int32_t> partition = std::nullopt) {
    std::vector<std::string> lines;
    for (int i = from; i < to; i++) lines.push_back(std::to_string(i) + ",v" + std::to_string(i));
    ASSERT_TRUE(Mock().Produce(topic_, lines, partition).ok());
  }
  int64_t HistoryRows() {
    std::string hist = Value(
        "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables WHERE schemaname = "
        "'public' AND tablename LIKE 'qvkafka%' LIMIT 1");
    return hist == "<none>" ? -1 : std::stoll(Value("SELECT count(*) FROM " + hist));
  }

  // The columns of every batch line of the progress logs in `dir`; `files`
  // counts the logs.
  static std::vector<std::vector<std::string>> ProgressLines(const std::string& dir, int* files = nullptr) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("progress_", 0) != 0) continue;
      if (files) ++*files;
      std::ifstream in(e.path());
      std::string line;
      while (std::getline(in, line)) {
        std::vector<std::string> col;
        size_t b = 0;
        for (size_t c; (c = line.find(',', b)) != std::string::npos; b = c + 1) col.push_back(line.substr(b, c - b));
        col.push_back(line.substr(b));
        if (col.size() == 11 && col[2] != "batch_id") out.push_back(std::move(col));
      }
    }
    return out;
  }

  static qvtestbed::ClusterInfo* info_;
  static std::shared_ptr<qvfdist::ServerImpl> server_;
  std::string db_, topic_;
  std::shared_ptr<db::QVDBConnection> conn_;
  std::shared_ptr<const ::common::Config> config_;
};
qvtestbed::ClusterInfo* KafkaJobTest::info_ = nullptr;
std::shared_ptr<qvfdist::ServerImpl> KafkaJobTest::server_;

// Two runs of one job: each loads exactly what is new, the history rows of
// each partition are contiguous and carry the version text, and the second
// run can attach the session the first one left.
TEST_F(KafkaJobTest, CsvRunsLoadEachMessageOnceWithContiguousHistory) {
  Produce(0, 45);
  auto j = Job(JobText());
  ASSERT_TRUE(j);
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "45");
  EXPECT_EQ(j->GetJobExecSummary().TotalAffectedRows, 45);
  Produce(45, 60);
  st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) FROM t"), "60/60");

  std::string hist = Value(
      "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' "
      "AND tablename <> 't' LIMIT 1");
  ASSERT_NE(hist, "<none>");
  auto rows = Rows("SELECT partitionId, beginOffset, endOffset, version FROM " + hist +
                   " ORDER BY partitionId, endTime, endOffset");
  ASSERT_FALSE(rows.empty());
  std::map<std::string, std::string> last;
  int64_t total = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r[3], "1.11.2");
    if (last.count(r[0])) EXPECT_EQ(last[r[0]], r[1]) << "partition " << r[0];
    last[r[0]] = r[2];
    total += std::stoll(r[2]) - std::stoll(r[1]);
  }
  EXPECT_EQ(total, 60);
}

// CONSISTENCY in upper case selects the at-least mode: the group gets the
// offsets and no history row is written.
TEST_F(KafkaJobTest, UpperCaseAtLeastCommitsToTheGroup) {
  Produce(0, 20);
  const std::string group = "g_" + topic_;
  auto j = Job(JobText("    CONSISTENCY: AT-LEAST\n", "  PROPERTIES:\n    group.id: " + group + "\n"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->commitMode(), KafkaJob::CommitMode::History);  // decided at preparation
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(j->commitMode(), KafkaJob::CommitMode::AtLeast);
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "20");
  auto committed = Mock().Committed(group, topic_);
  ASSERT_TRUE(committed.ok()) << committed.status().message();
  int64_t sum = 0;
  for (const auto& [p, o] : *committed) sum += o;
  EXPECT_EQ(sum, 20);
}

// A held history lock fails the preparation, closes what it opened and
// leaves the session key free: the job prepares once the lock is gone.
TEST_F(KafkaJobTest, HeldLockFailsPrepareAndLeavesNoSession) {
  Produce(0, 5);
  auto holder = Job(JobText());
  auto j = Job(JobText());
  ASSERT_TRUE(holder && j);
  JobInitOptions o;
  o.QuitAtEOF = true;
  ASSERT_TRUE(holder->Prepare(qv::Context::Background(), &o).ok());
  // The holder's session uses the same key; detach it by running it out.
  qv::Status st = holder->Do(qv::Context::Background());
  ASSERT_TRUE(st.ok()) << st.message();
  auto lock = Open("l");
  ASSERT_TRUE(lock.ok());
  auto key = LockValue(kafkaconfig::ParseConfig(JobText()).value()->GetConfigKey());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE((*lock)->Exec(qv::Sprintf("SELECT pg_advisory_lock(%d)", static_cast<int64_t>(*key))).ok());
  st = j->Prepare(qv::Context::Background(), &o);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("ForeignSourceKafka job failed to prepare"), std::string::npos) << st.message();
  (void)(*lock)->Close();
  Produce(5, 8);
  st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "8");
}

// Where a batch's offsets go decides what a failing database commit (a
// deferred constraint trigger) or a failing group commit does to the batch.
TEST_F(KafkaJobTest, CommitModesDecideWhatAFailedCommitCosts) {
  struct Case {
    std::string name, consistency;
    bool group;
    std::string failApi;     // a Kafka API failing once, instead of the database commit
    std::string firstError;  // part of the first run's error
    std::string afterRerun;  // rows in t after the second run
    bool historyRows;
  };
  const std::vector<Case> cases = {
      {"history", "", false, "", "", "5", true},
      {"at-most", "at-most", true, "", "", "0", false},
      {"at-least", "at-least", true, "", "", "5", false},
      {"at-least kafka", "at-least", true, "OffsetCommit", "Failed to save history after commit", "10", false},
      {"none", "none", true, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS flag; CREATE TABLE t (k int, v text); CREATE TABLE flag (on_ int)");
    Sql("CREATE OR REPLACE FUNCTION fail_commit() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 FROM flag) "
        "THEN RAISE EXCEPTION 'commit refused'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql");
    Sql("CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
        "EXECUTE FUNCTION fail_commit()");
    for (const auto& r : Rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE "
                              "'qvkafka\\_%'"))
      Sql("DROP TABLE public." + r[0]);
    topic_ = testing::Topic("commit");
    ASSERT_TRUE(Mock().CreateTopic(topic_, 1).ok());
    Produce(0, 5, 0);
    const std::string props =
        c.group ? "  PROPERTIES:\n    group.id: g_" + topic_ + "\n" : std::string();
    const std::string commit = c.consistency.empty() ? "" : "    CONSISTENCY: " + c.consistency + "\n";
    if (c.name == "none") {
      auto j = Job(JobText(commit, props));
      ASSERT_TRUE(j);
      qv::Status st = RunOnce(*j);
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(Value("SELECT count(*) FROM t"), "5");
      EXPECT_EQ(HistoryRows(), 0);
      continue;
    }
    if (c.failApi.empty())
      Sql("INSERT INTO flag VALUES (1)");
    else
      ASSERT_TRUE(Mock().Fail(c.failApi, 1, "GROUP_AUTHORIZATION_FAILED").ok());
    auto j = Job(JobText(commit, props));
    ASSERT_TRUE(j);
    qv::Status st = RunOnce(*j);
    ASSERT_FALSE(st.ok());
    if (!c.firstError.empty()) EXPECT_NE(st.message().find(c.firstError), std::string::npos) << st.message();
    Sql("DELETE FROM flag");
    st = RunOnce(*j);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Value("SELECT count(*) FROM t"), c.afterRerun);
    EXPECT_EQ(HistoryRows() > 0, c.historyRows);
  }
}

// The ways a run ends without data: idle, cancelled on a quiet topic, and a
// failing teardown statement after a good run.
TEST_F(KafkaJobTest, IdleCancelAndTeardownEnds) {
  {
    auto j = Job(JobText("    IDLE_DURATION: 2000\n"));
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->Prepare(qv::Context::Background(), nullptr).ok());
    qv::Status st = j->Do(qv::Context::Background());
    EXPECT_TRUE(st.ok()) << st.message();
  }
  {
    auto j = Job(JobText());
    ASSERT_TRUE(j);
    auto run = qv::WithCancel(qv::Context::Background());
    ASSERT_TRUE(j->Prepare(run.ctx, nullptr).ok());
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      run.Cancel();
    });
    qv::Status st = j->Do(run.ctx);
    stopper.join();
    EXPECT_TRUE(st.Is(ErrStoppedByUser)) << st.message();
  }
  {
    Produce(0, 3);
    auto j = Job(JobText() + "  TASK:\n    TEARDOWN_SQL: SELECT * FROM no_such_table\n");
    ASSERT_TRUE(j);
    qv::Status st = RunOnce(*j);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("no_such_table"), std::string::npos) << st.message();
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");
  }
}

// Runs that end at the partitions' end record what they loaded up to that
// end: one whose last batch is filled exactly (10 messages in one partition,
// MAX_ROW 10), and one of a job that finds nothing new, which still counts
// its 0 rows and writes its place for every partition. The prepare
// statement gives the reader time to reach the end before the first batch.
TEST_F(KafkaJobTest, RunsEndingAtTheEndRecordTheirPlace) {
  const std::string dir = ScratchDir("kafkaend");
  auto cfg = std::make_shared<::common::Config>(*config_);
  cfg->SetLoggingDir(dir);
  config_ = cfg;
  auto latest = [&] {
    std::string hist = Value(
        "SELECT quote_ident(schemaname) || '.' || quote_ident(tablename) FROM pg_tables WHERE schemaname = "
        "'public' AND tablename LIKE 'qvkafka%' LIMIT 1");
    if (hist == "<none>") return hist;
    return Value("SELECT string_agg(partitionId || ':' || endOffset, ' ' ORDER BY partitionId) "
                 "FROM (SELECT *, rank() OVER (PARTITION BY partitionId ORDER BY endTime DESC) AS r FROM " +
                 hist + ") h WHERE r = 1");
  };
  struct Case {
    int to;                 // messages in partition 0 after this run's produce
    int64_t affected;       // the fresh job's summary after its run
    std::string rows, place;  // table t as count, the latest end offset of each partition
  };
  int from = 0;
  for (const Case& c : {Case{10, 10, "10", "0:10 1:0 2:0"}, Case{10, 0, "10", "0:10 1:0 2:0"},
                        Case{25, 15, "25", "0:25 1:0 2:0"}}) {
    SCOPED_TRACE(c.to);
    Produce(from, c.to, 0);
    from = c.to;
    const int64_t before = HistoryRows();
    auto j = Job(JobText() + "  TASK:\n    PREPARE_SQL: SELECT pg_sleep(0.5)\n");
    ASSERT_TRUE(j);
    qv::Status st = RunOnce(*j);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) FROM t"), c.rows + "/" + c.rows);
    EXPECT_EQ(j->GetJobExecSummary().TotalAffectedRows, c.affected);
    EXPECT_EQ(latest(), c.place);
    // Every batch the run made wrote one row per partition, and it made one
    // at least.
    const int64_t added = HistoryRows() - std::max<int64_t>(before, 0);
    EXPECT_GT(added, 0);
    EXPECT_EQ(added % 3, 0);
  }
  int64_t inserted = 0;
  for (const auto& col : ProgressLines(dir)) inserted += std::stoll(col[8]);
  EXPECT_EQ(inserted, 25);
}

// The job's description blanks the database password and every Kafka
// property that holds a secret; other properties stay.
TEST_F(KafkaJobTest, InfoBlanksSecrets) {
  const std::string text = JobText("", "  PROPERTIES:\n    sasl.password: pw1\n    ssl.key.pem: pem1\n"
                                       "    oauth.client.secret.value: s1\n    client.id: visible\n");
  auto j = Job(text);
  ASSERT_TRUE(j);
  auto pb = j->PBInfo();
  ASSERT_TRUE(pb.ok()) << pb.status().message();
  const std::string y = (*pb)->yaml_content();
  for (const std::string& secret : std::vector<std::string>{"pw1", "pem1", "s1\n", info_->password})
    if (!secret.empty()) EXPECT_EQ(y.find(": " + secret), std::string::npos) << secret << " in\n" << y;
  EXPECT_NE(y.find("visible"), std::string::npos) << y;

  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"a: 1\nsasl.PASSWORD: x\n", "a: 1\nsasl.PASSWORD: *\n"},
           {"k:\n  ssl.key.pem: |\n    line1\n    line2\n  next: 2", "k:\n  ssl.key.pem: *\n  next: 2"},
           {"\"my_secret_id\": v", "\"my_secret_id\": *"},
           {"passwords: v\npem_not: v", "passwords: v\npem_not: *"},
       })
    EXPECT_EQ(MaskSecrets(c.in, "*"), c.out) << c.in;
}

// A run killed in the middle of its load leaves only whole batches with
// their history rows; a rerun (once the dead backend let go of the lock)
// loads the rest: every message exactly once.
TEST_F(KafkaJobTest, KilledRunIsResumedExactlyOnce) {
  Produce(0, 3000);
  const std::string dir = ScratchDir("kafkajob");
  const std::string job = dir + "/job.yaml";
  std::ofstream(job) << JobText();
  {
    ChildProcess child({"--job", job, "--log-dir", dir}, KAFKALOAD_RUN);
    bool loading = false;
    for (int i = 0; i < 600 && !loading; ++i) {
      loading = Value("SELECT count(*) FROM t") != "0";
      if (!loading) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(loading);
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  for (int i = 0; i < 600 && Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ChildProcess rerun({"--job", job, "--log-dir", dir, "--quit-at-eof"}, KAFKALOAD_RUN);
  std::string line;
  ASSERT_TRUE(rerun.WaitFor([](const std::string& l) { return l.rfind("status: ", 0) == 0; }));
  EXPECT_EQ(rerun.Wait(), 0);
  EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) || '/' || min(k) || '/' || max(k) FROM t"),
            "3000/3000/0/2999");
}

// Two target tables give two progress lines per batch; each run writes its
// own progress log (the end of a run closes the last one), so the lines of
// both runs add up to what each table got.
TEST_F(KafkaJobTest, ProgressLinesPerTableAndRun) {
  Sql("CREATE TABLE t2 (k int, v text)");
  const std::string dir = ScratchDir("kafkaprogress");
  auto cfg = std::make_shared<::common::Config>(*config_);
  cfg->SetLoggingDir(dir);
  config_ = cfg;
  std::string text = JobText();
  const std::string one = "  OUTPUT:\n    TABLE: t\n";
  text.replace(text.find(one), one.size(),
               "  OUTPUTS:\n    - TABLE: t\n      SCHEMA: public\n    - TABLE: t2\n      SCHEMA: public\n");
  auto j = Job(text);
  ASSERT_TRUE(j);
  j->Lock();
  auto early = j->Subscribe(qv::Context::Background());
  j->Unlock();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.status().message(), "job progress is nil");

  Produce(0, 20);
  ASSERT_TRUE(RunOnce(*j).ok());
  Produce(20, 30);
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM t) || '/' || (SELECT count(*) FROM t2)"), "30/30");

  int files = 0, lines = 0;
  int64_t inserted = 0;
  for (const auto& col : ProgressLines(dir, &files)) {
    ++lines;
    EXPECT_EQ(col[3].size(), std::string("20261226 18:25:55.48500").size()) << col[3];
    EXPECT_NE(col[6].find("/sec"), std::string::npos) << col[6];
    EXPECT_EQ(std::stoll(col[8]) + std::stoll(col[9]), std::stoll(col[10])) << col[8];
    inserted += std::stoll(col[8]);
  }
  EXPECT_GE(files, 1);  // two, unless both runs started within the log name's time resolution
  EXPECT_EQ(lines % 2, 0);
  EXPECT_EQ(inserted, 60);
  j->Lock();
  auto late = j->Subscribe(qv::Context::Background());
  j->Unlock();
  ASSERT_TRUE(late.ok());
  std::optional<BatchProgressPtr> r;
  EXPECT_EQ((*late)->Recv(qv::Context::Background(), r), flow::ChanResult::kClosed);
}

// Two targets, one ahead: the one behind catches up alone, and neither
// gets a message twice.
TEST_F(KafkaJobTest, TargetBehindCatchesUpAlone) {
  Sql("CREATE TABLE t2 (k int, v text)");
  std::string text = JobText();
  const std::string one = "  OUTPUT:\n    TABLE: t\n";
  text.replace(text.find(one), one.size(),
               "  OUTPUTS:\n    - TABLE: t\n      SCHEMA: public\n    - TABLE: t2\n      SCHEMA: public\n");
  Produce(0, 10);
  auto j = Job(text);
  ASSERT_TRUE(j);
  ASSERT_TRUE(RunOnce(*j).ok());
  // t forgets everything: it is now behind t2 on every partition.
  auto tables = Rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE 'qvkafka\\_%' "
                     "ORDER BY 1");
  ASSERT_EQ(tables.size(), 2u);
  auto kafkaconf = kafkaconfig::ParseConfig(text);
  ASSERT_TRUE(kafkaconf.ok());
  auto hist = KafkaGetTargetHistoryTables(**kafkaconf);
  ASSERT_TRUE(hist.count("\"public\".\"t\""));
  Sql("TRUNCATE t; TRUNCATE " + hist["\"public\".\"t\""]);
  Produce(10, 15);
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) FROM t"), "15/15");
  EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) FROM t2"), "15/15");
}

// A worker failure (the transformer refuses a message) ends the run in
// error with the worker's own message.
TEST_F(KafkaJobTest, WorkerFailureEndsTheRunInError) {
  ASSERT_TRUE(Mock().Produce(topic_, {"1,a", "2,b"}, 0).ok());
  ASSERT_TRUE(Mock().Produce(topic_, {"fail"}, 1).ok());
  std::string text = JobText();
  const std::string at = "  OUTPUT:\n";
  text.insert(text.find(at), std::string("    TRANSFORMER:\n      PATH: ") + QVTR_GOOD + "\n      TRANSFORM: Transform\n");
  auto j = Job(text);
  ASSERT_TRUE(j);
  qv::Status st = RunOnce(*j);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("cannot transform fail"), std::string::npos) << st.message();
}

// JSON values (json_in) and key, value and META records
// (multi_container_in) land as rows, with their history rows.
TEST_F(KafkaJobTest, JsonAndContainerMessagesLand) {
  auto withInput = [&](const std::string& input, const std::string& table) {
    std::string text = JobText();
    const size_t from = text.find("    VALUE:\n"), to = text.find("  OUTPUT:\n");
    text.replace(from, to - from, input);
    const std::string out = "    TABLE: t\n";
    text.replace(text.find(out), out.size(), "    TABLE: " + table + "\n");
    return text;
  };
  auto json = [](const std::string& name) {
    return "      COLUMNS:\n        - NAME: " + name + "\n          TYPE: json\n      FORMAT: json\n";
  };
  Sql("CREATE TABLE j (doc json)");
  ASSERT_TRUE(Mock().Produce(topic_, {R"({"a":1})", R"({"a":2,"b":[1,2]})", R"({"a":3})"}).ok());
  auto j = Job(withInput("    VALUE:\n" + json("doc"), "j"));
  ASSERT_TRUE(j);
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) || '/' || sum((doc->>'a')::int) FROM j"), "3/6");

  Sql("CREATE TABLE kv (kd json, vd json, m json)");
  topic_ = testing::Topic("kv");
  ASSERT_TRUE(Mock().CreateTopic(topic_, 2).ok());
  ASSERT_TRUE(Mock().Produce(topic_, {R"({"id":1}|{"v":"x"})", R"({"id":2}|{"v":"y"})"}, 1, "|").ok());
  auto kv = Job(withInput("    KEY:\n" + json("kd") + "    VALUE:\n" + json("vd") + "    META:\n" + json("m"), "kv"));
  ASSERT_TRUE(kv);
  st = RunOnce(*kv);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Rows("SELECT kd->>'id', vd->>'v', m->>'partition', m->>'offset', m->>'topic' FROM kv ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"1", "x", "1", "0", topic_}, {"2", "y", "1", "1", topic_}}));
  EXPECT_GE(HistoryRows(), 1);
}

// Rejected rows below ERROR_LIMIT show in the progress lines and the totals;
// a batch over it fails the run with the database's message (exit 3).
TEST_F(KafkaJobTest, ErrorLimitCountsRejectsAndFailsOverIt) {
  const std::string dir = ScratchDir("kafkalimit");
  auto cfg = std::make_shared<::common::Config>(*config_);
  cfg->SetLoggingDir(dir);
  config_ = cfg;
  std::string text = JobText();
  text.insert(text.find("  OUTPUT:\n"), "    ERROR_LIMIT: 5\n");
  std::vector<std::string> lines;
  for (int i = 0; i < 20; i++) lines.push_back(i == 3 || i == 11 ? "bad" + std::to_string(i) + ",x" : std::to_string(i) + ",v");
  ASSERT_TRUE(Mock().Produce(topic_, lines, 0).ok());
  auto j = Job(text);
  ASSERT_TRUE(j);
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "18");
  EXPECT_EQ(j->GetJobExecSummary().TotalRejectedRows, 2);
  int64_t rejected = 0;
  for (const auto& col : ProgressLines(dir)) rejected += std::stoll(col[9]);
  EXPECT_EQ(rejected, 2);

  lines.clear();
  for (int i = 0; i < 60; i++) lines.push_back("bad,x");
  ASSERT_TRUE(Mock().Produce(topic_, lines, 0).ok());
  const std::string job = dir + "/job.yaml";
  std::ofstream(job) << text;
  ChildProcess run({"--job", job, "--log-dir", dir, "--quit-at-eof"}, KAFKALOAD_RUN);
  std::vector<std::string> seen;
  EXPECT_TRUE(run.WaitFor([](const std::string& l) { return l.rfind("message: ", 0) == 0; }, &seen));
  EXPECT_EQ(run.Wait(), 3);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].rfind("status: Error", 0), 0u) << seen[seen.size() - 2];
  EXPECT_NE(seen.back().find("Failed to execute batch: "), std::string::npos) << seen.back();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "18");
}

// A broker check that fails after the connection was opened fails the
// preparation, closes the connection and leaves the session key free.
TEST_F(KafkaJobTest, FailingBrokerCheckFailsPrepareAndClosesAll) {
  std::string text = JobText();
  const std::string brokers = qv::Sprintf("BROKERS: %q", Mock().bootstrap());
  text.replace(text.find(brokers), brokers.size(), "BROKERS: \"127.0.0.1:1\"");
  auto j = Job(text);
  ASSERT_TRUE(j);
  const std::string key = kafkaconfig::ParseConfig(text).value()->GetConfigKey();
  qv::Status st = j->Prepare(qv::Context::Background(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("ForeignSourceKafka job failed to prepare: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("fail to get kafka meta data"), std::string::npos) << st.message();
  for (int i = 0; i < 100 && Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + key + "'") != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + key + "'"), "0");
  Produce(0, 4);
  auto good = Job(JobText());
  ASSERT_TRUE(good);
  st = RunOnce(*good);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "4");
}

// A QUIT_AT_EOF_AFTER already past ends a run at the end of the data
// although the start options did not ask for it.
TEST_F(KafkaJobTest, QuitAtEofAfterPastEndsTheRun) {
  Produce(0, 7);
  auto j = Job(JobText() + "SCHEDULE:\n  QUIT_AT_EOF_AFTER: \"00:00:00\"\n");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Prepare(qv::Context::Background(), nullptr).ok());
  qv::Status st = j->Do(qv::Context::Background());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "7");
}

// Partition status, the load estimate and the job keys of explicit
// partition lists.
TEST_F(KafkaJobTest, PartitionStatusLoadAndJobKeys) {
  auto j = Job(JobText());
  ASSERT_TRUE(j);
  j->Lock();
  auto none = j->GetJobPartitionStatus(0);
  j->Unlock();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(api::ToGrpcStatus(none.status()).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(none.status().message(), "Partition not found");
  Produce(0, 5, 1);
  ASSERT_TRUE(RunOnce(*j).ok());
  j->Lock();
  auto one = j->GetJobPartitionStatus(1);
  auto invalid = j->GetJobPartitionStatus(-1);
  auto absent = j->GetJobPartitionStatus(7);
  j->Unlock();
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(one->first, 5);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(api::ToGrpcStatus(invalid.status()).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(invalid.status().message(), "Partition ID is invalid");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.status().message(), "Partition not found");

  EXPECT_EQ(j->EstimateLoad().value_or(-1), 3);
  std::string text = JobText();
  text.insert(text.find("  OUTPUT:\n"),
              std::string("    TRANSFORMER:\n      PATH: ") + QVTR_GOOD + "\n      TRANSFORM: Transform\n");
  auto tj = Job(text);
  ASSERT_TRUE(tj);
  EXPECT_EQ(tj->EstimateLoad().value_or(-1), 6);

  EXPECT_EQ(generateJobkey("abc", {0, 1}), "3f8053cd3d6d4b67dfcfa165fae62a39");
  auto key = [&](const std::string& partitions) {
    std::string t = JobText();
    if (!partitions.empty()) t.insert(t.find("    VALUE:\n"), "      PARTITIONS: " + partitions + "\n");
    return getJobKey(*kafkaconfig::ParseConfig(t).value());
  };
  EXPECT_EQ(key(""), kafkaconfig::ParseConfig(JobText()).value()->GetConfigKey());
  EXPECT_EQ(key("(0,1)"), key("(1,0)"));
  EXPECT_EQ(key("(0,1)"), key("(0...1)"));
  EXPECT_NE(key("(0,1)"), key("(2,3)"));
  EXPECT_NE(key("(0,1)"), key(""));
}

// The dry run's reply stream: the context ends when the test says so.
struct TestDryRunStream : DryRunStream {
  qv::ContextWithCancel call = qv::WithCancel(qv::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> replies;
  qv::Context Context() const override { return call.ctx; }
  qv::Status Send(const std::string& d) override {
    std::lock_guard<std::mutex> lk(mu);
    replies.push_back(d);
    cv.notify_all();
    return qv::Status();
  }
  bool WaitReply() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return !replies.empty(); });
  }
};

// A dry run on a task of its own, ended (the stream cancelled) on every way
// out of the test.
struct DryRunCall {
  TestDryRunStream& stream;
  std::thread task;
  void End() {
    stream.call.Cancel();
    if (task.joinable()) task.join();
  }
  ~DryRunCall() { End(); }
};

// The dry run: its notes, the rows a reader of the external table gets
// (from the history offsets, not the group's), and nothing committed.
TEST_F(KafkaJobTest, DryRunReportsServesAndCommitsNothing) {
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string group = "g_" + topic_;
  std::string text = JobText("", "  PROPERTIES:\n    group.id: " + group + "\n") +
                     "  TASK:\n    PREPARE_SQL: SELECT 1\n    TEARDOWN_SQL: SELECT 2\n";
  text.insert(text.find("  OUTPUT:\n"), "    ERROR_LIMIT: 5\n");
  Produce(0, 10, 0);
  {
    auto first = Job(text);
    ASSERT_TRUE(first);
    qv::Status st = RunOnce(*first);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  const auto committed = Mock().Committed(group, topic_);
  const int64_t history = HistoryRows();
  Produce(10, 15, 0);

  auto j = Job(text);
  ASSERT_TRUE(j);
  TestDryRunStream stream;
  qv::Status result;
  DryRunCall dry{stream, std::thread([&] { result = j->DryRun(nullptr, stream); })};
  ASSERT_TRUE(stream.WaitReply());
  const std::string reply = stream.replies[0];
  EXPECT_NE(reply.find("jobtype: KafkaJob"), std::string::npos) << reply;
  struct Note {
    std::string text;
    int times;
  };
  for (const auto& n : std::vector<Note>{{"tracking table name: \"public\".\"qvkafka", 1},
                                         {"progress log file name: progress_", 1},
                                         {"error sql query: SELECT cmdtime", 1},
                                         {"clean up error table: SELECT qv_truncate_error_log('", 1},
                                         {"get failing batch query: SELECT * FROM qvssbackup_", 1},
                                         {"prepare sql: SELECT 1", 1},
                                         {"teardown sql: SELECT 2", 1}})
    EXPECT_EQ(count(reply, n.text), n.times) << n.text << " in\n" << reply;
  // The reply's statements of the external table are tried in the database,
  // as a user tries them: the first run's table is made again with this
  // run's session token, which the earlier LOCATION lacks. A scan of it then
  // gets one poll, from offset 10 on. The job waits for as many readers as
  // the cluster has primaries: the stand-in plays that many. The session is
  // attached after the reply.
  int tried = 0;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("DROP EXTERNAL TABLE", 0) == 0 || line.rfind("CREATE READABLE EXTERNAL TABLE", 0) == 0) {
      Sql(line);
      ++tried;
    }
  }
  ASSERT_EQ(tried, 2) << reply;
  const std::string ext = Value("SELECT reloid::regclass::text FROM pg_exttable");
  ASSERT_NE(ext, "<none>");
  Sql("SET qvhost.ext_segments = " +
      Value("SELECT count(*) FROM qv_segment_configuration WHERE content > -1 AND role = 'p'"));
  db::ResultSet got;
  qv::Status read;
  for (int i = 0; i < 300; i++) {
    got = {};
    read = conn_->Select(&got, "SELECT count(*), min(k), max(k) FROM " + ext);
    if (read.ok() || read.message().find("404") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_GE(std::stoll(got.rows[0][0].value_or("0")), 1);
  EXPECT_EQ(got.rows[0][1].value_or("NULL"), "10");
  EXPECT_LE(std::stoll(got.rows[0][2].value_or("99")), 14);
  // Its one batch read, the dry run ends by itself.
  dry.task.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "10");
  EXPECT_EQ(HistoryRows(), history);
  auto after = Mock().Committed(group, topic_);
  ASSERT_TRUE(committed.ok() && after.ok());
  EXPECT_EQ(*after, *committed);
  // The session is gone with the call: the job itself runs on.
  qv::Status st = RunOnce(*j);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(DISTINCT k) || '/' || count(*) FROM t"), "15/15");
}

// Dry-run notes as the configuration decides them.
TEST_F(KafkaJobTest, DryRunNotes) {
  Sql("CREATE TABLE t2 (k int, v text)");
  std::string two = JobText();
  const std::string one = "  OUTPUT:\n    TABLE: t\n";
  two.replace(two.find(one), one.size(),
              "  OUTPUTS:\n    - TABLE: t\n      SCHEMA: public\n    - TABLE: t2\n      SCHEMA: public\n");
  struct Case {
    std::string name, text, limit;  // limit: forced after parsing
    std::string error;              // a failure before the reply
    std::vector<std::pair<std::string, int>> notes;
  };
  const std::vector<Case> cases = {
      {"error limit 1", JobText(), "1", "error limit is invalid, can not be value 1", {}},
      {"two outputs, no limit", two, "", "",
       {{"tracking table name: ", 2}, {"get failing batch query: ", 2}, {"error sql query", 0},
        {"clean up error table", 0}, {"prepare sql", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jc = kafkaconfig::ParseConfig(c.text);
    ASSERT_TRUE(jc.ok()) << jc.status().message();
    if (!c.limit.empty()) (*jc)->Input.ErrorLimit.MutableText() = c.limit;
    auto j = NewJob({*jc, config_, server_, "", "", c.text, nullptr});
    ASSERT_TRUE(j.ok());
    TestDryRunStream stream;
    if (!c.error.empty()) {
      qv::Status st = (*j)->DryRun(nullptr, stream);
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
      EXPECT_TRUE(stream.replies.empty());
      continue;
    }
    qv::Status result;
    DryRunCall dry{stream, std::thread([&] { result = (*j)->DryRun(nullptr, stream); })};
    ASSERT_TRUE(stream.WaitReply());
    dry.End();
    EXPECT_TRUE(result.Is(qv::ErrCanceled)) << result.message();
    for (const auto& [note, times] : c.notes) {
      int n = 0;
      for (size_t at = stream.replies[0].find(note); at != std::string::npos; at = stream.replies[0].find(note, at + 1)) ++n;
      EXPECT_EQ(n, times) << note << " in\n" << stream.replies[0];
    }
  }
  // The test program prints the reply and serves until it is stopped (or
  // its one batch is read).
  const std::string dir = ScratchDir("kafkadry");
  std::ofstream(dir + "/job.yaml") << JobText();
  ChildProcess dry({"--job", dir + "/job.yaml", "--log-dir", dir, "--dryrun"}, KAFKALOAD_RUN);
  EXPECT_TRUE(dry.WaitFor([](const std::string& l) { return l.find("tracking table name: ") != std::string::npos; }));
  dry.Signal(SIGTERM);
  EXPECT_EQ(dry.Wait(), 0);
}

// A subscriber that reads nothing is dropped at the 51st record; one that
// keeps reading gets them all.
TEST(KafkaProgressTest, SlowSubscriberDroppedAtRecord51) {
  auto cfg = testing::JobFile().Parse();
  ASSERT_TRUE(cfg.ok());
  auto store = KafkaHistoryStore::NewDetached(*cfg);
  store->Init({{0, 0}});
  KafkaProgress p(store.get(), nullptr);
  auto slow = p.Subscribe(qv::Context::Background());
  auto fast = p.Subscribe(qv::Context::Background());
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::optional<BatchProgressPtr> r;
    while (fast->Recv(qv::Context::Background(), r) == flow::ChanResult::kOk) ++got;
  });
  // One record at a time, each taken by the reading subscriber before the
  // next: only the subscriber that reads nothing may fill its buffer.
  for (int i = 0; i < 51; i++) {
    progressMessage m;
    m.batchID = i;
    m.insertedRows = i;
    ASSERT_TRUE(p.RecordProgressForBatch(m).ok());
    for (int w = 0; w < 2000 && got.load() <= i; w++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(got.load(), i + 1);
  }
  EXPECT_TRUE(p.Running());  // waits for the broadcast round to finish
  std::optional<BatchProgressPtr> r;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(slow->TryRecv(r));
    EXPECT_EQ((*r)->InsertedRows, i);
  }
  EXPECT_EQ(slow->Recv(qv::Context::Background(), r), flow::ChanResult::kClosed);
  p.EndProgress();
  reader.join();
  EXPECT_EQ(got.load(), 51);
}

}  // namespace
}  // namespace qvss::kafkaload
