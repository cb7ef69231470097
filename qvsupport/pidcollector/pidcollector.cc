#include "qvsupport/pidcollector/pidcollector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"

namespace pidcollector {

using mlogger::Mlog;

namespace {

std::string collectionDir;

std::string Stamp() {
  std::time_t t = std::time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d_%H-%M-%S", &lt);
  return b;
}

std::string Run(const std::vector<std::string>& argv, qv::Status* err) {
  utils::CommandRun r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
  *err = r.status;
  return r.result.out;
}

// Sleeps up to `d`, waking early when Terminate is set.
void Nap(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!Terminate && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void coreDump(int pid, ResultSet& rs) {
  if (Terminate) return;
  qv::Status e;
  std::string out = Run({gcore, "-o", collectionDir + "/core", std::to_string(pid)}, &e);
  if (!e.ok()) rs.Errors.push_back(qv::Sprintf("Generating core file failed:\n%s\n%s", out, e));
}

qv::Status WriteSample(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return qv::Errorf("open %s: %s", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      qv::Status s = qv::Errorf("write %s: %s", path, std::strerror(errno));
      ::close(fd);
      return s;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return qv::Errorf("close %s: %s", path, std::strerror(errno));
  return qv::Status::OK();
}

using Clock = std::chrono::steady_clock;

// Samples until `end`; the first sample is taken even when the core dump
// before it used up the time, so that every process gets one.
void execCommandList(int pid, ResultSet& rs, const std::vector<Command>& cmds, Clock::time_point end) {
  for (int counted = 0; counted < MaxDuration && !Terminate && (counted == 0 || Clock::now() < end);
       counted += Interval) {
    for (const auto& c : cmds) {
      std::string line = c.Bin + " " + qv::Sprintf(c.Args, pid);
      qv::Status e;
      std::string out = Run({bash, "-c", line}, &e);
      if (!e.ok()) {
        rs.Errors.push_back(qv::Sprintf("%s %s:%s\n", c.Bin, c.Args, e));
        continue;
      }
      std::string path = qv::Sprintf("%s/%s.%d-%s", collectionDir, c.Filename, pid, Stamp());
      if (qv::Status w = WriteSample(path, out); !w.ok()) {
        rs.Errors.push_back(qv::Sprintf("%s %s: Writing command output to file %s failed: %s\n", c.Bin, c.Args,
                                        c.Filename, w));
      } else if (!rs.Errors.empty()) {
        return;
      }
    }
    Nap(std::chrono::seconds(Interval));
  }
}

// Traces until `end` (at most MaxDuration).
void stracePID(int pid, ResultSet& rs, Clock::time_point end) {
  if (Terminate) return;
  if (Clock::now() >= end) {
    rs.Errors.push_back(qv::Sprintf("no time was left in the collection to strace pid %d", pid));
    return;
  }
  std::vector<std::string> argv = {strace, "-p", std::to_string(pid), "-o",
                                   qv::Sprintf("%s/strace-%d.out", collectionDir, pid)};
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) {
    rs.Errors.push_back(qv::Sprintf("no process was started for strace of pid %d", pid));
    return;
  }
  auto spawned = utils::Spawn(argv, pfd[1]);
  ::close(pfd[1]);
  if (!spawned.ok()) {
    ::close(pfd[0]);
    rs.Errors.push_back(qv::Sprintf("no process was started for strace of pid %d", pid));
    return;
  }
  pid_t child = *spawned;
  // runStrace: collects the output and reports one outcome.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string failure;
  std::thread runner([&] {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pfd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(pfd[0]);
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      std::string e = WIFEXITED(st) ? qv::Sprintf("exit status %d", WEXITSTATUS(st))
                                    : qv::Sprintf("signal: %s", std::string(strsignal(WTERMSIG(st))));
      failure = qv::Sprintf("strace error:%s\n%s\n", e, out);
    }
    ended = true;
    cv.notify_all();
  });
  auto deadline = std::min(end, Clock::now() + std::chrono::seconds(MaxDuration));
  {
    std::unique_lock lk(mu);
    while (!ended && !Terminate && std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    if (!ended) {
      if (Terminate) {
        Mlog()->Debugln("stracing will terminate due to stop signals");
      } else {
        Mlog()->Debugln("stracing reached max duration for pid %d", pid);
      }
    } else if (!failure.empty()) {
      rs.Errors.push_back(failure);
    }
  }
  bool was_running;
  {
    std::lock_guard lk(mu);
    was_running = !ended;
  }
  if (was_running && ::kill(child, SIGKILL) != 0 && ::kill(child, 9) != 0) {
    rs.Errors.push_back(qv::Sprintf("Unable to kill strace process: %s", std::strerror(errno)));
  }
  runner.join();  // strace ends with the call
}

}  // namespace

Collected CollectPids(const std::string& dir, const std::vector<int>& pids) {
  collectionDir = dir + "/" + TempDirName + Stamp();
  std::string path = utils::Getenv("PATH");
  if (path.find("/usr/sbin") == std::string::npos) {
    if (::setenv("PATH", (path + ":/usr/sbin").c_str(), 1) != 0) {
      return {collectionDir, qv::Errorf("/usr/sbin is not set in $PATH and was not able add it: %s", std::strerror(errno))};
    }
  }
  if (qv::Status s = utils::SetupBinaries({&bash, &gcore, &strace}); !s.ok()) return {collectionDir, s};
  for (auto it = Commands.begin(); it != Commands.end();) {
    auto p = utils::LookPath(it->Bin);
    if (!p.ok()) {
      Mlog()->Warnf("Unable to locate command %s in $PATH: %s\n", it->Bin, p.status());
      it = Commands.erase(it);
    } else {
      it->Bin = *p;
      ++it;
    }
  }
  if (Interval >= MaxDuration) {
    return {collectionDir, qv::Errorf("Interval %d can be greater or equal than MaxDuration %d", Interval, MaxDuration)};
  }
  if (::mkdir(collectionDir.c_str(), 0700) != 0) {
    return {collectionDir, qv::Errorf("Unable to create directory %s: %s", collectionDir, std::strerror(errno))};
  }
  std::vector<Command> cmds = Commands;
  // One budget for the whole collection: the samples take MaxDuration, the
  // trace what is left of it, and the results are awaited until it ends.
  const auto start = Clock::now();
  const auto samples_end = start + std::chrono::seconds(MaxDuration);
  const auto deadline = start + std::chrono::seconds(MaxDuration + 10);
  const auto trace_end = deadline - std::chrono::seconds(2);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ResultSet> results;
  std::vector<std::thread> tasks;
  for (int pid : pids) {
    tasks.emplace_back([&, pid] {
      ResultSet rs;
      rs.Pid = pid;
      coreDump(pid, rs);
      execCommandList(pid, rs, cmds, samples_end);
      stracePID(pid, rs, trace_end);
      std::lock_guard lk(mu);
      results.push_back(std::move(rs));
      cv.notify_all();
    });
  }
  std::string text;
  auto report = [&](const ResultSet& rs) {
    if (rs.Errors.empty()) return;
    std::string joined;
    for (size_t k = 0; k < rs.Errors.size(); ++k) joined += (k ? "\n" : "") + rs.Errors[k];
    text += qv::Sprintf("%d:\n%s\n", rs.Pid, joined);
  };
  size_t reported = 0;
  bool timed_out = false;
  for (; reported < pids.size(); ++reported) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return !results.empty(); })) {
      timed_out = true;
      break;
    }
    ResultSet rs = std::move(results.front());
    results.pop_front();
    lk.unlock();
    report(rs);
  }
  if (timed_out) Terminate = true;
  // The tasks end with the call; after a stop they see Terminate and finish.
  for (auto& t : tasks) t.join();
  if (timed_out) {
    // What came in late still tells its errors; the collection as a whole
    // did not finish in time, which is an error of its own.
    for (; !results.empty(); results.pop_front()) report(results.front());
    text += qv::Sprintf("the collection of %d of %d processes did not finish within %d seconds\n",
                        pids.size() - reported, pids.size(), MaxDuration + 10);
  }
  if (!text.empty()) return {collectionDir, qv::NewError(text)};
  return {collectionDir, qv::Status::OK()};
}

}  // namespace pidcollector
