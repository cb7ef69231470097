#include "qvsupport/distshell/distshell.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/remote.h"

namespace distshell {

namespace {

std::shared_ptr<mlogger::Mlogger> Log() { return LOG ? LOG : mlogger::Mlog(); }

// The status queue the tasks report to.
struct StatusQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  void Send(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  std::string Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !lines.empty(); });
    std::string s = std::move(lines.front());
    lines.pop_front();
    return s;
  }
};

void runCMD(Host& h, const std::string& ssh, StatusQueue& q) {
  if (h.cmd.empty()) {
    h.CmdError = qv::NewError("no available command to execute");
    q.Send(qv::Sprintf("ERROR: host %s has no available command to execute", h.Name));
    return;
  }
  qv::Status s = utils::CheckHostName(h.Name);
  if (s.ok()) {
    // The words reach the remote shell joined by blanks: arguments may carry
    // shell syntax on purpose; "--" keeps the host from being read as an option.
    std::vector<std::string> argv = utils::SshArgv(ssh, h.Name, h.cmd);
    argv.insert(argv.end(), h.args.begin(), h.args.end());
    utils::CommandRun r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
    h.Stdout = r.result.out;
    s = r.status;
  }
  if (!s.ok()) {
    h.CmdError = s;
    q.Send(qv::Sprintf("ERROR: Failed to exec command on host %s: %s", h.Name, s));
  } else {
    q.Send(qv::Sprintf("INFO: completed running command on host %s", h.Name));
  }
}

}  // namespace

DistShell New(const std::vector<std::string>& hosts, int maxBatch, bool monitor) {
  DistShell d;
  for (auto& h : hosts) d.HOSTS.push_back(Host{h, "", "", {}, qv::Status::OK()});
  d.maxBatch = maxBatch < 1 ? 1 : maxBatch;
  d.monitor = monitor;
  return d;
}

qv::Status DistShell::Execute() {
  auto ssh = utils::LookPath("ssh");
  if (!ssh.ok()) {
    Log()->Errorln("Unable to find ssh in $PATH");
    mlogger::Mlogger::ExitAfterFatal();
  }
  StatusQueue q;
  std::vector<std::thread> tasks;
  int inBatch = 0;
  for (size_t i = 0; i < HOSTS.size(); ++i) {
    tasks.emplace_back(runCMD, std::ref(HOSTS[i]), *ssh, std::ref(q));
    ++inBatch;
    if (inBatch == maxBatch || i + 1 == HOSTS.size()) {
      for (int k = 0; k < inBatch; ++k) {
        std::string line = q.Take();
        if (monitor) Log()->Infoln("%s", line);
      }
      inBatch = 0;
    }
  }
  for (auto& t : tasks) t.join();
  std::string failed;
  for (auto& h : HOSTS) {
    if (!h.CmdError.ok()) failed += (failed.empty() ? "" : ",") + h.Name;
  }
  if (!failed.empty()) return qv::NewError(failed);
  return qv::Status::OK();
}

void DistShell::DumpHostStdout(const std::string& name) {
  for (auto& h : HOSTS) {
    if (h.Name == name) Log()->Infof("Dumping output for cmd '%s' from host %s:\n%s\n", h.cmd, h.Name, h.Stdout);
  }
}

std::string DistShell::Failures() const {
  std::string out;
  for (const auto& h : HOSTS) {
    if (h.CmdError.ok()) continue;
    std::string words = utils::LastLine(h.Stdout);
    if (words.empty()) words = h.CmdError.message();
    out += (out.empty() ? "" : "; ") + h.Name + ": " + words;
  }
  return out;
}

void DistShell::DumpAllStdoutDebug() {
  for (auto& h : HOSTS) Log()->Debugf("Dumping output for host: %s\n%s\n", h.Name, h.Stdout);
}

}  // namespace distshell
