// The load jobs against the testbed cluster through the dialect proxy, with
// the qvfdist server in this process: file loads into real tables, unloads
// into real files, and the generic source job with a plug-in of the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/server/loader/common/source_job.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/fileunload/file_unload.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"
#include "qvtestbed/testbed.h"

extern char** environ;

namespace qvss {
namespace {

class LoaderTestbed : public loadertest::TestbedFixture {
 protected:
  void SetUp() override { OpenFresh("qvjobs"); }

  std::string Write(const std::string& rel, const std::string& content) {
    std::string p = dir_ + "/" + rel;
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), 0644);
    return p;
  }
  static std::string Read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  std::vector<std::string> StatementLog() {
    std::vector<std::string> out;
    std::ifstream in(info_->statement_log);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("database", "") == db_) out.push_back(j.value("sql", ""));
    }
    return out;
  }

  // The upper-case file job text: `source` is the SOURCE section's body,
  // `value` the VALUE section's body.
  std::string FileJobText(const std::string& source, const std::string& value, const std::string& extra = "") {
    return "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password + "\nHOST: " +
           info_->host + "\nPORT: " + std::to_string(info_->port) +
           "\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n" + source + "    VALUE:\n" + value +
           "  OUTPUT:\n    TABLE: t\n" + extra;
  }
  static std::string CsvValue(const std::string& options = "") {
    return "      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n          TYPE: text\n"
           "      FORMAT: csv\n" +
           (options.empty() ? "" : "      CSV_OPTION:\n" + options);
  }
  static std::string Url(const std::string& pattern) { return "      URL: file://" + pattern + "\n"; }
  static std::string Exec(const std::string& cmd, bool stderr_as_fail) {
    return "      EXEC:\n        COMMAND: " + cmd + "\n        STDERR_AS_FAIL: " + (stderr_as_fail ? "true" : "false") +
           "\n";
  }

  std::shared_ptr<fileload::FileJob> FileJob(const std::string& text) {
    auto jc = parse::OmniParseToJobConfig(text);
    EXPECT_TRUE(jc.ok()) << jc.status().message();
    if (!jc.ok()) return nullptr;
    fileload::JobOptions o{(*jc)->ForeignSourceFile, config_, server_, "", "", text};
    auto j = fileload::NewJob(o);
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : nullptr;
  }

  // Prepare and Do, as the manager runs a job.
  qv::Status Run(qvss::Job& job, const qv::Context& ctx = qv::Context::Background()) {
    QV_RETURN_IF_ERROR(job.Prepare(ctx, nullptr));
    return job.Do(ctx);
  }

};

TEST_F(LoaderTestbed, CsvWithHeaderNullsAndQuotedLineEndsAcrossBlockEdges) {
  Sql("CREATE TABLE t(k int, v text)");
  // A field that ends in a backslash early on: read with a backslash escape,
  // its closing quote would look escaped and every later cut would be wrong.
  std::string data = "k,v\n1,\"C:\\\"\n2,\n3,\"\"\n";
  int k = 4;
  std::string filler(90, 'f');
  std::vector<size_t> edges = {fileload::kBlockSize, 2 * fileload::kBlockSize};
  for (size_t edge : edges) {
    while (data.size() + 100 < edge - 20) data += std::to_string(k++) + "," + filler + "\n";
    // A quoted field with line ends that spans the edge of the pass.
    data += std::to_string(k++) + ",\"edge\n" + std::string(60, 'e') + "\r\n" + std::string(60, 'e') + "\"\n";
  }
  data += std::to_string(k++) + ",last";  // no line end at the end
  std::string p = Write("in.csv", data);
  auto job = FileJob(FileJobText(Url(p), CsvValue("        HEADER: true\n")));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), std::to_string(k - 1));
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 1"), "C:\\");
  EXPECT_EQ(Value("SELECT v IS NULL FROM t WHERE k = 2"), "t");
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 3"), "");
  EXPECT_EQ(Value("SELECT count(*) FROM t WHERE v LIKE 'edge' || chr(10) || '%' || chr(13) || chr(10) || '%'"), "2");
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = " + std::to_string(k - 1)), "last");
  EXPECT_EQ(job->GetJobExecSummary().TotalAffectedRows, k - 1);
  EXPECT_EQ(job->GetJobExecSummary().TotalRejectedRows, 0);
  // A second run adds to the counters.
  ASSERT_TRUE(Run(*job).ok());
  EXPECT_EQ(job->GetJobExecSummary().TotalAffectedRows, 2 * (k - 1));
}

TEST_F(LoaderTestbed, GlobLoadsInOneTransactionAndAFailingThirdFileLeavesNothing) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("INSERT INTO t VALUES (0, 'before')");
  Write("a1.csv", "1,a\n2,b\n");
  Write("a2.csv", "3,c\n");
  Write("a3.csv", "4,d\n5," + std::string(fileload::kBlockSize + 1, 'x') + "\n");
  auto job = FileJob(FileJobText(Url(dir_ + "/a?.csv"), CsvValue()));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  EXPECT_EQ(st.message(),
            "data block is too small for a complete line. Please set a larger block size, current block size: 1048576 (" +
                dir_ +
                "/a3.csv, from byte 4: no line end outside a quoted field in the block; a quote that is never closed "
                "ends so too)");
  EXPECT_EQ(Value("SELECT string_agg(k::text, ',' ORDER BY k) FROM t"), "0");
  EXPECT_EQ(job->GetJobExecSummary().TotalAffectedRows, -1);

  std::filesystem::remove(dir_ + "/a3.csv");
  ASSERT_TRUE(Run(*job).ok());
  EXPECT_EQ(Value("SELECT string_agg(k::text, ',' ORDER BY k) FROM t"), "0,1,2,3");

  auto none = FileJob(FileJobText(Url(dir_ + "/zz*.csv"), CsvValue()));
  EXPECT_EQ(none->Prepare(qv::Context::Background(), nullptr).message(),
            "File job failed to prepare: File not found: " + dir_ + "/zz*.csv");
}

TEST_F(LoaderTestbed, CommandsErrorOutputAndExitStatus) {
  Sql("CREATE TABLE t(k int, v text)");
  struct Case {
    const char* name;
    std::string cmd;
    bool stderrAsFail;
    std::string error;
    std::string rows;
  };
  const Case cases[] = {
      {"error output warns", "printf '1,a\\n2,b\\n'; echo oops >&2", false, "", "2"},
      {"error output fails", "printf '1,a\\n2,b\\n'; echo oops >&2", true, "oops\n", "0"},
      {"exit 1 after all rows", "printf '1,a\\n2,b\\n'; exit 1", false, "exit status 1", "0"},
  };
  for (const auto& c : cases) {
    Sql("TRUNCATE t");
    auto job = FileJob(FileJobText(Exec("\"" + c.cmd + "\"", c.stderrAsFail), CsvValue()));
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(Run(*job).message(), c.error) << c.name;
    EXPECT_EQ(Value("SELECT count(*) FROM t"), c.rows) << c.name;
  }
}

TEST_F(LoaderTestbed, StopMidLoadLeavesTheTableAsItWas) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("INSERT INTO t VALUES (0, 'before')");
  auto job = FileJob(FileJobText(Exec("\"seq 1 5000 | sed s/$/,x/; sleep 600\"", false), CsvValue()));
  ASSERT_TRUE(job);
  auto cc = qv::WithCancel(qv::Context::Background());
  ASSERT_TRUE(job->Prepare(cc.ctx, nullptr).ok());
  qv::Status result;
  std::thread run([&] { result = job->Do(cc.ctx); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  cc.Cancel();
  run.join();
  // The stop interrupted the reader's put: the load is rolled back and the
  // run is stopped, as its user asked.
  EXPECT_TRUE(result.Is(ErrStoppedByUser)) << result.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "1");
}

// qvss_jobrun on a job file; its standard output goes to `out`.
pid_t JobRun(const std::string& job_file, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string prog = QVSS_JOBRUN, file = job_file;
  char* argv[] = {prog.data(), file.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST_F(LoaderTestbed, KilledOrStoppedRunnerLeavesTheTableAsItWas) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("INSERT INTO t VALUES (0, 'before')");
  // Rows at once, then a pause: the load is in the middle when it is ended.
  std::string job = Write("job.yaml", FileJobText(Exec("\"seq 1 5000 | sed s/$/,x/; sleep 4\"", false), CsvValue()));
  std::string failing = Write("teardown.yaml", FileJobText(Exec("\"seq 1 5000 | sed s/$/,x/; sleep 4\"", false),
                                                           CsvValue(), "  TASK:\n    TEARDOWN_SQL: SELECT 1/0\n"));
  struct Case {
    std::string file;
    int sig;
    int exit;          // of a stopped run
    const char* want;  // in the final status line of a stopped run
  };
  // A stop in the middle of the load interrupts the reader's put: the load
  // is rolled back and the run ends stopped; a failing TEARDOWN_SQL of a
  // stopped run is its result.
  int n = 0;
  for (const Case& c : {Case{job, SIGKILL, 0, ""},
                        Case{job, SIGTERM, 2, "status: JobStatusStopped, affected: -1, rejected: -1, message: job is "
                                              "stopped by user"},
                        Case{failing, SIGTERM, 1, "division by zero"}}) {
    const std::string out = dir_ + "/out" + std::to_string(n++);
    pid_t pid = JobRun(c.file, out);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, c.sig);
    auto waited = qvtestbed::WaitChild(pid, std::chrono::seconds(120), "the stopped job run");
    ASSERT_TRUE(waited.ok()) << waited.status().message() << "\n" << Read(out);
    const int status = *waited;
    if (c.sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << Read(out);
      EXPECT_NE(Read(out).find(c.want), std::string::npos) << Read(out);
    }
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "1") << c.sig;
  }
  // Left alone, the same job loads everything.
  pid_t pid = JobRun(job, dir_ + "/done");
  auto waited = qvtestbed::WaitChild(pid, std::chrono::seconds(120), "the job run");
  ASSERT_TRUE(waited.ok()) << waited.status().message() << "\n" << Read(dir_ + "/done");
  const int status = *waited;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(dir_ + "/done");
  EXPECT_EQ(Read(dir_ + "/done"), "status: JobStatusSuccess, affected: 5000, rejected: 0, message: job finished successfully\n");
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "5001");
}

// A commit whose answer is lost fails the run although the rows are in;
// the next run of the job (a retry) asks the database first and loads
// nothing again, and one after a commit that really failed loads.
TEST_F(LoaderTestbed, ARunAfterACommitWhoseAnswerWasLostDoesNotLoadAgain) {
  Sql("CREATE TABLE t(k int, v text)");
  std::string job = Write("job.yaml", FileJobText(Exec("\"seq 1 500 | sed s/$/,x/\"", false), CsvValue()));
  const struct {
    const char* fault;
    const char* rows;
    const char* second;  // the second run's status line
  } cases[] = {
      {"--lose-commit-answer", "500", "status: JobStatusSuccess, affected: -1, rejected: -1"},
      {"--fail-commit", "500", "status: JobStatusSuccess, affected: 500, rejected: 0"},
  };
  for (const auto& c : cases) {
    Sql("TRUNCATE t");
    int status = -1;
    const std::string out = qvtestbed::Shell(std::string(QVSS_JOBRUN) + " " + c.fault + " 1 --runs 2 " + job + " 2>/dev/null", &status);
    std::istringstream lines(out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.rfind("status: JobStatusError", 0), 0u) << c.fault << "\n" << out;
    EXPECT_EQ(second.rfind(c.second, 0), 0u) << c.fault << "\n" << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(Value("SELECT count(*) FROM t"), c.rows) << c.fault;
  }
}

TEST_F(LoaderTestbed, LoadOverQvfdistsWithClientCertificates) {
  ASSERT_TRUE(loadertest::MakeTestCertificates(dir_));
  auto tls = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
  ASSERT_TRUE(tls->Start(qvfdist::TlsConfig{dir_ + "/server.pem", dir_ + "/server.key", dir_ + "/ca.pem", ""}).ok());
  auto cfg = std::make_shared<::common::Config>();
  cfg->Qvfdist.Host = "127.0.0.1";
  cfg->Qvfdist.Port = tls->Port();
  cfg->Qvfdist.Certificate = ::common::SSLConfig{dir_ + "/server.pem", dir_ + "/server.key", dir_ + "/ca.pem", "", false};
  config_ = cfg;
  Sql("CREATE TABLE t(k int, v text)");
  std::string p = Write("in.csv", "1,a\n2,b\n");
  for (auto [name, file] : {std::pair{"ext_sslrootcert", "ca.pem"}, {"ext_sslcert", "client.pem"}, {"ext_sslkey", "client.key"}})
    Sql("ALTER DATABASE " + db::QuoteIdentifier(db_) + " SET qvhost." + name + " = " + db::QuoteLiteral(dir_ + "/" + file));
  auto jc = parse::OmniParseToJobConfig(FileJobText(Url(p), CsvValue()));
  ASSERT_TRUE(jc.ok());
  auto job = *fileload::NewJob({(*jc)->ForeignSourceFile, config_, tls, "", "", ""});
  qv::Status st = Run(*job);
  (void)tls->Stop();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "2");
  bool encrypted = false;
  const std::regex tokenAt("qvfdists://[0-9a-f]{32}@127\\.0\\.0\\.1:");
  for (const auto& s : StatementLog()) encrypted = encrypted || std::regex_search(s, tokenAt);
  EXPECT_TRUE(encrypted);
}

TEST_F(LoaderTestbed, PBInfoHasNoPasswordAndDryRunSendsNoDdl) {
  Sql("CREATE TABLE t(k int, v text)");
  std::string p = Write("in.csv", "1,a\n");
  const std::string text = FileJobText(Url(p), CsvValue(), "  TASK:\n    PREPARE_SQL: truncate t\n");
  auto job = FileJob(text);
  ASSERT_TRUE(job);
  auto info = job->PBInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ((*info)->yaml_content().find(info_->password), std::string::npos);
  EXPECT_NE((*info)->yaml_content().find(p), std::string::npos);
  EXPECT_EQ((*info)->total_affected_rows(), -1);

  const size_t before = StatementLog().size();
  auto cc = qv::WithTimeout(qv::Context::Background(), std::chrono::seconds(60));
  auto d = job->DryRunDescription(cc.ctx);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_NE(d->find("jobtype: FileJob"), std::string::npos) << *d;
  EXPECT_NE(d->find("prepare sql: truncate t"), std::string::npos) << *d;
  auto log = StatementLog();
  for (size_t i = before; i < log.size(); ++i) {
    std::string s = log[i];
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* ddl : {"CREATE ", "DROP ", "INSERT ", "TRUNCATE", "ALTER "})
      EXPECT_EQ(s.rfind(ddl, 0), std::string::npos) << log[i];
  }
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

TEST_F(LoaderTestbed, JsonLinesThroughTheFormatterPlugin) {
  if (!qvssInstalled_) GTEST_SKIP() << "the qvss extension (json_in) is not installed in this server tree";
  Sql("CREATE TABLE t(j json)");
  std::string p = Write("in.json", "{\"a\":1}\n{\"a\":2}\n");
  auto job = FileJob(FileJobText(Url(p),
                                 "      COLUMNS:\n        - NAME: j\n          TYPE: json\n      FORMAT: jsonl\n"));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "2");
}

TEST_F(LoaderTestbed, DelimitedWithEscapeThroughTheFormatterPlugin) {
  if (!qvssInstalled_) GTEST_SKIP() << "the qvss extension (delimited_in) is not installed in this server tree";
  Sql("CREATE TABLE t(k int, v text)");
  std::string p = Write("in.txt", "1|a\\|b\n2|c\n");
  auto job = FileJob(FileJobText(Url(p), "      COLUMNS:\n        - NAME: k\n          TYPE: int\n"
                                         "        - NAME: v\n          TYPE: text\n      FORMAT: delimited\n"
                                         "      DELIMITED_OPTION:\n        DELIMITER: \"|\"\n        ESCAPE: \"\\\\\"\n"));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT v FROM t WHERE k = 1"), "a|b");
}

// --- unload

std::string UnloadText(const std::string& db, const qvtestbed::ClusterInfo& c, const std::string& csv,
                       const std::string& json) {
  return "version: v3\nsources:\n  - qvdb:\n      host: " + c.host + "\n      port: " + std::to_string(c.port) +
         "\n      user: " + c.user + "\n      password: " + c.password + "\n      database: " + db +
         "\n      tables:\n        - table: src\n          schema: public\n"
         "      queries:\n        - select 100 AS \"Id\", 'q' AS note\n"
         "targets:\n  - file:\n      url: file://" + csv +
         "\n      content:\n        csv:\n          columns:\n            - name: Id\n              header: ID\n"
         "            - name: note\n              header: NOTE\n          header: true\n"
         "  - file:\n      url: file://" + json +
         "\n      content:\n        json:\n          columns:\n            - name: Id\n              key: id\n"
         "            - name: note\n              key: note\n          is_jsonl: true\n          new_line: \"\\n\"\n";
}

TEST_F(LoaderTestbed, UnloadsAQueryAndAMixedCaseTableToCsvAndJsonLines) {
  Sql("CREATE TABLE src(\"Id\" int, note text)");
  Sql("INSERT INTO src VALUES (1, NULL), (2, ''), (3, 'a,\"b\"')");
  const std::string csv = dir_ + "/out.csv", json = dir_ + "/out.json";
  Write("out.json", "{\"old\":true}\n");
  const std::string text = UnloadText(db_, *info_, csv, json);
  auto jc = parse::OmniParseToJobConfig(text);
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  ASSERT_TRUE((*jc)->ForeignTargetFile);
  for (int run = 0; run < 2; ++run) {
    auto job = fileunload::NewJob({(*jc)->ForeignTargetFile, "", "", text}, config_, server_);
    ASSERT_TRUE(job.ok());
    qv::Status st = Run(**job);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ((*job)->GetJobExecSummary().TotalAffectedRows, 4);
    EXPECT_EQ((*job)->GetJobExecSummary().TotalRejectedRows, -1);
    auto info = (*job)->PBInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)->yaml_content().find(info_->password), std::string::npos);
  }
  // Segments send their rows in any order: compare sorted lines.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto csvLines = lines(Read(csv));
  // Without a Null text NULL is an empty field, an empty text a quoted one.
  EXPECT_EQ(csvLines.size(), 10u) << Read(csv);
  EXPECT_EQ(std::count(csvLines.begin(), csvLines.end(), "1,"), 2) << Read(csv);
  EXPECT_EQ(std::count(csvLines.begin(), csvLines.end(), "2,\"\""), 2) << Read(csv);
  EXPECT_EQ(std::count(csvLines.begin(), csvLines.end(), "ID,NOTE"), 2) << Read(csv);
  EXPECT_EQ(std::count(csvLines.begin(), csvLines.end(), "3,\"a,\"\"b\"\"\""), 2) << Read(csv);
  EXPECT_EQ(std::count(csvLines.begin(), csvLines.end(), "100,q"), 2) << Read(csv);
  auto jsonLines = lines(Read(json));
  EXPECT_EQ(jsonLines, (std::vector<std::string>{
                           "{\"id\":\"1\",\"note\":null}", "{\"id\":\"1\",\"note\":null}",
                           "{\"id\":\"100\",\"note\":\"q\"}", "{\"id\":\"100\",\"note\":\"q\"}",
                           "{\"id\":\"2\",\"note\":\"\"}", "{\"id\":\"2\",\"note\":\"\"}",
                           "{\"id\":\"3\",\"note\":\"a,\\\"b\\\"\"}", "{\"id\":\"3\",\"note\":\"a,\\\"b\\\"\"}",
                           "{\"old\":true}"}));
  // The writable table is gone after the run.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

TEST_F(LoaderTestbed, UnloadToAMissingDirectoryFailsPrepare) {
  Sql("CREATE TABLE src(\"Id\" int, note text)");
  const std::string csv = dir_ + "/first.csv", json = dir_ + "/missing/out.json";
  const std::string text = UnloadText(db_, *info_, csv, json);
  auto jc = parse::OmniParseToJobConfig(text);
  ASSERT_TRUE(jc.ok()) << jc.status().message();
  auto job = fileunload::NewJob({(*jc)->ForeignTargetFile, "", "", text}, config_, server_);
  qv::Status st = (*job)->Prepare(qv::Context::Background(), nullptr);
  EXPECT_EQ(st.message().rfind("job failed to prepare: open " + json + ": No such file or directory", 0), 0u)
      << st.message();
  EXPECT_TRUE(std::filesystem::exists(csv));  // the output before it was created
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

// A writer that fails while the segments still post rows: the puts in flight
// end, the statement ends and the run ends in error instead of hanging.
TEST_F(LoaderTestbed, UnloadWhoseWriterFailsMidStatementEndsInError) {
  Sql("CREATE TABLE src(k int, note text)");
  Sql("INSERT INTO src SELECT g, repeat('x', 200) FROM generate_series(1, 50000) g");
  const std::string job = Write(
      "unload.yaml",
      "version: v3\nsources:\n  - qvdb:\n      host: " + info_->host + "\n      port: " + std::to_string(info_->port) +
          "\n      user: " + info_->user + "\n      password: " + info_->password + "\n      database: " + db_ +
          "\n      tables:\n        - table: src\n          schema: public\n"
          "      task:\n        batch_size:\n          max_count: 100\n"
          "targets:\n  - file:\n      url: file:///dev/full\n      content:\n        csv:\n          columns:\n"
          "            - name: k\n              header: K\n");
  const std::string out = dir_ + "/unload.out";
  pid_t pid = JobRun(job, out);
  ASSERT_GT(pid, 0);
  auto waited = qvtestbed::WaitChild(pid, std::chrono::seconds(120), "the run whose writer failed");
  ASSERT_TRUE(waited.ok()) << waited.status().message() << ": " << Read(out);
  const int status = *waited;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Read(out);
  EXPECT_NE(Read(out).find("status: JobStatusError"), std::string::npos) << Read(out);
  EXPECT_NE(Read(out).find("No space left on device"), std::string::npos) << Read(out);
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

// --- the generic source job with a plug-in of the test

// Every event of a run, in order, with what another session saw of the
// target table at that moment.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
};

// A listener too, so that the job records the batches' offsets.
class FakeReader : public common::SourceReader, public common::BatchListener {
 public:
  FakeReader(std::vector<std::string> rows, Trace* trace, std::function<std::string()> visible)
      : rows_(std::move(rows)), trace_(trace), visible_(std::move(visible)) {}
  ~FakeReader() override {
    if (t_.joinable()) t_.join();
  }
  void Close() override {
    if (stop_) stop_->Cancel();
  }
  void AfterSentToDownstream(flow::FlowData&) override {}
  qv::Status Commit() override {
    trace_->Add("reader commit, others see " + visible_());
    return qv::Status();
  }
  qv::Status Err() override { return qv::Status(); }
  void LinkDownstream(std::shared_ptr<flow::PutFlow> f) override { down_ = std::move(f); }
  qv::Status Start(const qv::Context& run) override {
    stop_ = qv::WithCancel(run);
    t_ = std::thread([this, ctx = stop_->ctx] {
      int64_t off = 10;
      for (const auto& r : rows_) {
        auto item = std::make_unique<common::StreamFlowData>("p0", off++);
        auto d = format::FData::New();
        d->Write(r + "\n");
        item->Data.push_back(std::move(d));
        flow::FlowDataPtr p = std::move(item);
        if (down_->Put(ctx, p) < 0) break;
      }
      down_->Close();
    });
    return qv::Status();
  }

 private:
  std::vector<std::string> rows_;
  Trace* trace_;
  std::function<std::string()> visible_;
  std::shared_ptr<flow::PutFlow> down_;
  std::optional<qv::ContextWithCancel> stop_;
  std::thread t_;
};

// Writes each batch's offsets into a table through the job's own connection.
class TableStore : public common::OffsetHistoryStore {
 public:
  TableStore(std::shared_ptr<db::QVDBConnection> c, Trace* t, std::function<std::string()> visible, bool fail)
      : conn_(std::move(c)), trace_(t), visible_(std::move(visible)), fail_(fail) {}
  qv::Status Lock() override { return qv::Status(); }
  qv::Result<std::vector<common::TableOffsets>> QueryOffset() override { return std::vector<common::TableOffsets>{}; }
  qv::Status SaveOffset(const common::OffsetMap& b, const common::OffsetMap& e, const std::string&,
                        const std::string&) override {
    trace_->Add("save " + std::to_string(b.at("p0")) + "-" + std::to_string(e.at("p0")) + ", others see " + visible_());
    auto r = conn_->Exec("INSERT INTO offsets VALUES (" + std::to_string(e.at("p0")) + ")");
    if (!r.ok()) return r.status();
    return fail_ ? qv::NewError("offset store is full") : qv::Status();
  }
  qv::Status Unlock() override { return qv::Status(); }

 private:
  std::shared_ptr<db::QVDBConnection> conn_;
  Trace* trace_;
  std::function<std::string()> visible_;
  bool fail_;
};

class FakeSource : public common::ForeignSourceJob {
 public:
  FakeSource(std::string db, const qvtestbed::ClusterInfo& c, std::string mode, Trace* t,
             std::function<std::string()> visible, bool fail_save)
      : mode_(std::move(mode)), trace_(t), visible_(std::move(visible)), failSave_(fail_save) {
    conn_ = {db, c.user, c.password, c.host, c.port};
    shared::ConfigQorvaneOutput o;
    o.Schema = "public";
    o.Table = "t";
    o.Mode = "insert";
    config_.Output = o;
  }
  qv::Result<int> EstimateLoad() override { return 1; }
  shared::ConfigCommit GetBatchCommitOptions() override {
    shared::ConfigCommit c;
    c.MaxRow = 2;
    return c;
  }
  shared::ConfigCommonContainer& GetConfigCommonContainer() override { return config_; }
  std::string GetConfigKey() override { return "fakekey"; }
  std::string GetConsistency() override { return mode_; }
  shared::QorvaneConnection GetDatabaseConnectionConfig() override { return conn_; }
  std::string GetExternalTablePrefix() override { return "qvrabbitmqload"; }
  shared::ConfigTask GetPrepareTeardownTaskOptions() override { return {}; }
  qv::Result<std::shared_ptr<const format::Container>> InitFormatContainer() override {
    format::CSVFormatOpts o;
    o.Delimiter = ",";
    return std::shared_ptr<const format::Container>(*format::NewSingleFormatContainer(
        std::make_shared<format::CSVAndTextFormat>(o), format::kLocationValue, {{"k", "int", ""}, {"v", "text", ""}}));
  }
  std::pair<std::shared_ptr<common::OffsetHistoryStore>, qv::Status> InitOffsetHistoryStore(
      std::shared_ptr<db::QVDBConnection> c) override {
    return {std::make_shared<TableStore>(c, trace_, visible_, failSave_), qv::Status()};
  }
  std::pair<std::shared_ptr<common::SourceReader>, qv::Status> InitSourceReader(
      const JobInitOptions&, std::shared_ptr<common::OffsetHistoryStore>) override {
    return {std::make_shared<FakeReader>(std::vector<std::string>{"1,a", "2,b", "3,c"}, trace_, visible_), qv::Status()};
  }
  void SetJobLogger(std::shared_ptr<Logger>) override {}

 private:
  fileconfig::ForeignSourceJobConfig config_;
  shared::QorvaneConnection conn_;
  std::string mode_;
  Trace* trace_;
  std::function<std::string()> visible_;
  bool failSave_;
};

TEST_F(LoaderTestbed, SourceJobCommitOrderPerModeAndOffsetsInTheTransaction) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE TABLE offsets(o bigint)");
  // Another session: what it sees is what was committed.
  auto visible = [this] { return Value("SELECT count(*) FROM t") + "/" + Value("SELECT count(*) FROM offsets"); };
  struct Case {
    const char* mode;
    bool failSave;
    std::vector<std::string> events;
    std::string error;
    std::string rows;
  };
  const Case cases[] = {
      {"AT-MOST", false,
       {"save 10-11, others see 0/0", "reader commit, others see 0/0", "save 12-12, others see 2/1",
        "reader commit, others see 2/1"},
       "", "3/2"},
      {"at-least", false,
       {"save 10-11, others see 0/0", "reader commit, others see 2/1", "save 12-12, others see 2/1",
        "reader commit, others see 3/2"},
       "", "3/2"},
      {"strong", false, {"save 10-11, others see 0/0", "save 12-12, others see 2/1"}, "", "3/2"},
      {"at-least", true, {"save 10-11, others see 0/0"}, "offset store is full", "0/0"},
  };
  for (const auto& c : cases) {
    Sql("TRUNCATE t");
    Sql("TRUNCATE offsets");
    Trace trace;
    auto plugin = std::make_shared<FakeSource>(db_, *info_, c.mode, &trace, visible, c.failSave);
    JobInfo info;
    info.ID = "fakejob0123456789";
    info.Name = "fake";
    common::ForeignSourceQorvaneTargetJob job(info, config_, server_, plugin);
    EXPECT_EQ(job.GetJobExecSummary().TotalAffectedRows, -1);
    qv::Status st = Run(job);
    EXPECT_EQ(st.message(), c.error) << c.mode;
    EXPECT_EQ(trace.events, c.events) << c.mode;
    EXPECT_EQ(visible(), c.rows) << c.mode;
    if (c.error.empty()) {
      EXPECT_EQ(job.GetJobExecSummary().TotalAffectedRows, 3) << c.mode;
    }
  }
}

}  // namespace
}  // namespace qvss
