// Small helpers shared by the package manager's tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvpkg/src/logger.h"
#include "qvtestbed/testbed.h"

namespace qvpkg::test {

// A scratch directory below the build tree, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string base = std::string(QV_BINARY_DIR) + "/qvpkg-test";
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/t-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  (void)system(("mkdir -p '" + dir + "'").c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Binds a Unix socket at `path` and closes it: a payload entry that cannot
// be opened for reading, even by root.
inline void MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs a shell command; returns its exit status (-1 when it did not exit)
// and standard output. A command still running after `limit` is killed with
// its process group, and the cause goes to standard error.
inline int Run(const std::string& cmd, std::string* out = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(240)) {
  int st = -1;
  std::string text = qvtestbed::Shell(cmd, &st, limit);
  if (out) *out = std::move(text);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Captures log records while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::Init(logger::Level::Debug, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::Init(logger::Level::Off, nullptr); }
  bool Contains(const std::string& s) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& line : lines_)
      if (line.find(s) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string BinDir() { return std::string(QV_BINARY_DIR) + "/qvpkg"; }

}  // namespace qvpkg::test
