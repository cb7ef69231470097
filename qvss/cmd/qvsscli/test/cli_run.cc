/*
 * Starts a program with its three standard streams redirected to files in a scratch directory,
 * waits for it with a time limit and reads the files back once it has ended. Because the streams
 * are files and not pipes, a child with much output cannot block on a reader that is itself
 * waiting for the exit. The other helpers give tests a directory, a port number, and output with
 * the log lines taken out.
 */
#include "qvss/cmd/qvsscli/test/cli_run.h"

#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "qvtestbed/testbed.h"

extern char** environ;

namespace cmd::clitest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Scratch(const std::string& name) {
  std::string dir = std::string(QV_BINARY_DIR) + "/scratch/cli/" + name + "_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

RunResult RunCli(const std::string& program, const std::vector<std::string>& args, const std::string& input,
              const std::string& cwd) {
  // Atomic, so that runs started from several threads still get distinct directories: run1, run2
  // and so on, to which Scratch adds the process id.
  static std::atomic<int> seq{0};
  std::string dir = Scratch("run" + std::to_string(++seq));
  std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
  std::ofstream(in) << input;
  std::vector<std::string> argv{program, "--log-dir", dir + "/log"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the three files are opened before the
  // directory changes.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  RunResult r;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  auto waited = qvtestbed::WaitChild(pid, kRunLimit, program);
  // A failed wait is treated as death by SIGKILL: the raw status 9 reads as a signal, which gives
  // 128 + 9 = 137 below.
  const int ws = waited.ok() ? *waited : SIGKILL;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  if (!waited.ok()) r.err += "\n" + waited.status().message() + "\n";
  std::filesystem::remove_all(dir);
  return r;
}

std::string FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

std::string Printed(const std::string& out) {
  static const std::regex log_line(R"(^\d{8} \d{2}:\d{2}:\d{2}(\.\d+)? (\S+ )?\d+ \[[A-Z]+\].*$)");
  std::stringstream ss(out);
  std::string line, kept;
  while (std::getline(ss, line)) {
    if (std::regex_match(line, log_line)) continue;
    kept += line + "\n";
  }
  return kept;
}

}  // namespace cmd::clitest
