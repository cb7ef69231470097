#include "qvss/listener/alert.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "qv/sprintf.h"
#include "qvss/utils/util/util.h"

namespace listener {

namespace {

// Spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

qv::Status Sys(const std::string& what, int err) { return qv::NewError(what + ": " + std::strerror(err)); }

// Waits until the child ends or `limit` passes; true when it ended (the
// child is not reaped).
bool WaitExit(pid_t pid, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (n > 0) {
        close(pfd);
        return true;
      }
      if (n < 0 && errno != EINTR) break;
    } else {
      // Kernels without process descriptors: look every 20 ms.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (pfd >= 0) close(pfd);
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

qv::Status RunAlertProgram(const AlertRun& run, qvss::Logger& logger) {
  SpawnSetup s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Default dispositions and an empty mask: the server ignores SIGPIPE and
  // blocks the signals its signal task waits for.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the server beyond the three: no sockets, no store lock.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!run.Workdir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, run.Workdir.c_str());

  std::vector<std::string> env = {"QVSSJOB_NAME=" + run.JobName, "QVSSJOB_STATUS=" + run.Status,
                                  "QVSSJOB_DETAIL=" + run.Detail};
  char* envp[] = {env[0].data(), env[1].data(), env[2].data(), nullptr};
  std::string prog = run.Command;
  char* argv[] = {prog.data(), nullptr};

  pid_t pid = -1;
  // posix_spawnp searches the server's PATH, not the child's environment.
  int rc = posix_spawnp(&pid, run.Command.c_str(), &s.actions, &s.attr, argv, envp);
  if (rc != 0) return Sys(qv::Sprintf("start alert program %s", run.Command), rc);

  bool ended = WaitExit(pid, run.Limit);
  if (!ended) {
    kill(-pid, SIGKILL);  // the program and whatever it started
    logger.Warnf("alert program %s of job %s ran longer than %s and was killed with its process group", run.Command,
                 run.JobName, util::FormatDuration(run.Limit));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Sys(qv::Sprintf("wait for alert program %s", run.Command), errno);
  }
  if (!ended) {
    return qv::NewError(qv::Sprintf("alert program %s killed after %s", run.Command, util::FormatDuration(run.Limit)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return qv::Status();
  if (WIFEXITED(status)) {
    return qv::NewError(qv::Sprintf("alert program %s: exit status %d", run.Command, WEXITSTATUS(status)));
  }
  return qv::NewError(qv::Sprintf("alert program %s: signal: %s", run.Command, strsignal(WTERMSIG(status))));
}

}  // namespace listener
