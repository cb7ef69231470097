// Load and unload jobs run by qvss on the testbed cluster, submitted and
// started with qvsscli: what their logs hold of a job file's secrets, how
// their connections take passwords and names, a CSV unload loaded back, and
// who can reach a running job's qvfdist sessions.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvss/cmd/qvsscli/test/qvss_env.h"
#include "qvtestbed/testbed.h"

namespace qvss::loadertest {
namespace {

using ::testing::HasSubstr;
using cmd::clitest::QvssEnv;

QvssEnv* env = nullptr;

class JobsThroughQvss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new QvssEnv("jobsqvss"); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env->ok) GTEST_SKIP() << env->error;
  }
  // Submits the file under `name`, starts it and waits for its end; the
  // output of `status` then. A job that fails to start ends there.
  static std::string RunJob(const std::string& file, const std::string& name) {
    auto r = env->Cli({"submit", "--name", name, file});
    EXPECT_EQ(r.status, 0) << r.out;
    r = env->Cli({"start", name});
    if (r.status == 0) (void)env->Cli({"wait", name});
    return env->Cli({"status", name}).out;
  }
  static std::string FileJob(const std::string& password, const std::string& url, const std::string& table,
                             const std::string& user = "") {
    std::string head = env->JobHeader(password);
    if (!user.empty()) head.replace(head.find("USER: ") + 6, env->cluster.user.size(), user);
    return head + "FILE:\n  INPUT:\n    SOURCE:\n      URL: file://" + url +
           "\n    VALUE:\n      COLUMNS:\n        - NAME: id\n          TYPE: int\n"
           "        - NAME: t\n          TYPE: text\n        - NAME: n\n          TYPE: int\n"
           "      FORMAT: csv\n  OUTPUT:\n    TABLE: " + table + "\n";
  }
};

TEST_F(JobsThroughQvss, JobTextsAreLoggedWithoutTheirSecretsWhateverTheirForm) {
  // Each value spans lines: a literal block, a plain scalar continued on the
  // next line, a folded block, a double-quoted scalar continued, a value on
  // the line after its key.
  const std::string file = env->WriteFile(
      "maskfile.yaml", FileJob("PASSWORD: |\n  fileblock-secret-1\n  fileblock-secret-2\n", "/nonexistent/in.csv", "t"));
  const std::string rmq = env->WriteFile(
      "maskrmq.yaml",
      env->JobHeader("PASSWORD: rmq-first-part\n  rmq-continued-secret\n") +
          "RABBITMQ:\n  INPUT:\n    SOURCE:\n      SERVER: amqp://guest:guest@127.0.0.1:9\n      QUEUE: q\n"
          "    DATA:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n      FORMAT: csv\n"
          "  OUTPUT:\n    TABLE: t\n");
  const std::string s3 = env->WriteFile(
      "masks3.yaml",
      qv::Sprintf("version: v3\ntargets:\n  - qvdb:\n      host: %s\n      port: %d\n      user: %s\n"
                  "      password:\n        s3-nextline-password\n      database: %s\n"
                  "      tables:\n        - table: t\nsources:\n  - s3:\n      uri: \"s3://127.0.0.1:9/bucket/in/\"\n"
                  "      content:\n        csv:\n          columns:\n            - name: k\n              type: int\n"
                  "      s3param:\n        accessid: AKID\n        secret: >-\n          s3-folded-secret\n"
                  "        token: \"s3-quoted-token\n          s3-quoted-continued\"\n",
                  env->cluster.host, env->cluster.port, env->cluster.user, env->db));
  for (const auto& [path, name] : {std::pair{file, "maskfile"}, std::pair{rmq, "maskrmq"}, std::pair{s3, "masks3"}}) {
    std::string status = RunJob(path, name);
    EXPECT_THAT(status, HasSubstr("JOB_ERROR")) << name;
    EXPECT_EQ(env->Cli({"remove", name}).status, 0);
  }
  const std::string log = env->ServerLog();
  size_t shown = 0;
  for (size_t at = log.find("job yml:"); at != std::string::npos; at = log.find("job yml:", at + 1)) ++shown;
  EXPECT_GE(shown, 3u) << log;
  for (const char* secret : {"fileblock-secret", "rmq-continued-secret", "rmq-first-part", "s3-nextline-password",
                             "s3-folded-secret", "s3-quoted-token", "s3-quoted-continued"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(JobsThroughQvss, PasswordsAndJobNamesWithWhiteSpaceReachTheServerAsGiven) {
  const std::string role = "qvtab_" + std::to_string(getpid());
  ASSERT_EQ(env->Query("CREATE ROLE " + role + " LOGIN SUPERUSER PASSWORD E'pa\\tss'; SELECT 'ok'"), "ok");
  ASSERT_EQ(env->Query("CREATE TABLE tabs (id int, t text, n int); SELECT 'ok'"), "ok");
  const std::string data = env->WriteFile("tabs.csv", "1,a,1\n2,b,2\n");
  const std::string job = env->WriteFile("tabs.yaml", FileJob("PASSWORD: \"pa\\tss\"\n", data, "tabs", role));
  // A password holding a tab logs in.
  EXPECT_THAT(RunJob(job, "tabpass"), HasSubstr("JOB_SUCCESS"));
  EXPECT_EQ(env->Query("SELECT count(*) FROM tabs"), "2");
  EXPECT_EQ(env->Cli({"remove", "tabpass"}).status, 0);
  // A job name holding a tab and a keyword stays the application name.
  const std::string plain = env->WriteFile("tabs2.yaml", FileJob("", data, "tabs"));
  EXPECT_THAT(RunJob(plain, "tab\tport=1"), HasSubstr("JOB_SUCCESS"));
  EXPECT_EQ(env->Query("SELECT count(*) FROM tabs"), "4");
  EXPECT_EQ(env->Cli({"remove", "tab\tport=1"}).status, 0);
  (void)env->Query("DROP ROLE " + role + "; SELECT 'ok'");
}

TEST_F(JobsThroughQvss, CsvUnloadLoadsBackWithNullsAndEmptyTextsApart) {
  ASSERT_EQ(env->Query("CREATE TABLE src (id int, t text, n int); CREATE TABLE back (id int, t text, n int);"
                       "INSERT INTO src VALUES (1, '', NULL), (2, NULL, NULL), (3, 'x', 5), (4, ' ', 0),"
                       "(5, 'a,\"b\"', NULL), (6, E'two\\nlines', 7); SELECT 'ok'"),
            "ok");
  const std::string out = env->dir + "/unloaded.csv";
  const std::string unload = env->WriteFile(
      "unload.yaml",
      qv::Sprintf("version: v3\nsources:\n  - qvdb:\n      host: %s\n      port: %d\n      user: %s\n"
                  "      database: %s\n      tables:\n        - table: src\n          schema: public\n"
                  "targets:\n  - file:\n      url: file://%s\n      content:\n        csv:\n          columns:\n"
                  "            - name: id\n            - name: t\n            - name: n\n",
                  env->cluster.host, env->cluster.port, env->cluster.user, env->db, out));
  EXPECT_THAT(RunJob(unload, "unloadsrc"), HasSubstr("JOB_SUCCESS"));
  const std::string load = env->WriteFile("loadback.yaml", FileJob("", out, "back"));
  EXPECT_THAT(RunJob(load, "loadback"), HasSubstr("JOB_SUCCESS")) << cmd::clitest::ReadFile(out);
  EXPECT_EQ(env->Query("SELECT count(*) FROM back"), "6");
  EXPECT_EQ(env->Query("SELECT count(*) FROM src s JOIN back b ON b.id = s.id "
                       "WHERE b.t IS NOT DISTINCT FROM s.t AND b.n IS NOT DISTINCT FROM s.n"),
            "6")
      << cmd::clitest::ReadFile(out);
  EXPECT_EQ(env->Cli({"remove", "unloadsrc", "loadback"}).status, 0);
}

// Runs `n` qvsscli commands at once, the i-th being `args(i)`; their results.
std::vector<cmd::clitest::RunResult> AtOnce(int n, const std::function<std::vector<std::string>(int)>& args) {
  std::vector<cmd::clitest::RunResult> out(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { out[i] = env->Cli(args(i)); });
  for (auto& t : ts) t.join();
  return out;
}

// Submits that race for one job, or for jobs of their own, all succeed:
// none fails for another's sake, and the store keeps every job.
TEST_F(JobsThroughQvss, ConcurrentSubmitsAllSucceed) {
  auto stored = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(env->dir + "/jobstore")) {
      n += e.is_directory();
      EXPECT_EQ(e.path().filename().string().find(".probe"), std::string::npos) << e.path();
    }
    return n;
  };
  const size_t before = stored();
  const std::string one = env->WriteFile("race.yaml", FileJob("", "/nonexistent/race.csv", "race"));
  for (const auto& r : AtOnce(50, [&](int) { return std::vector<std::string>{"submit", "--name", "race", one}; }))
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i)
    many.push_back(env->WriteFile("race" + std::to_string(i) + ".yaml",
                                  FileJob("", "/nonexistent/race" + std::to_string(i) + ".csv", "race")));
  for (const auto& r : AtOnce(50, [&](int i) {
         return std::vector<std::string>{"submit", "--name", "race" + std::to_string(i), many[i]};
       }))
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The store records a job as its event reaches the store's listener.
  for (int i = 0; i < 300 && stored() != before + 51; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stored(), before + 51);
  std::vector<std::string> names = {"remove", "race"};
  for (int i = 0; i < 50; ++i) names.push_back("race" + std::to_string(i));
  EXPECT_EQ(env->Cli(names).status, 0);
}

// A job's id is a digest of its database, tables and source, so a copy of
// its file under another name is the same job: submit refuses to rename it
// unless forced, and says whose configuration it is; forced, the reply names
// the job it replaced.
TEST_F(JobsThroughQvss, SubmitRenamesAJobOnlyWhenForced) {
  const std::string file = env->WriteFile("renamed.yaml", FileJob("", "/nonexistent/renamed.csv", "renamed"));
  // Copies under twenty names at once: one of them names the job.
  auto runs = AtOnce(20, [&](int i) { return std::vector<std::string>{"submit", "--name", "n" + std::to_string(i), file}; });
  std::string winner;
  for (int i = 0; i < 20; ++i) {
    if (runs[i].status == 0) {
      EXPECT_TRUE(winner.empty()) << winner << " and n" << i;
      winner = "n" + std::to_string(i);
    }
  }
  ASSERT_FALSE(winner.empty());
  for (int i = 0; i < 20; ++i) {
    if (runs[i].status == 0) continue;
    EXPECT_EQ(runs[i].status, 1);
    EXPECT_THAT(runs[i].out + runs[i].err,
                HasSubstr("job " + winner + " (id ")) << i;
    EXPECT_THAT(runs[i].out + runs[i].err,
                HasSubstr("has the same database, tables and source; submit with --force to rename it to n" +
                          std::to_string(i) + ": a job with same id exists under another name"))
        << i;
  }
  EXPECT_EQ(env->Cli({"status", winner}).status, 0);
  const std::string other = winner == "n0" ? "n1" : "n0";
  EXPECT_NE(env->Cli({"status", other}).status, 0);
  // Forced, the job takes the new name and the reply names the job it was.
  auto forced = env->Cli({"submit", "-f", "--name", other, file});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_THAT(forced.out + forced.err,
              HasSubstr("JobName: " + other + ", found job " + winner + ", and its configuration is updated successfully"));
  EXPECT_EQ(env->Cli({"status", other}).status, 0);
  EXPECT_NE(env->Cli({"status", winner}).status, 0);
  // The same name again is an update, forced or not.
  auto again = env->Cli({"submit", "--name", other, file});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out + again.err, HasSubstr("found job " + other + ", and its configuration is updated successfully"));
  EXPECT_EQ(env->Cli({"remove", other}).status, 0);
}

// curl's HTTP status for a GET of `url` with `header` ("000" when no answer
// came) and the body.
std::pair<std::string, std::string> Curl(const std::string& url, const std::string& header) {
  qvtestbed::ShellRun r =
      qvtestbed::RunShell("curl -s --max-time 20 -w '\\n%{http_code}' -H '" + header + "' '" + url + "'");
  size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return {r.output, ""};
  return {r.output.substr(nl + 1), r.output.substr(0, nl)};
}

// A port as /proc/net/tcp writes it.
std::string HexPort(const std::string& port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", std::stoi(port));
  return hex;
}

// The local addresses (hexadecimal address, a colon, the port) of the
// listening TCP sockets on `port`, as /proc/net/tcp{,6} write them.
std::vector<std::string> Listeners(const std::string& port) {
  const std::string hex = HexPort(port);
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == hex) out.push_back(local);
    }
  }
  return out;
}

TEST_F(JobsThroughQvss, QvfdistListensOnItsHostOnly) {
  // The suite's server names 127.0.0.1 as its qvfdist host and no bind address.
  EXPECT_EQ(Listeners(env->qvfdistPort), std::vector<std::string>{"0100007F:" + HexPort(env->qvfdistPort)});
}

// A running job's sessions (the file job's records, the s3 job's parameters)
// are served only to requests that carry the job's token, which the LOCATION
// the job gave the database holds; the loads themselves run.
TEST_F(JobsThroughQvss, QvfdistServesAJobsSessionsOnlyUnderItsToken) {
  ASSERT_EQ(env->Query("CREATE TABLE tokfile (id int, t text, n int); CREATE TABLE toks3 (k int, v text);"
                       "SELECT 'ok'"),
            "ok");
  const std::string root = env->dir + "/s3root";
  std::filesystem::create_directories(root + "/bucket/in");
  for (const std::string& d : {root, root + "/bucket", root + "/bucket/in"}) chmod(d.c_str(), 0755);
  const std::string object = env->WriteFile("s3root/bucket/in/a.csv", "1,a\n2,b\n");
  chmod(object.c_str(), 0644);
  ASSERT_EQ(env->Query("ALTER DATABASE " + env->db + " SET qvhost.s3_root = '" + root + "'; SELECT 'ok'"), "ok");
  const std::string data = env->WriteFile("tok.csv", "1,a,1\n2,b,2\n3,c,3\n");
  const std::string target = qv::Sprintf(
      "version: v3\ntargets:\n  - qvdb:\n      host: %s\n      port: %d\n      user: %s\n      database: %s\n"
      "      tables:\n        - table: %%s\nsources:\n",
      env->cluster.host, env->cluster.port, env->cluster.user, env->db);
  // The prepare statement runs while the session is attached.
  const std::string wait = "      task:\n        prepare_statement: SELECT pg_sleep(5)\n";
  const std::string file = env->WriteFile(
      "tokfile.yaml", qv::Sprintf(target, "tokfile") + "  - file:\n      uri: [file://" + data + "]\n" +
                          "      content:\n        csv:\n          columns:\n            - name: id\n"
                          "              type: int\n            - name: t\n              type: text\n"
                          "            - name: n\n              type: int\n" + wait);
  const std::string s3 = env->WriteFile(
      "toks3.yaml", qv::Sprintf(target, "toks3") + "  - s3:\n      uri: \"s3://127.0.0.1:9/bucket/in/\"\n" +
                        "      content:\n        csv:\n          columns:\n            - name: k\n"
                        "              type: int\n            - name: v\n              type: text\n"
                        "          delimiter: \",\"\n      s3param:\n        accessid: AKID\n"
                        "        secret: tok-s3-secret\n" + wait);
  struct {
    const char* name;
    std::string path;
    const char* route;   // the session path's first element
    const char* header;  // what the segments send
    const char* tables;  // the beginning of its external tables' names
    const char* table;
    const char* rows;
  } jobs[] = {{"tokfile", file, "qvfileload", "X-QV-PROTO: 1", "qvfileloadext_", "tokfile", "3"},
              {"toks3", s3, "s3parameters", "S3_Param_Req: true", "s3ext_", "toks3", "2"}};
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    ASSERT_EQ(env->Cli({"submit", "--name", j.name, j.path}).status, 0);
    ASSERT_EQ(env->Cli({"start", j.name}).status, 0);
    // The LOCATION of the job's table, once the job has made it.
    // The token is the URL's user name.
    const std::regex url("(https?|qvfdist)://([0-9a-f]{32})@127\\.0\\.0\\.1:" + env->qvfdistPort + "(/" + j.route +
                         "/)");
    std::smatch m;
    std::string options;
    for (int i = 0; i < 300; ++i) {
      // The job's table is the newest of its kind.
      options = env->Query(std::string("SELECT array_to_string(options, ' ') FROM pg_exttable WHERE "
                                       "reloid::regclass::text LIKE '") + j.tables + "%' ORDER BY reloid DESC LIMIT 1");
      if (std::regex_search(options, m, url)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(std::regex_search(options, m, url)) << options;
    const std::string token = m[2].str();
    size_t at = options.find(m[3].str(), m.position(3));
    const std::string name = options.substr(at + m[3].length(), options.find_first_of(" ,}\"", at + m[3].length()) -
                                                                    (at + m[3].length()));
    const std::string base = "http://127.0.0.1:" + env->qvfdistPort;
    const std::string key = "/" + std::string(j.route) + "/" + name;
    // Wait until the job has attached its session: the key answers.
    std::string without;
    for (int i = 0; i < 200; ++i) {
      without = Curl(base + key, j.header).first;
      if (without != "404") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string wrong = token;
    wrong[5] = wrong[5] == 'f' ? '0' : 'f';
    const std::string as = "http://" + wrong + "@127.0.0.1:" + env->qvfdistPort;
    EXPECT_EQ(without, "403");
    EXPECT_EQ(Curl(base + "/" + wrong + key, j.header).first, "403");
    EXPECT_EQ(Curl(base + "/" + wrong + key, "S3_Param_Req: true").first, "403");
    EXPECT_EQ(Curl(as + key, j.header).first, "403");
    if (j.route == std::string("s3parameters")) {
      // As the LOCATION gives it (the token as the user name), and as the
      // path's first element.
      for (const std::string& u : {"http://" + token + "@127.0.0.1:" + env->qvfdistPort + key,
                                   "http://" + token + ":any@127.0.0.1:" + env->qvfdistPort + key,
                                   base + "/" + token + key}) {
        auto [code, body] = Curl(u, j.header);
        EXPECT_EQ(code, "200") << u;
        EXPECT_NE(body.find("tok-s3-secret"), std::string::npos) << body;
      }
    }
    (void)env->Cli({"wait", j.name});
    EXPECT_THAT(env->Cli({"status", j.name}).out, HasSubstr("JOB_SUCCESS"));
    EXPECT_EQ(env->Query(std::string("SELECT count(*) FROM ") + j.table), j.rows);
    EXPECT_EQ(env->Cli({"remove", j.name}).status, 0);

    const std::string log = env->ServerLog();
    size_t refusals = 0;
    for (size_t p = log.find("qvfdist refused a request for " + key.substr(0, key.find('%')));
         p != std::string::npos; p = log.find("qvfdist refused a request for", p + 1)) {
      const std::string line = log.substr(p, log.find('\n', p) - p);
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(wrong), std::string::npos) << line;
      ++refusals;
    }
    EXPECT_GE(refusals, 4u) << log;
  }
}

// A session of the test's own on the suite's database, which holds what it
// locks until it commits.
class Session {
 public:
  explicit Session(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {}
  ~Session() { PQfinish(c_); }
  // "" or the error.
  std::string Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    std::string err = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
                          ? ""
                          : std::string(PQerrorMessage(c_)) + " (" + sql + ")";
    PQclear(r);
    return err;
  }

 private:
  PGconn* c_;
};

// A start whose preparation waits (another session holds its target table
// locked) holds up no other job: list, status, start and
// wait of other jobs answer meanwhile. A stop or a removal of the
// preparing job waits for its preparation and then acts on the run it
// started: the stop stops it, the removal is refused while it runs.
TEST_F(JobsThroughQvss, AStartWaitingInItsPreparationHoldsUpNoOtherJob) {
  ASSERT_EQ(env->Query("CREATE TABLE slowprep (id int, t text, n int); CREATE TABLE quickjob (id int, t text, n int);"
                       "CREATE TABLE slowgate (g int); SELECT 'ok'"),
            "ok");
  const std::string data = env->WriteFile("slowprep.csv", "1,a,1\n2,b,2\n3,c,3\n");
  const std::string slow = env->WriteFile(
      "slowprep.yaml", FileJob("", data, "slowprep") + "  TASK:\n    PREPARE_SQL: SELECT count(*) FROM slowgate\n");
  const std::string quick = env->WriteFile("quickjob.yaml", FileJob("", data, "quickjob"));
  ASSERT_THAT(RunJob(slow, "slowprep"), HasSubstr("JOB_SUCCESS"));
  ASSERT_EQ(env->Cli({"submit", "--name", "quickjob", quick}).status, 0);
  const std::string conninfo = env->cluster.ConnString(env->db);
  auto waiting = [&](const std::string& table) {
    return "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = '" + table +
           "' AND NOT l.granted";
  };
  auto until = [&](const std::string& sql) {
    for (int i = 0; i < 600 && env->Query(sql) == "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return env->Query(sql) != "0";
  };
  struct Op {
    std::vector<std::string> args;
    cmd::clitest::RunResult result;
    std::jthread t;  // joined when a failed assertion leaves early
  };
  auto launch = [](Op& op) { op.t = std::jthread([&op] { op.result = env->Cli(op.args); }); };

  for (const char* second : {"stop", "remove"}) {
    SCOPED_TRACE(second);
    Op start, op;
    start.args = {"start", "slowprep"};
    op.args = {second, "slowprep"};
    // The preparation (its statement's plan) waits on `prepLock`, which holds
    // the target table; the run (its first statement) on `runLock`. Made
    // after the calls, so that a failed assertion ends them first.
    Session prepLock(conninfo), runLock(conninfo);
    ASSERT_EQ(prepLock.Exec("BEGIN; LOCK TABLE slowprep IN ACCESS EXCLUSIVE MODE"), "");
    ASSERT_EQ(runLock.Exec("BEGIN; LOCK TABLE slowgate IN ACCESS EXCLUSIVE MODE"), "");
    launch(start);
    ASSERT_TRUE(until(waiting("slowprep")));
    // Other jobs meanwhile, the preparation still waiting after each.
    auto r = env->Cli({"list", "--all"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("quickjob"));
    EXPECT_NE(env->Query(waiting("slowprep")), "0") << "list waited for the preparation";
    r = env->Cli({"status", "quickjob"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(env->Cli({"start", "quickjob"}).status, 0);
    (void)env->Cli({"wait", "quickjob"});
    EXPECT_THAT(env->Cli({"status", "quickjob"}).out, HasSubstr("JOB_SUCCESS"));
    EXPECT_NE(env->Query(waiting("slowprep")), "0") << "another job's start waited for the preparation";
    // The stop or removal of the preparing job, then the preparation ends;
    // its run waits on the target table.
    launch(op);
    ASSERT_EQ(prepLock.Exec("COMMIT"), "");
    start.t.join();
    EXPECT_EQ(start.result.status, 0) << start.result.out << start.result.err;
    if (std::string(second) == "stop") {
      op.t.join();
      EXPECT_EQ(op.result.status, 0) << op.result.out << op.result.err;
      EXPECT_THAT(env->Cli({"status", "slowprep"}).out, HasSubstr("JOB_STOPPED"));
    } else {
      op.t.join();
      EXPECT_NE(op.result.status, 0) << op.result.out << op.result.err;
      EXPECT_THAT(op.result.out + op.result.err, HasSubstr("running"));
      EXPECT_THAT(env->Cli({"status", "slowprep"}).out, HasSubstr("JOB_RUNNING"));
      EXPECT_EQ(env->Cli({"stop", "slowprep"}).status, 0);
    }
    ASSERT_EQ(runLock.Exec("COMMIT"), "");
    EXPECT_EQ(env->Query("SELECT count(*) FROM slowprep"), "3");
  }
  EXPECT_EQ(env->Cli({"remove", "slowprep"}).status, 0);
  EXPECT_EQ(env->Cli({"remove", "quickjob"}).status, 0);
  EXPECT_EQ(env->Query("SELECT count(*) FROM quickjob"), "6");
}

}  // namespace
}  // namespace qvss::loadertest
