// File jobs run by qvss under the faults of their job store and of the
// server's end: a store that fills up during a load, a submit on a full
// store, damaged store files found at start, and an EXEC command whose
// server goes away. Each case restarts qvss on the same store and checks
// that nothing finished is loaded a second time.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/child_process.h"
#include "qvtestbed/testbed.h"

namespace qvss::loadertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// One test's qvss on a job store of its own, restartable on the same store.
class Server {
 public:
  Server(const std::string& dir, const std::string& store) : dir_(dir), store_(store) {
    fs::create_directories(dir + "/log");
    port_ = cmd::clitest::FreePort();
    std::ofstream(dir + "/qvss.json") << qv::Sprintf(
        R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %s}, "Qvfdist": {"Host": "127.0.0.1", "Port": %s},)"
        R"( "JobStore": {"File": {"Directory": "%s"}},)"
        R"( "logging": {"backendlevel": "debug", "frontendlevel": "error"}})",
        port_, cmd::clitest::FreePort(), store);
  }
  ~Server() { Stop(SIGTERM); }

  bool Start() {
    child_ = std::make_unique<qvss::testing::ChildProcess>(
        std::vector<std::string>{"-c", dir_ + "/qvss.json", "-l", dir_ + "/log"}, QVSS);
    for (int i = 0; i < 300; ++i) {
      if (Cli({"--version"}).out.find("Server version is") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop(int sig) {
    if (!child_) return;
    child_->Signal(sig);
    child_->Wait();
    child_.reset();
  }
  cmd::clitest::RunResult Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--qvss-port", port_});
    return cmd::clitest::RunCli(QVSSCLI, args);
  }
  // What `status` says of the job: its status and message.
  std::string Listed(const std::string& name) const {
    auto r = Cli({"status", name});
    return r.out + r.err;
  }
  std::string Log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ + "/log")) all += cmd::clitest::ReadFile(e.path().string());
    return all;
  }

 private:
  std::string dir_, store_, port_;
  std::unique_ptr<qvss::testing::ChildProcess> child_;
};

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = qvtestbed::Cluster();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = *cluster;
    auto db = qvtestbed::FreshDatabase("storefaults");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    setenv("PGPASSFILE", cluster_.passfile.c_str(), 1);
    dir_ = std::string(QV_RUN_DIR) + "/storefaults/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/store");
    Sql("CREATE TABLE t(k int, v text)");
  }
  void TearDown() override {
    server_.reset();
    if (mounted_) umount2((dir_ + "/store").c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  std::string Sql(const std::string& sql) const { return qvtestbed::FirstValue(cluster_.ConnString(db_), sql, ""); }
  // A file job into `table` whose EXEC command runs the script `script`
  // (written with the given text).
  std::string ExecJob(const std::string& script, const std::string& text, const std::string& table = "t") const {
    std::ofstream(dir_ + "/" + script) << text << "\n";
    return qv::Sprintf(
        "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      EXEC:\n"
        "        COMMAND: bash %s\n    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n"
        "        - NAME: v\n          TYPE: text\n      FORMAT: csv\n  OUTPUT:\n    TABLE: %s\n",
        db_, cluster_.user, cluster_.host, cluster_.port, dir_ + "/" + script, table);
  }
  // A file job into t that reads the files `pattern` matches.
  std::string UrlJob(const std::string& pattern) const {
    return qv::Sprintf(
        "DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n      URL: file://%s\n"
        "    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
        "      FORMAT: csv\n  OUTPUT:\n    TABLE: t\n",
        db_, cluster_.user, cluster_.host, cluster_.port, pattern);
  }
  // An S3 job into t over the objects under {dir}/bucket/in/, which the
  // testbed's servers read from the directory (qvhost.s3_root).
  std::string S3Job() const {
    fs::create_directories(dir_ + "/bucket/in");
    Sql("ALTER DATABASE \"" + db_ + "\" SET qvhost.s3_root = '" + dir_ + "'");
    return qv::Sprintf(
        "version: v3\ntargets:\n  - qvdb:\n      host: %s\n      port: %d\n      user: %s\n      database: %s\n"
        "      tables:\n        - table: t\nsources:\n  - s3:\n      uri: \"s3://127.0.0.1:9/bucket/in/\"\n"
        "      content:\n        csv:\n          columns:\n            - name: k\n              type: int\n"
        "            - name: v\n              type: text\n          delimiter: \",\"\n"
        "      s3param:\n        accessid: AKID\n        secret: s3-secret\n",
        cluster_.host, cluster_.port, cluster_.user, db_);
  }
  // The load statements running in the database ("" when none).
  std::string Loads() const {
    return Sql("SELECT coalesce(string_agg(pid || ' ' || backend_start || ' ' || left(query, 60), '; '), '') FROM "
               "pg_stat_activity WHERE pid <> pg_backend_pid() AND datname = current_database() AND state = 'active' AND "
               "query ILIKE 'insert into%'");
  }
  bool Loading() const { return !Loads().empty(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  bool WaitFor(const std::function<bool()>& done, int seconds = 30) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  void NewServer() { server_ = std::make_unique<Server>(dir_, dir_ + "/store"); }

  qvtestbed::ClusterInfo cluster_;
  std::string db_, dir_;
  bool mounted_ = false;
  std::unique_ptr<Server> server_;
};

bool Alive(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return kill(pid, 0) == 0;
}

// The store fills up while a file job loads: the job ends Success, its
// status cannot be written, and the restart does not load it again. A
// submit on the full store fails with the cause; the job is removed.
TEST_F(StoreFaults, AFullStoreNeverTurnsAFinishedLoadIntoASecondOne) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(mount("tmpfs", (dir_ + "/store").c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  mounted_ = true;
  NewServer();
  ASSERT_TRUE(server_->Start());
  const std::string gate = dir_ + "/go";
  const std::string job = Write("load.yaml", ExecJob("load.sh", "while [ ! -e " + gate + " ]; do sleep 0.1; done; "
                                                                 "seq 1 20000 | sed s/$/,v/"));
  auto r = server_->Cli({"submit", "--name", "fill", job});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = server_->Cli({"start", "fill"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Running is on disk; now nothing more fits.
  qvtestbed::Shell("dd if=/dev/zero of=" + dir_ + "/store/filler bs=4k 2>/dev/null");
  std::ofstream(gate) << "";
  r = server_->Cli({"wait", "fill"});
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), "20000");
  EXPECT_THAT(server_->Listed("fill"), HasSubstr("not recorded in the job store"));
  EXPECT_THAT(server_->Log(), HasSubstr(",error,\"job store listener handles event failed"));

  // A submit that cannot be stored is refused with the cause.
  r = server_->Cli({"submit", "--name", "other", Write("other.yaml", ExecJob("other.sh", "seq 1 3 | sed s/$/,w/"))});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out + r.err, HasSubstr("No space left on device"));
  EXPECT_THAT(r.out + r.err, HasSubstr(dir_ + "/store"));
  EXPECT_THAT(server_->Cli({"list"}).out, Not(HasSubstr("other")));

  for (int sig : {SIGKILL, SIGTERM}) {
    server_->Stop(sig);
    ASSERT_TRUE(server_->Start());
    EXPECT_THAT(server_->Listed("fill"), HasSubstr("not resumed")) << sig;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), "20000") << sig;
  }
  EXPECT_THAT(server_->Log(), HasSubstr("could not be recorded"));
  r = server_->Cli({"remove", "fill"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  int left = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/store")) left += e.is_directory();
  EXPECT_EQ(left, 0);
}

// A TEARDOWN_SQL that fails after the load committed ends the run in an
// error that says the rows are committed; neither the retries the job file
// asks for nor the resume after a restart loads them a second time.
TEST_F(StoreFaults, ATeardownThatFailsAfterTheCommitNeverLoadsTheRowsAgain) {
  NewServer();
  ASSERT_TRUE(server_->Start());
  const std::string job = Write("td.yaml", ExecJob("td.sh", "seq 1 300 | sed s/$/,v/") +
                                               "  TASK:\n    TEARDOWN_SQL: SELECT 1/0\n"
                                               "SCHEDULE:\n  MAX_RETRIES: 2\n  RETRY_INTERVAL: 1s\n");
  auto r = server_->Cli({"submit", "--name", "td", job});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = server_->Cli({"start", "td"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = server_->Cli({"wait", "td"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const std::string listed = server_->Listed("td");
  EXPECT_THAT(listed, HasSubstr("JOB_ERROR"));
  EXPECT_THAT(listed, HasSubstr("the load is committed, but the teardown failed"));
  EXPECT_THAT(listed, HasSubstr("division by zero"));
  EXPECT_TRUE(WaitFor([&] { return server_->Log().find("will not be retried") != std::string::npos; }))
      << server_->Log();
  // Two retries one second apart would have run by now.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), "300");
  for (int sig : {SIGKILL, SIGTERM}) {
    server_->Stop(sig);
    ASSERT_TRUE(server_->Start());
    EXPECT_THAT(server_->Listed("td"), HasSubstr("not resumed: its last run committed its load")) << sig;
    (void)server_->Cli({"wait", "td"});
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), "300") << sig;
  }
  // Started by the user, it loads again.
  r = server_->Cli({"start", "td"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  (void)server_->Cli({"wait", "td"});
  EXPECT_EQ(Sql("SELECT count(*) FROM t"), "600");
}

// A stop of a running file or S3 load ends it Stopped with nothing loaded,
// its command and database sessions gone, and the stop call succeeds; no
// restart of qvss starts it again, also one that kills the server while
// the stopped run's teardown still runs.
TEST_F(StoreFaults, AStoppedLoadEndsStoppedWithNothingLoadedAndNoRestartStartsIt) {
  const std::string cmd_pid = dir_ + "/cmd.pid";
  // 3,000,000 rows: a load that runs for seconds.
  qvtestbed::Shell("seq 1 3000000 | sed s/$/,v/ > " + dir_ + "/big.csv");
  struct Case {
    std::string name, job;
    std::function<bool()> running;  // the load is under way
    bool kill_in_teardown = false;  // SIGKILL qvss while the stopped run's teardown runs
  };
  const std::string sleeper = "echo $$ > " + cmd_pid + "; sleep 20; seq 1 3 | sed s/$/,v/";
  const std::string slow_teardown = "  TASK:\n    TEARDOWN_SQL: SELECT pg_sleep(6)\n";
  std::vector<Case> cases = {
      {"exec", ExecJob("sleeper.sh", sleeper), [&] { return Alive(cmd_pid); }},
      {"large-file", UrlJob(dir_ + "/big.csv"), [&] { return Loading(); }},
      {"s3", S3Job(), [&] { return Loading(); }},
      {"teardown-kill", ExecJob("sleeper2.sh", sleeper) + slow_teardown, [&] { return Alive(cmd_pid); }, true},
  };
  qvtestbed::Shell("cp " + dir_ + "/big.csv " + dir_ + "/bucket/in/big.csv; chmod -R a+rX " + dir_ + "/bucket");
  NewServer();
  ASSERT_TRUE(server_->Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cmd_pid);
    auto r = server_->Cli({"submit", "--name", c.name, Write(c.name + ".yaml", c.job)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = server_->Cli({"start", c.name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor(c.running)) << server_->Listed(c.name);
    if (c.kill_in_teardown) {
      // The stop waits for the run's end, which waits for the teardown.
      std::thread stop([&] { (void)server_->Cli({"stop", c.name}); });
      EXPECT_TRUE(WaitFor([&] {
        return Sql("SELECT count(*) FROM pg_stat_activity WHERE query ILIKE '%pg_sleep(6)%' AND "
                   "datname = current_database() AND pid <> pg_backend_pid()") != "0";
      })) << server_->Log();
      server_->Stop(SIGKILL);
      stop.join();
    } else {
      r = server_->Cli({"stop", c.name});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(server_->Listed(c.name), HasSubstr("JOB_STOPPED"));
      EXPECT_TRUE(WaitFor([&] { return !Alive(cmd_pid); }, 10)) << "the command outlived the stop";
      EXPECT_TRUE(WaitFor([&] { return !Loading(); }, 10)) << "the load statement outlived the stop";
      server_->Stop(SIGTERM);
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), "0");
    ASSERT_TRUE(server_->Start());
    EXPECT_THAT(server_->Listed(c.name), Not(HasSubstr("JOB_RUNNING")));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(Alive(cmd_pid)) << "started again by the restart";
    EXPECT_EQ(Loads(), "") << "started again by the restart: " << server_->Listed(c.name);
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), "0");
  }
}

// qvss killed after a file load committed and before its end was recorded
// (while its teardown runs, or right after the commit): the restart asks
// the database whether the recorded load transaction committed and does
// not load the file again; the job ends Success, once the teardown ran.
TEST_F(StoreFaults, AKillAfterTheCommitNeverLoadsTheRowsAgain) {
  struct Case {
    std::string name;
    bool teardown_kept;  // false: the stored job loses its teardown before the restart, as after a kill right
                         // after the commit of a job without one
  };
  const Case cases[] = {{"during-teardown", true}, {"after-commit", false}};
  NewServer();
  ASSERT_TRUE(server_->Start());
  int64_t loaded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("CREATE TABLE IF NOT EXISTS td_done(n int)");
    const std::string in = dir_ + "/" + c.name + ".csv";
    qvtestbed::Shell("seq 1 300 | sed s/$/,v/ > " + in);
    const std::string teardown = "  TASK:\n    TEARDOWN_SQL: SELECT pg_sleep(8); INSERT INTO td_done VALUES (1)\n";
    auto r = server_->Cli({"submit", "--name", c.name, Write(c.name + ".yaml", UrlJob(in) + teardown)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = server_->Cli({"start", c.name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Rows seen from outside are committed.
    ASSERT_TRUE(WaitFor([&] { return Sql("SELECT count(*) FROM t") == std::to_string(loaded + 300); }))
        << server_->Listed(c.name);
    server_->Stop(SIGKILL);
    loaded += 300;
    if (!c.teardown_kept) {
      for (const auto& d : fs::directory_iterator(dir_ + "/store")) {
        if (!d.is_directory() || cmd::clitest::ReadFile(d.path().string() + "/name") != c.name) continue;
        ASSERT_EQ(cmd::clitest::ReadFile(d.path().string() + "/status_code"), "2");
        std::ofstream(d.path().string() + "/config.yml") << UrlJob(in);
      }
    }
    ASSERT_TRUE(server_->Start());
    r = server_->Cli({"wait", c.name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(server_->Listed(c.name), HasSubstr("JOB_SUCCESS"));
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), std::to_string(loaded));
    // The teardown of the committed run ran once the restart found it in.
    EXPECT_EQ(Sql("SELECT count(*) FROM td_done"), c.teardown_kept ? "1" : "0");
    Sql("TRUNCATE td_done");
    server_->Stop(SIGTERM);
    ASSERT_TRUE(server_->Start());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Sql("SELECT count(*) FROM t"), std::to_string(loaded));
  }
  EXPECT_THAT(server_->Log(), HasSubstr("committed before its end was recorded: it is not loaded again"));
}

// Entries damaged on disk: each is named with its damage at start and in
// the listing, none runs from its stored state, and each can be removed.
TEST_F(StoreFaults, DamagedEntriesAreListedWithTheirDamageAndNeverResumed) {
  const std::string store = dir_ + "/store";
  struct Entry {
    const char* name;
    const char* file;     // the store file damaged
    const char* content;  // its content; null: the file is removed
    const char* damage;   // in the start's error line
  };
  const Entry entries[] = {
      {"job-a", "status_code", "x", "failed to load status file for"},
      {"job-b", "name", nullptr, "failed to load name file for"},
      {"job-c", "config.yml", nullptr, "failed to load config file for"},
      {"job-d", "config.yml", "DATABASE: [", "Failed to submit stored job"},
      {"job-e", "status_code", "unrecorded 6", "status JobStatusSuccess could not be recorded"},
  };
  // Stored by a server as users submit them, all Running.
  NewServer();
  ASSERT_TRUE(server_->Start());
  for (const auto& e : entries) {
    std::string table = std::string("t_") + (e.name + 4);
    Sql("CREATE TABLE " + table + "(k int, v text)");
    auto r = server_->Cli({"submit", "--name", e.name,
                           Write(std::string(e.name) + ".yaml", ExecJob("forever.sh", "sleep 600", table))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = server_->Cli({"start", e.name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  server_->Stop(SIGKILL);
  std::map<std::string, std::string> ids;  // name -> the job's directory
  for (const auto& d : fs::directory_iterator(store)) {
    if (d.is_directory()) ids[cmd::clitest::ReadFile(d.path().string() + "/name")] = d.path().filename().string();
  }
  for (const auto& e : entries) {
    ASSERT_EQ(cmd::clitest::ReadFile(store + "/" + ids[e.name] + "/status_code"), "2") << e.name;
    const std::string path = store + "/" + ids[e.name] + "/" + e.file;
    if (e.content)
      std::ofstream(path) << e.content;
    else
      fs::remove(path);
  }
  ASSERT_TRUE(server_->Start());
  const std::string log = server_->Log();
  for (const auto& e : entries) {
    const std::string& id = ids[e.name];
    // One error line names the entry and its damage.
    const std::string named = std::string(e.damage).rfind("Failed to submit", 0) == 0
                                  ? "Failed to submit stored job '" + id + "', SubmitJob failed: "
                                  : "Failed to read stored job '" + id + "'. ";
    size_t at = log.find(named);
    ASSERT_NE(at, std::string::npos) << e.name << log;
    EXPECT_THAT(log.substr(at, log.find('\n', at) - at), HasSubstr(e.damage)) << e.name;
    // Listed under its name when that could be read.
    std::string shown = server_->Listed(std::string(e.name) == "job-b" ? id : e.name);
    EXPECT_THAT(shown, HasSubstr("JOB_SUBMITTED")) << e.name;
    EXPECT_THAT(shown, HasSubstr("not resumed")) << e.name;
  }
  // An entry whose job file cannot be read goes with remove like any job.
  auto r = server_->Cli({"remove", "job-c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(store + "/" + ids["job-c"]); }));
  // remove --all says which entries stay.
  std::ofstream(store + "/" + ids["job-a"] + "/notes.txt") << "kept";
  r = server_->Cli({"remove", "--all"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("job-a"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Remove all the jobs successfully")));
  for (const char* gone : {"job-b", "job-d", "job-e"}) EXPECT_FALSE(fs::exists(store + "/" + ids[gone])) << gone;
}

// An EXEC command and what it started end with the server, by SIGTERM or
// by SIGKILL, so that the resumed job never runs beside an orphan.
TEST_F(StoreFaults, AnExecCommandEndsWithTheServer) {
  NewServer();
  ASSERT_TRUE(server_->Start());
  const std::string cmd_pid = dir_ + "/cmd.pid", child_pid = dir_ + "/child.pid";
  const std::string job =
      Write("exec.yaml", ExecJob("exec.sh", "echo $$ > " + cmd_pid + "; sleep 600 & echo $! > " + child_pid + "; wait"));
  auto r = server_->Cli({"submit", "--name", "forever", job});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int sig : {SIGTERM, SIGKILL}) {
    // Started, or resumed by the restart (a start then finds it running).
    (void)server_->Cli({"start", "forever"});
    ASSERT_TRUE(WaitFor([&] { return Alive(cmd_pid) && Alive(child_pid); })) << sig << server_->Log();
    server_->Stop(sig);
    EXPECT_TRUE(WaitFor([&] { return !Alive(cmd_pid) && !Alive(child_pid); }, 10))
        << "the command outlived the server (signal " << sig << ")";
    fs::remove(cmd_pid);
    fs::remove(child_pid);
    ASSERT_TRUE(server_->Start());
  }
  EXPECT_TRUE(WaitFor([&] { return Alive(cmd_pid); })) << "resumed after the SIGKILL";
  r = server_->Cli({"stop", "forever"});
  EXPECT_TRUE(WaitFor([&] { return !Alive(child_pid); }, 10)) << "the command outlived its job";
}

}  // namespace
}  // namespace qvss::loadertest
