/*
 * Starts programs on behalf of the tests and collects what they leave behind. A Program gives the
 * binary a unique name through a symlink in a fresh scratch directory, and its runs go through
 * RunWrapped, which launches that link by way of env. The same name is the key by which LogFiles
 * finds the logs in /tmp and the destructor removes them. A Background holds a child's pid and
 * output path instead: StartBackground fills them in, the polling methods reread the file, and
 * reaping the child sets pid back to -1.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {

namespace fs = std::filesystem;

Program::Program(const std::string& suffix) {
  // The process id in the name separates test processes running at the same time; this counter
  // separates the objects within one process.
  static std::atomic<int> n{0};
  char tmpl[] = "/tmp/qvsupport_prog_XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  name_ = "qvsupport_t" + std::to_string(::getpid()) + "_" + std::to_string(n++) + suffix;
  path_ = dir_ + "/" + name_;
  fs::create_symlink(QVSUPPORT_BIN, path_);
}

Program::~Program() {
  // The logs lie directly in /tmp, outside dir_, so removing the scratch directory would not take
  // them along.
  for (const std::string& f : LogFiles()) fs::remove(f);
  fs::remove_all(dir_);
}

ProgramRun Program::Run(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd,
                        const std::optional<std::string>& input) const {
  return RunWrapped({}, args, env, cwd, input);
}

ProgramRun Program::RunWrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd,
                               const std::optional<std::string>& input) const {
  std::vector<std::string> argv = wrapper;
  argv.push_back("env");
  // env changes directory in the child, so the test process keeps its own working directory.
  if (!cwd.empty()) argv.push_back("--chdir=" + cwd);
  // env takes its options (-u) only before the first assignment.
  for (const auto& [k, v] : env) {
    if (!v) {
      argv.push_back("-u");
      argv.push_back(k);
    }
  }
  for (const auto& [k, v] : env) {
    if (v) argv.push_back(k + "=" + *v);
  }
  argv.push_back(path_);
  argv.insert(argv.end(), args.begin(), args.end());
  utils::CommandOptions o;
  o.stdin_text = input;
  utils::CommandRun r = utils::RunCommand(argv, o);
  return ProgramRun{r.result.exit_code, r.result.out, r.result.err};
}

std::vector<std::string> Program::LogFiles() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    std::string f = e.path().filename().string();
    // The dot after the name keeps the program ending in _1 from claiming the logs of the one
    // ending in _10.
    if (f.rfind(name_ + ".", 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".log") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Program::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sh(const std::string& cmd) { return qvtestbed::RunShell(cmd).output; }

std::string Background::Output() const {
  std::ifstream f(out_path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Background::Count(const std::string& text) const {
  std::string out = Output();
  int n = 0;
  // Stepping by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

bool Background::Ended(int* status) {
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) != pid) return false;
  pid = -1;
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

bool Background::WaitFor(const std::string& text, int times) {
  // 3000 polls 100 ms apart allow about five minutes. An end noticed here reaps the child and
  // drops its status, so a later Finish returns -1.
  for (int i = 0; i < 3000; ++i) {
    if (Count(text) >= times) return true;
    if (Ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Background::EndsWithin(int seconds, int* status) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (Ended(status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int Background::Finish() {
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return -1;
}

Background StartBackground(const std::vector<std::string>& argv, const std::string& out_path) {
  Background b;
  b.out_path = out_path;
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // On failure pid stays -1, which Finish answers with -1 without waiting.
  if (fd < 0) return b;
  auto pid = utils::Spawn(argv, fd);
  ::close(fd);
  if (pid.ok()) b.pid = *pid;
  return b;
}

}  // namespace qvsupport_test
