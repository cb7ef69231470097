// Common utilities: lock file, interrupt handling, directory operations,
// install-root resolution, the log file, and the step gate.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/qvhome.h"
#include "qvpkg/src/util.h"
#include "qvpkg/test/fixture.h"

namespace qvpkg {
namespace {

// A child process whose standard input and output are pipes to us.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Forks and runs args with its standard input and output on two pipes. args[0] must be a path,
  // since execv does not search PATH. The pipes are checked with EXPECT because gtest's ASSERT
  // macros need a function returning void.
  static Child Start(const std::vector<std::string>& args) {
    int a[2], b[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(b), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      // The child drops the parent's ends. If it kept its own copy of a[1], its standard input
      // would not reach end of file when Wait closes the parent's copy.
      close(a[1]);
      close(b[0]);
      std::vector<char*> argv;
      for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process, which exit would run and flush a second time.
      _exit(127);
    }
    close(a[0]);
    // While the parent held b[1] open, ReadLine would block instead of seeing end of file after
    // the child ends.
    close(b[1]);
    c.in = a[1];
    c.out = b[0];
    return c;
  }
  // Reads a byte at a time so that nothing past the newline is consumed and the next call starts
  // at the following line. End of file or a read error also ends the line, so an empty result can
  // mean that the child is gone.
  std::string ReadLine() {
    std::string line;
    char ch;
    while (read(out, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }
  // Closes the child's input first, so that a child waiting for end of file can finish, then reaps
  // it. Gives the exit code, or -1 when a signal ended it. Call it once per child, as the pid and
  // descriptors are not reset.
  int Wait() {
    if (in >= 0) close(in);
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST(FileLock, SecondProcessWaitsForTheFirst) {
  test::TempDir dir;
  test::LogCapture logs;
  std::string path = dir / ".qvpkg.lock";
  Child holder = Child::Start({test::BinDir() + "/qvpkg_testtool", "lock", path});
  // Blocks until the tool reports its lock, so the checks below run while it is held. The line
  // "locked 4321" would leave "4321" as the pid.
  std::string first = holder.ReadLine();
  ASSERT_EQ(first.substr(0, 7), "locked ");
  std::string pid = first.substr(7);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(path), pid);

  std::atomic<bool> got{false}, release{false};
  std::thread waiter([&] {
    // The lock lives until the end of the lambda, so the waiter keeps it until release is set and
    // the third thread has something to wait for.
    auto lock = FileLock::lock(path);
    EXPECT_TRUE(lock.ok());
    got = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // The waiter logs the holder's pid before it blocks.
  for (int i = 0; i < 3000 && !logs.Contains("waiting for another qvpkg to exit (pid = " + pid + ")"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above also ends after 3000 sleeps of 10 ms, about 30 s, so the message is checked
  // again here.
  EXPECT_TRUE(logs.Contains("waiting for another qvpkg to exit (pid = " + pid + ")"));
  EXPECT_FALSE(got.load());
  // Wait closes the holder's input and reaps it; until then the waiter must stay blocked.
  EXPECT_EQ(holder.Wait(), 0);
  for (int i = 0; i < 3000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(got.load());
  // The holder that waited wrote its own pid, so that a third names it.
  const std::string mine = std::to_string(getpid());
  EXPECT_EQ(test::ReadFile(path), mine);
  // This thread shares its process with the waiter and must still block, so the lock has to
  // exclude threads of one process as well as other processes.
  std::thread third([&] { EXPECT_TRUE(FileLock::lock(path).ok()); });
  for (int i = 0; i < 3000 && !logs.Contains("waiting for another qvpkg to exit (pid = " + mine + ")"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logs.Contains("waiting for another qvpkg to exit (pid = " + mine + ")"));
  // Must come before the joins: the waiter loops until it is set, and the third thread needs the
  // waiter's lock.
  release = true;
  waiter.join();
  third.join();

  // A link planted at the lock path is never followed.
  std::string victim = dir / "victim";
  test::WriteFile(victim, "keep");
  std::string planted = dir / "planted.lock";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  EXPECT_FALSE(FileLock::lock(planted).ok());
  EXPECT_EQ(test::ReadFile(victim), "keep");
  mkdir((dir / "dir.lock").c_str(), 0755);
  EXPECT_FALSE(FileLock::lock(dir / "dir.lock").ok());
}

TEST(Interrupt, SecondSigintEndsWith255) {
  Child c = Child::Start({test::BinDir() + "/qvpkg_testtool", "sigint"});
  ASSERT_EQ(c.ReadLine(), "ready");
  kill(c.pid, SIGINT);
  // Waiting for this line keeps the two signals apart. A second SIGINT sent while the first was
  // still pending would merge with it.
  ASSERT_EQ(c.ReadLine(), "stop seen");
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.Wait(), 255);
}

TEST(Util, DirectoriesAndPlurals) {
  test::TempDir dir;
  test::LogCapture logs;
  EXPECT_EQ(auto_plural(0, "host", "hosts"), "0 host");
  EXPECT_EQ(auto_plural(2, "coordinator", "coordinators"), "2 coordinators");
  // Octal 041777 is the directory type 040000, the sticky bit 01000 and the permissions 0777; the
  // last nine bits remain.
  EXPECT_EQ(st_mode_to_file_permission(041777), 0777u);
  // With true as the second argument the call succeeds but creates nothing, as the next check
  // shows.
  ASSERT_TRUE(create_dir_all(dir / "a/b/c", true).ok());
  EXPECT_FALSE(test::Exists(dir / "a"));
  ASSERT_TRUE(create_dir_all(dir / "a/b/c", false).ok());
  std::string all = logs.All();
  // The closing quote in the searched text keeps the message for "a" from matching the one for
  // "a/b". Parents must be logged before their children.
  EXPECT_LT(all.find("creating directory '" + (dir / "a") + "'"), all.find("creating directory '" + (dir / "a/b") + "'"));
  test::WriteFile(dir / "a/b/c/f", "x");
  // A directory that is not empty is left alone and still reported as success; it goes once its
  // file has been removed.
  EXPECT_TRUE(delete_file_or_dir(dir / "a/b/c", false).ok());
  EXPECT_TRUE(test::Exists(dir / "a/b/c/f"));
  EXPECT_TRUE(delete_file_or_dir(dir / "a/b/c/f", false).ok());
  EXPECT_TRUE(delete_file_or_dir(dir / "a/b/c", false).ok());
  EXPECT_FALSE(test::Exists(dir / "a/b/c"));
  EXPECT_TRUE(delete_file_or_dir(dir / "missing", false).ok());
  EXPECT_TRUE(logs.Contains("skip removing file or directory '" + (dir / "missing") + "'"));
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(delete_file_or_dir(dir / "dangling", false).ok());
  EXPECT_FALSE(test::Exists(dir / "dangling"));
  // A link to a directory is removed itself; the directory stays.
  mkdir((dir / "real").c_str(), 0755);
  ASSERT_EQ(symlink("real", (dir / "dirlink").c_str()), 0);
  EXPECT_TRUE(delete_file_or_dir(dir / "dirlink", false).ok());
  EXPECT_TRUE(test::Exists(dir / "real"));

  EXPECT_TRUE(check_relative_path("lib/a.so").ok());
  // "a/../../x" starts inside the root but resolves to "../x", so checking the first component
  // would not be enough.
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", "a//b", "./a", ""}) EXPECT_FALSE(check_relative_path(bad).ok()) << bad;
  // The target is resolved from the link's own directory: "lib/ext" with "../a.so" gives
  // "lib/a.so", inside the root. Below, "lib" with "../../etc/passwd" gives "../etc/passwd",
  // outside it.
  EXPECT_TRUE(check_link_target("lib/ext/l", "../a.so").ok());
  EXPECT_FALSE(check_link_target("lib/l", "../../etc/passwd").ok());
  EXPECT_FALSE(check_link_target("l", "/etc/passwd").ok());
}

TEST(QvHome, PrefixAndProductDirectory) {
  test::TempDir dir;
  unsetenv("QVHOME");
  qvhome::ResetForTest();
  EXPECT_EQ(*qvhome::try_get_prefix(std::nullopt), "/opt");
  EXPECT_EQ(*qvhome::try_get_prefix(std::string("/p")), "/p");
  EXPECT_EQ(*qvhome::try_get_product_install_dir(std::nullopt, std::string("qorvane_database"), std::string("7.0")),
            "/opt/qorvane_database-7.0");
  mkdir((dir / "qorvane_database-7.0").c_str(), 0755);
  ASSERT_EQ(symlink("qorvane_database-7.0", (dir / "qorvane_database").c_str()), 0);
  // With neither name nor version, the qorvane_database link is resolved to the versioned
  // directory it points to.
  EXPECT_EQ(*qvhome::try_get_product_install_dir(dir.path(), std::nullopt, std::nullopt), dir / "qorvane_database-7.0");
  EXPECT_EQ(*qvhome::try_get_product_install_dir(dir.path(), std::string("other"), std::nullopt), dir / "other");

  setenv("QVHOME", (dir / "qorvane_database-7.0").c_str(), 1);
  qvhome::ResetForTest();
  EXPECT_EQ(*qvhome::try_get_prefix(std::nullopt), dir.path());
  // QVHOME takes precedence over the product name and version passed in.
  EXPECT_EQ(*qvhome::try_get_product_install_dir(std::nullopt, std::string("other"), std::string("1")),
            dir / "qorvane_database-7.0");
  setenv("QVHOME", (dir / "gone/x").c_str(), 1);
  qvhome::ResetForTest();
  EXPECT_EQ(qvhome::try_get_prefix(std::nullopt).status().message(), "failed to canonicalize '" + (dir / "gone/x") + "/..'");
  unsetenv("QVHOME");
  qvhome::ResetForTest();
}

TEST(LogTarget, NewFilePerRun) {
  test::TempDir dir;
  // Copied before setenv replaces the value, and guarded because a std::string cannot be built
  // from a null pointer.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_FALSE(logger::LogTarget::New().HasFile());  // no qvAdminLogs directory
  mkdir((dir / "qvAdminLogs").c_str(), 0755);
  auto a = logger::LogTarget::New();
  auto b = logger::LogTarget::New();
  ASSERT_TRUE(a.HasFile() && b.HasFile());
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(b.path().substr(b.path().size() - 6), "_1.log");
  setenv("QVPKG_NO_LOGFILE", "", 1);
  EXPECT_FALSE(logger::LogTarget::New().HasFile());
  unsetenv("QVPKG_NO_LOGFILE");
  setenv("HOME", home.c_str(), 1);
  // The level is padded to five characters, and the line after the embedded newline is indented by
  // four spaces.
  EXPECT_EQ(logger::FormatLine(logger::Level::Warn, "qvpkg::x", "a\nb", 1714550950),
            "[2024-05-01T08:09:10Z WARN  qvpkg::x] a\n    b\n");
}

TEST(LinkError, DisplayAndDebugForms) {
  namespace link = cluster::link;
  EXPECT_EQ(link::Linkclosed().message(), "");
  EXPECT_EQ(link::LinkErrorDebug(link::Linkclosed()), "Linkclosed");
  EXPECT_EQ(link::LinkErrorDebug(link::UserAbort()), "UserAbort");
  EXPECT_EQ(link::RemoteError("h1", "m").message(), "from h1: m");
  qv::Status chain = IoChain("failed to read from ssh connection", ECONNRESET);
  qv::Status io = link::IoError(chain);
  EXPECT_EQ(io.message(), "failed to read from ssh connection");
  EXPECT_TRUE(link::IsLinkError(io));
  EXPECT_EQ(link::QvpkgBinaryError("qvpkg 2.2.0").message(), "qvpkg binary version not matched: qvpkg 2.2.0");
  EXPECT_EQ(link::SshError("-18").message(),
            "libssh2 return emit a error '-18', try re-run qvpkg with -vvv to get more detailed log");
}

// A recording one-host executer for the gate.
struct Steps : executer::local::SingleThreadExecuter<executer::install::InstallStep, qv::Status> {
  // Atomic because the gate runs steps from the test's own thread and from a second one.
  std::atomic<int> ran{0};
  qv::Status execute(executer::install::InstallStep) override {
    ++ran;
    return qv::Status::OK();
  }
};

TEST(StepGate, WaitsUntilAllowed) {
  using executer::install::InstallStep;
  test::LogCapture logs;
  Steps steps;
  executer::local::BlockingExecuterImpl<InstallStep, qv::Status, Steps> gate(steps, InstallStep::CleanUp);
  EXPECT_TRUE(gate.execute(InstallStep::CleanUp).ok());
  EXPECT_FALSE(logs.Contains("blocking now"));
  std::thread t([&] { EXPECT_TRUE(gate.execute(InstallStep::DecodePackage).ok()); });
  for (int i = 0; i < 3000 && !logs.Contains("blocking now."); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(logs.Contains("current allowed step is CleanUp want to execute DecodePackage. blocking now."));
  // Still 1, from CleanUp: the gate holds DecodePackage back before it reaches the executer.
  EXPECT_EQ(steps.ran.load(), 1);
  // Allowing VerifyPackage also releases the waiting DecodePackage, so the allowed step need not
  // equal the requested one.
  ASSERT_TRUE(gate.unblock(InstallStep::VerifyPackage).ok());
  t.join();
  EXPECT_EQ(steps.ran.load(), 2);
  EXPECT_TRUE(logs.Contains("unblocking step VerifyPackage"));
}

// The tests' shell helpers are bounded: a command that does not end, here
// with a child of its own that keeps the output open, is killed with its
// process group at the limit, and what it wrote so far is kept.
TEST(TestShell, CommandThatDoesNotEndIsKilledAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(test::Run("sleep 600 & echo started; sleep 600", &out, std::chrono::seconds(2)), -1);
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(test::Run("echo done; exit 3", &out), 3);
  // The earlier "started" is gone, so Run replaces the contents of out instead of appending.
  EXPECT_EQ(out, "done\n");
  // Sixty seconds leaves ample slack over the 2 s limit yet is far below the 600 s sleeps, so
  // waiting for either sleep to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qvpkg
