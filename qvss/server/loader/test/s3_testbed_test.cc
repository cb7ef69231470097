// The S3 load job against the testbed cluster: the cluster's stand-in reads
// the objects of an s3 location from a directory per bucket, or from the
// testbed's S3 endpoint (testbed/s3fake) with SigV4-signed requests, and
// fetches the job's parameter text from the qvfdist server in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include "qvss/common/jobconfig/parse/v3.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/s3load/s3_job.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/utils/db/connection_impl.h"
#include "qvss/utils/db/quote.h"
#include "qvtestbed/testbed.h"

namespace qvss {
namespace {

// Puts objects into a bucket directory, builds a v3 job text that points at them, turns the text
// into an S3 job and runs it, then reads the target table, the job's summary or the logs to see
// what happened. Job() passes on config_ and server_ as they are at the call, so a test that
// changes either must do so before building the job. Run() prepares and then executes, and table t
// has to exist by then. The derived fixture further down keeps the same helpers but takes the
// objects from an HTTP endpoint, whose port and credentials it reads back once the endpoint is
// started.
class S3Testbed : public loadertest::TestbedFixture {
 protected:
  void SetUp() override {
    OpenFresh("qvs3");
    // A fatal assertion inside OpenFresh() returns from that function alone, so the failure has to
    // be checked here before dir_ and db_ are used.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ + "/bucket/in");
    // The modes are set explicitly because the umask may have narrowed those of the new
    // directories, and a server process under another user must still be able to read them.
    chmod((dir_ + "/bucket").c_str(), 0755);
    chmod((dir_ + "/bucket/in").c_str(), 0755);
    // A database-level setting reaches sessions opened after it, not those already connected. The
    // root is dir_ itself, so the directory "bucket" below it serves as the bucket of that name.
    Sql("ALTER DATABASE " + db::QuoteIdentifier(db_) + " SET qvhost.s3_root = " + db::QuoteLiteral(dir_));
  }

  // The name is relative to the bucket, and its folder must already exist: SetUp() creates "in/"
  // and nothing deeper. The temporary stream closes at the end of its statement, so the content is
  // written out before the mode changes.
  void Object(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/bucket/" + name;
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), 0644);
  }
  // s3param is appended as raw YAML after the content block, so it must bring its own indentation:
  // six spaces make it a sibling of "content" under "s3". The uri is quoted because it may hold a
  // space, as in "... section=other".
  std::string JobText(const std::string& s3param, const std::string& uri = "s3://127.0.0.1:9/bucket/in/") {
    return "version: v3\ntargets:\n  - qvdb:\n      host: " + info_->host + "\n      port: " +
           std::to_string(info_->port) + "\n      user: " + info_->user + "\n      password: " + info_->password +
           "\n      database: " + db_ +
           "\n      tables:\n        - table: t\nsources:\n  - s3:\n      uri: \"" + uri + "\"\n"
           "      content:\n        csv:\n          columns:\n            - name: k\n              type: int\n"
           "            - name: v\n              type: text\n          delimiter: \",\"\n" +
           s3param;
  }
  // Returns null after a recorded failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert the pointer before using it.
  std::shared_ptr<s3load::S3Job> Job(const std::string& text) {
    auto c = parse::OmniParseToS3(text);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    auto j = s3load::NewJob({*c, config_, server_, "", "", text});
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : nullptr;
  }
  // A failed Prepare() is returned as it is and Do() is not reached, so the status may come from
  // either step.
  qv::Status Run(qvss::Job& job) {
    QV_RETURN_IF_ERROR(job.Prepare(qv::Context::Background(), nullptr));
    return job.Do(qv::Context::Background());
  }

};

// The secret and token are distinctive strings so that tests can search output and logs for them.
const char* kParams = "      s3param:\n        accessid: AKID\n        secret: s3-secret-value\n        token: s3-token-value\n";

TEST_F(S3Testbed, ObjectsUnderThePrefixLandInOneRunAndParametersAreFetched) {
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n2,b\n");
  Object("in/b.csv", "3,c\n");
  Object("other.csv", "9,z\n");  // outside the prefix
  auto job = Job(JobText(kParams));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT string_agg(k::text, ',' ORDER BY k) FROM t"), "1,2,3");
  EXPECT_EQ(job->GetJobExecSummary().TotalAffectedRows, 3);
  // The LOCATION names the parameter session under its token and its
  // escaped quoted name.
  std::string loc = Value("SELECT array_to_string(options, ' ') FROM pg_exttable");
  // The 32 hex digits before the @ are the token. %22 is an escaped double quote, so the path
  // begins with "public"." and the rest of the table name is left open.
  EXPECT_TRUE(std::regex_search(loc, std::regex("config_server=http://[0-9a-f]{32}@127\\.0\\.0\\.1:" +
                                                std::to_string(server_->Port()) + "/s3parameters/%22public%22\\.%22")))
      << loc;
  // Every run loads all objects again.
  job = Job(JobText(kParams));
  ASSERT_TRUE(Run(*job).ok());
  // Three rows from the first run and three from the second, which used a new job object.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "6");
}

TEST_F(S3Testbed, RunnerLoadsAnS3JobAndFailsCleanlyWithoutTheProtocol) {
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n2,b\n");
  const std::string file = dir_ + "/job.yaml";
  std::ofstream(file) << JobText(kParams);
  auto runner = [&] {
    // A runner ended by a signal yields -1, which matches neither of the exit codes expected
    // below.
    int status = -1;
    std::string out = qvtestbed::Shell(std::string(QVSS_JOBRUN) + " " + file + " 2>/dev/null", &status);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };
  auto [rc, out] = runner();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("status: JobStatusSuccess, affected: 2"), std::string::npos) << out;
  // Only the catalog row changes between the two runs; the job file stays the same, so the second
  // result is due to the protocol.
  Sql("DELETE FROM pg_catalog.pg_extprotocol WHERE ptcname = 's3'");
  std::tie(rc, out) = runner();
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("status: JobStatusError, affected: -1, rejected: -1, message: S3 job failed to prepare: s3 protocol "
                     "does not exist!"),
            std::string::npos)
      << out;
  // Both rows are from the first run; the one that failed to prepare added none.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "2");
}

// A dry run records what a run would send, changes nothing and notes the
// error-log query and its clean-up.
TEST_F(S3Testbed, DryRunRecordsTheLoadAndNotesTheErrorLog) {
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  const std::string file = dir_ + "/job.yaml";
  // The task block has the same six-space indentation as s3param, which places it beside that
  // block rather than inside it.
  std::ofstream(file) << JobText(kParams + std::string("      task:\n        prepare_statement: SELECT 1\n"));
  const auto [rc, out] = qvtestbed::RunShell(std::string(QVSS_JOBRUN) + " --dryrun " + file);
  EXPECT_EQ(rc, 0) << out;
  for (const std::string want : {"jobtype: S3Job", "CREATE READABLE EXTERNAL TABLE", "INSERT INTO", "error sql query: ",
                                 "clean up error table: SELECT qv_truncate_error_log('\"public\".\"",
                                 "prepare sql: SELECT 1"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("s3-secret-value"), std::string::npos) << out;
  // Neither rows nor an external table are left behind, although both statements appear in the
  // output.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM pg_exttable"), "0");
}

TEST_F(S3Testbed, PBInfoShowsNoCredentials) {
  auto job = Job(JobText(kParams));
  ASSERT_TRUE(job);
  auto info = job->PBInfo();
  ASSERT_TRUE(info.ok()) << info.status().message();
  for (const std::string& secret : {std::string("s3-secret-value"), std::string("s3-token-value"), info_->password})
    EXPECT_EQ((*info)->yaml_content().find(secret), std::string::npos) << secret;
  // The access id is expected to stay readable. It also proves that the text is not empty, which
  // would let the searches above pass for nothing.
  EXPECT_NE((*info)->yaml_content().find("AKID"), std::string::npos);
  EXPECT_EQ(job->GetInfo().Type, JobType::S3Source);
}

TEST_F(S3Testbed, MissingProtocolOrFunctionFailsPrepare) {
  Sql("CREATE TABLE t(k int, v text)");
  Sql("DELETE FROM pg_catalog.pg_extprotocol WHERE ptcname = 's3'");
  auto job = Job(JobText(kParams));
  ASSERT_TRUE(job);
  qv::Status st = job->Prepare(qv::Context::Background(), nullptr);
  EXPECT_EQ(st.message(), "S3 job failed to prepare: s3 protocol does not exist!");
  // The protocol row is still deleted here, yet the message below names the function: Prepare()
  // reports the function first when both are gone.
  Sql("DROP FUNCTION pg_catalog.write_to_s3()");
  job = Job(JobText(kParams));
  st = job->Prepare(qv::Context::Background(), nullptr);
  EXPECT_EQ(st.message(), "S3 job failed to prepare: s3 function write_to_s3 does not exist!");
}

TEST_F(S3Testbed, AFailingObjectCommitsNothing) {
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  // The valid row of a.csv is read by the same statement as this one, so it must not be committed
  // either.
  Object("in/b.csv", "not-a-number,b\n");
  auto job = Job(JobText(kParams));
  ASSERT_TRUE(job);
  // Without an error limit the bad row fails the statement.
  qv::Status st = Run(*job);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
}

TEST_F(S3Testbed, JobLogWarnsOnceOfPlainQvfdistAndHoldsNoCredentials) {
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  std::string logs = dir_ + "/logs";
  std::filesystem::create_directories(logs);
  // The logging settings go into a copy, leaving the original object unchanged, and config_ is
  // replaced before Job() reads it.
  auto cfg = std::make_shared<::common::Config>(*config_);
  cfg->logging = ::common::LoggingConfig{"debug", "debug", "StartTime", "", logs};
  config_ = cfg;
  auto job = Job(JobText(kParams));
  ASSERT_TRUE(job);
  ASSERT_TRUE(Run(*job).ok());
  std::string text;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logs)) {
    if (!f.is_regular_file()) continue;
    std::stringstream in;
    in << std::ifstream(f.path()).rdbuf();
    text += in.str();
  }
  // Guards the searches for credentials below, which would also succeed on an empty log.
  ASSERT_NE(text.find("start job, id:"), std::string::npos) << text;
  EXPECT_NE(text.find("secret: ******"), std::string::npos) << text;  // the job file was logged, masked
  for (const std::string& secret : {std::string("s3-secret-value"), std::string("s3-token-value"), info_->password})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  size_t warnings = 0;
  for (size_t at = text.find("travel in the clear"); at != std::string::npos; at = text.find("travel in the clear", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
}

TEST_F(S3Testbed, OverQvfdistsTheParametersGoOnlyToVerifiedClients) {
  ASSERT_TRUE(loadertest::MakeTestCertificates(dir_));
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  // These settings give the database side its CA, certificate and key for the TLS connection; the
  // files are in dir_.
  for (auto [name, file] : {std::pair{"ext_sslrootcert", "ca.pem"}, {"ext_sslcert", "client.pem"}, {"ext_sslkey", "client.key"}})
    Sql("ALTER DATABASE " + db::QuoteIdentifier(db_) + " SET qvhost." + name + " = " + db::QuoteLiteral(dir_ + "/" + file));
  struct Case {
    const char* name;
    std::string ca;  // the server's CA file: empty verifies no client
    bool loads;
  } cases[] = {{"verified clients", dir_ + "/ca.pem", true}, {"unverified clients", "", false}};
  // The order of the cases matters: the first loads one row, and the second must leave that count
  // at 1.
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, so Port() is read after Start().
    auto tls = std::make_shared<qvfdist::ServerImpl>("127.0.0.1:0");
    ASSERT_TRUE(tls->Start(qvfdist::TlsConfig{dir_ + "/server.pem", dir_ + "/server.key", c.ca, ""}).ok());
    auto cfg = std::make_shared<::common::Config>();
    cfg->Qvfdist.Host = "127.0.0.1";
    cfg->Qvfdist.Port = tls->Port();
    cfg->Qvfdist.Certificate = ::common::SSLConfig{dir_ + "/server.pem", dir_ + "/server.key", c.ca, "", false};
    const std::string text = JobText(kParams);
    // Built directly instead of through Job(), which would pass the fixture's own config_ and
    // server_ rather than this TLS pair.
    auto job = *s3load::NewJob({*parse::OmniParseToS3(text), cfg, tls, "", "", text});
    qv::Status st = Run(*job);
    (void)tls->Stop();
    EXPECT_EQ(st.ok(), c.loads) << c.name << ": " << st.message();
    if (!c.loads) {
      EXPECT_NE(st.message().find("403"), std::string::npos) << st.message();
    }
    EXPECT_EQ(Value("SELECT count(*) FROM t"), "1") << c.name;  // the refused run adds nothing
  }
  std::string loc = Value("SELECT array_to_string(options, ' ') FROM pg_exttable");
  EXPECT_TRUE(std::regex_search(loc, std::regex("config_server=https://[0-9a-f]{32}@127\\.0\\.0\\.1:"))) << loc;
}

// The stand-in without qvhost.s3_root: objects listed and fetched from
// s3fake, which serves the buckets below dir_ with credentials of its own.
class S3Endpoint : public S3Testbed {
 protected:
  void SetUp() override {
    S3Testbed::SetUp();
    if (HasFatalFailure()) return;
    // The base SetUp() has just set the directory root; resetting it makes later sessions go to
    // the endpoint.
    Sql("ALTER DATABASE " + db::QuoteIdentifier(db_) + " RESET qvhost.s3_root");
  }
  void TearDown() override {
    // The endpoint is stopped before the base class tears down, as its working directory lies
    // under dir_. A test that never started it skips the call.
    if (started_) (void)S3fake("stop");
    S3Testbed::TearDown();
  }
  // Runs testbed/s3fake with the given command and returns its output.
  std::string S3fake(const std::string& cmd, const std::string& options = "") {
    std::string line = "QVS3FAKE_BIN=" QVS3FAKE_BIN " " QVS3FAKE_SCRIPT " " + cmd + " --dir " + dir_ + "/s3fake " +
                       options;
    const auto [rc, out] = qvtestbed::RunShell(line);
    EXPECT_EQ(rc, 0) << line << ": " << out;
    return out;
  }
  void Start(int page_size = 1000) {
    S3fake("start", "--root " + dir_ + " --page-size " + std::to_string(page_size));
    // Set before the environment is read, so that TearDown() stops the endpoint even if the
    // assertion below fails.
    started_ = true;
    std::istringstream env(S3fake("env"));
    for (std::string l; std::getline(env, l);) {
      size_t eq = l.find('=');
      if (l.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
      // Seven is the length of "export ". For "export QVS3_PORT=9000" eq is 16, so the key is the
      // 9 characters from position 7, QVS3_PORT, and the value is 9000. Any later = stays in the
      // value.
      env_[l.substr(7, eq - 7)] = l.substr(eq + 1);
    }
    // This ends Start() but not the test, which is why tests check HasFatalFailure() after calling
    // it.
    ASSERT_FALSE(env_["QVS3_PORT"].empty());
  }
  std::string Uri(const std::string& section = "") {
    return "s3://127.0.0.1:" + env_["QVS3_PORT"] + "/bucket/in/" + (section.empty() ? "" : " section=" + section);
  }
  std::string Params(const std::string& accessid, const std::string& secret, const std::string& token) {
    std::string p = "      s3param:\n        accessid: " + accessid + "\n        secret: " + secret + "\n";
    // An empty token leaves the line out altogether, which is how the "no token" case is made.
    if (!token.empty()) p += "        token: " + token + "\n";
    return p + "        encryption: false\n";
  }
  std::string GoodParams() { return Params(env_["QVS3_ACCESS_KEY"], env_["QVS3_SECRET"], env_["QVS3_TOKEN"]); }

  bool started_ = false;
  std::map<std::string, std::string> env_;
};

TEST_F(S3Endpoint, ObjectsUnderThePrefixLoadOverHttpAcrossListingPages) {
  Start(2);  // three objects under the prefix: two listing pages
  ASSERT_FALSE(HasFatalFailure());
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n2,b\n");
  Object("in/b.csv", "3,c\n");
  // The space in the name must survive listing, the request URL and its signature.
  Object("in/c d.csv", "4,d\n");
  Object("other.csv", "9,z\n");  // outside the prefix
  Object("inside.csv", "8,y\n");  // shares the prefix's letters, not its folder
  auto job = Job(JobText(GoodParams(), Uri()));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT string_agg(k::text || v, ',' ORDER BY k) FROM t"), "1a,2b,3c,4d");
  EXPECT_EQ(job->GetJobExecSummary().TotalAffectedRows, 4);
}

TEST_F(S3Endpoint, TheNamedSectionsCredentialsSignTheRequests) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  // The section name travels in the uri alone; the s3param block is the same as for a job without
  // one.
  auto job = Job(JobText(GoodParams(), Uri("other")));
  ASSERT_TRUE(job);
  qv::Status st = Run(*job);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "1");
}

TEST_F(S3Endpoint, WrongCredentialsFailTheRunWithTheEndpointsCode) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Sql("CREATE TABLE t(k int, v text)");
  Object("in/a.csv", "1,a\n");
  const std::string key = env_["QVS3_ACCESS_KEY"], secret = env_["QVS3_SECRET"], token = env_["QVS3_TOKEN"];
  // Each case spoils one part of otherwise valid credentials. A wrong or absent token gives the
  // same code as a wrong secret, while an unknown key has its own.
  struct Case {
    const char* name;
    std::string params;
    const char* code;
  } cases[] = {
      {"wrong secret", Params(key, secret + "0", token), "403: SignatureDoesNotMatch"},
      {"wrong token", Params(key, secret, token + "0"), "403: SignatureDoesNotMatch"},
      {"no token", Params(key, secret, ""), "403: SignatureDoesNotMatch"},
      {"unknown key", Params("AKQVUNKNOWN", secret, token), "403: InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    auto job = Job(JobText(c.params, Uri()));
    ASSERT_TRUE(job);
    qv::Status st = Run(*job);
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(c.code), std::string::npos) << c.name << ": " << st.message();
    // The error text reaches the user, so it must name the code without quoting the real secret or
    // token.
    for (const std::string& s : {secret, token}) EXPECT_EQ(st.message().find(s), std::string::npos) << c.name;
  }
  // Checked once after the loop, as the four runs share the table and a row from any of them would
  // remain.
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "0");
}

}  // namespace
}  // namespace qvss
