// Runs a shell command line for the cluster tests: its exit status and its
// standard output and error together.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qvpkg::test {

struct Outcome {
  int status;  // -1 when the shell did not exit normally
  std::string output;
};

inline Outcome RunShell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  Outcome r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace qvpkg::test
