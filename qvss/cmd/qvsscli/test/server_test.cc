// qvsscli against a real qvss, the testbed cluster and a mock Kafka cluster:
// jobs submitted, started, listed, followed, waited for and removed by the
// client as a user runs it, with the exit statuses scripts rely on.
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/child_process.h"
#include "qvtestbed/kafka_mock.h"
#include "qvtestbed/testbed.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using clitest::Printed;
using clitest::RunCli;

const std::string kCli = QVSSCLI;
const std::string kLoader = QVKAFKA;

struct Env {
  qvtestbed::ClusterInfo cluster;
  std::string db, dir, port;
  std::optional<qvtestbed::KafkaMock> kafka;
  std::unique_ptr<qvss::testing::ChildProcess> qvss;
};
Env* env = nullptr;

std::string Query(const std::string& sql) {
  PGconn* c = PQconnectdb(env->cluster.ConnString(env->db).c_str());
  std::string out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    else out = std::string("error: ") + PQerrorMessage(c);
    PQclear(r);
  } else {
    out = std::string("error: ") + PQerrorMessage(c);
  }
  PQfinish(c);
  return out;
}

// A Kafka job file without a password: qvss reads it from its PGPASSFILE.
std::string KafkaJob(const std::string& topic, const std::string& table, const std::string& extra = "") {
  return qv::Sprintf(
      "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nKAFKA:\n  INPUT:\n    SOURCE:\n"
      "      BROKERS: %s\n      TOPIC: %s\n      FALLBACK_OFFSET: earliest\n"
      "    VALUE:\n      COLUMNS:\n        - NAME: doc\n          TYPE: json\n      FORMAT: json\n"
      "  OUTPUT:\n    TABLE: %s\n    MAPPING:\n      id: (doc->>'id')::int\n      item: doc->>'item'\n"
      "  COMMIT:\n    MAX_ROW: 100\n    MINIMAL_INTERVAL: 200\n%s",
      env->db, env->cluster.user, env->cluster.host, env->cluster.port, env->kafka->bootstrap(), topic, table, extra);
}

std::string WriteJob(const std::string& name, const std::string& text) {
  std::string path = env->dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

clitest::RunResult Cli(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), {"--qvss-port", env->port});
  return RunCli(kCli, args, "", cwd);
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Env;
    auto cluster = qvtestbed::Cluster();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    env->cluster = *cluster;
    auto db = qvtestbed::FreshDatabase("cli");
    ASSERT_TRUE(db.ok()) << db.status().message();
    env->db = *db;
    env->dir = std::string(QV_RUN_DIR) + "/cli/server_" + std::to_string(getpid());
    std::filesystem::remove_all(env->dir);
    std::filesystem::create_directories(env->dir + "/jobstore");
    auto kafka = qvtestbed::KafkaMock::Start(env->dir + "/kafka", 1, {"orders:2", "idle:1", "bad:1", "solo:2", "solobad:1", "sigint:1", "dry:1"});
    ASSERT_TRUE(kafka.ok()) << kafka.status().message();
    env->kafka = *kafka;
    env->port = clitest::FreePort();
    std::string conf = env->dir + "/qvss.json";
    std::ofstream(conf) << qv::Sprintf(
        R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %s}, "Qvfdist": {"Host": "127.0.0.1", "Port": %s},)"
        R"( "JobStore": {"File": {"Directory": "%s"}}})",
        env->port, clitest::FreePort(), env->dir + "/jobstore");
    setenv("PGPASSFILE", env->cluster.passfile.c_str(), 1);
    env->qvss = std::make_unique<qvss::testing::ChildProcess>(
        std::vector<std::string>{"-c", conf, "-l", env->dir + "/log"}, QVSS);
    std::ofstream(env->dir + "/qvss.pid") << env->qvss->pid() << "\n";
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      ready = Cli({"--version"}).out.find("Server version is 1.11.2") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << "qvss did not answer";
    ASSERT_EQ(Query("CREATE TABLE orders (id int, item text); CREATE TABLE idle (id int, item text); "
                    "CREATE TABLE bad (id int, item text); CREATE TABLE solo (id int, item text); "
                    "CREATE TABLE solobad (id int, item text); CREATE TABLE sigint (id int, item text); "
                    "CREATE TABLE dry (id int, item text); SELECT 'ok'"),
              "ok");
  }
  static void TearDownTestSuite() {
    if (!env) return;
    if (env->qvss) {
      env->qvss->Signal(SIGTERM);
      env->qvss->Wait();
    }
    if (env->kafka) (void)env->kafka->Stop();
    std::filesystem::remove_all(env->dir);
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env || !env->qvss) GTEST_SKIP() << "no server";
  }
};

TEST_F(ServerTest, KafkaJobLandsItsRows) {
  ASSERT_TRUE(env->kafka->Produce("orders", {R"({"id": 1, "item": "a"})", R"({"id": 2, "item": "b"})",
                                             R"({"id": 3, "item": "c"})"}).ok());
  std::string job = WriteJob("orders.yaml", KafkaJob("orders", "orders"));
  auto r = Cli({"submit", job});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("JobName: orders"));
  r = Cli({"start", "--quit-at-eof", "orders"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Job orders is started"));
  r = Cli({"wait", "orders"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Query("SELECT count(*) || ':' || string_agg(item, ',' ORDER BY id) FROM orders"), "3:a,b,c");
  r = Cli({"status", "orders"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Job orders, status JOB_SUCCESS"));
  // Submitting the same file again while it does not run replaces it.
  EXPECT_EQ(Cli({"submit", job}).status, 0);
  EXPECT_EQ(Cli({"remove", "orders"}).status, 0);
}

TEST_F(ServerTest, ListRowsProgressAndForcedSubmit) {
  std::string job = WriteJob("idle.yaml", KafkaJob("idle", "idle"));
  ASSERT_EQ(Cli({"submit", job, "--name", "idler"}).status, 0);
  // The file and unload jobs are only submitted, to show their sources.
  std::string file_job = WriteJob(
      "files.yaml",
      qv::Sprintf("DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n"
                  "      URL: file:///data/in.csv\n    VALUE:\n      COLUMNS:\n        - NAME: a\n          TYPE: text\n"
                  "      FORMAT: csv\n  OUTPUT:\n    TABLE: idle\n",
                  env->db, env->cluster.user, env->cluster.host, env->cluster.port));
  std::string unload_job = WriteJob(
      "unload.yaml", qv::Sprintf("version: v3\nsources:\n  - qvdb:\n      host: %s\n      port: %d\n      user: %s\n"
                                 "      database: %s\n      tables:\n        - table: orders\n          schema: public\n"
                                 "targets:\n  - file:\n      url: file://%s/out.csv\n      content:\n        csv:\n"
                                 "          columns:\n            - name: id\n",
                                 env->cluster.host, env->cluster.port, env->cluster.user, env->db, env->dir));
  auto r = Cli({"submit", "--id-only", file_job, unload_job});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Printed(r.out), "filesunload\n");

  std::unique_ptr<qvss::testing::ChildProcess> progress;
  // A running job's row carries the server's status message ("(on %s)").
  r = Cli({"start", "idler"});
  ASSERT_EQ(r.status, 0) << r.out;
  progress = std::make_unique<qvss::testing::ChildProcess>(
      std::vector<std::string>{"--qvss-port", env->port, "-l", env->dir + "/log", "progress", "idler"}, kCli);

  r = Cli({"list"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The database column is one blank wider than the suite's database name
  // when that is as long as the column.
  const std::string dbw = std::to_string(std::max<size_t>(16, env->db.size() + 1));
  std::string row = "%-36s%-36s%-16s%-8d%-" + dbw + "s%-16s%-32s%-16s%-8s\n";
  std::string header = qv::Sprintf("%-36s%-36s%-16s%-8s%-" + dbw + "s%-16s%-32s%-16s%-8s\n", "JobName", "JobID",
                                   "QVHost", "QVPort", "DataBase", "Schema", "Table", "Topic", "Status");
  // The ids are the server's: take them from the rows.
  auto id_of = [](const std::string& out, const std::string& name) {
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
      if (line.rfind(name + " ", 0) == 0) return line.substr(36, line.find(' ', 36) - 36);
    }
    return std::string();
  };
  std::string idler = id_of(r.out, "idler");
  ASSERT_FALSE(idler.empty()) << r.out;
  EXPECT_EQ(Printed(r.out), header + qv::Sprintf(row, "idler", idler, env->cluster.host, env->cluster.port, env->db,
                                                 "public", "idle", "idle", "JOB_RUNNING(on job is running)"));

  // The header comes at once, before any batch; then the rows of the batch
  // the job loads; the stream ends when the job stops.
  std::vector<std::string> seen;
  ASSERT_TRUE(progress->WaitFor([](const std::string& l) { return l.rfind("StartTime\t", 0) == 0; }, &seen));
  ASSERT_TRUE(env->kafka->Produce("idle", {R"({"id": 7, "item": "x"})"}).ok());
  ASSERT_TRUE(progress->WaitFor([](const std::string& l) { return l.find("/sec") != std::string::npos; }, &seen));
  // A running job is not removed; the refusal says how it is.
  r = Cli({"remove", "idler"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("job is running: stop it first, or remove it with -f (qvsscli remove -f idler)"));

  // --force replaces the running job of the same configuration.
  r = Cli({"submit", job, "--name", "idler"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("SubmitJob failed"));
  r = Cli({"submit", "-f", job, "--name", "idler"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("with same config is already running"));
  // The stop ended the progress stream: its final line and status 0. --force
  // removes the stopped job and submits it anew, so a follower that asks for
  // the old job's end only after that learns that it is gone (status 1).
  std::string last;
  ASSERT_TRUE(progress->WaitFor(
      [&](const std::string& l) {
        bool end = l.rfind("Job idler stopped", 0) == 0 || l.find("wait job failed") != std::string::npos;
        if (end) last = l;
        return end;
      },
      &seen));
  EXPECT_EQ(progress->Wait(), last.rfind("Job idler stopped", 0) == 0 ? 0 : 1) << last;
  EXPECT_EQ(Query("SELECT string_agg(item, ',') FROM idle"), "x");

  r = Cli({"list", "--all"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string out = Printed(r.out);
  // The file's URI is longer than the topic column: the column widens for
  // every row.
  row = "%-36s%-36s%-16s%-8d%-" + dbw + "s%-16s%-32s%-20s%-8s\n";
  EXPECT_THAT(out, HasSubstr(qv::Sprintf(row, "idler", idler, env->cluster.host, env->cluster.port, env->db, "public",
                                         "idle", "idle", "JOB_SUBMITTED")));
  EXPECT_THAT(out, HasSubstr(qv::Sprintf(row, "files", id_of(r.out, "files"), env->cluster.host, env->cluster.port,
                                         env->db, "public", "idle", "file:///data/in.csv", "JOB_SUBMITTED")));
  EXPECT_THAT(out, HasSubstr(qv::Sprintf(row, "unload", id_of(r.out, "unload"), env->cluster.host, env->cluster.port,
                                         env->db, "public", "orders", "", "JOB_SUBMITTED")));
  EXPECT_EQ(Cli({"remove", "idler", "files", "unload"}).status, 0);
}

TEST_F(ServerTest, DryRunOfAFileJobEndsAfterItsDescription) {
  const std::string csv = WriteJob("dry.csv", "1,a\n2,b\n");
  const std::string job = WriteJob(
      "dry.yaml", qv::Sprintf("DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n"
                              "      URL: file://%s\n    VALUE:\n      COLUMNS:\n        - NAME: id\n"
                              "          TYPE: int\n        - NAME: item\n          TYPE: text\n"
                              "      FORMAT: csv\n  OUTPUT:\n    TABLE: orders\n",
                              env->db, env->cluster.user, env->cluster.host, env->cluster.port, csv));
  // Two at once: each has names of its own. Each ends after its description
  // (the end of its output comes then, not at a kill).
  std::vector<std::unique_ptr<qvss::testing::ChildProcess>> dry;
  for (int i = 0; i < 2; i++) {
    dry.push_back(std::make_unique<qvss::testing::ChildProcess>(
        std::vector<std::string>{"--qvss-port", env->port, "-l", env->dir + "/log", "dryrun", job}, kCli));
  }
  for (auto& d : dry) {
    std::vector<std::string> seen;
    for (std::string l; d->ReadLine(&l, std::chrono::seconds(30));) seen.push_back(l);
    d->Signal(SIGKILL);  // nothing when it has ended
    EXPECT_EQ(d->Wait(), 0) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const std::string& l) { return l.find("FileJob") != std::string::npos; }))
        << ::testing::PrintToString(seen);
  }
  EXPECT_EQ(Query("SELECT count(*) FROM orders WHERE item IN ('a', 'b')"), "0");
}

// A Kafka job's dry run serves its one batch to a reader of the external
// table that the printed statements define, and then ends by itself.
TEST_F(ServerTest, DryRunOfAKafkaJobEndsOnceItsBatchIsRead) {
  ASSERT_TRUE(env->kafka->Produce("dry", {R"({"id": 1, "item": "a"})", R"({"id": 2, "item": "b"})"}).ok());
  const std::string job = WriteJob("dry.yaml", KafkaJob("dry", "dry"));
  qvss::testing::ChildProcess dry({"--qvss-port", env->port, "-l", env->dir + "/log", "dryrun", job}, kCli);
  std::vector<std::string> seen;
  std::string drop, create;
  std::vector<std::string> extensions;
  for (std::string l; create.empty() && dry.ReadLine(&l, std::chrono::seconds(60));) {
    seen.push_back(l);
    l.erase(0, l.find_first_not_of(' '));
    if (l.rfind("CREATE EXTENSION", 0) == 0) extensions.push_back(l);
    if (l.rfind("DROP EXTERNAL TABLE", 0) == 0) drop = l;
    if (l.rfind("CREATE READABLE EXTERNAL TABLE", 0) == 0) create = l;
  }
  ASSERT_FALSE(create.empty()) << ::testing::PrintToString(seen);
  const size_t at = std::string("CREATE READABLE EXTERNAL TABLE ").size();
  const std::string ext = create.substr(at, create.find('(', at) - at);
  // As a user tries them: the table defined, one scan of it.
  const std::string segments =
      Query("SELECT count(*) FROM qv_segment_configuration WHERE content > -1 AND role = 'p'");
  // One statement per call: the dialect proxy rewrites a query text of one
  // statement.
  PGconn* c = PQconnectdb(env->cluster.ConnString(env->db).c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  std::string read;
  extensions.insert(extensions.end(), {drop, create, "SET qvhost.ext_segments = " + segments});
  for (const std::string& sql : extensions) {
    if (sql.empty()) continue;
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
    PQclear(r);
  }
  for (int i = 0; i < 300; i++) {
    PGresult* r = PQexec(c, ("SELECT count(*) FROM " + ext).c_str());
    read = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : std::string("error: ") + PQerrorMessage(c);
    PQclear(r);
    if (read.find("404") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  PQfinish(c);
  EXPECT_EQ(read, "2") << ::testing::PrintToString(seen);
  std::string l;
  while (dry.ReadLine(&l, std::chrono::seconds(60))) seen.push_back(l);
  dry.Signal(SIGKILL);  // nothing when it has ended
  EXPECT_EQ(dry.Wait(), 0) << ::testing::PrintToString(seen);
  EXPECT_EQ(Query("SELECT count(*) FROM dry"), "0");
}

// A retry interval without retries would never apply: the submit is
// refused naming both fields, and nothing is registered.
TEST_F(ServerTest, RetryIntervalWithoutMaxRetriesIsRefused) {
  const std::string job = WriteJob("retryless.yaml", KafkaJob("dry", "dry", "SCHEDULE:\n  RETRY_INTERVAL: 7\n"));
  auto r = Cli({"submit", job});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SCHEDULE: RETRY_INTERVAL (retry_interval) is set without MAX_RETRIES (max_retries)"));
  EXPECT_THAT(r.out, HasSubstr("(InvalidArgument)"));
  EXPECT_THAT(Cli({"list", "--all"}).out, Not(HasSubstr("retryless")));
  const std::string fine =
      WriteJob("retrying.yaml", KafkaJob("dry", "dry", "SCHEDULE:\n  MAX_RETRIES: 2\n  RETRY_INTERVAL: 7s\n"));
  r = Cli({"submit", fine});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Cli({"remove", "retrying"}).status, 0);
}

TEST_F(ServerTest, ExitStatuses) {
  ASSERT_TRUE(env->kafka->Produce("bad", {R"({"id": "not a number", "item": "z"})"}).ok());
  std::string bad = WriteJob("bad.yaml", KafkaJob("bad", "bad"));
  ASSERT_EQ(Cli({"submit", bad}).status, 0);
  ASSERT_EQ(Cli({"start", "--quit-at-eof", "bad"}).status, 0);
  auto r = Cli({"wait", "bad"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("handleWaitJobResponse, err: wait job errMsg:"));
  r = Cli({"status", "bad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Job bad, status JOB_ERROR, errmsg ["));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"start", "no-such-job"}, 3, "start job: no-such-job failed, reason:"},
      {{"stop", "no-such-job"}, 3, "stop job: no-such-job failed, reason:"},
      {{"remove", "no-such-job", "bad"}, 1, "no-such-job"},
      {{"list", "instance"}, 1, "list instance is only supported in cluster mode"},
      {{"start", "--qvss-port", "1", "x"}, 2, "code: Unavailable"},
      {{"--version"}, 0, "Server version is 1.11.2"},
  };
  for (const auto& c : cases) {
    r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[0];
  }
  // The remove above took "bad" although the first name failed.
  EXPECT_THAT(Cli({"status", "bad"}).out, HasSubstr("get job status failed"));
}

// The stand-alone loader: one Kafka job in its own process, no qvss.
clitest::RunResult Loader(std::vector<std::string> args) {
  args.insert(args.begin(), {"load", "--qvfdist-host", "127.0.0.1", "--qvfdist-port", clitest::FreePort()});
  return RunCli(kLoader, args);
}

TEST_F(ServerTest, LoaderRunsOneKafkaJob) {
  ASSERT_TRUE(env->kafka->Produce("solo", {R"({"id": 1, "item": "p"})", R"({"id": 2, "item": "q"})",
                                           R"({"id": 3, "item": "r"})"}).ok());
  std::string job = WriteJob("solo.yaml", KafkaJob("solo", "solo"));
  // Only the first file is loaded; --name goes to the server as given.
  auto r = Loader({"--quit-at-eof", "--name", "solo.job", job, "/nonexistent.yaml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("qvkafka job has started"));
  EXPECT_THAT(r.out, HasSubstr("\nStartTime\t\t\tEndTime\t\t\tMsgNum\t\tMsgSize\t\tInsertedRecords\tRejectedRecords\tSpeed\n"));
  // The batch of three rows.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\t\t3 +\t[0-9]+ +\t3 +\t0 +\t[0-9.]+[KMG]?B/sec\n"));
  EXPECT_THAT(r.out, HasSubstr("Job solo.job, status JOB_SUCCESS"));
  EXPECT_EQ(Query("SELECT string_agg(item, ',' ORDER BY id) FROM solo"), "p,q,r");

  ASSERT_TRUE(env->kafka->Produce("solobad", {R"({"id": "x", "item": "z"})"}).ok());
  r = Loader({"--quit-at-eof", WriteJob("solobad.yaml", KafkaJob("solobad", "solobad"))});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("status JOB_ERROR"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{}, 1, "job config file must be specified"},
      {{"/nonexistent.yaml"}, 1, "fail to parseJobConfig, err:"},
      {{"--force-reset-earliest", "--force-reset-latest", job}, 1,
       "qvkafka load new start job request failed, err: too many force reset flags"},
      {{"--config", "/nonexistent.json", job}, 1, "Parse qvss config failed, err:"},
  };
  for (const auto& c : cases) {
    r = Loader(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
  r = RunCli(kLoader, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qvkafka version 1.11.2\n");
}

TEST_F(ServerTest, LoaderEndsOnInterrupt) {
  std::string job = WriteJob("sigint.yaml", KafkaJob("sigint", "sigint"));
  qvss::testing::ChildProcess loader({"--log-dir", env->dir + "/log", "load", "--qvfdist-host", "127.0.0.1",
                                      "--qvfdist-port", clitest::FreePort(), job},
                                     kLoader);
  ASSERT_TRUE(loader.WaitFor([](const std::string& l) { return l.rfind("StartTime\t", 0) == 0; }));
  ASSERT_TRUE(env->kafka->Produce("sigint", {R"({"id": 9, "item": "s"})"}).ok());
  ASSERT_TRUE(loader.WaitFor([](const std::string& l) { return l.find("/sec") != std::string::npos; }));
  loader.Signal(SIGINT);
  EXPECT_TRUE(loader.WaitFor([](const std::string& l) { return l.find("qvkafka stopped by user") != std::string::npos; }));
  EXPECT_EQ(loader.Wait(), 0);
}

// The client, the server and the loader as a script meets them: a failure
// exits non-zero with a message that says what went wrong, in the server's
// words, and a success prints what it promises and nothing else there.
TEST_F(ServerTest, InvocationsFailOrPrintWhatTheyPromise) {
  ASSERT_EQ(Query("CREATE TABLE fileok (id int, item text); SELECT 'ok'"), "ok");
  const std::string csv = WriteJob("fileok.csv", "1,a\n2,b\n");
  const std::string fileJob = qv::Sprintf(
      "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      URL: file://%s\n"
      "    VALUE:\n      COLUMNS:\n        - NAME: id\n          TYPE: int\n        - NAME: item\n          TYPE: text\n"
      "      FORMAT: csv\n  OUTPUT:\n    TABLE: fileok\n",
      env->db, env->cluster.user, env->cluster.host, env->cluster.port, csv);
  const std::string ok = WriteJob("fileok.yaml", fileJob);
  // The same job reading another file: another job.
  const std::string other = WriteJob("fileother.yaml", qv::Sprintf(
      "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      URL: file://%s.other\n"
      "    VALUE:\n      COLUMNS:\n        - NAME: id\n          TYPE: int\n        - NAME: item\n          TYPE: text\n"
      "      FORMAT: csv\n  OUTPUT:\n    TABLE: fileok\n",
      env->db, env->cluster.user, env->cluster.host, env->cluster.port, csv));
  // A refused upper-case text of 16 KiB: its fault on the last line.
  std::string filler = "# the filler's first line\n";
  while (filler.size() < 16 * 1024) filler += "# " + std::string(70, 'c') + "\n";
  const std::string refused = WriteJob(
      "refused.yaml", qv::Sprintf("DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\n%sFILE:\n  INPUT:\n"
                                  "    SOURCE:\n      URL: file://%s\n    VALUE:\n      FORMAT: csv\n"
                                  "  OUTPUT: not_a_mapping\n",
                                  env->db, env->cluster.user, env->cluster.host, env->cluster.port, filler, csv));
  const std::string badYaml = WriteJob("bad.yaml", "VERSION: 2\nKAFKA: [\n");
  // Another server on the running one's port.
  const std::string busy = WriteJob(
      "busy.json", qv::Sprintf(R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %s},)"
                               R"( "Qvfdist": {"Host": "127.0.0.1", "Port": %s}, "shadow": {"Key": "k1"}})",
                               env->port, clitest::FreePort()));
  const std::string longName = "a_job_name_that_is_longer_than_its_column_of_36";

  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;      // standard output holds it (the printed lines when `exact`)
    std::string absent;   // neither stream holds it
    std::string input = "";
    bool exact = false;
  } cases[] = {
      // A succeeded file job is followed to its end and said to have succeeded.
      {kCli, {"load", "--show", "--name", "fileok", ok}, 0, "Job fileok finished successfully at ", "stopped with error"},
      {kCli, {"progress", "fileok"}, 0, "Job fileok finished successfully at ", "stopped with error"},
      // A finished job is stopped already: not a failure.
      {kCli, {"stop", "--all"}, 0, "success", "failed"},
      {kCli, {"submit", "--name", longName, other}, 0, "", ""},
      {kCli, {"status", "nosuch"}, 1, "get job status failed, err: job nosuch not found", "ListJobs failed"},
      {kCli, {"submit", refused}, 1, "line ", "rpc error"},
      {kCli, {"-U", "bob", "status", "fileok"}, 1, "--username bob needs a password", ""},
      {kCli, {"-P", "pw", "status", "fileok"}, 1, "--password needs --username", ""},
      {kCli, {"--qvss-port", "abc", "list"}, 1, "not a port number (1-65535): abc", ""},
      {kCli, {"--config", env->dir + "/nosuch.json", "list"}, 1, env->dir + "/nosuch.json: No such file or directory", ""},
      {kCli, {"convert", env->dir + "/nosuch.yaml"}, 1, "", "version: v3"},
      {kCli, {"convert", badYaml}, 1, "", "version: v3"},
      {kCli, {"convert", "-i", badYaml}, 1, "", "version: v3"},
      {kCli, {"convert", ok}, 0, "version: v3", ""},
      // A configuration on a loopback address warns on standard error only.
      {kCli, {"--config", busy, "shadow"}, 0, "SHADOW:", "listening", "pw\n"},
      {kLoader, {"load", "--qvfdist-host", "127.0.0.1", "--qvfdist-port", clitest::FreePort(), refused}, 1,
       "qvkafka load submit job failed, err: ", "the filler's first line"},
      {QVSS, {"-d", "-c", busy}, 1, "error start daemon process, err: listen tcp 127.0.0.1:",
       "listening"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.program == kCli) args.insert(args.begin(), {"--qvss-port", env->port});
    auto r = RunCli(c.program, args, c.input);
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << what << "\n" << r.err;
    if (!c.absent.empty()) EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.absent))) << what;
  }
  EXPECT_EQ(Query("SELECT string_agg(item, ',' ORDER BY id) FROM fileok"), "a,b");

  // The refused text's reason reached the client, quoted around the fault,
  // not the text whole.
  auto r = Cli({"submit", refused});
  EXPECT_THAT(r.out, HasSubstr("OUTPUT: not_a_mapping"));
  EXPECT_THAT(r.out, HasSubstr("cannot unmarshal"));
  EXPECT_THAT(r.out, Not(HasSubstr("the filler's first line")));
  EXPECT_THAT(r.out, Not(HasSubstr("metadata")));
  EXPECT_LT(r.out.size(), 2048u) << r.out;

  // The shadowed password is standard output's one line.
  r = RunCli(kCli, {"--config", busy, "shadow"}, "pw\n");
  EXPECT_THAT(r.out, ::testing::MatchesRegex("\"SHADOW:[^\"\n]+\"\n")) << r.out;

  // The password of -U from the environment: the call carries credentials
  // (the warning that they travel without TLS says so) and passes.
  setenv("QVSSCLI_PASSWORD", "pw", 1);
  r = Cli({"-U", "bob", "status", "fileok"});
  unsetenv("QVSSCLI_PASSWORD");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the username and password for 127.0.0.1:" + env->port + " are sent without TLS"));
  EXPECT_THAT(r.out, HasSubstr("Job fileok, status JOB_SUCCESS"));

  // A name longer than its column moves the next columns for every row.
  r = Cli({"list", "--all"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::stringstream ss(Printed(r.out));
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << r.out;
  const size_t idCol = lines[0].find("JobID"), statusCol = lines[0].find("Status");
  EXPECT_EQ(idCol, longName.size() + 1) << lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i][idCol - 1], ' ') << lines[i];
    EXPECT_NE(lines[i][idCol], ' ') << lines[i];
    EXPECT_EQ(lines[i].compare(statusCol, 4, "JOB_"), 0) << lines[i];
  }
  EXPECT_EQ(Cli({"remove", "fileok", longName}).status, 0);
}

// Six jobs whose texts are each within maxjobtextsize but together beyond
// what a gRPC client takes in one message: the listing and the monitor's
// first message still reach the client.
TEST_F(ServerTest, ListingsOfLongJobTextsFitDefaultClients) {
  std::vector<std::string> names;
  // An expression of 0.8 MiB folded over lines of 56 KiB (a job file's lines
  // are shorter than 64 KiB).
  std::string expr = ">-\n";
  for (int i = 0; i < 15; ++i) expr += "        '" + std::string(56 * 1024, 'x') + "' ||\n";
  expr += "        'x'";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "long" + std::to_string(i);
    std::string job = qv::Sprintf(
        "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n"
        "      URL: file:///data/%s.csv\n    VALUE:\n      COLUMNS:\n        - NAME: a\n          TYPE: text\n"
        "      FORMAT: csv\n  OUTPUT:\n    TABLE: %s\n    MAPPING:\n      item: %s\n",
        env->db, env->cluster.user, env->cluster.host, env->cluster.port, name, name, expr);
    auto r = Cli({"submit", WriteJob(name + ".yaml", job)});
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
    names.push_back(name);
  }
  auto r = Cli({"list", "--all"});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  for (const auto& n : names) EXPECT_THAT(r.out, HasSubstr("file:///data/" + n + ".csv")) << n;

  qvss::testing::ChildProcess monitor({"--qvss-port", env->port, "-l", env->dir + "/log", "monitor"}, kCli);
  // The first reply, or the failure that ends the monitor.
  std::string first;
  EXPECT_TRUE(monitor.WaitFor([&](const std::string& l) {
    bool end = l.find(" events") != std::string::npos || l.find("Monitor") != std::string::npos;
    if (end) first = l;
    return end;
  }));
  EXPECT_THAT(first, ::testing::EndsWith("get 6 events"));
  monitor.Signal(SIGTERM);
  monitor.Wait();
  names.insert(names.begin(), "remove");
  EXPECT_EQ(Cli(names).status, 0);
}

// The loader's qvfdist server listens on the host it is given, not on
// every interface.
TEST_F(ServerTest, LoaderBindsTheQvfdistHostItIsGiven) {
  const std::string port = clitest::FreePort();
  std::string job = WriteJob("bind.yaml", KafkaJob("idle", "idle"));
  qvss::testing::ChildProcess loader({"--log-dir", env->dir + "/log", "load", "--qvfdist-host", "127.0.0.1",
                                      "--qvfdist-port", port, "--name", "bind", job},
                                     kLoader);
  ASSERT_TRUE(loader.WaitFor([](const std::string& l) { return l.rfind("StartTime\t", 0) == 0; }));
  // Listening sockets on the port, as the kernel lists them: local address
  // in hex (127.0.0.1 is 0100007F) and state 0A.
  std::vector<std::string> listening;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", std::stoi(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::stringstream ss(clitest::ReadFile(table));
    std::string line;
    std::getline(ss, line);
    while (std::getline(ss, line)) {
      std::stringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == hexPort) listening.push_back(local);
    }
  }
  EXPECT_EQ(listening, (std::vector<std::string>{std::string("0100007F:") + hexPort}));
  loader.Signal(SIGINT);
  EXPECT_EQ(loader.Wait(), 0);
}

}  // namespace
}  // namespace cmd
