/*
 * Starts a program with posix_spawn and talks to it over two pipes, while its standard error stays
 * that of the test. Output is gathered in a buffer from which ReadLine cuts single lines; WaitFor
 * builds on ReadLine, and WaitForLine on WaitFor. Wait reaps the child once and stores the result,
 * which the destructor relies on to decide whether the child must still be killed.
 */
#include "qvss/test/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <stdexcept>

#include "qvtestbed/testbed.h"

extern char** environ;

namespace qvss::testing {

ChildProcess::ChildProcess(std::vector<std::string> args, std::string program) : program_(program) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 on descriptors 0 and 1 lose the close-on-exec flag, so the child keeps
  // these two and none of the original pipe ends.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up the child's ends: while it held out[1] open, reading would never
  // report the end of the output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + program);
}

ChildProcess::~ChildProcess() {
  if (!waited_ && pid_ > 0) {
    // Killing alone would leave a zombie, so Wait follows to reap it.
    kill(pid_, SIGKILL);
    Wait();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline is checked, so a line that has already arrived is
    // returned even with a timeout of zero. One read may bring several lines; the rest stays
    // buffered for the next call.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen,
                           const std::string& what, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now(), deadline = start + limit;
  std::deque<std::string> last;  // for the report
  std::string line;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Each read gets the smaller of the remaining time and 30 s: with 120 s left it waits 30 s,
    // with 5 s left only 5 s.
    if (!ReadLine(&line, std::min<std::chrono::milliseconds>(left, std::chrono::seconds(30)))) {
      // Silence for 30 s is a failure of its own; so is the end.
      ended = true;
      break;
    }
    if (seen) seen->push_back(line);
    if (match(line)) return true;
    last.push_back(line);
    // Keeps the ten most recent lines for the report.
    if (last.size() > 10) last.pop_front();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::string report = program_ + " (pid " + std::to_string(pid_) + "): no " + what + " after " +
                       std::to_string(waited.count()) + " ms (" +
                       (ended ? "its output ended or stayed silent" : "the limit") + "); its last lines:";
  for (const auto& l : last) report += "\n  " + l;
  std::fprintf(stderr, "%s\n", report.c_str());
  return false;
}

bool ChildProcess::WaitForLine(const std::string& exact, std::vector<std::string>* seen,
                               std::chrono::milliseconds limit) {
  return WaitFor([&](const std::string& l) { return l == exact; }, seen, "line \"" + exact + "\"", limit);
}

void ChildProcess::WriteLine(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = write(in_, l.data(), l.size());
}

void ChildProcess::Signal(int signo) { kill(pid_, signo); }

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  // A reaped pid may be reused by the system, so later calls return the stored status.
  if (waited_) return status_;
  auto st = qvtestbed::WaitChild(pid_, limit, program_);
  waited_ = true;
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.status().message().c_str());
    status_ = 128 + SIGKILL;
    return status_;
  }
  // An exit with status 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
  status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  return status_;
}

std::string ScratchDir(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path d = fs::path(QV_BINARY_DIR) / "scratch" / "foundation" / (name + "_" + std::to_string(getpid()));
  // A directory left by an earlier process with the same pid is emptied first.
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

}  // namespace qvss::testing
