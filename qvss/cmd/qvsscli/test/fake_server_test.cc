// The client against a stand-in server in the test process: the cluster
// instance list (which a single qvss never has), dry-run streams that end in
// an error, and the commands that need no server at all.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qv/context.h"
#include "qvss/server/api/credentials.h"
#include "qvss/services/shadow.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using clitest::Printed;
using clitest::RunCli;

const std::string kCli = QVSSCLI;

// Answers ListInstances with whatever the test stored in reply. The field has no lock, so a test
// fills it before it starts the client.
class FakeCluster final : public api::ClusterManagement::Service {
 public:
  grpc::Status ListInstances(grpc::ServerContext*, const api::ListInstanceRequest*,
                             api::ListInstanceResponse* resp) override {
    *resp = reply;
    return grpc::Status::OK;
  }
  api::ListInstanceResponse reply;
};

// Streams each text of results as one description and then ends the call with the status in end,
// so a test can have good results followed by an error. The handler runs on a gRPC thread, so the
// request and credentials of the latest call are kept under mu for the test thread to read.
// results and end are read without the lock and must be set while no client is running.
class FakeJobs final : public api::JobService::Service {
 public:
  grpc::Status Dryrun(grpc::ServerContext* ctx, const api::DryrunRequest* req,
                      grpc::ServerWriter<api::DryrunResponse>* w) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      last = *req;
      credentials = api::CredentialsOf(*ctx);
    }
    for (const auto& d : results) {
      api::DryrunResponse r;
      r.set_description(d);
      w->Write(r);
    }
    // The status follows the messages already written, so an error here does not take back the
    // results sent before it.
    return end;
  }
  std::mutex mu;
  api::DryrunRequest last;
  api::CallCredentials credentials;
  std::vector<std::string> results;
  grpc::Status end = grpc::Status::OK;
};

// The job calls of a forced submit: the first SubmitJob meets a running job
// of the same id, which another caller removes before this client's stop
// and remove arrive.
class FakePublic final : public api::Public::Service {
 public:
  grpc::Status SubmitJob(grpc::ServerContext*, const api::SubmitJobRequest*, api::SubmitJobResponse* resp) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("submit");
    // The current call is already in the list, so a size of 1 means the first call since the test
    // cleared it. A submit that opens the sequence is refused, and one that comes after a stop or
    // remove succeeds.
    if (calls.size() == 1)
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "SubmitJob failed: submitJob failed:  CONFLICTING_RUNNING_JOBID:0a1b2c : a job with same id "
                          "is running");
    resp->set_job_id("0a1b2c");
    resp->set_job_name("orders");
    return grpc::Status::OK;
  }
  grpc::Status StopJob(grpc::ServerContext*, const api::StopJobRequest*, api::StopJobResponse* resp) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("stop");
    // The call itself succeeds and the failure sits inside the response, so the client can learn
    // of it just by reading failed_jobs, where stopReason tells it whether the job is gone or
    // merely not running.
    auto* f = resp->add_failed_jobs();
    f->set_job_id("0a1b2c");
    f->set_failed_reason(stopReason);
    return grpc::Status::OK;
  }
  grpc::Status RemoveJob(grpc::ServerContext*, const api::RemoveJobRequest*, api::RemoveJobResponse*) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("remove");
    // Fails on each call, as the job has been removed by someone else; the client is expected to
    // take this text as success and submit again.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Remove rpc failed: job not found in job manager");
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string stopReason;
};

class FakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free one. The number is written to port_ when the server
    // starts, so At gives a usable flag just after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&cluster_);
    b.RegisterService(&jobs_);
    b.RegisterService(&public_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_->Shutdown(); }
  // Puts the port flag before the command: with port 40001, {"list", "instance"} becomes
  // --qvss-port 40001 list instance.
  std::vector<std::string> At(std::vector<std::string> args) {
    args.insert(args.begin(), {"--qvss-port", std::to_string(port_)});
    return args;
  }

  int port_ = 0;
  FakeCluster cluster_;
  FakeJobs jobs_;
  FakePublic public_;
  std::unique_ptr<grpc::Server> server_;
};

// submit --force: a running job that another caller stops or removes first
// counts as removed, and the submit goes on.
TEST_F(FakeServer, ForcedSubmitWhenAnotherCallerRemovedTheJobFirst) {
  const std::string job = std::string(QV_TESTDATA) + "/kafka.yaml";
  struct Case {
    const char* name;
    std::string stopReason;  // of the stop's failed job
    std::vector<std::string> calls;
  } cases[] = {
      {"removed before the stop", "job not found in job manager", {"submit", "stop", "submit"}},
      {"stopped before the stop, removed before the remove", "job is not running",
       {"submit", "stop", "remove", "submit"}},
  };
  // The two reasons take different paths. "job not found" means nothing is left to remove, so the
  // client goes straight to the second submit; "job is not running" still needs a remove, whose
  // own "not found" is then accepted.
  for (const auto& c : cases) {
    {
      // Both cases use the same server, and SubmitJob recognises the first submit by the length of
      // the list, so it must be emptied before each run. The block ends the lock before the client
      // starts, since the handlers take the same mutex.
      std::lock_guard<std::mutex> lk(public_.mu);
      public_.calls.clear();
      public_.stopReason = c.stopReason;
    }
    auto r = RunCli(kCli, At({"submit", "--force", job}));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("JobID: 0a1b2c,JobName: orders")) << c.name;
    std::lock_guard<std::mutex> lk(public_.mu);
    EXPECT_EQ(public_.calls, c.calls) << c.name;
  }
}

TEST_F(FakeServer, ListInstanceColumns) {
  // The worker is added first but expected second, so rows printed in plain reply order would
  // fail. The two instances also differ in their ports: those left at zero must not appear in the
  // Port column.
  auto* a = cluster_.reply.add_instances();
  a->set_id("f0e1d2c3-0000-4000-8000-000000000002");
  a->set_cluster_id("c1");
  a->set_host("10.0.0.2");
  a->set_port(5000);
  a->set_role(1);
  a->set_age(125);
  a->set_job_count(3);
  auto* b = cluster_.reply.add_instances();
  b->set_id("a0b1c2d3-0000-4000-8000-000000000001");
  b->set_cluster_id("c1");
  b->set_host("10.0.0.1");
  b->set_port(5000);
  b->set_qvfdistport(8080);
  b->set_clusterport(5001);
  b->set_role(0);
  b->set_age(3600);
  auto r = RunCli(kCli, At({"list", "instance"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The row layout differs from the header's in one place: Jobs is a number here, so it uses %-8d
  // where the header has %-8s. The widths must stay equal, or the columns shift.
  std::string f = "%-18s%-12s%-32s%-64s%-16s%-8d%-16s\n";
  std::string want = qv::Sprintf("%-18s%-12s%-32s%-64s%-16s%-8s%-16s\n", "ClusterId", "Id", "Host", "Port", "Role",
                                 "Jobs", "Age") +
                     qv::Sprintf(f, "c1", "a0b1c2d3", "10.0.0.1", "5000[grpc],8080[qvfdist],5001[cluster]",
                                 "coordinator", 0, "1h0m0s") +
                     qv::Sprintf(f, "c1", "f0e1d2c3", "10.0.0.2", "5000[grpc]", "worker", 3, "2m5s");
  // Compared without the logger's lines, which share standard output and carry changing times and
  // process ids.
  EXPECT_EQ(Printed(r.out), want);
  // The alias and an argument it does not take.
  EXPECT_EQ(RunCli(kCli, At({"list", "instances"})).status, 0);
  auto bad = RunCli(kCli, At({"list", "instance", "x"}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr("invalid args for list command"));
}

TEST_F(FakeServer, DryRunPrintsResultsBeforeTheError) {
  jobs_.results = {"jobid: j1\njobname: orders\njobtype: kafka-source\nresult: BEGIN;",
                   "jobid: j1\njobname: orders\njobtype: kafka-source\nresult: COMMIT;"};
  // The error comes after both results, so the test can tell a client that prints as it reads from
  // one that drops everything on failure.
  jobs_.end = grpc::Status(grpc::StatusCode::UNKNOWN, "prepare failed");
  std::string dir = clitest::Scratch("dryrun");
  std::filesystem::create_directories(dir + "/jobs");
  // The copy is named orders.yaml because the client derives the job name from the file name when
  // --name is missing; the server is checked for "orders" below.
  std::filesystem::copy_file(std::string(QV_TESTDATA) + "/kafka.yaml", dir + "/jobs/orders.yaml");
  // The job path is relative, so it is found just because the child runs in dir.
  auto r = RunCli(kCli, At({"-U", "u", "-P", "p", "dryrun", "jobs/orders.yaml", "--include-error-process"}), "", dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The "result: " key is not printed, its value stands on a line of its own, and an empty line
  // closes each result.
  EXPECT_EQ(Printed(r.out),
            "jobid: j1\njobname: orders\njobtype: kafka-source\nBEGIN;\n\n"
            "jobid: j1\njobname: orders\njobtype: kafka-source\nCOMMIT;\n\n");
  EXPECT_THAT(r.out, HasSubstr("got error from Dryrun RPC: prepare failed\n"));
  // Credentials over plain TCP are sent, with a warning, and never logged.
  EXPECT_THAT(r.out, HasSubstr("sent without TLS"));
  // A bare "p" would match inside ordinary words, so the search asks for the password as a
  // separate word, as it would stand in a logged command line.
  EXPECT_THAT(r.out, Not(HasSubstr(" p ")));
  {
    // Held for this block alone. The Dryrun handler locks the same mutex, so keeping it during the
    // next RunCli would leave the client waiting until its time limit.
    std::lock_guard<std::mutex> lk(jobs_.mu);
    EXPECT_EQ(jobs_.last.job_name(), "orders");
    EXPECT_TRUE(jobs_.last.include_error_process());
    EXPECT_THAT(jobs_.last.yaml_content(), HasSubstr("TOPIC: orders"));
    EXPECT_TRUE(jobs_.credentials.present);
    EXPECT_EQ(jobs_.credentials.password, "p");
  }

  // A user without a password is refused before any call; the password
  // may come from the environment instead of the command line.
  jobs_.end = grpc::Status::OK;
  r = RunCli(kCli, At({"-U", "only-user", "dryrun", "jobs/orders.yaml", "--name", "given"}), "", dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("--username only-user needs a password"));
  // This changes the environment of the test process, which RunCli hands on to the child. It is
  // taken back right after the run, so that later runs in this process do not find a password they
  // did not ask for.
  setenv("QVSSCLI_PASSWORD", "from-env", 1);
  r = RunCli(kCli, At({"-U", "only-user", "dryrun", "jobs/orders.yaml", "--name", "given"}), "", dir);
  unsetenv("QVSSCLI_PASSWORD");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::lock_guard<std::mutex> lk(jobs_.mu);
  // An explicit --name wins over the "orders" that the file name would give.
  EXPECT_EQ(jobs_.last.job_name(), "given");
  EXPECT_TRUE(jobs_.credentials.present);
  EXPECT_EQ(jobs_.credentials.password, "from-env");
  std::filesystem::remove_all(dir);
}

// The three transport cases of the connection against a TLS server whose
// certificate (self-signed, for 127.0.0.1) only a configuration names.
TEST(TlsServer, VerifiedUnverifiedAndPlain) {
  std::string dir = clitest::Scratch("tls");
  std::string cmdline = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                        "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(system(cmdline.c_str()), 0);
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({clitest::ReadFile(dir + "/key.pem"), clitest::ReadFile(dir + "/cert.pem")});
  // reply stays empty, so a list that gets through prints the header without rows. Declared before
  // the server, which must not outlive it.
  FakeCluster cluster;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
  b.RegisterService(&cluster);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  std::string p = std::to_string(port);

  auto r = RunCli(kCli, {"--qvss-port", p, "list", "instance"});
  EXPECT_EQ(r.status, 1) << "plaintext must not reach a TLS server";
  // Same server and port, but verification is switched off: the connection works although nothing
  // vouches for the certificate, and the warning must say so.
  r = RunCli(kCli, {"--qvss-port", p, "--no-check-ca", "list", "instance"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[WARNING] --no-check-ca"));
  // A self-signed certificate is its own issuer, so the same file serves as CAFile and as
  // CertFile. No --qvss-port is passed, which means the address has to come from this file.
  std::ofstream(dir + "/c.json") << R"({"ListenAddress": {"Host": "127.0.0.1", "Port": )" << port
                                 << R"(, "Certificate": {"CAFile": ")" << dir << R"(/cert.pem", "CertFile": ")" << dir
                                 << R"(/cert.pem", "KeyFile": ")" << dir << R"(/key.pem"}}})";
  r = RunCli(kCli, {"--config", dir + "/c.json", "list", "instance"});
  EXPECT_EQ(r.status, 0) << r.out;
  // A verified connection must be quiet; a warning here would mean that the client had fallen back
  // to one of the weaker modes.
  EXPECT_THAT(r.out, Not(HasSubstr("WARNING")));
  // The configuration's address: its port replaces the default flag text.
  EXPECT_THAT(Printed(r.out), HasSubstr("ClusterId"));
  // A certificate section without a CA file: plaintext, refused by the server.
  std::ofstream(dir + "/noca.json") << R"({"ListenAddress": {"Port": )" << port << R"(, "Certificate": {}}})";
  EXPECT_EQ(RunCli(kCli, {"--config", dir + "/noca.json", "list", "instance"}).status, 1);
  server->Shutdown();
  std::filesystem::remove_all(dir);
}


// Pins the exit status and message of each command form when nothing listens on the port. The
// status depends on the form and not just on the error: the same lost connection gives 2 for
// "start j", "stop" and "remove --all", but 1 for "start --all" and "remove j". Scripts can depend
// on these numbers, so a change in a shared error path shows up here.
TEST(NoServer, ExitStatuses) {
  std::string port = clitest::FreePort();
  std::string job = std::string(QV_TESTDATA) + "/kafka.yaml";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a text standard output must hold
  } cases[] = {
      {{"start", "j"}, 2, "start job: j failed, code: Unavailable"},
      {{"stop", "j"}, 2, "stop job: j failed, code: Unavailable"},
      {{"stop", "--all"}, 2, "RPC error on stopping jobs, code: Unavailable"},
      {{"remove", "--all"}, 2, "RPC error on removing all jobs, code: Unavailable"},
      {{"start", "--all"}, 1, "start all jobs failed, err: cannot reach qvss at 127.0.0.1:"},
      {{"list"}, 1, "list job failed, err: cannot reach qvss at 127.0.0.1:"},
      {{"list", "instance"}, 1, "list instance failed, err: cannot reach qvss at 127.0.0.1:"},
      {{"status", "j"}, 1, "get job status failed, err:"},
      {{"wait", "j"}, 1, "wait job failed, err:"},
      {{"progress", "j"}, 1, "failed to get progress information, err: get progress failed, reason:"},
      {{"remove", "j"}, 1, "failed  cannot reach qvss at 127.0.0.1:"},
      {{"submit", job}, 1, "SubmitJob failed, err: cannot reach qvss at 127.0.0.1:"},
      {{"monitor"}, 1, "Monitor failed, err:"},
      {{"--version"}, 0, "Client version is 1.11.2\nServer Version is NA\n"},
      {{"submit", "--version", job}, 1, "SubmitJob failed"},
      // Refused before any call.
      {{"start", "--force-reset-earliest", "--force-reset-timestamp", "1", "j"}, 1,
       "setStartJobRequestExtraOption failed, err: too many force reset flags"},
      {{"submit", "a.yaml", "b.yaml", "--name", "n"}, 1, "Can not set job name when submit multiple jobs"},
      {{"submit", "/nonexistent.yaml"}, 1, "cli newSubmitReq failed, err:"},
      {{"start"}, 1, "A job ID is needed"},
      {{"wait", "a", "b"}, 1, "A job ID is needed"},
      {{"dryrun"}, 1, "A config file is needed"},
      {{"convert"}, 1, "invalid argument"},
      {{"list", "x"}, 1, "invalid args for list command"},
      {{"start", "--no-such-flag", "j"}, 1, "no-such-flag"},
      {{"nosuchcommand"}, 1, "nosuchcommand"},
      {{"--config", "/nonexistent.json", "list"}, 1,
       "initQvsscliLogger parse config failed, err: Read qvsscli config file failed"},
  };
  for (const auto& c : cases) {
    // The port flag goes in front of the row's own arguments, so it is also present in rows that
    // bring a --config or should fail before any call.
    std::vector<std::string> args{"--qvss-port", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCli(kCli, args);
    // Names the row in a failure by its first two arguments, for example "stop --all", because the
    // loop gives no other hint.
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << what;
  }
}

TEST(NoServer, NoCheckCAWarns) {
  auto r = RunCli(kCli, {"--qvss-port", clitest::FreePort(), "--no-check-ca", "status", "j"});
  // The connection fails here, which shows that the warning does not wait for a successful
  // handshake.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[WARNING] --no-check-ca: the certificate of 127.0.0.1:"));
}

// Returns the path so that a call can stand where a file name is needed. The temporary stream is
// closed, and so flushed, at the end of its statement, before a client can read the file.
std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

TEST(NoServer, ShadowFromAPipe) {
  std::string dir = clitest::Scratch("shadow");
  std::string conf = WriteFile(dir + "/c.json", R"({"shadow": {"Key": "k1"}})");
  auto r = RunCli(kCli, {"--config", conf, "shadow"}, "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Standard output is the result line alone; the prompt goes to standard
  // error.
  ASSERT_THAT(r.out, ::testing::MatchesRegex("\"SHADOW:[^\"\n]+\"\n"));
  EXPECT_THAT(r.err, HasSubstr("please input your password\n"));
  // 7 is the length of "SHADOW:". The rest is cut at the closing quote, so a line holding
  // "SHADOW:abc" in quotes leaves abc.
  std::string text = r.out.substr(r.out.find("SHADOW:") + 7);
  text = text.substr(0, text.find('"'));
  services::Intelligencer ins;
  // The shadowed text is not compared directly but decrypted with k1, the key from the
  // configuration. This proves that the client used that key, and that the line end of the input
  // is not part of the password.
  auto plain = ins.Decrypt(qv::Context::Background(), qvss::NewKeyText("k1", text));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "s3cret");
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret")));

  // Input that ends before a line end counts as a failed read, even though characters arrived. An
  // empty line, tried next, is read without trouble and refused later for being empty, hence the
  // different message.
  r = RunCli(kCli, {"--config", conf, "shadow"}, "no line end");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("fail to input password, err:"));
  r = RunCli(kCli, {"--config", conf, "shadow"}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("fail to Shadow, err: password is empty"));
  r = RunCli(kCli, {"--config", dir + "/missing.json", "shadow"}, "x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("cli config file is invalid, err:"));
  std::filesystem::remove_all(dir);
}

TEST(NoServer, ConvertInPlaceAndNot) {
  std::string dir = clitest::Scratch("convert");
  std::string original = clitest::ReadFile(std::string(QV_TESTDATA) + "/file.yaml");
  // Works on a copy, since the in-place run further down rewrites its file and the fixture must
  // stay as it is for other tests.
  std::string file = WriteFile(dir + "/job.yaml", original);
  auto r = RunCli(kCli, {"convert", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("version: v3"));
  EXPECT_THAT(r.out, HasSubstr("file:///data/in.csv"));
  EXPECT_EQ(clitest::ReadFile(file), original);

  r = RunCli(kCli, {"convert", "-i", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string converted = clitest::ReadFile(file);
  EXPECT_THAT(converted, HasSubstr("version: v3"));
  // In place, the result goes to the file and no longer to standard output.
  EXPECT_THAT(Printed(r.out), Not(HasSubstr("version: v3")));

  // Not convertible: logged on standard error, status 1, the file as it was.
  std::string bad = WriteFile(dir + "/bad.yaml", "VERSION: 2\nKAFKA: [\n");
  r = RunCli(kCli, {"convert", "--edit-in-place", bad});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("convert pattern failed: singleConvert failed"));
  EXPECT_EQ(clitest::ReadFile(bad), "VERSION: 2\nKAFKA: [\n");
  // Both in-place runs, the good one and the failed one, worked in this directory, so one look
  // covers the cleanup of each.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".convert-"))) << "temporary file left behind";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cmd
