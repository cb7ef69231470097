// A separate process for the cluster tests. Output is flushed per line.
//
//   cluster_helper session EP TTL          "connected <lease>" / "disconnected <lease>"
//                                          until SIGTERM or SIGINT
//   cluster_helper settings EP CID [--once] the five "name=value" of GetIntConfig;
//                                          without --once again at every change
//   cluster_helper kk K NAME:LOAD...       one line per subset: its total, then names
//   cluster_helper transfer STATUS EVENT   the next status, or the refusal
//
// EP is a comma-separated endpoint list. Log lines of the process-wide
// logger go to standard output too, behind "log: ".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvss/cluster/config_informer.h"
#include "qvss/cluster/scheduler.h"
#include "qvss/cluster/session.h"
#include "qvss/cluster/transfer.h"
#include "qvss/log.h"

namespace {

// Shared by every writer that may print while other threads run, so that a log line never lands
// inside another line.
std::mutex out_mu;
// Text, newline and flush happen under one lock. The flush matters when standard output is a pipe:
// stdio buffers it in full there, and a reading test would see nothing until the buffer filled or
// the process ended.
void Line(const std::string& s) {
  std::lock_guard<std::mutex> l(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutLogger : public qvss::Logger {
 public:
  void Write(qvss::LogLevel l, const qvss::LogFields&, std::string_view m) override {
    Line(std::string("log: ") + qvss::LogLevelName(l) + " " + std::string(m));
  }
  // Lets through Info and the levels ordered below it in the enum.
  bool Enabled(qvss::LogLevel l) const override { return l <= qvss::LogLevel::Info; }
  void CloseLogger() override {}
};

// Empty parts in the middle are kept but a trailing separator adds none: "a,,b" gives "a", "" and
// "b", "a," gives just "a", and an empty string gives an empty vector.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// Exits the process with 1 on failure, so callers use the result without a check.
std::shared_ptr<etcd::Client> Connect(const std::string& endpoints) {
  etcd::Config c;
  c.Endpoints = Split(endpoints, ',');
  c.DialTimeout = std::chrono::seconds(10);
  auto client = etcd::Client::New(c);
  if (!client.ok()) {
    Line("error: " + client.status().message());
    std::exit(1);
  }
  return *client;
}

// Blocks SIGINT and SIGTERM (before any thread starts) and waits for one.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads created later inherit this mask. Without it a stop signal could be delivered to one of
  // them and end the process by its default action, before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

class PrintingHandler : public cluster::SessionHandler {
 public:
  qv::Status Connected(const std::shared_ptr<etcd::Session>& s) override {
    Line("connected " + std::to_string(s->Lease()));
    return qv::Status();
  }
  qv::Status Disconnected(const std::shared_ptr<etcd::Session>& s) override {
    Line("disconnected " + std::to_string(s->Lease()));
    return qv::Status();
  }
};

int Session(const std::string& ep, int64_t ttl) {
  sigset_t set = BlockStopSignals();
  auto client = Connect(ep);
  {
    // The inner scope destroys the session before "closed" is printed, so that line means both
    // Close and the destructor have returned.
    cluster::AutoReconnectSession session(client, ttl, {std::make_shared<PrintingHandler>()});
    int sig = 0;
    // A signal that came during the connect is still pending because it was blocked, so this
    // returns at once for it.
    sigwait(&set, &sig);
    session.Close();
  }
  Line("closed");
  return 0;
}

// The order is that of kAllConfigs each time, so two results are equal exactly when all the values
// are; SettingsCmd relies on this to detect a change.
std::string Settings(const cluster::ConfigInformer& informer) {
  std::string out;
  for (auto c : cluster::kAllConfigs) {
    out += cluster::String(c) + "=" + std::to_string(informer.GetIntConfig(c)) + "\n";
  }
  return out;
}

int SettingsCmd(const std::string& ep, const std::string& cid, bool once) {
  sigset_t set = BlockStopSignals();
  auto client = Connect(ep);
  auto informer = cluster::ConfigInformer::New(client, cid);
  if (!informer.ok()) {
    Line("error: " + informer.status().message());
    return 1;
  }
  std::string last = Settings(**informer);
  std::fputs(last.c_str(), stdout);
  std::fflush(stdout);
  if (once) return 0;
  Line("--");
  std::atomic<bool> stop{false};
  // sigwait blocks, so it gets its own thread while the loop below polls the settings and the
  // flag.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
  });
  // Polling every 100 ms means a value that changes and reverts between two reads is not shown,
  // and the exit may lag the signal by about one sleep.
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Quiet reads: an invalid value would log at every read.
    std::string now;
    {
      now = Settings(**informer);
    }
    if (now != last) {
      last = now;
      // Held over both writes, so no log line can split the block from its closing "--".
      std::lock_guard<std::mutex> l(out_mu);
      std::fputs(now.c_str(), stdout);
      std::fputs("--\n", stdout);
      std::fflush(stdout);
    }
  }
  waiter.join();
  return 0;
}

int KK(int k, const std::vector<std::string>& items) {
  std::vector<cluster::JobEntity> jobs;
  for (const auto& it : items) {
    // The last colon separates the load, so "a:b:3" is the job "a:b" with load 3. A load that
    // doesn't start with a number makes stoll throw, which main turns into exit code 2.
    auto colon = it.rfind(':');
    if (colon == std::string::npos) {
      Line("error: want NAME:LOAD, got " + it);
      return 2;
    }
    cluster::JobEntity j;
    j.Name = it.substr(0, colon);
    j.Id = j.Name;
    j.Schedule.Load = std::stoll(it.substr(colon + 1));
    jobs.push_back(j);
  }
  for (const auto& s : cluster::KarmarkarKarp(jobs, k)) {
    std::string line = std::to_string(s.totalLoad);
    // Jobs a and b with a total of 5 print as "5 a b"; a subset without jobs prints its total
    // alone.
    for (const auto& j : s.Jobs) line += " " + j.Name;
    Line(line);
  }
  return 0;
}

int TransferCmd(int status, int event) {
  auto next = cluster::Transfer(static_cast<qvss::JobStatus>(status), static_cast<cluster::JobEvent>(event));
  // A refusal exits with 1, which a caller can tell from the 2 given for wrong usage or unparsable
  // numbers.
  Line(next.ok() ? qvss::String(*next) : next.status().message());
  return next.ok() ? 0 : 1;
}

int Usage() {
  Line("usage: cluster_helper session EP TTL | settings EP CID [--once] | kk K NAME:LOAD... | transfer STATUS EVENT");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any command runs, so that messages logged while connecting are printed too.
  qvss::InitGlobalLogger(std::make_shared<StdoutLogger>());
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "session") return Session(a[1], std::stoll(a[2]));
    // A fourth argument other than "--once" falls through to the usage text, so size 4 alone can
    // stand for the flag in the call.
    if ((a.size() == 3 || (a.size() == 4 && a[3] == "--once")) && a[0] == "settings")
      return SettingsCmd(a[1], a[2], a.size() == 4);
    if (a.size() >= 2 && a[0] == "kk") return KK(std::stoi(a[1]), {a.begin() + 2, a.end()});
    if (a.size() == 3 && a[0] == "transfer") return TransferCmd(std::stoi(a[1]), std::stoi(a[2]));
  } catch (const std::exception& e) {
    Line(std::string("error: ") + e.what());
    return 2;
  }
  return Usage();
}
