// The qvss program running real file jobs against the testbed cluster: the
// job service texts and wire codes, a shutdown with a call in progress, and
// the resume of stored jobs after a restart. The Kafka partition calls use
// the mock Kafka cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qvss/server/api/proto/job.grpc.pb.h"
#include "qvss/server/api/proto/public.grpc.pb.h"
#include "qvss/server/controller/test/server_process.h"
#include "qvss/server/loader/jobs/factory.h"
#include "qvss/server/loader/test/testbed_fixture.h"
#include "qvss/services/job_file_store.h"
#include "qvtestbed/kafka_mock.h"

namespace controller {
namespace {

// Builds the job texts, CSV inputs and job ids that the cases below feed to a server process
// started through Qvss. A case opens a fresh database, creates its target tables, starts the
// process and drives it over gRPC with the small call helpers that follow the class. Outcomes are
// checked from two sides: the status and texts the RPCs return, and the rows SQL finds in the
// target table. JobText reads db_ and info_, so the cases call OpenFresh before it.
class ServerTestbed : public qvss::loadertest::TestbedFixture {
 protected:
  // A file job into `table`: from the CSV file `file`, or from the output
  // of `command` when it is not empty.
  std::string JobText(const std::string& table, const std::string& file, const std::string& command = "") {
    // The six leading spaces make the entry a child of SOURCE, which stands at four. The command
    // goes unescaped into a double-quoted YAML scalar, so it must hold no double quote and no
    // backslash.
    std::string source = command.empty() ? "      URL: file://" + file + "\n"
                                         : "      EXEC:\n        COMMAND: \"" + command + "\"\n";
    // The same arguments give the same text, which the cases that submit a job again rely on. The
    // text ends with a newline at the outermost level, so a caller can append another top-level
    // key or a YAML comment to it.
    return "DATABASE: " + db_ + "\nUSER: " + info_->user + "\nPASSWORD: " + info_->password + "\nHOST: " +
           info_->host + "\nPORT: " + std::to_string(info_->port) + "\nVERSION: 2\nFILE:\n  INPUT:\n    SOURCE:\n" +
           source +
           "    VALUE:\n      COLUMNS:\n        - NAME: k\n          TYPE: int\n        - NAME: v\n"
           "          TYPE: text\n      FORMAT: csv\n  OUTPUT:\n    TABLE: " + table + "\n";
  }
  // Rows are numbered from 1: with rows = 3 the file holds 1,r1 then 2,r2 then 3,r3, matching the
  // int and text columns of JobText. The stream is closed when the function returns, so the
  // content is complete before a server opens the path.
  std::string Csv(const std::string& name, int rows) {
    const std::string p = dir_ + "/" + name;
    std::ofstream out(p);
    for (int i = 1; i <= rows; i++) out << i << ",r" << i << "\n";
    return p;
  }
  // Computes the id by parsing the text with the loader's own factory, for cases that write store
  // entries themselves instead of submitting. A text that does not parse marks the test as failed
  // and yields an empty id, without ending the test.
  static std::string JobKey(const std::string& text) {
    auto j = qvss::jobs::Create("", text);
    EXPECT_TRUE(j.ok()) << j.status().message();
    return j.ok() ? (*j)->GetInfo().ID : "";
  }
};

// Takes the status as it is at this moment, without waiting, so the result for a short job depends
// on timing. A failed call marks the test as failed and the code returned is that of an empty
// response.
api::JobStatusCode StatusOf(api::JobService::Stub& js, const std::string& name) {
  api::GetJobStatusRequest r;
  r.mutable_job_identifier()->set_job_name(name);
  api::GetJobStatusResponse resp;
  // The context is a temporary that lives until the end of the full expression, which covers the
  // whole synchronous call.
  grpc::Status st = js.GetJobStatus(Ctx().get(), r, &resp);
  EXPECT_TRUE(st.ok()) << name << ": " << st.error_message();
  return resp.status().code();
}

// Blocks until the server answers the wait, so it suits jobs that end by themselves. A wait that
// ends in an RPC error counts as a test failure here; a case that expects such an error has to
// call WaitJob directly.
api::JobStatusCode WaitFor(api::JobService::Stub& js, const std::string& name) {
  api::WaitJobRequest w;
  w.mutable_job_identifier()->set_job_name(name);
  api::WaitJobResponse resp;
  grpc::Status st = js.WaitJob(Ctx().get(), w, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return resp.status().code();
}

// Without `status` the call has to succeed. A caller that expects a refusal passes `status` and
// checks it itself; the response is then returned unchecked.
api::SubmitJobResponse Submit(api::Public::Stub& pub, const std::string& name, const std::string& yaml,
                              grpc::Status* status = nullptr) {
  api::SubmitJobRequest r;
  r.set_job_name(name);
  r.set_yaml_content(yaml);
  api::SubmitJobResponse resp;
  grpc::Status st = pub.SubmitJob(Ctx().get(), r, &resp);
  if (status) {
    *status = st;
  } else {
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  return resp;
}

// Checks only that the RPC succeeded. A job that could not be started still comes back with an OK
// call, as an entry in failed_jobs, so callers must look at success_jobs or failed_jobs.
api::StartJobResponse Start(api::Public::Stub& pub, const std::string& name) {
  api::StartJobRequest r;
  r.mutable_job_identifier()->set_job_name(name);
  api::StartJobResponse resp;
  EXPECT_TRUE(pub.StartJob(Ctx().get(), r, &resp).ok());
  return resp;
}

TEST_F(ServerTestbed, JobCallsAndTheirTexts) {
  OpenFresh("srvjobs");
  Sql("CREATE TABLE t(k int, v text)");
  Sql("CREATE TABLE slow(k int, v text)");
  Qvss q("jobs");
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto ch = q.Channel();
  auto pub = api::Public::NewStub(ch);
  auto js = api::JobService::NewStub(ch);

  const std::string text = JobText("t", Csv("a.csv", 3));
  auto first = Submit(*pub, "j1", text);
  EXPECT_EQ(first.job_name(), "j1");
  EXPECT_EQ(first.job_id().size(), 32u);
  EXPECT_EQ(first.message(), "");
  EXPECT_EQ(StatusOf(*js, "j1"), api::JOB_SUBMITTED);
  // The same file again replaces the stopped job.
  auto second = Submit(*pub, "j2", text);
  // The id is the same although the name changed: the text is what ties the two submits together.
  // From here on the job is known as j2.
  EXPECT_EQ(second.job_id(), first.job_id());
  EXPECT_EQ(second.message(), "found job j1, and its configuration is updated successfully");

  api::GetJobPartitionStatusRequest pr;
  // The id field carries the job's name. The expected answer is about the kind of job, not about
  // an unknown one, so the lookup accepts the name.
  pr.set_job_id("j2");
  api::GetJobPartitionStatusResponse presp;
  EXPECT_EQ(js->GetJobPartitionStatus(Ctx().get(), pr, &presp).error_message(),
            "GetJobPartitionStatus failed: not a kafka job");

  auto started = Start(*pub, "j2");
  ASSERT_EQ(started.success_jobs_size(), 1) << started.ShortDebugString();
  EXPECT_EQ(started.success_jobs(0).job_name(), "j2");
  EXPECT_EQ(WaitFor(*js, "j2"), api::JOB_SUCCESS);
  EXPECT_EQ(Value("SELECT count(*) FROM t"), "3");
  api::ListJobResponse list;
  ASSERT_TRUE(js->ListJobs(Ctx().get(), {}, &list).ok());
  // Two submits were made, but the second took the place of the first, so one entry is listed.
  ASSERT_EQ(list.job_infos_size(), 1);
  EXPECT_EQ(list.job_infos(0).total_affected_rows(), 3);
  // The listing gives the job text back, and the database password must not be in it.
  EXPECT_EQ(list.job_infos(0).yaml_content().find(info_->password), std::string::npos);

  // A running job: the conflict text, the refused removal, the stop.
  const std::string slowText = JobText("slow", "", "seq 1 3 | sed s/$/,x/; sleep 60");
  auto slow = Submit(*pub, "slow", slowText);
  ASSERT_EQ(Start(*pub, "slow").success_jobs_size(), 1);
  EXPECT_EQ(StatusOf(*js, "slow"), api::JOB_RUNNING);
  grpc::Status conflict;
  // The same text gives the same id, so this submit meets the running job, and the error names the
  // id of the first submit.
  Submit(*pub, "slow", slowText, &conflict);
  EXPECT_EQ(conflict.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(conflict.error_message(), "SubmitJob failed: submitJob failed:  CONFLICTING_RUNNING_JOBID:" + slow.job_id() +
                                          " : a job with same id is running");
  api::RemoveJobRequest rm;
  rm.mutable_job_identifier()->set_job_name("slow");
  api::RemoveJobResponse rmResp;
  // The same request is sent again after the stop and then succeeds, so the refusal depends on the
  // job's state alone.
  EXPECT_EQ(pub->RemoveJob(Ctx().get(), rm, &rmResp).error_message(), "Remove rpc failed: job is running");
  api::StopJobRequest stop;
  stop.mutable_job_identifier()->set_job_name("slow");
  api::StopJobResponse stopResp;
  ASSERT_TRUE(pub->StopJob(Ctx().get(), stop, &stopResp).ok());
  // The stop interrupted the load while its command still ran: the load is
  // rolled back and the job is stopped.
  EXPECT_EQ(stopResp.success_jobs_size(), 1) << stopResp.ShortDebugString();
  EXPECT_EQ(StatusOf(*js, "slow"), api::JOB_STOPPED);
  EXPECT_EQ(Value("SELECT count(*) FROM slow"), "0");

  ASSERT_TRUE(pub->RemoveJob(Ctx().get(), rm, &rmResp).ok());
  EXPECT_EQ(rmResp.success_jobs_size(), 1);

  // A job whose preparation fails: a failed entry, and the Error status.
  Submit(*pub, "missing", JobText("t", dir_ + "/none*.csv"));
  // Submitting a pattern that matches no file is accepted; the failure shows only at the start, as
  // an entry with its reason.
  auto failed = Start(*pub, "missing");
  ASSERT_EQ(failed.failed_jobs_size(), 1);
  EXPECT_NE(failed.failed_jobs(0).failed_reason().find("File not found"), std::string::npos)
      << failed.failed_jobs(0).failed_reason();
  EXPECT_EQ(StatusOf(*js, "missing"), api::JOB_ERROR);
  EXPECT_EQ(q.Stop(), 0);
}

TEST_F(ServerTestbed, ShutdownLetsARunningCallFinish) {
  OpenFresh("srvstop");
  Sql("CREATE TABLE t(k int, v text)");
  Qvss q("stop");
  ASSERT_TRUE(q.Start());
  auto ch = q.Channel();
  auto pub = api::Public::NewStub(ch);
  auto js = api::JobService::NewStub(ch);
  // The command ends about 3 seconds after the start. The signal comes at roughly 0.5 s and the
  // new call at roughly 0.8 s, so both fall while the job is still loading.
  Submit(*pub, "s", JobText("t", "", "seq 1 3 | sed s/$/,x/; sleep 3"));
  ASSERT_EQ(Start(*pub, "s").success_jobs_size(), 1);
  // Written by the waiter thread and read only after join. The starting value differs from
  // JOB_SUCCESS, so a wait that brought no result cannot pass.
  api::JobStatusCode waited = api::JOB_UNSPECIFIED;
  std::thread waiter([&] { waited = WaitFor(*js, "s"); });
  // Gives the wait time to reach the server. If the signal came first, the wait itself would be
  // refused like the call below.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  q.child().Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A new call is refused: by the guard while the flag is set before the
  // RPC server stops accepting, by the framework afterwards.
  api::ListJobResponse lr;
  grpc::Status refused = js->ListJobs(Ctx().get(), {}, &lr);
  EXPECT_FALSE(refused.ok());
  // Only the guard's refusal has a fixed text; it is recognised by the code UNKNOWN, and other
  // codes are accepted without checking their message.
  if (refused.error_code() == grpc::StatusCode::UNKNOWN) {
    EXPECT_EQ(refused.error_message(), "server is shutting down and can't accept requests");
  }
  waiter.join();
  EXPECT_EQ(waited, api::JOB_SUCCESS);
  EXPECT_EQ(q.Stop(), 0);
  EXPECT_TRUE(Contains(q.lines, "grpc server graceful stopped")) << ::testing::PrintToString(q.lines);
}

TEST_F(ServerTestbed, StoredJobsResumeAfterARestart) {
  OpenFresh("srvresume");
  // Each row is a stored job and what a client sees after the restart. Numbers 2 and 3 are run
  // again, while 1, 4 and 6 come back as submitted and wait for a start. The slow flag keeps "run"
  // loading long enough to be seen as running.
  struct Stored {
    const char* name;
    int status;        // internal number
    const char* want;  // wire status after the restart
    bool slow;
  } stored[] = {{"run", 2, "JOB_RUNNING", true},   {"err", 3, "JOB_SUCCESS", false},
                {"stop", 1, "JOB_SUBMITTED", false}, {"done", 6, "JOB_SUBMITTED", false},
                {"sub", 4, "JOB_SUBMITTED", false}};
  Qvss q("resume");
  const std::string store = q.dir() + "/store";
  {
    // The store is filled directly, before any server runs, and is closed at the end of this block
    // so that the process opens a finished store.
    auto fs = services::NewJobFileStore(store, qvss::GloggerShared());
    ASSERT_TRUE(fs.ok()) << fs.status().message();
    for (const auto& s : stored) {
      // Each job has a table of its own, so a row count tells whether that one job ran.
      const std::string table = std::string("t_") + s.name;
      Sql("CREATE TABLE " + table + "(k int, v text)");
      const std::string text = s.slow ? JobText(table, "", "seq 1 3 | sed s/$/,x/; sleep 15")
                                      : JobText(table, Csv(std::string(s.name) + ".csv", 2));
      const std::string id = JobKey(text);
      ASSERT_TRUE((*fs)->Add(qv::Context::Background(), {id, s.name, text}).ok());
      ASSERT_TRUE((*fs)->SetStatus(qv::Context::Background(), {id, s.status}).ok());
    }
    // An entry with an empty text cannot be turned into a job. The start must log it under its id,
    // not its name, and go on with the others.
    ASSERT_TRUE((*fs)->Add(qv::Context::Background(), {"emptyjob", "empty", ""}).ok());
    ASSERT_TRUE((*fs)->Close().ok());
  }
  const int metrics = FreePort();
  q.conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + store + "\"}}"});
  q.conf.push_back({"monitor", "{\"prometheus\": {\"listening\": \"127.0.0.1:" + std::to_string(metrics) + "\"}}"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  EXPECT_TRUE(Contains(q.lines, "Failed to resume job 'emptyjob': invalid config."));
  EXPECT_TRUE(Contains(q.lines, "Start resuming jobs..."));
  auto js = api::JobService::NewStub(q.Channel());
  for (const auto& s : stored) {
    // The order of the table matters: "run" comes first and is asked while its 15 second sleep
    // lasts. "err" is waited for because its short load may or may not be over by now.
    api::JobStatusCode code = std::string(s.name) == "err" ? WaitFor(*js, s.name) : StatusOf(*js, s.name);
    EXPECT_EQ(api::JobStatusCode_Name(code), s.want) << s.name;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM t_err"), "2");
  // The stopped job had two rows in its file, so 0 shows it was listed but not run.
  EXPECT_EQ(Value("SELECT count(*) FROM t_stop"), "0");
  // The resumed run is counted: the listeners were attached first.
  const std::string page = HttpGet(metrics, "/metrics");
  // The newlines on both sides match a whole sample line, so a value such as 10 or a HELP line
  // with the same name does not pass. The check has to come before the sleep of "run" ends.
  EXPECT_NE(page.find("\nqvss_jobs_running 1\n"), std::string::npos) << page;
  // Five jobs and the entry without a job file, which is listed too.
  EXPECT_NE(page.find("\nqvss_jobs_total 6\n"), std::string::npos) << page;
  EXPECT_EQ(q.Stop(), 0);

  // Cleared at the next start: six entries (the five jobs and the one
  // without a file).
  q.lines.clear();
  // The captured lines were emptied first, so the checks below see this start only. The
  // configuration is unchanged and points to the same store.
  ASSERT_TRUE(q.Start({"--clear-job-store"})) << ::testing::PrintToString(q.lines);
  EXPECT_TRUE(Contains(q.lines, "6 jobs were removed from store. Failed to remove 0 jobs."))
      << ::testing::PrintToString(q.lines);
  EXPECT_TRUE(Contains(q.lines, "'JobStore' is empty. No job will be resumed."));
  EXPECT_EQ(q.Stop(), 0);
}

// A text stored before the bound (1 MiB by default) is held to it at the
// start: listed with why, never run; the other stored jobs resume.
TEST_F(ServerTestbed, AStoredJobTextOverTheBoundIsListedNotRun) {
  OpenFresh("srvbigstored");
  Sql("CREATE TABLE t_small(k int, v text)");
  Sql("CREATE TABLE t_big(k int, v text)");
  Qvss q("bigstored");
  const std::string store = q.dir() + "/store";
  const std::string small = JobText("t_small", Csv("small.csv", 2));
  // The padding is a YAML comment, so the text still parses and has a key; only its length is
  // wrong. The comment alone has 1048576 + 100 characters of x, which puts the whole text over the
  // bound whatever the length of the job part.
  const std::string big = JobText("t_big", Csv("big.csv", 2)) + "# " + std::string((1 << 20) + 100, 'x') + "\n";
  const std::string bigId = JobKey(big);
  {
    auto fs = services::NewJobFileStore(store, qvss::GloggerShared());
    ASSERT_TRUE(fs.ok()) << fs.status().message();
    // Both entries get the same status, so the length of the text is the only reason for them to
    // be treated differently.
    for (const auto& [name, text] : {std::pair{"small", small}, std::pair{"big", big}}) {
      const std::string id = JobKey(text);
      ASSERT_TRUE((*fs)->Add(qv::Context::Background(), {id, name, text}).ok());
      ASSERT_TRUE((*fs)->SetStatus(qv::Context::Background(), {id, 2}).ok());  // was running
    }
    ASSERT_TRUE((*fs)->Close().ok());
  }
  q.conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + store + "\"}}"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  // The number is the length of the whole text, not the excess. The same sentence must appear in
  // the log and in the listed status.
  const std::string why =
      "job text is " + std::to_string(big.size()) + " bytes, more than the 1048576 allowed (maxjobtextsize)";
  EXPECT_TRUE(Contains(q.lines, "Failed to resume job '" + bigId + "': " + why)) << ::testing::PrintToString(q.lines);
  auto js = api::JobService::NewStub(q.Channel());
  // Nobody starts this job here: its success comes from the resume.
  EXPECT_EQ(WaitFor(*js, "small"), api::JOB_SUCCESS);
  api::ListJobResponse list;
  ASSERT_TRUE(js->ListJobs(Ctx().get(), {}, &list).ok());
  ASSERT_EQ(list.job_infos_size(), 2) << list.ShortDebugString().substr(0, 2000);
  for (const auto& i : list.job_infos()) {
    if (i.name() != "big") continue;
    EXPECT_EQ(i.status().code(), api::JOB_SUBMITTED);
    EXPECT_NE(i.status().msg().find("not resumed: " + why + "; raise maxjobtextsize to resume it"), std::string::npos)
        << i.status().msg();
    // The listing must not send the stored text of more than 1 MiB back to the client.
    EXPECT_LT(i.yaml_content().size(), 1000u);
  }
  // A start by hand does not get around the bound either: the call is OK, but the job is in
  // failed_jobs.
  auto started = Start(*api::Public::NewStub(q.Channel()), "big");
  EXPECT_EQ(started.failed_jobs_size(), 1) << started.ShortDebugString();
  EXPECT_EQ(Value("SELECT count(*) FROM t_small"), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM t_big"), "0");
  // It can be removed like any other job.
  api::RemoveJobRequest rm;
  rm.mutable_job_identifier()->set_job_name("big");
  api::RemoveJobResponse rmResp;
  ASSERT_TRUE(api::Public::NewStub(q.Channel())->RemoveJob(Ctx().get(), rm, &rmResp).ok());
  EXPECT_EQ(rmResp.success_jobs_size(), 1);
  EXPECT_EQ(q.Stop(), 0);
}

// One job is submitted four times, first under new names and then with a new text. After a restart
// the store must hold one entry with the last of both, not one for each name or the first text.
TEST_F(ServerTestbed, AReplacedSubmittedJobIsStoredWithItsLastTextAndName) {
  OpenFresh("srvreplace");
  Sql("CREATE TABLE t(k int, v text)");
  Qvss q("replace");
  q.conf.push_back({"jobstore", "{\"file\": {\"directory\": \"" + q.dir() + "/store\"}}"});
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto pub = api::Public::NewStub(q.Channel());
  const std::string text = JobText("t", Csv("a.csv", 2));
  // SCHEDULE is a top-level key added to the same job. Its 7s serves below as the mark of the last
  // text.
  const std::string scheduled = text + "SCHEDULE:\n  MAX_RETRIES: 3\n  RETRY_INTERVAL: 7s\n";
  Submit(*pub, "seqA", text);
  EXPECT_EQ(Submit(*pub, "seqB", text).message(), "found job seqA, and its configuration is updated successfully");
  EXPECT_EQ(Submit(*pub, "seqC", text).message(), "found job seqB, and its configuration is updated successfully");
  EXPECT_EQ(Submit(*pub, "seqC", scheduled).message(),
            "found job seqC, and its configuration is updated successfully");
  EXPECT_EQ(q.Stop(), 0);

  q.lines.clear();
  // The second start reads the same store directory, so what is listed now comes from disk and not
  // from the memory of the first process.
  ASSERT_TRUE(q.Start()) << ::testing::PrintToString(q.lines);
  auto js = api::JobService::NewStub(q.Channel());
  api::ListJobResponse list;
  ASSERT_TRUE(js->ListJobs(Ctx().get(), {}, &list).ok());
  ASSERT_EQ(list.job_infos_size(), 1);
  EXPECT_EQ(list.job_infos(0).name(), "seqC");
  EXPECT_NE(list.job_infos(0).yaml_content().find("7s"), std::string::npos) << list.job_infos(0).yaml_content();
  EXPECT_EQ(StatusOf(*js, "seqC"), api::JOB_SUBMITTED);
  EXPECT_EQ(q.Stop(), 0);
}

TEST_F(ServerTestbed, AWaitEndsWithItsCallAndWithTheServer) {
  OpenFresh("srvwait");
  Sql("CREATE TABLE t(k int, v text)");
  Qvss q("wait");
  ASSERT_TRUE(q.Start());
  auto pub = api::Public::NewStub(q.Channel());
  // The job sleeps for 600 seconds, so no wait in this case can end because the job did.
  Submit(*pub, "long", JobText("t", "", "seq 1 3 | sed s/$/,x/; sleep 600"));
  ASSERT_EQ(Start(*pub, "long").success_jobs_size(), 1);
  auto js = api::JobService::NewStub(q.Channel());
  ASSERT_EQ(StatusOf(*js, "long"), api::JOB_RUNNING);
  // Taken while the job runs, so the threads of the load itself are part of the base. With a base
  // of 40 the check below accepts up to 55, while 30 waits that each kept a thread would make 70.
  const int before = Threads(q.child().pid());
  ASSERT_GT(before, 0);

  // Waits whose callers go away: each its own connection, cut off.
  {
    std::vector<std::thread> waiters;
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
    for (int i = 0; i < 30; i++) ctxs.push_back(Ctx());
    // Sized before the threads start: each thread writes its own element and the vector does not
    // move.
    std::vector<grpc::Status> results(ctxs.size());
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (size_t i = 0; i < ctxs.size(); i++) {
      grpc::ChannelArguments args;
      // Channels to the same target with the same arguments would otherwise share one connection,
      // and the 30 waits would come from a single peer.
      args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
      channels.push_back(
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(q.port), grpc::InsecureChannelCredentials(), args));
      // Connecting happens before any waiter thread exists. A failed ASSERT returns from the test,
      // and leaving with joinable threads would terminate the program.
      ASSERT_TRUE(channels.back()->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
    }
    for (size_t i = 0; i < ctxs.size(); i++) {
      // The index is captured by value because it changes while the threads run. The vectors are
      // captured by reference and outlive the threads, which are joined in this block.
      waiters.emplace_back([&, i] {
        auto stub = api::JobService::NewStub(channels[i]);
        api::WaitJobRequest w;
        w.mutable_job_identifier()->set_job_name("long");
        api::WaitJobResponse resp;
        results[i] = stub->WaitJob(ctxs[i].get(), w, &resp);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Cancelling from another thread is allowed and makes the blocked synchronous calls return.
    // The contexts must stay alive until the joins are done.
    for (auto& c : ctxs) c->TryCancel();
    for (auto& t : waiters) t.join();
    for (const auto& r : results) EXPECT_EQ(r.error_code(), grpc::StatusCode::CANCELLED) << r.error_message();
    channels.clear();  // and their connections go
  }
  // The server lets go of them: a wait that kept its thread would leave 30
  // more; the framework's own pools may keep a few for a while (more on a
  // busy machine and under the sanitizers), never one a wait.
  EXPECT_TRUE(Eventually([&] { return Threads(q.child().pid()) <= before + 30 / 2; }))
      << "threads: " << Threads(q.child().pid()) << ", before: " << before;

  // A wait still open when the server is told to stop ends with the call
  // cut at the stop bound.
  grpc::Status waited;
  // WaitJob is called directly because WaitFor would count the expected error as a failure. The
  // result is read only after the join.
  std::thread waiter([&] {
    api::WaitJobRequest w;
    w.mutable_job_identifier()->set_job_name("long");
    api::WaitJobResponse resp;
    waited = js->WaitJob(Ctx().get(), w, &resp);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Stop(), 0);
  // The bound lies far below the job's 600 seconds, so neither the job nor the open wait may hold
  // up the stop. The waiter is joined after the measurement and does not add to it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  waiter.join();
  EXPECT_FALSE(waited.ok());
}

TEST(ServerKafka, PartitionStatusOfAKafkaJob) {
  // The process id keeps the directories of test programs running at the same time apart.
  const std::string dir = std::string(QV_RUN_DIR) + "/kafka-mock/srv" + std::to_string(getpid());
  auto mock = qvtestbed::KafkaMock::Start(dir, 1);
  ASSERT_TRUE(mock.ok()) << mock.status().message();
  ASSERT_TRUE(mock->CreateTopic("orders", 2).ok());
  Qvss q("kafka");
  ASSERT_TRUE(q.Start());
  auto ch = q.Channel();
  auto pub = api::Public::NewStub(ch);
  auto js = api::JobService::NewStub(ch);
  const std::string text =
      "DATABASE: db\nUSER: u\nPASSWORD: p\nHOST: 127.0.0.1\nPORT: 5432\nVERSION: 2\nKAFKA:\n  INPUT:\n    SOURCE:\n"
      "      BROKERS: " + mock->bootstrap() + "\n      TOPIC: orders\n    VALUE:\n      COLUMNS:\n        - NAME: doc\n"
      "          TYPE: json\n      FORMAT: json\n  OUTPUT:\n    TABLE: t\n  COMMIT:\n    MAX_ROW: 1000\n";
  // The job is submitted but not started, so it has no partition at work when it is asked.
  Submit(*pub, "k", text);
  // Both cases return NOT_FOUND and differ only in the text: -1 is refused as a number, while 0 is
  // a valid number for which this job has nothing to report.
  struct {
    int partition;
    std::string text;
  } cases[] = {{-1, "GetJobPartitionStatus failed: Partition ID is invalid"},
               {0, "GetJobPartitionStatus failed: Partition not found"}};
  for (const auto& c : cases) {
    api::GetJobPartitionStatusRequest r;
    r.set_job_id("k");
    r.set_partition_id(c.partition);
    api::GetJobPartitionStatusResponse resp;
    grpc::Status st = js->GetJobPartitionStatus(Ctx().get(), r, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), c.text);
  }
  EXPECT_EQ(q.Stop(), 0);
  (void)mock->Stop();
  std::error_code ec;
  // Removed only after the server and the mock cluster have been stopped. The overload with an
  // error code does not throw, so leftovers do not fail the test.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace controller
