// The RabbitMQ queue and stream jobs against the testbed cluster and the
// fixture's broker: what a crash around a commit leaves behind per
// consistency mode, the stream start positions, the history store's lock
// and alignment, the queue's QoS, acknowledgements and TLS, and how a run
// ends when the broker goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <thread>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/loader/rabbitmq/queue.h"
#include "qvss/server/loader/rabbitmq/stream/client.h"
#include "qvss/server/loader/rabbitmq/stream_job.h"
#include "qvss/server/loader/test/testbed_fixture.h"

namespace qvss {
namespace {

std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = st;
  return out;
}

const std::string kBroker = std::string(QV_RUN_DIR) + "/rabbitmq/default";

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
  std::string Ctl(const std::string& args) {
    return Shell(std::string(QVRMQ_SCRIPT) + " ctl --dir " + kBroker + " -- " + args + " 2>&1");
  }

  struct JobSpec {
    bool stream = true;
    std::string consistency = "strong";
    int maxRow = 100;
    std::string source;  // more SOURCE lines
    std::string properties = "    eof.when.idle: \"1500\"\n";
    std::string outputs;  // an OUTPUTS section instead of OUTPUT
    std::string server;   // SERVER instead of the plain AMQP or stream address
    std::string input;    // more INPUT lines (META, TRANSFORMER)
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
           "\n    MINIMAL_INTERVAL: 600000\n    CONSISTENCY: " + s.consistency + "\n  PROPERTIES:\n" + s.properties;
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
  std::shared_ptr<common::ForeignSourceQorvaneTargetJob> InProcess(const std::string& text) {
    auto jc = parse::OmniParseToJobConfig(text);
    EXPECT_TRUE(jc.ok()) << jc.status().message();
    if (!jc.ok()) return nullptr;
    auto rc = (*jc)->ForeignSourceRabbitMQ;
    return rc->GetQueue().empty() ? rabbitmq::NewStreamJob(rc, "", "", text, config_, server_)
                                  : rabbitmq::NewQueueJob(rc, "", "", text, config_, server_);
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

}  // namespace
}  // namespace qvss
