// A private etcd for one test or test suite (testbed/etcd under the run
// directory), clients for it, and etcdctl for what our client does not do.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qvss/utils/etcd/client.h"
#include "qvtestbed/testbed.h"

namespace clustertest {

class TestEtcd {
 public:
  // Starts a fresh etcd in <run dir>/etcd/<name>_<pid>.
  explicit TestEtcd(const std::string& name, qvtestbed::EtcdOptions options = {}) {
    dir_ = std::string(QV_RUN_DIR) + "/etcd/" + name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    options.dir = dir_;
    auto info = qvtestbed::StartEtcd(options);
    if (!info.ok()) {
      error_ = info.status().message();
      return;
    }
    info_ = *info;
  }
  ~TestEtcd() {
    (void)qvtestbed::StopEtcd(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const qvtestbed::EtcdInfo& info() const { return info_; }
  const std::string& dir() const { return dir_; }

  etcd::Config ClientConfig() const {
    etcd::Config c;
    c.Endpoints = info_.endpoints;
    c.DialTimeout = std::chrono::seconds(10);
    c.Username = info_.user;
    c.Password = info_.password;
    return c;
  }
  std::shared_ptr<etcd::Client> Client() const {
    auto c = etcd::Client::New(ClientConfig());
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }

  qv::Status Restart() const { return qvtestbed::RestartEtcd(dir_); }
  qv::Status Stop() const { return qvtestbed::StopEtcd(dir_); }
  qv::Status Start() const {
    qvtestbed::EtcdOptions o;
    o.dir = dir_;
    return qvtestbed::StartEtcd(o).status();
  }
  // Kills member `i` with SIGKILL.
  void Kill(int i) const {
    std::ifstream in(dir_ + "/member" + std::to_string(i) + ".pid");
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    for (int t = 0; t < 100 && ::kill(pid, 0) == 0; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Runs etcdctl against this etcd (as its user) and returns its output.
  std::string Ctl(const std::string& args) const {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints " + info_.Endpoints();
    if (!info_.user.empty()) cmd += " --user '" + info_.user + ":" + info_.password + "'";
    if (!info_.cacert.empty())
      cmd += " --cacert " + info_.cacert + " --cert " + info_.cert + " --key " + info_.key;
    return Output(cmd + " " + args + " 2>&1");
  }

  // The number of watchers the (first) member holds, from its metrics; -1
  // when it cannot be read. Plain-text members only.
  int Watchers() const {
    const std::string out = Output("curl -s http://" + info_.endpoints[0] + "/metrics");
    const std::string name = "\netcd_debugging_mvcc_watcher_total ";
    auto at = out.find(name);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + name.size()));
  }

  // What a shell command writes to its standard output (bounded in time).
  static std::string Output(const std::string& cmd) { return qvtestbed::Shell(cmd, nullptr, std::chrono::seconds(60)); }

 private:
  std::string dir_, error_;
  qvtestbed::EtcdInfo info_;
};

#define REQUIRE_ETCD(e) ASSERT_TRUE((e).ok()) << (e).error()

// One etcd for the tests of a suite that neither stop nor restart it, and a
// client of it per test.
class EtcdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = new TestEtcd(::testing::UnitTest::GetInstance()->current_test_suite()->name()); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_ETCD(*etcd_);
    client_ = etcd_->Client();
    ASSERT_NE(client_, nullptr);
  }
  static inline TestEtcd* etcd_ = nullptr;
  std::shared_ptr<etcd::Client> client_;
};

inline std::string Hex(int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// True when the lease still exists (etcdctl lease timetolive).
inline bool LeaseAlive(const TestEtcd& e, int64_t lease) {
  std::string out = e.Ctl("lease timetolive " + Hex(lease));
  return out.find("granted with TTL") != std::string::npos;
}

// Polls `cond` every 50 ms for up to `limit`; a safety net, not a clock.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}


// The same, for suites that name a tag type (its name is not used).
template <typename Tag>
using SharedEtcdTest = EtcdSuite;

}  // namespace clustertest
