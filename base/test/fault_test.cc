/*
 * Drives fault points through files in a directory: a file named after a point arms it, and its
 * content selects the action. The tests watch for the .reached file, the armed file's removal, or
 * the death of a child process.
 */
#include "qv/fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One directory for the process: the points read QV_FAULT_DIR once.
const std::string& Dir() {
  // The process id keeps parallel runs apart. The variable must be set before any point is passed,
  // so each test calls Dir(), directly or through Arm, first.
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / ("qv_fault_" + std::to_string(getpid()))).string();
    fs::remove_all(d);
    fs::create_directories(d);
    setenv("QV_FAULT_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

struct RemoveDir : ::testing::Environment {
  void TearDown() override { fs::remove_all(Dir()); }
};
// The test framework owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const kRemoveDir = ::testing::AddGlobalTestEnvironment(new RemoveDir);

// The temporary stream closes at the end of the statement, so the action is on disk before a point
// looks for it.
void Arm(const std::string& point, const std::string& action) { std::ofstream(Dir() + "/" + point) << action << "\n"; }

TEST(FaultPoint, AnUnarmedPointGoesOn) {
  Dir();
  qv::FaultPoint("test.unarmed");
  EXPECT_FALSE(fs::exists(Dir() + "/test.unarmed.reached"));
}

TEST(FaultPoint, KillEndsTheProcessOnceAndDisarms) {
  Arm("test.kill", "kill");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    qv::FaultPoint("test.kill");
    // Reached only if the point did not kill; _exit keeps the child from running the parent's
    // remaining tests, and the signal check below then fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(fs::exists(Dir() + "/test.kill"));
  // Disarmed: the next process passes the point.
  qv::FaultPoint("test.kill");
}

TEST(FaultPoint, HoldWaitsUntilTheTestRemovesIt) {
  Arm("test.hold", "hold");
  std::atomic<bool> passed{false};
  std::thread t([&] {
    qv::FaultPoint("test.hold");
    passed = true;
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(Dir() + "/test.hold.reached") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(Dir() + "/test.hold.reached"));
  // The .reached file shows the thread is inside the point, so passed must still be false until
  // the armed file is removed.
  EXPECT_FALSE(passed.load());
  fs::remove(Dir() + "/test.hold");
  t.join();
  EXPECT_TRUE(passed.load());
}

}  // namespace
