#include "program_runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvsupport/utils/exec.h"
#include "qvtestbed/testbed.h"

namespace qvsupport_test {

namespace fs = std::filesystem;

Program::Program(const std::string& suffix) {
  static std::atomic<int> n{0};
  char tmpl[] = "/tmp/qvsupport_prog_XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  name_ = "qvsupport_t" + std::to_string(::getpid()) + "_" + std::to_string(n++) + suffix;
  path_ = dir_ + "/" + name_;
  fs::create_symlink(QVSUPPORT_BIN, path_);
}

Program::~Program() {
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
  if (!cwd.empty()) argv.push_back("--chdir=" + cwd);
  for (const auto& [k, v] : env) {
    if (v) {
      argv.push_back(k + "=" + *v);
    } else {
      argv.push_back("-u");
      argv.push_back(k);
    }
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

}  // namespace qvsupport_test
