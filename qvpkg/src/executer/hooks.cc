#include "qvpkg/src/executer/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

extern char** environ;

namespace qvpkg::executer::hooks {

using metadata::PackageHookType;

namespace {
constexpr const char* kTarget = "qvpkg::executer::hooks";

qv::Status HookIo(std::string msg, int err) { return Chain(kHookIoError, std::move(msg), SysError(err)); }
}  // namespace

const char* Name(HookExecutionRole r) {
  switch (r) {
    case HookExecutionRole::Coordinator: return "coordinator";
    case HookExecutionRole::Standby: return "standby";
    case HookExecutionRole::Primary: return "primary";
    case HookExecutionRole::Mirror: return "mirror";
    case HookExecutionRole::CoordinatorSegment: return "coordinator+segment";
    case HookExecutionRole::StandbySegment: return "standby+segment";
  }
  return "coordinator";
}
const char* Name(HookExecutionType t) {
  switch (t) {
    case HookExecutionType::Install: return "install";
    case HookExecutionType::Uninstall: return "uninstall";
    case HookExecutionType::Upgrade: return "upgrade";
  }
  return "install";
}
const char* Name(HookExecutionStage s) { return s == HookExecutionStage::Pre ? "pre" : "post"; }

qv::Result<HookExecutionRole> HookExecutionRoleTryFrom(const std::string& s) {
  for (auto r : {HookExecutionRole::Coordinator, HookExecutionRole::Standby, HookExecutionRole::Primary,
                 HookExecutionRole::Mirror, HookExecutionRole::CoordinatorSegment, HookExecutionRole::StandbySegment})
    if (s == Name(r)) return r;
  return Error(kErrFormat, "'" + s +
                               "' is not a hook role (coordinator, standby, primary, mirror, coordinator+segment or "
                               "standby+segment)");
}

Env hook_env_from_current_env() {
  static const char* kKeep[] = {"PWD", "HOME", "PATH", "TERM", "LANG", "SHELL", "LC_ALL", "HOSTNAME", "LANGUAGE"};
  Env out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (name.size() < 2) continue;
    bool keep = name.compare(0, 2, "QV") == 0;
    for (const char* k : kKeep) keep |= name == k;
    if (keep) out.emplace_back(name, kv.substr(eq + 1));
  }
  return out;
}

Env hook_env_from_pkgmeta(const metadata::PackageMeta& meta, const std::string& dir) {
  return {{"QVPKG_INSTALL_PREFIX", dir},
          {"QVPKG_PACKAGE_VERSION", meta.basic.version},
          {"QVPKG_PACKAGE_NAME", meta.basic.pkgname}};
}

HookExecutor HookExecutor::build(const metadata::PackageMeta& meta, HookExecutionRole role, std::string dir,
                                 HookExecutionType op) {
  HookExecutor ex;
  ex.envs = hook_env_from_current_env();
  for (auto& kv : hook_env_from_pkgmeta(meta, dir)) ex.envs.push_back(std::move(kv));
  ex.dir = std::move(dir);
  ex.operation = op;
  PackageHookType pre = PackageHookType::PreInstall, post = PackageHookType::PostInstall;
  if (op == HookExecutionType::Uninstall) {
    pre = PackageHookType::PreUninstall;
    post = PackageHookType::PostUninstall;
  } else if (op == HookExecutionType::Upgrade) {
    pre = PackageHookType::PreUpgrade;
    post = PackageHookType::PostUpgrade;
  }
  bool segment = role == HookExecutionRole::Primary || role == HookExecutionRole::Mirror;
  bool both = role == HookExecutionRole::CoordinatorSegment || role == HookExecutionRole::StandbySegment;
  for (const auto& h : meta.hooks) {
    auto& role_slot = h.typ == pre ? ex.pre_role : ex.post_role;
    auto& segment_slot = h.typ == pre ? ex.pre_segment : ex.post_segment;
    auto& all_slot = h.typ == pre ? ex.pre_all : ex.post_all;
    if (h.typ != pre && h.typ != post) continue;
    if (!role_slot) role_slot = segment ? h.runs_on_segment : h.runs_on_coordinator;
    if (both && !segment_slot) segment_slot = h.runs_on_segment;
    if (!all_slot) all_slot = h.runs_on_all;
  }
  return ex;
}

HookExecutor HookExecutor::install(const metadata::PackageMeta& m, HookExecutionRole r, std::string d) {
  return build(m, r, std::move(d), HookExecutionType::Install);
}
HookExecutor HookExecutor::uninstall(const metadata::PackageMeta& m, HookExecutionRole r, std::string d) {
  return build(m, r, std::move(d), HookExecutionType::Uninstall);
}
HookExecutor HookExecutor::upgrade(const metadata::PackageMeta& m, HookExecutionRole r, std::string d) {
  return build(m, r, std::move(d), HookExecutionType::Upgrade);
}

std::vector<std::string> HookExecutor::scripts(HookExecutionStage stage) const {
  std::vector<std::string> out;
  const auto& role = stage == HookExecutionStage::Pre ? pre_role : post_role;
  const auto& all = stage == HookExecutionStage::Pre ? pre_all : post_all;
  const auto& segment = stage == HookExecutionStage::Pre ? pre_segment : post_segment;
  if (role) out.push_back(*role);
  if (segment) out.push_back(*segment);
  if (all) out.push_back(*all);
  return out;
}

qv::Result<ScriptOutput> HookExecutor::execute_hook_script(const std::string& script) const {
  // A shell that exits before reading its whole script must give EPIPE, not end us.
  static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return HookIo("failed to spawn subprocess", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return HookIo("failed to spawn subprocess", e);
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return HookIo("failed to spawn subprocess", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The shell must not inherit our blocked SIGINT or ignored SIGPIPE.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text;
  for (const auto& [k, v] : envs) {
    // A later value of the same name wins: drop the earlier one.
    for (auto& e : env_text)
      if (e.compare(0, k.size() + 1, k + "=") == 0) e.clear();
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text)
    if (!e.empty()) envp.push_back(e.data());
  envp.push_back(nullptr);
  char bash[] = "/bin/bash";
  char* argv[] = {bash, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bash, &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return HookIo("failed to spawn subprocess", rc);
  }

  // Pump the script in and both outputs out together.
  ScriptOutput result;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  int fds[3] = {in[1], out[0], err[0]};
  if (script.empty()) {
    close(fds[0]);
    fds[0] = -1;
  }
  qv::Status failure;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    struct pollfd p[3];
    for (int i = 0; i < 3; ++i) {
      p[i].fd = fds[i];
      p[i].events = i == 0 ? POLLOUT : POLLIN;
      p[i].revents = 0;
    }
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      failure = HookIo("failed to fetch the output from hook", errno);
      break;
    }
    if (fds[0] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[0], script.data() + sent, script.size() - sent);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // A shell that ended without reading all of its input.
        if (errno != EPIPE) failure = HookIo("failed to send hook script", errno);
        close(fds[0]);
        fds[0] = -1;
      } else if (n > 0) {
        sent += static_cast<size_t>(n);
        if (sent == script.size()) {
          close(fds[0]);
          fds[0] = -1;
        }
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLERR | POLLHUP))) {
        ssize_t n = read(fds[i], buf, sizeof buf);
        if (n > 0) {
          (i == 1 ? result.stdout_bytes : result.stderr_bytes).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return HookIo("failed to fetch the output from hook", errno);
  }
  if (!failure.ok()) return failure;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

qv::Status run_hook(const HookExecutor& ex, tui::TuiController& ctl, HookExecutionStage stage,
                    const std::vector<std::string>& scripts) {
  if (scripts.empty()) return qv::Status::OK();
  std::string st = Name(stage), ty = Name(ex.operation);
  std::string task = "Running " + st + "-" + ty + " hook";
  ctl.task_start_piece(task, scripts.size());
  qv::Status result;
  for (const auto& script : scripts) {
    QVPKG_INFO(kTarget, "running hook {} {}", st, ty);
    auto out = ex.execute_hook_script(script);
    if (!out.ok()) {
      result = out.status();
    } else {
      if (!out->stdout_bytes.empty())
        ctl.prompt_show_dedup({tui::TuiText::green("The stdout from the script of the " + st + "-" + ty + ":\n" +
                                                   lossy_utf8(out->stdout_bytes))},
                              "stdout " + st + " " + ty);
      if (!out->stderr_bytes.empty())
        ctl.prompt_show({tui::TuiText::red("The stderr from the script of the " + st + "-" + ty + ":\n" +
                                           lossy_utf8(out->stderr_bytes))});
      if (!out->exit_code)
        result = Error(kHookFailedToExecute, st + "-" + ty + " hook script exits without a return code");
      else if (*out->exit_code != 0)
        result = Error(kHookFailedToExecute,
                       st + "-" + ty + " hook script exits with non-zero code: " + std::to_string(*out->exit_code));
    }
    ctl.task_report(task, 1);
  }
  return ctl.task_finish_result(task, result);
}

qv::Status run_hook_pre(tui::TuiController& ctl, const HookExecutor& ex) {
  return run_hook(ex, ctl, HookExecutionStage::Pre, ex.scripts(HookExecutionStage::Pre));
}
qv::Status run_hook_post(tui::TuiController& ctl, const HookExecutor& ex) {
  return run_hook(ex, ctl, HookExecutionStage::Post, ex.scripts(HookExecutionStage::Post));
}

}  // namespace qvpkg::executer::hooks
