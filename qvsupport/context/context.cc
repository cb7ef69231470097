#include "qvsupport/context/context.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/utils/path.h"

namespace context {

namespace {

std::string& ProgramPathSlot() {
  static std::string p;
  return p;
}

std::mutex global_mu;  // guards the global context and the set of created log files
Context& GlobalSlot() {
  static Context c;
  return c;
}
std::set<std::string>& CreatedLogFiles() {
  static std::set<std::string> s;
  return s;
}

std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string DirName(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return utils::CleanPath(p.substr(0, slash + 1));
}

std::string AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return utils::CleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return utils::CleanPath(p);
  return utils::CleanPath(std::string(cwd) + "/" + p);
}

}  // namespace

void SetProgramPath(const std::string& argv0) { ProgramPathSlot() = argv0; }
const std::string& ProgramPath() { return ProgramPathSlot(); }

Context GlobalContext() {
  std::lock_guard lk(global_mu);
  return GlobalSlot();
}

void SetGlobalContext(const Context& c) {
  std::lock_guard lk(global_mu);
  GlobalSlot() = c;
}

std::string LogFileName(const std::string& tool_name) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return qv::Sprintf("/tmp/%s.%s.%03d.log", tool_name, std::string(stamp), static_cast<int>(tv.tv_usec / 1000));
}

std::string RemotePathFor(const std::string& abs_exec_path, const std::string& qvhome) {
  if (!qvhome.empty() && utils::CleanPath(qvhome + "/bin") == DirName(abs_exec_path)) {
    return utils::CleanPath(qvhome + "/bin/qvsupport");
  }
  return "/tmp/qvsupport";
}

qv::Result<Context> BuildContext(const std::string& tool_name) {
  TOOL_NAME = BaseName(ProgramPath());
  LOGFILE = LogFileName(TOOL_NAME);
  auto mlog = mlogger::Mlog();
  bool attach;
  {
    std::lock_guard lk(global_mu);
    attach = CreatedLogFiles().insert(LOGFILE).second;
  }
  if (attach) {
    auto target = mlogger::BufferedIOLoggerForFile(mlogger::INFO, mlogger::PANIC, LOGFILE);
    // The file is made new, never taken over (it lies in /tmp), so a run of
    // the tool that started in the same millisecond holds this name: the
    // next free millisecond's name is this run's, for up to a few seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat st {};
    while (!target.ok() && ::lstat(LOGFILE.c_str(), &st) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::string next = LogFileName(TOOL_NAME);
      if (next == LOGFILE) continue;
      {
        std::lock_guard lk(global_mu);
        CreatedLogFiles().insert(next);
      }
      LOGFILE = next;
      target = mlogger::BufferedIOLoggerForFile(mlogger::INFO, mlogger::PANIC, LOGFILE);
    }
    if (!target.ok()) mlog->Fatalln("Unable to create log file %s: %s", LOGFILE, target.status());
    if (mlog->Debug()) (*target)->EnableDebug();
    mlog->AddLogger(*target);
  }

  Context c;
  c.ToolName = tool_name;
  c.Logger = mlog;
  c.HostFile = HOSTFILE;
  c.VerboseEnabled = false;
  const std::string& argv0 = ProgramPath();
  if (argv0.find('/') != std::string::npos) {
    c.ExecPath = argv0;
  } else {
    auto p = utils::LookPath(argv0);
    if (p.ok()) {
      c.ExecPath = *p;
    } else {
      mlog->Errorf("Failed to find myself in $PATH: %s\n", p.status());
    }
  }
  c.ExecRemotePath = RemotePathFor(AbsPath(c.ExecPath), utils::Getenv("QVHOME"));
  c.Flags = std::make_shared<FlagSet>("context");
  return c;
}

}  // namespace context
