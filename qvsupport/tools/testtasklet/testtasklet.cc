/*
 * Runs a fixed series of live checks against tasklet workers on a list of hosts. RunTool stores
 * the logger and paths in file-level variables, and StartCoordinator settles the host list,
 * launches the workers and calls the tests in turn. Each test packs a message for one host or for
 * all of them, queues it, waits for the reply and compares the response code with the one it
 * wants. The halt test has to come last, since the others need running workers.
 */
#include "qvsupport/tools/testtasklet/testtasklet.h"

#include <cstdio>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/utils/hostfile.h"
#include "qvsupport/utils/path.h"

namespace testtasklet {

namespace {

// Null until Args has registered the flag. It points at the flag's value, so it can be read after
// the command line has been parsed.
bool* idle_forever = nullptr;
std::shared_ptr<mlogger::Mlogger> LOG;
std::string hostfile, self_path;
std::vector<std::string> hosts;
// Start as bare names; SetupBinaries receives their addresses in RunTool.
std::string ps_cmd = "ps", scp_cmd = "scp", ssh_cmd = "ssh", rm_cmd = "rm", gzip_cmd = "gzip";

using tasklet::Message;

// Queues every message (the first failure is logged with `queue_fmt` and
// returned), logs `waiting`, waits for every reply and logs each reply whose
// code is not `want`.
qv::Status QueueAndWait(std::vector<Message>& msgs, const char* queue_fmt, const std::string& waiting, int want,
                        bool log_before_queue = false) {
  if (log_before_queue) LOG->Infoln("%s", waiting);
  for (auto& m : msgs) {
    if (qv::Status s = m.Queue(); !s.ok()) {
      LOG->Errorln(queue_fmt, m.Taskname());
      return s;
    }
  }
  if (!log_before_queue) LOG->Infoln("%s", waiting);
  // The first loop waits for all replies, so the second compares codes that are final. The
  // returned status speaks only of queueing; an unwanted code shows up in the log.
  for (auto& m : msgs) (void)m.Wait();
  for (auto& m : msgs) {
    if (m.Response != want) LOG->Errorln("%s Got message response: %s", m.Taskname(), m.ResponseName());
  }
  return qv::Status::OK();
}

void Banner(const std::string& title) {
  LOG->Infoln("==============================");
  LOG->Infoln("%s", title);
  LOG->Infoln("==============================");
}

// A message to all hosts that takes no argument, which makes it the simplest round trip and a
// fitting first test.
qv::Status test_gettime() {
  Banner("   TESTING GETTIME TASKLET");
  auto msgs = tasklet::MsgPackAll(tasklet::GetTime, std::monostate{});
  if (!msgs.ok()) {
    LOG->Errorln("Could not pack GETTIME: %s", msgs.status());
    return msgs.status();
  }
  QV_RETURN_IF_ERROR(
      QueueAndWait(*msgs, "Could not queue %s tasklet", "Waiting for GETTIME message completion", tasklet::MSG_ERR_NONE));
  LOG->Infoln("GETTIME tasklets returned successfully");
  return qv::Status::OK();
}

// Here an error reply is the success: the worker is asked to fail with a given code, and the test
// passes only if that arrives as MSG_ERR_IO_ERROR. It goes to the last host, while the sleep test
// uses the first.
qv::Status test_return_error() {
  Banner(" TESTING RETURN_ERROR TASKLET");
  auto m = tasklet::MsgPack(tasklet::ReturnError, tasklet::Call1{int64_t{6}}, hosts.back());
  if (!m.ok()) {
    LOG->Errorln("Could not pack RETURN_ERROR: %s", m.status());
    return m.status();
  }
  if (qv::Status s = m->Queue(); !s.ok()) {
    LOG->Errorln("Could not queue '%s' tasklet", m->Taskname());
    return s;
  }
  LOG->Infoln("Waiting for RETURN_ERROR message completion");
  (void)m->Wait();
  if (m->Response == tasklet::MSG_ERR_IO_ERROR) {
    LOG->Infoln("%s Got message response %s", m->Taskname(), m->ResponseName());
    LOG->Infoln("RETURN_ERROR tasklet returned successfully");
    return qv::Status::OK();
  }
  LOG->Errorln("Expected to get error MSG_ERR_IO_ERROR response from RETURN_ERROR message. Got: %s", m->ResponseName());
  return qv::NewError("Did not get expected message response");
}

// Talks to a single host and, unlike the tests that go through QueueAndWait, fails when the reply
// code is not MSG_ERR_NONE.
qv::Status test_sleep() {
  Banner("    TESTING SLEEP TASKLET");
  LOG->Infoln("Creating sleep messages for %s", hosts.front());
  auto m = tasklet::MsgPack(tasklet::Sleep, tasklet::Call1{int64_t{1234}}, hosts.front());
  if (!m.ok()) return m.status();
  if (qv::Status s = m->Queue(); !s.ok()) {
    LOG->Errorln("Could not queue '%s' tasklet", m->Taskname());
    return s;
  }
  LOG->Infoln("Waiting for SLEEP message completion");
  (void)m->Wait();
  if (m->Response == tasklet::MSG_ERR_NONE) {
    LOG->Infoln("SLEEP tasklet returned successfully");
    return qv::Status::OK();
  }
  LOG->Errorln("Unexpected error response from SLEEP");
  return qv::NewError("Testing SLEEP tasklet failed");
}

void LogInfo(const std::string& prefix, const Message& m) {
  // A reply may carry no data or data of another type, and std::get would throw on the wrong type,
  // so both are ruled out first. Only the first entry of the list is logged.
  if (!m.Data || !std::holds_alternative<tasklet::FileInfoList>(*m.Data)) return;
  auto& l = std::get<tasklet::FileInfoList>(*m.Data);
  if (l.List.empty()) return;
  auto& f = l.List.front();
  LOG->Infoln("%sHost: %s Stat file: %s Size: %d Permissions: %s", prefix, m.Host, f.Name, f.Size,
              tasklet::ModeString(f.Mode));
}

// One STAT_FILES round to all hosts. The prefix marks file data in the log: for a pass that wants
// an error, any data that still arrives is logged as unexpected.
qv::Status stat_pass(const tasklet::StatList& sl, int want, const std::string& prefix) {
  auto msgs = tasklet::MsgPackAll(tasklet::StatFiles, tasklet::Call1{sl});
  if (!msgs.ok()) {
    LOG->Errorln("Could not pack STAT_FILES: %s", msgs.status());
    return msgs.status();
  }
  QV_RETURN_IF_ERROR(QueueAndWait(*msgs, "Could not queue %s tasklet", "Waiting for STAT_FILES message completion", want));
  for (auto& m : *msgs) LogInfo(prefix, m);
  return qv::Status::OK();
}

// Three passes: a file that exists, a missing file in an existing directory, and a directory that
// does not exist. The first uses the path of the running program, so that path must exist on the
// hosts too.
qv::Status test_stat_files() {
  Banner("  TESTING STAT_FILES TASKLET");
  QV_RETURN_IF_ERROR(stat_pass({{self_path}, "/"}, tasklet::MSG_ERR_NONE, ""));
  LOG->Infoln("Testing STAT_FILES returns error when file does not exist");
  QV_RETURN_IF_ERROR(stat_pass({{"CrazyFilename"}, "/"}, tasklet::MSG_ERR_IO_ERROR, "Did not expect data payload "));
  LOG->Infoln("STAT_FILES returned expected error return");
  LOG->Infoln("Testing STAT_FILES returns error when Relpath does not exist");
  QV_RETURN_IF_ERROR(
      stat_pass({{"ShouldNotMatter"}, "/does/not/exist"}, tasklet::MSG_ERR_IO_ERROR, "Did not expect data payload "));
  LOG->Infoln("STAT_FILES returned expected error return");
  LOG->Infoln("STAT_FILE tasklets returned successfully");
  return qv::Status::OK();
}

qv::Status test_halt() {
  Banner("     TESTING HALT TASKLET");
  auto msgs = tasklet::MsgPackAll(tasklet::Halt, std::monostate{});
  if (!msgs.ok()) {
    LOG->Errorln("Could not pack HALT message");
    return msgs.status();
  }
  QV_RETURN_IF_ERROR(QueueAndWait(*msgs, "Could not queue %s message", "Waiting for HALT message completion",
                                  tasklet::MSG_ERR_NONE, true));
  // The replies to HALT are followed by a wait on the service's finishwg, and only then are the
  // workers logged as finished.
  tasklet::Service()->finishwg.Wait();
  LOG->Infoln("tasklet workers finished");
  return qv::Status::OK();
}

qv::Status StartCoordinator() {
  auto h = utils::ReadHostfile(hostfile);
  if (!h.ok()) {
    LOG->Debugln("Could not parse hostfile");
  } else {
    hosts = *h;
  }
  if (hosts.empty()) {
    for (int i = 1; i <= 5; ++i) hosts.push_back(qv::Sprintf("127.0.0.%d", i));
  }
  auto svc = tasklet::StartTaskletServer();
  QV_RETURN_IF_ERROR(tasklet::LaunchWorkers(hosts));
  hosts = svc->Hosts();  // sorted by the launch; the tests address hosts in that order
  // RunTool has checked the pointer before this is reached. In this mode no test runs and the
  // function does not return.
  if (*idle_forever) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // waitForever: ended from outside
  }
  // The first failing test ends the series and its status is returned.
  for (auto* t : {test_gettime, test_return_error, test_sleep, test_stat_files, test_halt}) {
    QV_RETURN_IF_ERROR(t());
  }
  return qv::Status::OK();
}

}  // namespace

void Args(context::Context& ctx) { idle_forever = ctx.Flags->Bool("idle-forever", false, ""); }

void Helpfunc() {
  std::string n = context::TOOL_NAME;
  std::printf("USAGE:\n\t%s testtasklet [<OPTIONS>]\n\nDESCRIPTION:\n\tLive testing of tasklets\n\nOPTIONS:\n"
              "\t-hostfile\t\t\tThe hosts to start workers on\n"
              "\t-idle-forever\t\t\tRun idle workers forever\n"
              "\t-verbose\t\t\tAlso print DEBUG lines\n\nEXAMPLES:\n",
              n.c_str());
  std::fflush(stdout);
}

qv::Status RunTool(context::Context ctx) {
  // The logger is set first because everything below, the tests included, logs through it without
  // a null check.
  LOG = ctx.Logger;
  hostfile = ctx.HostFile;
  self_path = ctx.ExecPath;
  // Catches a run in which Args was not called, before StartCoordinator dereferences the pointer.
  if (!idle_forever) return qv::NewError("-idle-forever flag is not initialized");
  QV_RETURN_IF_ERROR(utils::SetupBinaries({&ps_cmd, &scp_cmd, &ssh_cmd, &rm_cmd, &gzip_cmd}));
  LOG->Debugf("Commands found in bash: %s, %s, %s, %s, %s\n", ps_cmd, scp_cmd, ssh_cmd, rm_cmd, gzip_cmd);
  qv::Status s = StartCoordinator();
  if (!s.ok()) {
    LOG->Errorln("Checkup startup failed...");
    return s;
  }
  return qv::Status::OK();
}

}  // namespace testtasklet
