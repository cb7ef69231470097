/*
 * Starts programs with posix_spawn, passing the arguments as a list so that no shell reads them.
 * RunCommand finds the program, joins pipes to the child, feeds input and collects output in one
 * poll loop, then waits for the exit status. Spawn returns the pid at once and leaves waiting for
 * the child to the caller.
 */
#include "qvsupport/utils/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "qv/sprintf.h"
#include "qvsupport/utils/path.h"

extern char** environ;

namespace utils {

namespace {

// Owns both ends of a pipe and closes whatever is still open on each return path. An end that is
// closed or was never opened is -1, so it can be closed again without effect and the poll loop
// skips it.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { Close(); }
  void Close() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

// Quotes have no meaning here: sh -c "a b" becomes four words, two of them holding a quote. A
// blank line gives an empty list, which RunCommand refuses.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

CommandRun RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  CommandRun run;
  if (argv.empty()) {
    run.status = qv::NewError("exec: no command");
    return run;
  }
  auto path = LookPath(argv[0]);
  if (!path.ok()) {
    run.status = path.status();
    return run;
  }
  Pipe in, out, err;
  // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 do not carry
  // the flag. A child that kept the write end of its own input would never see end of file there.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      (!opts.merge_output && ::pipe2(err.fd, O_CLOEXEC) != 0)) {
    run.status = qv::Errorf("pipe: %s", std::strerror(errno));
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  if (!opts.inherit_output) {
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, opts.merge_output ? out.fd[1] : err.fd[1], 2);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    run.status = qv::Errorf("fork/exec %s: %s", *path, std::strerror(rc));
    return run;
  }
  run.started = true;
  // The child has its own copies of these ends. While the parent held out.fd[1] open, reading out
  // would never reach end of file.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  if (opts.inherit_output) {
    out.CloseEnd(0);
    err.CloseEnd(0);
  }

  std::string input = opts.stdin_text.value_or("");
  size_t written = 0;
  if (input.empty()) in.CloseEnd(1);
  // Input goes in as far as the pipe takes it: a blocking write would wait
  // for a child that is itself waiting for its output to be read.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  // Feeds standard input and drains both outputs together, so that a child
  // filling one pipe never blocks the other.
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe is no error; the rest waits for the next poll. Closing the end after the last
      // byte gives the child its end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.CloseEnd(1);
    }
    auto drain = [&](int idx, Pipe& p, std::string& dst) {
      // Any event counts, as a hangup may come without POLLIN; the read then returns 0 and the end
      // is closed.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        p.CloseEnd(0);
      }
    };
    drain(idx_out, out, run.result.out);
    drain(idx_err, err, run.result.err);
  }
  int st = 0;
  // The child is reaped only after the loop has drained its output; waiting first could block
  // forever on a child stuck writing to a full pipe.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    run.result.exit_code = WEXITSTATUS(st);
    if (run.result.exit_code != 0) run.status = qv::Errorf("exit status %d", run.result.exit_code);
  } else if (WIFSIGNALED(st)) {
    run.result.exit_code = -1;
    run.status = qv::Errorf("signal: %s", std::string(strsignal(WTERMSIG(st))));
  }
  return run;
}

qv::Result<int> Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return qv::NewError("exec: no command");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  // -2 makes standard error follow out_fd; if that is -1, neither output is redirected.
  if (err_fd == -2) err_fd = out_fd;
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and dispositions set above take effect only with these flags. Otherwise the child
  // would inherit the signals this process blocks or ignores.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return qv::Errorf("fork/exec %s: %s", argv[0], std::strerror(rc));
  return static_cast<int>(pid);
}

}  // namespace utils
