// An alert program for the tests. What it does depends on QVSSJOB_DETAIL:
//   record  writes its environment, working directory, process group and
//           open descriptors to ./alert-<QVSSJOB_NAME>.out, then ends with 0
//   fail    ends with status 3
//   linger  starts a child; both write their pids (./alert-<name>.pid and
//           ./alert-<name>.child) and sleep for ten minutes
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main() {
  const char* detail = getenv("QVSSJOB_DETAIL");
  const char* name = getenv("QVSSJOB_NAME");
  std::string base = std::string("alert-") + (name ? name : "unnamed");
  std::string what = detail ? detail : "";
  if (what == "fail") return 3;
  if (what == "linger") {
    pid_t child = fork();
    if (child == 0) {
      std::ofstream(base + ".child") << getpid() << "\n";
      sleep(600);
      return 0;
    }
    std::ofstream(base + ".pid") << getpid() << "\n";
    sleep(600);
    return 0;
  }
  std::ofstream out(base + ".out.tmp");
  for (char** e = environ; *e; ++e) out << "env:" << *e << "\n";
  char cwd[4096];
  out << "cwd:" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  out << "own group:" << (getpgrp() == getpid() ? "yes" : "no") << "\n";
  // The descriptors it was started with: the listing's own and the output
  // file's are left out.
  DIR* d = opendir("/proc/self/fd");
  while (dirent* ent = d ? readdir(d) : nullptr) {
    if (ent->d_name[0] == '.' || atoi(ent->d_name) == dirfd(d)) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + ent->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    if (std::strstr(target, (base + ".out.tmp").c_str())) continue;
    out << "fd:" << ent->d_name << ":" << target << "\n";
  }
  if (d) closedir(d);
  out.close();
  rename((base + ".out.tmp").c_str(), (base + ".out").c_str());
  return 0;
}
