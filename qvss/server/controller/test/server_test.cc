// The qvss server as users meet it: the program on free loopback ports, a
// gRPC client, the job store on disk, the metrics and debug endpoints, and
// the daemon mode. Tests that run jobs use the testbed cluster.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/security/credentials.h>

#include "qvss/cmd/flags.h"
#include "qvss/cmd/server_cmd.h"
#include "qvss/server/api/credentials.h"
#include "qvss/server/api/proto/cluster.grpc.pb.h"
#include "qvss/server/api/proto/grpc/health/v1/health.grpc.pb.h"
#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/management.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/controller/convert.h"
#include "qvss/server/controller/guard.h"
#include "qvss/server/controller/test/server_process.h"
#include "qvss/services/job_file_store.h"
#include "qvss/services/shadow.h"
#include "qvss/test/child_process.h"
#include "reflection_mirror.pb.h"

namespace controller {
namespace {

// ---- in-process pieces ----

TEST(Conversions, StatusCodesAndStartOptions) {
  const auto t = std::chrono::system_clock::now();
  // The two numberings part from 4 on: internal 4 is wire 6, 5 is 4 and 6 is 5. A plain cast in
  // place of the mapping would therefore report the wrong state for these three.
  struct {
    int internal, wire;
  } codes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 6}, {5, 4}, {6, 5}, {7, 7}};
  for (auto c : codes) {
    auto s = toStatusPB(static_cast<qvss::JobStatus>(c.internal), t, "m");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->code(), c.wire) << c.internal;
    EXPECT_EQ(s->msg(), "m");
  }
  // 8 is the first value past the table. It must give an error and not some default code.
  EXPECT_EQ(toStatusPB(static_cast<qvss::JobStatus>(8), t, "").status().message(), "job status mapping failed");

  api::StartJobRequest r;
  r.mutable_extra_option()->set_skip_explain(true);
  EXPECT_FALSE(pbToInitJobOptions(r).has_value());  // no kafka member: no options
  auto* k = r.mutable_extra_option()->mutable_kafka();
  k->set_quit_at_eof(true);
  k->mutable_kafka_reset()->set_earliest(false);
  auto o = pbToInitJobOptions(r);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->OffsetType, 0);
  EXPECT_TRUE(o->QuitAtEOF && o->SkipExplain);
  // The earlier reset is not cleared before the next one is set. The last one set decides: latest
  // gives type 2, and the timestamp after it gives type 3 with its text kept as the value.
  k->mutable_kafka_reset()->set_latest(true);
  EXPECT_EQ(pbToInitJobOptions(r)->OffsetType, 2);
  k->mutable_kafka_reset()->set_timestamp("1700000000000");
  o = pbToInitJobOptions(r);
  EXPECT_EQ(o->OffsetType, 3);
  EXPECT_EQ(o->OffsetValue, "1700000000000");

  auto op = [](const std::string& name, const std::string& err) {
    qvss::OperationResponse o;
    o.Info.Name = name;
    o.Info.ID = name + "-id";
    o.ErrMsg = err;
    return o;
  };
  // The split into two lists must survive the conversion, and the error text becomes the failed
  // reason, which stays empty for a success.
  qvss::BatchOperationResponse b;
  b.SuccessList = {op("a", ""), op("b", "")};
  b.FailList = {op("c", "job is running")};
  auto lists = batchRespToJobResponse(b);
  ASSERT_EQ(lists.success.size(), 2u);
  EXPECT_EQ(lists.success[1].job_name(), "b");
  EXPECT_EQ(lists.success[1].failed_reason(), "");
  ASSERT_EQ(lists.failed.size(), 1u);
  EXPECT_EQ(lists.failed[0].failed_reason(), "job is running");

  qvss::kafkaload::BatchProgress p;
  // The partition ids go in as 2, 0, 1, so the checks below tell input order from sorted order:
  // the records must come out as they went in.
  for (int i : {2, 0, 1}) p.Partitions.push_back({"2024-01-02 03:04:05.5+00", "2024-01-02 03:04:06+00", 1, 5, i, 10, 4});
  auto g = KafkaLoadBatchProgress2APIJobProgress(p);
  ASSERT_TRUE(g.ok()) << g.status().message();
  ASSERT_EQ(g->partition_records_size(), 3);
  EXPECT_EQ(g->partition_records(0).record().partition_id(), 2);
  EXPECT_EQ(g->partition_records(2).record().partition_id(), 1);
  // One bad time fails the whole conversion, although the other two partitions are good. Only the
  // start of the message is compared, as the rest comes from the time parser.
  p.Partitions[1].EndTime = "garbage";
  EXPECT_EQ(KafkaLoadBatchProgress2APIJobProgress(p).status().message().rfind("get end time invalid: ", 0), 0u);
}

TEST(Command, FlagNamesAndDaemonArguments) {
  EXPECT_EQ(cmd::String(cmd::FlagName::Verbose), "verbose");
  EXPECT_EQ(cmd::String(cmd::FlagName::ForceResetTimestamp), "force-reset-timestamp");
  EXPECT_EQ(cmd::String(cmd::FlagName::Daemon), "daemon");
  // A value without a name is printed as its number, so a lookup cannot fail.
  EXPECT_EQ(cmd::String(static_cast<cmd::FlagName>(30)), "FlagName(30)");
  // Only an argument that is exactly -d or --daemon is dropped, wherever it stands and however
  // often. Joined forms such as --daemon=true and -dc are passed on unchanged.
  struct {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"-d", "-c", "s.json", "--verbose"}, {"-c", "s.json", "--verbose"}},
      {{"--daemon", "s.json"}, {"s.json"}},
      {{"--daemon=true", "-dc", "x"}, {"--daemon=true", "-dc", "x"}},
      {{"-c", "-d", "-d"}, {"-c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::daemonChildArgs(c.in), c.out);
}

TEST(Guard, CrashesBecomeTheCallsErrorAndCredentialsAreChecked) {
  EXPECT_TRUE(RunCaught([] { return qv::Status::OK(); }).ok());
  // A standard exception keeps its own text as the message. Anything else that is thrown, such as
  // the int below, gets a fixed prefix instead, and neither leaves RunCaught.
  EXPECT_EQ(RunCaught([]() -> qv::Status { throw std::runtime_error("boom"); }).message(), "boom");
  EXPECT_EQ(RunCaught([]() -> qv::Status { throw 42; }).message().rfind("unknown panic: ", 0), 0u);

  common::Config conf = common::NewDefaultConfig();
  services::Intelligencer intel;
  conf.shadow = common::Shadow{"k", ""};
  // The text is encrypted under the same key that conf.shadow holds, or the check could not get
  // the password back from it.
  auto enc = intel.Encrypt(qv::Context::Background(), qvss::KeyText("k", "pw"));
  ASSERT_TRUE(enc.ok());
  conf.authentication = common::Authentication{"u", "SHADOW:" + *enc};
  EXPECT_TRUE(CredentialCheck(conf, intel, "u", "pw").ok());
  EXPECT_TRUE(CredentialCheck(conf, intel, "u", "pw2").Is(errWrongAuthInfo));
  EXPECT_TRUE(CredentialCheck(conf, intel, "u2", "pw").Is(errWrongAuthInfo));
  // An empty name counts as credentials not given, which is a different error from a wrong name.
  EXPECT_TRUE(CredentialCheck(conf, intel, "", "pw").Is(errAuthNotSet));
  EXPECT_EQ(api::ToGrpcStatus(errWrongAuthInfo).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  conf.authentication->Password = "SHADOW:";
  // Here the stored password is at fault and not the caller's, so the result is UNKNOWN and not
  // UNAUTHENTICATED, even though the name and password given are the ones accepted above.
  qv::Status bad = CredentialCheck(conf, intel, "u", "pw");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(api::ToGrpcStatus(bad).error_code(), grpc::StatusCode::UNKNOWN);
}

// ---- the program without a database ----

TEST(Server, VersionHelpAndTexts) {
  Qvss q("texts");
  EXPECT_EQ(q.Run({"--version"}), 0);
  ASSERT_FALSE(q.lines.empty());
  EXPECT_EQ(q.lines.back(), "qvss version 1.11.2");
  // Run and Start append to the same list. Without clearing it, a later check could be met by the
  // output of an earlier run.
  q.lines.clear();
  EXPECT_EQ(q.Run({"--no-such-flag"}), 1);
  q.lines.clear();
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  EXPECT_TRUE(Contains(q.lines, "librdkafka version: 2."));

  auto ch = q.Channel();
  auto mgmt = api::ManagementService::NewStub(ch);
  api::VersionResponse v;
  // The context is a temporary that lives to the end of the full expression. That is enough for a
  // blocking unary call; the streaming calls below keep theirs in a variable, because the stream
  // uses it until Finish.
  ASSERT_TRUE(mgmt->Version(Ctx().get(), {}, &v).ok());
  EXPECT_EQ(v.version(), "1.11.2");
  auto cl = api::ClusterManagement::NewStub(ch);
  api::ListInstanceResponse li;
  EXPECT_EQ(cl->ListInstances(Ctx().get(), {}, &li).error_message(), "list instance is only supported in cluster mode");

  auto pub = api::Public::NewStub(ch);
  auto js = api::JobService::NewStub(ch);
  api::SubmitJobRequest sr;
  api::SubmitJobResponse sresp;
  grpc::Status st = pub->SubmitJob(Ctx().get(), sr, &sresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "SubmitJob failed: raw yaml content is empty");
  api::DryrunRequest dr;
  auto dctx = Ctx();
  auto dry = js->Dryrun(dctx.get(), dr);
  api::DryrunResponse dresp;
  // The stream is read until it ends, so that no message is pending when Finish asks for the final
  // status.
  while (dry->Read(&dresp)) {
  }
  // The streaming call reports the bare text, whereas SubmitJob puts its own name in front of the
  // same error.
  EXPECT_EQ(dry->Finish().error_message(), "raw yaml content is empty");

  api::StartJobRequest start;
  start.mutable_job_identifier()->set_job_name("nobody");
  api::StartJobResponse startResp;
  // A job that cannot be found does not fail this call: the status is OK and the reason stands in
  // failed_jobs, with an empty id because only the name was given. RemoveJob and WaitJob below
  // report the same condition as the status of the call itself.
  ASSERT_TRUE(pub->StartJob(Ctx().get(), start, &startResp).ok());
  ASSERT_EQ(startResp.failed_jobs_size(), 1);
  EXPECT_EQ(startResp.failed_jobs(0).job_id(), "");
  EXPECT_EQ(startResp.failed_jobs(0).failed_reason(), "job not found in job manager");
  api::RemoveJobRequest rm;
  rm.mutable_job_identifier()->set_job_id("nobody");
  api::RemoveJobResponse rmResp;
  EXPECT_EQ(pub->RemoveJob(Ctx().get(), rm, &rmResp).error_message(), "Remove rpc failed: job not found in job manager");
  api::GetJobStatusRequest gs;
  gs.mutable_job_identifier()->set_job_name("nobody");
  api::GetJobStatusResponse gsResp;
  // The one job asked for is not there: NotFound, naming it.
  grpc::Status gst = js->GetJobStatus(Ctx().get(), gs, &gsResp);
  EXPECT_EQ(gst.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gst.error_message(), "job nobody not found");
  api::WaitJobRequest w;
  w.mutable_job_identifier()->set_job_name("nobody");
  api::WaitJobResponse wResp;
  EXPECT_EQ(js->WaitJob(Ctx().get(), w, &wResp).error_message(), "WaitJob rpc failed: job not found in job manager");

  // The first monitor message lists every job, none here.
  auto mctx = Ctx();
  auto mon = pub->MonitorJob(mctx.get(), {});
  api::MonitorJobResponse m;
  ASSERT_TRUE(mon->Read(&m));
  EXPECT_EQ(m.job_infos_size(), 0);
  // A monitor stream stays open until someone ends it. Left open, it would make the stop below
  // wait for the server's hard stop.
  mctx->TryCancel();
  (void)mon->Finish();
  EXPECT_EQ(q.Stop(), 0);
  // Both endings are accepted, since the server may or may not have finished with the cancelled
  // stream when the signal arrives.
  EXPECT_TRUE(Contains(q.lines, "grpc server stopped") || Contains(q.lines, "grpc server graceful stopped"));
}

TEST(Server, AuthenticationTable) {
  services::Intelligencer intel;
  // The key must be the one written as the shadow key into each server's configuration below.
  auto shadowed = intel.Encrypt(qv::Context::Background(), qvss::KeyText("k1", "s3cret"));
  ASSERT_TRUE(shadowed.ok());
  // The prefixed and the bare server are expected to behave alike: the encrypted text is
  // recognised with and without the SHADOW: prefix.
  struct Server {
    const char* name;
    std::string auth;  // the authentication member; empty: none
  } servers[] = {
      {"off", ""},
      {"prefixed", "{\"Username\": \"admin\", \"Password\": \"SHADOW:" + *shadowed + "\"}"},
      {"bare", "{\"Username\": \"admin\", \"Password\": \"" + *shadowed + "\"}"},
      {"undecryptable", "{\"Username\": \"admin\", \"Password\": \"SHADOW:not-base32!\"}"},
  };
  // With send false no metadata goes out at all. Ctx also leaves out an empty member, so "no
  // password" sends the username alone.
  struct Call {
    const char* name;
    std::string user, pass;
    bool send;
  } calls[] = {
      {"no credentials", "", "", false},
      {"no password", "admin", "", true},
      {"wrong password", "admin", "nope", true},
      {"wrong user", "root", "s3cret", true},
      {"right", "admin", "s3cret", true},
  };
  for (const auto& s : servers) {
    Qvss q(std::string("auth_") + s.name);
    q.conf.push_back({"shadow", "{\"Key\": \"k1\"}"});
    if (!s.auth.empty()) q.conf.push_back({"authentication", s.auth});
    ASSERT_TRUE(q.Start()) << s.name << ::testing::PrintToString(q.lines);
    if (!s.auth.empty()) {
      EXPECT_TRUE(Contains(q.lines, "authentication is configured without TLS")) << s.name;
    }
    auto ch = q.Channel();
    auto js = api::JobService::NewStub(ch);
    auto pub = api::Public::NewStub(ch);
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      // The expected result depends on the order of these branches. Without authentication every
      // call passes, even one with a wrong password. On the undecryptable server a complete pair
      // gets UNKNOWN, the right one included, but a missing name or password is still answered as
      // UNAUTHENTICATED, because that is checked before the stored password is needed. An empty
      // text means that the message is not compared.
      grpc::StatusCode want = grpc::StatusCode::OK;
      std::string text;
      if (s.auth.empty()) {
      } else if (std::string(s.name) == "undecryptable" && !c.user.empty() && !c.pass.empty()) {
        want = grpc::StatusCode::UNKNOWN;
      } else if (c.user.empty() || c.pass.empty()) {
        want = grpc::StatusCode::UNAUTHENTICATED;
        text = "Authentication not set from client";
      } else if (std::string(c.name) != "right") {
        want = grpc::StatusCode::UNAUTHENTICATED;
        text = "Wrong authentication info";
      }
      api::ListJobResponse lr;
      grpc::Status unary = js->ListJobs(Ctx(c.user, c.pass, c.send).get(), {}, &lr);
      EXPECT_EQ(unary.error_code(), want) << unary.error_message();
      if (!text.empty()) {
        EXPECT_EQ(unary.error_message(), text);
      }

      auto ctx = Ctx(c.user, c.pass, c.send);
      auto mon = pub->MonitorJob(ctx.get(), {});
      api::MonitorJobResponse m;
      // A refused stream shows itself as a failed Read; the reason comes only with Finish.
      const bool got = mon->Read(&m);
      if (want == grpc::StatusCode::OK) {
        EXPECT_TRUE(got);
        // An accepted monitor would go on, so it is cancelled here and its final status is not
        // looked at.
        ctx->TryCancel();
        (void)mon->Finish();
      } else {
        EXPECT_FALSE(got);
        grpc::Status fin = mon->Finish();
        EXPECT_EQ(fin.error_code(), want);
        if (!text.empty()) {
          EXPECT_EQ(fin.error_message(), text);
        }
      }

      auto rctx = Ctx(c.user, c.pass, c.send);
      namespace refl = apitest::reflection;
      // The reflection call is made from its path, without a generated stub, to show that the
      // credentials are checked for this service as well as for the server's own.
      grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                       grpc::internal::RpcMethod::BIDI_STREAMING);
      std::unique_ptr<grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>> stream(
          grpc::internal::ClientReaderWriterFactory<refl::ServerReflectionRequest,
                                                    refl::ServerReflectionResponse>::Create(ch.get(), method,
                                                                                            rctx.get()));
      refl::ServerReflectionRequest rq;
      rq.set_list_services("");
      stream->Write(rq);
      // Closing the sending side tells the server that no more requests follow, so that it can end
      // the stream and Finish can return.
      stream->WritesDone();
      refl::ServerReflectionResponse rr;
      const bool listed = stream->Read(&rr);
      grpc::Status rfin = stream->Finish();
      // Both halves are needed: a refused stream may still deliver a message before its error
      // status.
      EXPECT_EQ(listed && rfin.ok(), want == grpc::StatusCode::OK) << rfin.error_message();
      if (want != grpc::StatusCode::OK) {
        // Refused with the calls' own status and text; what it was sent
        // before (the handler's answer to an emptied request) names nothing.
        EXPECT_EQ(rfin.error_code(), want) << rfin.error_message();
        if (!text.empty()) {
          EXPECT_EQ(rfin.error_message(), text);
        }
        EXPECT_EQ(rr.list_services_response().service_size(), 0);
      }
    }
    // Stop reads the output to its end, so only after it does the search for the password below
    // cover everything the server printed.
    EXPECT_EQ(q.Stop(), 0);
    // Neither the password nor the shadowed form reaches the log.
    for (const auto& l : q.lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST(Server, ReceiveLimitFollowsTlsAndSetting) {
  const std::string dir = qvss::testing::ScratchDir("qvss_tls_cert");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k.pem -out " + dir +
                          "/c.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string cert = "{\"CertFile\": \"" + dir + "/c.pem\", \"KeyFile\": \"" + dir + "/k.pem\", \"CAFile\": \"" + dir + "/c.pem\"}";
  struct {
    const char* name;
    bool tls;
    int64_t setting;
    bool refused;
  } cases[] = {{"plain", false, 0, false}, {"tls", true, 0, true}, {"tls with setting", true, 8000000, false},
               {"plain with setting", false, 4000000, true}};
  api::SubmitJobRequest big;
  // The text is 5242880 bytes, which fits under the setting of 8000000 and not under 4000000. With
  // no setting the plain server takes it and the TLS server refuses it.
  big.set_yaml_content(std::string(5 << 20, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qvss q(std::string("limit_") + (c.tls ? "tls" : "plain") + std::to_string(c.setting));
    if (c.tls) {
      // The first member of conf is the ListenAddress that Qvss fills in. It is replaced as a
      // whole and must keep the same port, since Channel dials q.port.
      q.conf[0].second = "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(q.port) + ", \"Certificate\": " + cert + "}";
    }
    if (c.setting) q.conf.push_back({"grpcmaxrecvmsgsize", std::to_string(c.setting)});
    // At the default bound of 1 MiB the text would be refused as INVALID_ARGUMENT, and the cases
    // that expect it to get through would fail.
    q.conf.push_back({"maxjobtextsize", std::to_string(16 << 20)});  // the text reaches the job factory
    ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
    grpc::SslCredentialsOptions so;
    // The client trusts just this certificate. For the plain cases the options are built but not
    // used, as Channel then gets no credentials.
    so.pem_root_certs = Read(dir + "/c.pem");
    auto pub = api::Public::NewStub(q.Channel(c.tls ? grpc::SslCredentials(so) : nullptr));
    api::SubmitJobResponse r;
    grpc::Status st = pub->SubmitJob(Ctx().get(), big, &r);
    if (c.refused) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    } else {
      // Reached the handler: the text is no job file.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message();
      EXPECT_EQ(st.error_message().rfind("SubmitJob failed: ", 0), 0u) << st.error_message().substr(0, 200);
    }
    EXPECT_EQ(q.Stop(), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(Server, MetricsAndDebugEndpoints) {
  Qvss q("metrics");
  const int metrics = FreePort(), debug = FreePort();
  q.conf.push_back({"monitor", "{\"prometheus\": {\"listening\": \"127.0.0.1:" + std::to_string(metrics) + "\"}}"});
  ASSERT_TRUE(q.Start({"--debug-port", std::to_string(debug)})) << ::testing::PrintToString(q.lines);
  for (int port : {metrics, debug}) {
    std::string body;
    // Start returns at the line that announces the gRPC port, and the HTTP endpoints may answer a
    // little later. They are asked up to 50 times, 100 ms apart.
    for (int i = 0; i < 50 && body.empty(); i++) {
      body = HttpGet(port, "/metrics");
      if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The two job gauges are compared together with their HELP and TYPE lines, as one block in
    // that order. The process metrics are matched by name alone because their values vary; the
    // newline in front ties the name to the start of a line.
    for (const char* line : {"# HELP qvss_jobs_total Current total number of jobs in qvss\n# TYPE qvss_jobs_total "
                             "gauge\nqvss_jobs_total 0\n",
                             "# HELP qvss_jobs_running Current number of running jobs in qvss\n# TYPE "
                             "qvss_jobs_running gauge\nqvss_jobs_running 0\n",
                             "\nqvss_process_open_fds ", "\nqvss_process_start_time_seconds "}) {
      EXPECT_NE(body.find(line), std::string::npos) << port << ": " << body;
    }
  }
  EXPECT_NE(HttpGet(debug, "/debug/pprof/").find("goroutine"), std::string::npos);
  EXPECT_NE(HttpGet(debug, "/debug/pprof/goroutine").find("thread"), std::string::npos);
  EXPECT_NE(HttpGet(debug, "/debug/pprof/cmdline").find(QVSS_PROGRAM), std::string::npos);
  // The profile runs for a second before it is answered. HttpGet is given no wait, so it blocks
  // until the answer is there.
  EXPECT_FALSE(HttpGet(debug, "/debug/pprof/profile?seconds=1").empty());
  EXPECT_EQ(q.Stop(), 0);

  // A busy metrics port: the server serves on without metrics.
  BusyPort busy;
  // The port stays taken until the end of the test, so this server and the one after it both meet
  // it busy.
  Qvss m("metrics_busy");
  m.conf.push_back({"monitor", "{\"prometheus\": {\"listening\": \"127.0.0.1:" + std::to_string(busy.port) + "\"}}"});
  ASSERT_TRUE(m.Start());
  auto mgmt = api::ManagementService::NewStub(m.Channel());
  api::VersionResponse v;
  EXPECT_TRUE(mgmt->Version(Ctx().get(), {}, &v).ok());
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_TRUE(Contains(m.lines, "prometheus server listen failed: ")) << ::testing::PrintToString(m.lines);

  // A busy debug port ends the server with status 1.
  Qvss d("debug_busy");
  // Run is used in place of Start because the program is expected to end by itself, and its exit
  // status is the result.
  EXPECT_EQ(d.Run({"-c", d.ConfigFile(), "-l", d.dir() + "/log", "--debug-port", std::to_string(busy.port)}), 1);
}

TEST(Server, ConfigurationLineMasksSecrets) {
  Qvss q("masked");
  q.conf.push_back({"shadow", "{\"Key\": \"key-secret\"}"});
  q.conf.push_back({"authentication", "{\"Username\": \"admin\", \"Password\": \"auth-secret\"}"});
  ASSERT_TRUE(q.Start());
  EXPECT_EQ(q.Stop(), 0);
  // The absence of the secrets alone would also hold if the configuration were never logged, so
  // one line with both masks must be seen too.
  bool seen = false;
  for (const auto& l : q.lines) {
    EXPECT_EQ(l.find("key-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("auth-secret"), std::string::npos) << l;
    // The mask is ten stars for the key of 10 characters and for the password of 11, so it does
    // not give away the length.
    if (l.find("\"shadow\":{\"Key\":\"**********\"") != std::string::npos &&
        l.find("\"Password\":\"**********\"") != std::string::npos) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(q.lines);
}

// A TCP connection to host:port; the socket, or -1.
int Dial(const char* host, int port) {
  // Close-on-exec keeps the socket out of server processes started later, which would otherwise
  // hold the connection open after it is closed here.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the socket and has to close it.
  return fd;
}

// Only the connection is tried; nothing is sent, and the socket is closed again at once.
bool Reachable(const char* host, int port) {
  int fd = Dial(host, port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(Server, WithoutAuthenticationOnlyLoopbackUnlessAHostIsNamed) {
  // No host, no authentication: loopback only, and the line says so. The
  // second loopback address stands in for another address of the machine.
  Qvss plain("loopback_only");
  plain.conf[0].second = "{\"Host\": \"\", \"Port\": " + std::to_string(plain.port) + "}";
  ASSERT_TRUE(plain.Start()) << ::testing::PrintToString(plain.lines);
  EXPECT_TRUE(Contains(plain.lines, "qvss listening on 127.0.0.1:" + std::to_string(plain.port) +
                                        " only: no authentication is configured; set ListenAddress.Host to listen "
                                        "elsewhere"))
      << ::testing::PrintToString(plain.lines);
  EXPECT_TRUE(Reachable("127.0.0.1", plain.port));
  EXPECT_FALSE(Reachable("127.0.0.2", plain.port));
  EXPECT_EQ(plain.Stop(), 0);

  // A host named without authentication is taken as meant, with a warning.
  Qvss open("open_host");
  open.conf[0].second = "{\"Host\": \"0.0.0.0\", \"Port\": " + std::to_string(open.port) + "}";
  ASSERT_TRUE(open.Start());
  EXPECT_TRUE(Reachable("127.0.0.2", open.port));
  EXPECT_EQ(open.Stop(), 0);
  // The output is searched after the stop, when it is complete, so the warning may be printed
  // after the line that Start waits for.
  EXPECT_TRUE(Contains(open.lines, "no authentication is configured while qvss listens on 0.0.0.0: any host that "
                                   "reaches it can run commands through EXEC sources"))
      << ::testing::PrintToString(open.lines);

  // With authentication and no host: every interface, as before.
  Qvss authed("auth_all");
  authed.conf[0].second = "{\"Host\": \"\", \"Port\": " + std::to_string(authed.port) + "}";
  authed.conf.push_back({"authentication", "{\"Username\": \"u\", \"Password\": \"p\"}"});
  ASSERT_TRUE(authed.Start()) << ::testing::PrintToString(authed.lines);
  EXPECT_TRUE(Reachable("127.0.0.2", authed.port));
  EXPECT_EQ(authed.Stop(), 0);
}

// Health watches hold a thread each for the life of their stream, as job
// streams do: at most maxjobstreams of them, counted apart from the job
// streams; the ones over the bound are refused and take no thread.
TEST(Server, HealthWatchesAreBoundedAndRefusedOverTheBound) {
  namespace health = grpc::health::v1;
  Qvss q("watch_caps");
  q.conf.push_back({"maxjobstreams", "5"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto ch = q.Channel();
  auto hs = health::Health::NewStub(ch);
  const int before = Threads(q.child().pid());
  // The contexts are declared before the readers and are therefore destroyed after them, as a
  // reader uses its context. Holding them by pointer keeps their addresses fixed while the vectors
  // grow.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<health::HealthCheckResponse>>> open;
  // Opens one more watch and adds it to both lists, so that equal positions belong together. It is
  // added even when the server refuses it, and a caller that goes on after a false result has to
  // remove it.
  auto watch = [&] {
    ctxs.push_back(Ctx());
    open.push_back(hs->Watch(ctxs.back().get(), {}));
    health::HealthCheckResponse first;
    return open.back()->Read(&first) && first.status() == health::HealthCheckResponse::SERVING;
  };
  for (int i = 0; i < 5; i++) ASSERT_TRUE(watch()) << i;
  // This count is taken with the five watches open. The check after the loop allows 20 threads
  // more, far fewer than the 300 there would be if each refused call left one behind.
  const int filled = Threads(q.child().pid());
  int refused = 0;
  for (int i = 0; i < 300; i++) {
    auto c = Ctx();
    auto r = hs->Watch(c.get(), {});
    health::HealthCheckResponse m;
    // Without the cancel, Finish would block on a watch that was accepted, and the test would hang
    // instead of failing on the count.
    if (r->Read(&m)) c->TryCancel();  // let through: ended here
    grpc::Status st = r->Finish();
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) refused++;
    if (i == 0) {
      EXPECT_EQ(st.error_message(), "too many health watches are open (5); end one or raise maxjobstreams");
    }
  }
  EXPECT_EQ(refused, 300);
  // The refused watches left no thread behind them.
  EXPECT_LT(Threads(q.child().pid()), filled + 20) << "before: " << before << ", with 5 watches: " << filled;
  // Job streams have a bound of their own.
  auto pub = api::Public::NewStub(ch);
  auto mc = Ctx();
  auto monitor = pub->MonitorJob(mc.get(), {});
  api::MonitorJobResponse listing;
  // The five watches still fill their bound of five at this point. The monitor gets through only
  // because job streams are counted separately.
  EXPECT_TRUE(monitor->Read(&listing));
  mc->TryCancel();
  (void)monitor->Finish();
  // A watch that ends gives its slot back.
  ctxs[0]->TryCancel();
  (void)open[0]->Finish();
  // The reader goes before its context, which it still refers to.
  open.erase(open.begin());
  ctxs.erase(ctxs.begin());
  // The server may free the slot a moment after the client sees the end of the watch, so a refusal
  // is tried again. Each refused attempt is finished and taken off both lists, which leaves four
  // old watches and the new one.
  EXPECT_TRUE(Eventually([&] {
    if (watch()) return true;
    (void)open.back()->Finish();
    open.pop_back();
    ctxs.pop_back();
    return false;
  }));
  // All are cancelled before the first Finish, which would otherwise block on an open watch.
  for (auto& c : ctxs) c->TryCancel();
  for (auto& r : open) (void)r->Finish();
  EXPECT_EQ(q.Stop(), 0);
  std::string logs;
  for (const auto& f : std::filesystem::directory_iterator(q.dir() + "/log")) logs += Read(f.path().string());
  EXPECT_NE(logs.find("refused a /grpc.health.v1.Health/Watch call: 5 health watches are open, the most allowed "
                      "(maxjobstreams)"),
            std::string::npos)
      << logs;
}

TEST(Server, CallersCannotPileUpStreamsTextsOrSilentConnections) {
  Qvss q("caps");
  q.conf.push_back({"maxjobstreams", "5"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto ch = q.Channel();
  auto pub = api::Public::NewStub(ch);
  const int before = Threads(q.child().pid());

  // Five monitors fill the cap; the 200 after them are refused, and the
  // server's threads stay bounded.
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<api::MonitorJobResponse>>> open;
  for (int i = 0; i < 5; i++) {
    ctxs.push_back(Ctx());
    open.push_back(pub->MonitorJob(ctxs.back().get(), {}));
    api::MonitorJobResponse first;
    // Reading the first message makes sure that the server has accepted this monitor and counted
    // it before the next one is opened.
    ASSERT_TRUE(open.back()->Read(&first)) << i;
  }
  int refused = 0;
  for (int i = 0; i < 200; i++) {
    auto c = Ctx();
    auto r = pub->MonitorJob(c.get(), {});
    api::MonitorJobResponse m;
    EXPECT_FALSE(r->Read(&m));
    grpc::Status st = r->Finish();
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) refused++;
    if (i == 0) {
      EXPECT_EQ(st.error_message(), "too many job streams are open (5); end one or raise maxjobstreams");
    }
  }
  EXPECT_EQ(refused, 200);
  // The first count was taken before any monitor was open, so the limit leaves three threads for
  // each of the five and 30 to spare, 45 in all. One leaked thread for each of the 200 refused
  // calls would go well over it.
  EXPECT_LT(Threads(q.child().pid()), before + 5 * 3 + 30) << "before: " << before;
  auto js = api::JobService::NewStub(ch);
  api::WaitJobRequest w;
  w.mutable_job_identifier()->set_job_name("none");
  api::WaitJobResponse wr;
  // WaitJob draws on the same bound as MonitorJob. The job does not exist, so with a slot free the
  // answer would be a different error.
  EXPECT_EQ(js->WaitJob(Ctx().get(), w, &wr).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ctxs[0]->TryCancel();
  (void)open[0]->Finish();
  // A slot given back is taken again.
  EXPECT_TRUE(Eventually([&] {
    // Any other status will do, including the one for the unknown job, because it shows that the
    // call got past the bound.
    return js->WaitJob(Ctx().get(), w, &wr).error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED;
  }));

  // A job text over the bound (1 MiB by default) is refused before it is read.
  api::SubmitJobRequest big;
  big.set_job_name("big");
  // 2 << 20 is 2097152 bytes, twice the default bound, and both numbers appear in the message
  // below.
  big.set_yaml_content(std::string(2 << 20, '#'));
  api::SubmitJobResponse sr;
  grpc::Status st = pub->SubmitJob(Ctx().get(), big, &sr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "job text is 2097152 bytes, more than the 1048576 allowed (maxjobtextsize)");

  // A connection that never says a word is closed after the handshake bound.
  int silent = Dial("127.0.0.1", q.port);
  ASSERT_GE(silent, 0);
  // The timeout keeps the test from hanging and tells the outcomes apart: read gives 0 when the
  // server closes the connection and -1 when 40 s pass without data.
  timeval tv{40, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = std::chrono::steady_clock::now();
  char buf[256];
  ssize_t n;
  // Bytes that the server sends of its own accord are read and dropped; only the end of the
  // connection counts.
  while ((n = read(silent, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the silent connection was not closed within 40 s";
  // The lower bound shows that a quiet connection is given some time and is not dropped as soon as
  // it is made.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  close(silent);
  for (auto& c : ctxs) c->TryCancel();
  // The loop starts at 1 because the first stream was finished above, and Finish may be called
  // only once for a stream.
  for (size_t i = 1; i < open.size(); i++) (void)open[i]->Finish();
  EXPECT_EQ(q.Stop(), 0);
}

// Requests gRPC cannot parse (a cut message, a string that is not UTF-8)
// reach no handler; they are answered as such, unary and streaming alike,
// and logged.
TEST(Server, AnUnparsableRequestIsAnsweredAsSuch) {
  Qvss q("unparsable");
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto ch = q.Channel();
  api::ListJobRequest named;
  named.add_job_identifiers()->set_job_name("x");
  std::string notUtf8 = named.SerializeAsString();
  // The last byte is the x of the name. 0xff occurs nowhere in UTF-8, and since the length stays
  // the same, only the check of the string can fail, not the framing of the message.
  notUtf8.back() = '\xff';
  // The bytes announce field 1 with a length of five, but only two bytes follow. The literal is
  // split because "\x05ab" would be read as a single hex escape.
  const std::string cut = "\x0a\x05" "ab";
  // A raw buffer is sent as it is. The generated message types could not produce these requests,
  // as they write only well-formed ones.
  auto bytes = [](const std::string& raw) {
    grpc::Slice slice(raw);
    return grpc::ByteBuffer(&slice, 1);
  };
  struct Case {
    const char* method;
    grpc::internal::RpcMethod::RpcType type;
    std::string request;
  };
  const Case cases[] = {
      {"/api.JobService/ListJobs", grpc::internal::RpcMethod::NORMAL_RPC, notUtf8},
      {"/api.JobService/ListJobs", grpc::internal::RpcMethod::NORMAL_RPC, cut},
      {"/api.Qvss/Connect", grpc::internal::RpcMethod::NORMAL_RPC, cut},
      {"/api.Public/MonitorJob", grpc::internal::RpcMethod::SERVER_STREAMING, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.request == cut ? " cut" : " not UTF-8"));
    grpc::internal::RpcMethod method(c.method, c.type);
    grpc::ByteBuffer request = bytes(c.request), reply;
    auto ctx = Ctx();
    grpc::Status st;
    if (c.type == grpc::internal::RpcMethod::NORMAL_RPC) {
      // The method is called by its path with raw buffers on both sides, so the reply is not
      // parsed either and the status alone decides.
      st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(ch.get(), method, ctx.get(), request,
                                                                                 &reply);
    } else {
      std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
          grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), method, ctx.get(), request));
      EXPECT_FALSE(reader->Read(&reply));
      st = reader->Finish();
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), "cannot parse request");
  }
  // A request that parses is served as before.
  api::ListJobResponse lr;
  // The same server and channel are used again, which shows that the bad requests did no harm to
  // either.
  EXPECT_TRUE(api::JobService::NewStub(ch)->ListJobs(Ctx().get(), {}, &lr).ok());
  EXPECT_EQ(q.Stop(), 0);
  for (const char* m : {"/api.JobService/ListJobs", "/api.Qvss/Connect", "/api.Public/MonitorJob"})
    EXPECT_TRUE(Contains(q.lines, std::string("RPC method ") + m + " failed: cannot parse request")) << m;
}

TEST(Server, HardStopAfterTenSecondsWithAMonitorOpen) {
  Qvss q("hardstop");
  ASSERT_TRUE(q.Start());
  auto pub = api::Public::NewStub(q.Channel());
  auto ctx = Ctx();
  auto mon = pub->MonitorJob(ctx.get(), {});
  api::MonitorJobResponse m;
  // The first message proves that the stream is established at the server before the stop begins.
  // It is then left open, and nothing here cancels it.
  ASSERT_TRUE(mon->Read(&m));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Stop(), 0);
  // The server gives open calls ten seconds. Nine are asked for, which leaves a second of
  // tolerance in the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  EXPECT_TRUE(Contains(q.lines, "grpc server stopped")) << ::testing::PrintToString(q.lines);
  // The two messages do not contain each other, so this check and the one above really tell the
  // hard stop from the graceful one.
  EXPECT_FALSE(Contains(q.lines, "grpc server graceful stopped"));
}

// A misspelt key in the configuration stops the server before it listens,
// naming the key and the one meant.
TEST(Server, MisspeltConfigurationKeyIsRefused) {
  Qvss q("misspelt");
  // Only the name of the first member changes and its value stays valid, so the key is the one
  // thing the server can object to.
  q.conf[0].first = "ListenAdress";
  EXPECT_EQ(q.Run({"-c", q.ConfigFile(), "-l", q.dir() + "/log"}), 1);
  EXPECT_TRUE(Contains(q.lines, "unknown key \"ListenAdress\" (did you mean \"ListenAddress\"?)"))
      << ::testing::PrintToString(q.lines);
  for (const auto& l : q.lines) EXPECT_EQ(l.find("listening"), std::string::npos) << l;
}

TEST(Server, StoreLockAndDaemonMode) {
  Qvss a("store_a");
  const std::string store = a.dir() + "/store";
  a.conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + store + "\"}}"});
  // This server keeps running through the next three runs: it holds the store that b asks for and
  // the port that c asks for.
  ASSERT_TRUE(a.Start());
  // A second server on the same store.
  Qvss b("store_b");
  b.conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + store + "\"}}"});
  EXPECT_EQ(b.Run({"-c", b.ConfigFile(), "-l", b.dir() + "/log"}), 1);
  EXPECT_TRUE(Contains(b.lines, "fail to initialize job store, err: ")) << ::testing::PrintToString(b.lines);

  // Daemon: a child that fails at once (the same store) is reported, status 1.
  b.lines.clear();
  EXPECT_EQ(b.Run({"-d", "-c", b.ConfigFile(), "-l", b.dir() + "/log"}), 1);
  EXPECT_TRUE(Contains(b.lines, "fail to initialize job store")) << ::testing::PrintToString(b.lines);
  // Both reports are expected: the child's own error and the line in which the parent gives the
  // child's exit status.
  EXPECT_TRUE(Contains(b.lines, "error start daemon process, err: exit status 1"));

  // Daemon: a busy port starts no child.
  Qvss c("daemon_busy");
  // The constructor has already written a port of its own into the ListenAddress text, so changing
  // c.port alone would not move the server.
  c.port = a.port;
  c.conf[0].second = "{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(a.port) + "}";
  EXPECT_EQ(c.Run({"--daemon", "-c", c.ConfigFile(), "-l", c.dir() + "/log"}), 1);
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines.back().rfind("error start daemon process, err: listen tcp 127.0.0.1:", 0), 0u) << c.lines.back();
  // Nothing claims a server that never listened.
  for (const auto& l : c.lines) EXPECT_EQ(l.find("listening"), std::string::npos) << l;
  EXPECT_EQ(a.Stop(), 0);

  // Daemon: a child that listens; the parent ends, the child serves.
  Qvss d("daemon_ok");
  EXPECT_EQ(d.Run({"-c", d.ConfigFile(), "-d", "-l", d.dir() + "/log"}), 0);
  ASSERT_FALSE(d.lines.empty());
  const std::string last = d.lines.back();
  ASSERT_EQ(last.rfind("daemon process started, pid: ", 0), 0u) << ::testing::PrintToString(d.lines);
  // The process that Run waited for was the parent, so d has no handle on the daemon. This pid is
  // the only way to look at it and to end it.
  const pid_t pid = std::stoi(last.substr(std::string("daemon process started, pid: ").size()));
  auto mgmt = api::ManagementService::NewStub(d.Channel());
  api::VersionResponse v;
  EXPECT_TRUE(mgmt->Version(Ctx().get(), {}, &v).ok());
  // The child runs with QVSS_DAEMON=true and without the daemon flag.
  const std::string env = Read("/proc/" + std::to_string(pid) + "/environ");
  // Entries in environ and cmdline end in a zero byte. Including it in the search keeps a longer
  // value, or a longer option such as --debug-port, from matching. It is added as a character
  // because a string literal would stop in front of it.
  EXPECT_NE(env.find(std::string("QVSS_DAEMON=true") + '\0'), std::string::npos);
  std::string cmdline = Read("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(std::string("-d") + '\0'), std::string::npos) << cmdline;
  // The destructor of d would not end the daemon, so the test must do it or leave a server
  // running.
  kill(pid, SIGTERM);
  // The daemon is no child of the test and cannot be waited for. Signal 0 sends nothing and only
  // asks whether the process exists, here for up to about ten seconds.
  for (int i = 0; i < 100 && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace controller
