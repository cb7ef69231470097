/*
 * Checks the signal handling, stack dump and shutdown event of qvss/shutdown.h. The signal cases
 * run a helper program as a child process, since handlers and exit concern a whole process; they
 * steer it with signals and lines on its input and follow its progress by the lines it prints. The
 * stack dump and the event are tested in this process.
 */
#include "qvss/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "qvss/test/child_process.h"

namespace fs = std::filesystem;
using qvss::testing::ChildProcess;

namespace {

// Runs the program with the argument install and returns the first line it prints, after checking
// that it exits with 0.
std::string InstalledThrough(const std::string& program) {
  ChildProcess c({"install"}, program);
  std::string line;
  EXPECT_TRUE(c.ReadLine(&line));
  EXPECT_EQ(c.Wait(), 0);
  return line;
}

}  // namespace

TEST(SignalTask, ProgramNameDecidesFromTheRealFile) {
  std::string d = qvss::testing::ScratchDir("install");
  // The client program file, started through a link with another name.
  fs::copy_file(QVSS_HELPER, d + "/qvsscli");
  fs::create_symlink(d + "/qvsscli", d + "/qvss");
  // The server program file, started through a link named qvsscli.
  fs::create_directories(d + "/links");
  fs::create_symlink(QVSS_HELPER, d + "/links/qvsscli");

  // The file behind a link decides, not the name used to start it: d/qvss leads to a file named
  // qvsscli and gives 0, links/qvsscli leads to the helper and gives 1.
  EXPECT_EQ(InstalledThrough(d + "/qvsscli"), "installed 0");
  EXPECT_EQ(InstalledThrough(d + "/qvss"), "installed 0");
  EXPECT_EQ(InstalledThrough(d + "/links/qvsscli"), "installed 1");
  EXPECT_EQ(InstalledThrough(QVSS_HELPER), "installed 1");
}

TEST(SignalTask, TermRunsHooksNewestFirstOnce) {
  ChildProcess c({"signals"});
  ASSERT_TRUE(c.WaitForLine("ready"));
  c.Signal(SIGINT);
  std::vector<std::string> seen;
  ASSERT_TRUE(c.WaitForLine("hook C start shutting=1", &seen));
  EXPECT_EQ(seen.front(), "log: received signal:interrupt");
  // A second signal while the hooks run changes nothing.
  c.Signal(SIGTERM);
  // Hook C waits for this line, so the SIGTERM above is sent while the hooks are still running.
  c.WriteLine("go");
  seen.clear();
  ASSERT_TRUE(c.WaitForLine("closed", &seen));
  std::vector<std::string> want = {"hook C", "hook B", "hook A", "log: all shutdown hook finished...", "closed"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(SignalTask, QuitDumpsEveryTimeAndTermStillWorks) {
  ChildProcess c({"signals"});
  ASSERT_TRUE(c.WaitForLine("ready"));
  c.WriteLine("go");  // lets hook C finish at once later
  for (int i = 0; i < 2; ++i) {
    c.Signal(SIGQUIT);
    ASSERT_TRUE(c.WaitForLine("log: received signal:quit"));
    ASSERT_TRUE(c.WaitForLine("log: stack dump of all threads, on SIGQUIT:"));
    // The dump names every thread, the idle one among them.
    ASSERT_TRUE(c.WaitFor([](const std::string& l) { return l.find("[idle-worker]") != std::string::npos; }));
  }
  c.Signal(SIGTERM);
  ASSERT_TRUE(c.WaitForLine("closed"));
  EXPECT_EQ(c.Wait(), 0);
}

TEST(StackDump, CutAtLimit) {
  std::string full = qvss::DumpAllStacks(qvss::kStackDumpLimit);
  ASSERT_GT(full.size(), 40u);
  EXPECT_NE(full.find("thread "), std::string::npos);
  // The full dump is longer than 40 bytes, so a limit of 16 really cuts it.
  EXPECT_EQ(qvss::DumpAllStacks(16).size(), 16u);
}

TEST(ShutdownEvent, ClosedOnceWakesAll) {
  qvss::ShutdownEvent ev;
  EXPECT_FALSE(ev.WaitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { ev.Wait(); });
  ev.Close();
  // Returns only if Close releases the thread, whether it was already waiting or not.
  t.join();
  EXPECT_TRUE(ev.IsClosed());
  ev.Wait();
}
