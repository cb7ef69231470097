/*
 * Ends the process in order on a signal and prints the stacks of all threads on SIGQUIT. Signals
 * are only queued by their subscriptions; a detached task takes them from the queue and does the
 * work. SIGTERM or SIGINT sets the flag, runs the hooks and then closes the shutdown event, after
 * which the task ends. For a dump, each thread in turn is sent a signal and writes its own
 * backtrace into one shared slot.
 */
#include "qvss/shutdown.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "qvss/log.h"
#include "qvss/signal_hub.h"

namespace qvss {

namespace {

std::mutex shutdownHooksMutex;  // guards shutdownHooks; held while the hooks run
std::vector<std::function<void()>> shutdownHooks;
std::atomic<int32_t> isShuttingDown{0};

const char* SignalDescription(int signo) {
  switch (signo) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    default: return strsignal(signo);
  }
}

// The order matters to observers: IsShuttingDown is true before the first hook starts, while
// waiters on Shutdown() are released only after the last one has returned. Hooks run in reverse
// order of registration, so that a later one can still use what earlier ones will tear down.
void RunShutdown() {
  int32_t expected = 0;
  isShuttingDown.compare_exchange_strong(expected, 1);
  {
    std::lock_guard<std::mutex> lk(shutdownHooksMutex);
    for (auto it = shutdownHooks.rbegin(); it != shutdownHooks.rend(); ++it) (*it)();
  }
  Glogger().Info("all shutdown hook finished...");
  Shutdown().Close();
}

void SignalTask(std::shared_ptr<SignalQueue> queue, std::shared_ptr<std::vector<SignalSubscription>> subs) {
  for (;;) {
    int signo = queue->Take();
    Glogger().Infof("received signal:%v", SignalDescription(signo));
    if (signo == SIGQUIT) {
      std::string dump = DumpAllStacks(kStackDumpLimit);
      Glogger().Info("stack dump of all threads, on SIGQUIT:\n" + dump);
      // SIGQUIT only reports; the task goes on to wait for the next signal.
      continue;
    }
    RunShutdown();
    // Later signals stay unread; they no longer have their default action.
    return;
  }
}

// --- Stack dump: each thread answers a real-time signal with its own backtrace.

constexpr int kMaxFrames = 64;
// One slot for the thread being asked; a late answer of an earlier thread
// is told apart by its thread id and ignored.
struct DumpSlot {
  void* frames[kMaxFrames];
  std::atomic<pid_t> target{0};
  std::atomic<int> count{-1};
};
DumpSlot g_dump_slot;
// SIGRTMIN is a run-time value in glibc, hence a function and not a constant.
int DumpSignal() { return SIGRTMIN + 3; }

void DumpHandler(int) {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (g_dump_slot.target.load() != self) return;
  int n = backtrace(g_dump_slot.frames, kMaxFrames);
  // Stored last: a count of zero or more tells the waiting thread that the frames are complete.
  g_dump_slot.count.store(n);
}

std::string Demangle(const char* symbol) {
  // "binary(mangled+0x1f) [0x...]": demangle the name between ( and +.
  std::string s(symbol);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without a name between the parenthesis and the plus sign, as in "app(+0x1f)", the text is
  // returned unchanged. With one, "app(_ZN4qvss8ShutdownEv+0x1f)" becomes
  // "app(qvss::Shutdown()+0x1f)".
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string name = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return s;
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  std::free(d);
  return out;
}

std::mutex g_dump_mu;  // one dump at a time (the slot is shared)

}  // namespace

// Must not be called from within a hook: the mutex is held while hooks run and is not recursive.
void AddShutdownHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(shutdownHooksMutex);
  shutdownHooks.push_back(std::move(hook));
}

bool IsShuttingDown() { return isShuttingDown.load() == 1; }

void ShutdownEvent::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Changed under the mutex, so that a waiter cannot miss the notification between testing
    // closed_ and going to sleep.
    closed_ = true;
  }
  cv_.notify_all();
}

bool ShutdownEvent::IsClosed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

void ShutdownEvent::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

// True when the event is closed, even if that is noticed only as the time runs out; a zero
// duration just polls.
bool ShutdownEvent::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

ShutdownEvent& Shutdown() {
  static ShutdownEvent* ev = new ShutdownEvent();  // outlives every waiter
  return *ev;
}

bool InstallSignalTaskFor(const std::string& program_path) {
  // Only the file name counts, not the directory. For this program nothing is subscribed, so its
  // signal handling stays as it was.
  if (std::filesystem::path(program_path).filename() == "qvsscli") return false;
  IgnoreSignal(SIGPIPE);
  auto queue = std::make_shared<SignalQueue>();
  auto subs = std::make_shared<std::vector<SignalSubscription>>();
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) {
    // The handler shares ownership of the queue, and the subscriptions are made before the thread
    // starts; a signal arriving in between is queued.
    subs->push_back(SubscribeSignal(s, [queue](int signo) { queue->Offer(signo); }));
  }
  // The subscriptions stay for the life of the process, so that the signals
  // keep losing their default action after the task ended.
  static std::shared_ptr<std::vector<SignalSubscription>> keep;
  keep = subs;
  std::thread(SignalTask, queue, subs).detach();
  return true;
}

bool InstallSignalTask() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty path does not match the excluded name and the task is
  // installed.
  return InstallSignalTaskFor(ec ? std::string() : exe.string());
}

std::string DumpAllStacks(size_t limit) {
  std::lock_guard<std::mutex> lk(g_dump_mu);
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder before a handler needs it
    struct sigaction sa {};
    sa.sa_handler = DumpHandler;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by the dump signal are resumed where the kernel allows it, so that
    // the threads asked notice little.
    sa.sa_flags = SA_RESTART;
    sigaction(DumpSignal(), &sa, nullptr);
  });

  std::string out;
  pid_t pid = getpid();
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  for (pid_t tid : tids) {
    DumpSlot& slot = g_dump_slot;
    // Reset before the signal goes out, because the wait below takes any count of zero or more as
    // the answer.
    slot.count.store(-1);
    slot.target.store(tid);
    std::string head = "thread " + std::to_string(tid);
    char comm[64] = {0};
    if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f)) comm[std::strcspn(comm, "\n")] = 0;
      std::fclose(f);
      head += std::string(" [") + comm + "]";
    }
    out += head + ":\n";
    if (syscall(SYS_tgkill, pid, tid, DumpSignal()) == 0) {
      // Waits for about half a second at least per thread. One that blocks the signal, or has
      // ended since the listing, keeps the count at -1 and is reported as "(no answer)".
      for (int i = 0; i < 500 && slot.count.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int n = slot.count.load();
    // No thread has the id 0, so a handler that starts late leaves the frames alone while they are
    // read.
    slot.target.store(0);
    if (n < 0) {
      out += "  (no answer)\n";
    } else if (char** syms = backtrace_symbols(slot.frames, n)) {
      for (int i = 0; i < n; ++i) out += "  " + Demangle(syms[i]) + "\n";
      // backtrace_symbols puts the pointers and their strings into one block, so a single free
      // releases both.
      std::free(syms);
    }
    out += "\n";
    // Saves asking further threads once the limit is reached. The last entry may overshoot, so the
    // text is then cut to exactly limit bytes, possibly within a line.
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace qvss
