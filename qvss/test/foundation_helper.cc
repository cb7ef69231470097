// Child process of the foundation tests. Each mode sets up one piece of
// process-wide machinery, reports "ready" on standard output and then reacts
// to signals or to commands on standard input.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvss/log.h"
#include "qvss/shutdown.h"

namespace {

std::mutex out_mu;  // keeps the lines of several threads whole

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::cout << line << std::endl;
}

// Writes every entry as "log: <message>" on standard output.
class StdoutLogger : public qvss::Logger {
 public:
  void Write(qvss::LogLevel, const qvss::LogFields&, std::string_view m) override { Say("log: " + std::string(m)); }
  bool Enabled(qvss::LogLevel l) const override { return l <= qvss::LogLevel::Info; }
  void CloseLogger() override {}
};

int Install() {
  Say(std::string("installed ") + (qvss::InstallSignalTask() ? "1" : "0"));
  return 0;
}

// Hooks A, B, C; hook C waits for a line on standard input before it ends,
// so that a test can send further signals while the hooks run.
int Signals() {
  qvss::InitGlobalLogger(std::make_shared<StdoutLogger>());
  std::thread idle([] {
    pthread_setname_np(pthread_self(), "idle-worker");
    qvss::Shutdown().Wait();
  });
  idle.detach();
  for (const char* name : {"A", "B", "C"}) {
    std::string n = name;
    qvss::AddShutdownHook([n] {
      if (n == "C") {
        Say("hook C start shutting=" + std::to_string(qvss::IsShuttingDown()));
        std::string line;
        std::getline(std::cin, line);
      }
      Say("hook " + n);
    });
  }
  qvss::InstallSignalTask();
  Say("ready");
  qvss::Shutdown().Wait();
  Say("closed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "install") return Install();
  if (mode == "signals") return Signals();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
