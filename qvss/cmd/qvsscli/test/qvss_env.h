// One qvss process for a test suite, on the testbed cluster, with its job
// store and log directory, and qvsscli run against it as a user runs it.
// The server logs at debug level into its files and only errors on the
// console; jobs without a password log in through the cluster's passfile.
#pragma once

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv/sprintf.h"
#include "qvss/cmd/qvsscli/test/cli_run.h"
#include "qvss/test/child_process.h"
#include "qvtestbed/testbed.h"

namespace cmd::clitest {

class QvssEnv {
 public:
  // Starts qvss for the suite `name`; `ok` tells whether it answers.
  explicit QvssEnv(const std::string& name) {
    auto cluster = qvtestbed::Cluster();
    if (!cluster.ok()) {
      error = cluster.status().message();
      return;
    }
    this->cluster = *cluster;
    auto db = qvtestbed::FreshDatabase(name);
    if (!db.ok()) {
      error = db.status().message();
      return;
    }
    this->db = *db;
    dir = std::string(QV_RUN_DIR) + "/cli/" + name + "_" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/jobstore");
    port = FreePort();
    qvfdistPort = FreePort();
    const std::string conf = dir + "/qvss.json";
    std::ofstream(conf) << qv::Sprintf(
        R"({"ListenAddress": {"Host": "127.0.0.1", "Port": %s}, "Qvfdist": {"Host": "127.0.0.1", "Port": %s},)"
        R"( "JobStore": {"File": {"Directory": "%s"}},)"
        R"( "logging": {"backendlevel": "debug", "frontendlevel": "error"}})",
        port, qvfdistPort, dir + "/jobstore");
    setenv("PGPASSFILE", this->cluster.passfile.c_str(), 1);
    qvss = std::make_unique<qvss::testing::ChildProcess>(std::vector<std::string>{"-c", conf, "-l", dir + "/log"},
                                                         QVSS);
    for (int i = 0; i < 300 && !ok; ++i) {
      ok = Cli({"--version"}).out.find("Server version is 1.11.2") != std::string::npos;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ok) error = "qvss did not answer";
  }
  ~QvssEnv() {
    if (qvss) {
      qvss->Signal(SIGTERM);
      qvss->Wait();
    }
    std::filesystem::remove_all(dir);
  }

  RunResult Cli(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--qvss-port", port});
    return RunCli(QVSSCLI, args, input);
  }

  // The first column of the first row of `sql` on the suite's database, or
  // "error: " and the message.
  std::string Query(const std::string& sql) const { return qvtestbed::FirstValue(cluster.ConnString(db), sql, ""); }

  std::string WriteFile(const std::string& name, const std::string& text) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Everything the server wrote into its log files so far.
  std::string ServerLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/log")) all += ReadFile(e.path().string());
    return all;
  }

  // The header of an upper-case job file for the suite's database: the
  // given password line (a YAML fragment, maybe several lines), or none.
  std::string JobHeader(const std::string& password = "") const {
    return qv::Sprintf("DATABASE: %s\nUSER: %s\nHOST: %s\nPORT: %d\n%sVERSION: 2\n", db, cluster.user, cluster.host,
                       cluster.port, password);
  }

  qvtestbed::ClusterInfo cluster;
  std::string db, dir, port, qvfdistPort, error;
  bool ok = false;
  std::unique_ptr<qvss::testing::ChildProcess> qvss;
};

}  // namespace cmd::clitest
