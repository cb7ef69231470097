// Child process of the foundation tests. Each mode sets up one piece of
// process-wide machinery, reports "ready" on standard output and then reacts
// to signals or to commands on standard input.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <future>
#include <thread>

#include "qvss/log.h"
#include "qvss/services/job_file_store.h"
#include "qvss/services/log.h"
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
  // The thread is named before "ready", so that every dump a test asks
  // for afterwards shows the name.
  std::promise<void> named;
  std::thread idle([&named] {
    pthread_setname_np(pthread_self(), "idle-worker");
    named.set_value();
    qvss::Shutdown().Wait();
  });
  named.get_future().wait();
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

// A main and a progress logger in `dir`, written on command. The clock
// advances one millisecond per reading, so that every rotation gets a file
// name of its own.
int Rotate(const std::string& dir) {
  setenv("QVSS_DAEMON", "true", 1);  // no console echo on our standard output
  static std::atomic<int64_t> ticks{0};
  auto start = std::chrono::system_clock::now();
  services::SetNow([start] { return start + std::chrono::milliseconds(ticks++); });
  services::LoggerOption o;
  o.ProgramName = "qvss";
  o.Dir = dir;
  o.IncludeFields = true;
  o.Header = services::LogHeaderWithJobId;
  auto main_log = services::NewLogger(o);
  services::LoggerOption p;
  p.ProgramName = "progress";
  p.Dir = dir;
  auto progress = services::NewProgressLogger(p);
  if (!main_log.ok() || !progress.ok()) {
    Say("failed");
    return 1;
  }
  auto* rl = dynamic_cast<services::RotatableLogger*>(main_log->get());
  Say("ready");
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "burst") {
      std::string first = rl->CurrentPath();
      int i = 0, after = -1;
      for (; i < 50000000; ++i) {
        (*main_log)->Infof("line %d", i);
        if (i == 100) Say("burst started");
        if (after < 0 && i > 100 && rl->CurrentPath() != first) after = i;
        if (after >= 0 && i >= after + 100) break;
      }
      Say("burst done " + std::to_string(i + 1));
    } else if (cmd.rfind("progress ", 0) == 0) {
      (*progress)->Info(cmd.substr(9) + ",1,2");
      Say("logged");
    } else if (cmd == "quit") {
      break;
    }
  }
  (*main_log)->CloseLogger();
  (*progress)->CloseLogger();
  return 0;
}

// Opens the job store in `dir` and holds it until "quit" arrives.
int Store(const std::string& dir) {
  auto store = services::NewJobFileStore(dir, std::make_shared<StdoutLogger>());
  if (!store.ok()) {
    Say("error: " + store.status().message());
    return 1;
  }
  Say("locked");
  std::string cmd;
  while (std::getline(std::cin, cmd) && cmd != "quit") {
  }
  qv::Status st = (*store)->Close();
  Say(st.ok() ? "closed" : "close error: " + st.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "install") return Install();
  if (mode == "signals") return Signals();
  if (mode == "rotate" && argc > 2) return Rotate(argv[2]);
  if (mode == "store" && argc > 2) return Store(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
