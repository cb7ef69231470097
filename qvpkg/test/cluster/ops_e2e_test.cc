// The real qvpkg, run as qvadmin, installing, syncing and migrating a
// package across the SSH test hosts (each host sees its own install root
// and /tmp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <optional>
#include <thread>

#include "qvpkg/test/cluster/hosts.h"
#include "qvpkg/test/cluster/shell.h"
#include "qvpkg/test/fixture.h"
#include "qvtestbed/testbed.h"

namespace qvpkg {
namespace {

namespace fs = std::filesystem;
using test::Outcome;

Outcome Sh(const std::string& cmd) { return test::RunShell(cmd); }

uint32_t Mode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Package copies an install or migrate left in a host's /tmp
// ("qvpkg-<number>-<file>", "qvpkg-migrate-<name>-<version>.qvpkg").
std::string TmpCopies(const std::string& dir) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("qvpkg-migrate-", 0) == 0 || (n.rfind("qvpkg-", 0) == 0 && n.size() > 6 && isdigit(n[6])))
      found += n + " ";
  }
  return found;
}

class ClusterOps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    auto h = qvtestbed::Hosts();
    ASSERT_TRUE(h.ok()) << h.status().message();
    hosts_ = *h;
    bin_ = std::string(QV_BINARY_DIR) + "/qvpkg";
    Build("1.0", "hello\n");
    Build("2.0", "hello again\n");
    (void)system(("chmod -R a+rX " + tmp_.path()).c_str());
    // A coordinator and two primaries, one per host.
    for (size_t i = 0; i < hosts_.size(); ++i) {
      for (const char* d : {"/qv", "/qv2"}) {
        fs::remove_all(hosts_[i].install + d);
        ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + hosts_[i].install + d).status, 0);
      }
    }
    test::WriteFile(tmp_ / "clusterinfo", test::ClusterInfoLines(hosts_));
    // Copies a killed run left behind would be taken for this run's.
    for (const auto& h : hosts_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(h.tmp, ec)) {
        std::string n = e.path().filename().string();
        if (TmpCopies(h.tmp).find(n + " ") != std::string::npos) fs::remove(e.path(), ec);
      }
    }
    const passwd* pw = getpwnam("qvadmin");
    ASSERT_NE(pw, nullptr);
    home_ = pw->pw_dir;
  }
  void TearDown() override {
    for (const auto& h : hosts_) {
      (void)chmod((h.install + "/qv").c_str(), 0755);
      fs::remove_all(h.install + "/qv");
      fs::remove_all(h.install + "/qv2");
    }
  }
  // demo-<version>.qvpkg: one file, one executable, role hooks after install.
  void Build(const std::string& version, const std::string& text) {
    std::string p = tmp_ / ("payload-" + version);
    test::WriteFile(p + "/share/demo/hello.txt", text);
    test::WriteFile(p + "/bin/demo", "#!/bin/sh\necho demo\n", 0755);
    test::WriteFile(tmp_ / ("spec-" + version + ".yaml"),
                    "Format: V2\nPkgname: demo\nVersion: '" + version +
                        "'\nDescription: the demo package\nPostInstall:\n  Coordinator: echo coordinator >> "
                        "hooks.log\n  Segment: echo segment >> hooks.log\n");
    auto built = Sh("cd " + tmp_.path() + " && QVPKG_NO_LOGFILE=1 " + bin_ + "/bin/qvpkg build -i payload-" + version +
                    " -c spec-" + version + ".yaml -o demo-" + version + ".qvpkg");
    ASSERT_EQ(built.status, 0) << built.output;
  }
  Outcome Qvpkg(const std::string& args, const std::string& input = "") {
    return Sh("cd / && " + (input.empty() ? std::string() : "printf '" + input + "' | ") + "runuser -u qvadmin -- env HOME=" +
              home_ + " QVPKG_NO_LOGFILE=1 QVHOME=" + qvtestbed::HostsDir() + "/install/qv " + bin_ + "/bin/qvpkg " +
              args);
  }
  std::string Info() { return "--cluster-info " + tmp_ / "clusterinfo"; }
  // Every host's install root made empty, and the marker files a case's
  // hooks use removed from every host's /tmp.
  void EmptyRoots(const std::vector<std::string>& markers) {
    for (const auto& h : hosts_) {
      fs::remove_all(h.install + "/qv");
      ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + h.install + "/qv").status, 0);
      for (const auto& m : markers) fs::remove(h.tmp + "/" + m);
      // A lost host keeps its copy of the package: not this case's.
      std::string left = TmpCopies(h.tmp);
      for (size_t b = 0, e; (e = left.find(' ', b)) != std::string::npos; b = e + 1)
        fs::remove(h.tmp + "/" + left.substr(b, e - b));
    }
  }
  // Starts again the hosts a case lost (and with them every process they ran).
  void RestartHosts() {
    auto up = Sh(std::string(QV_SOURCE_DIR) + "/testbed/qvhosts start --dir " + qvtestbed::HostsDir() + " --hosts " +
                 std::to_string(hosts_.size()));
    ASSERT_EQ(up.status, 0) << up.output;
    auto h = qvtestbed::Hosts();
    ASSERT_TRUE(h.ok()) << h.status().message();
    hosts_ = *h;
  }
  // qvpkg as qvadmin in the background, its output into `out`.
  // `input` (when not -1) becomes its standard input; `env` adds variables.
  pid_t Start(const std::vector<std::string>& args, const std::string& out, int input = -1,
              std::vector<std::string> env = {}) {
    const passwd* pw = getpwnam("qvadmin");
    std::string bin = bin_ + "/bin/qvpkg", qvhome = "QVHOME=" + qvtestbed::HostsDir() + "/install/qv";
    std::string home = "HOME=" + home_;
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      dup2(input >= 0 ? input : open("/dev/null", O_RDONLY), 0);
      if (chdir("/") != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
      std::vector<char*> argv{bin.data()};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char no_log[] = "QVPKG_NO_LOGFILE=1", path[] = "PATH=/usr/bin:/bin";
      std::vector<char*> envp{home.data(), qvhome.data(), no_log, path};
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }
  // Waits up to `seconds` for `pid`; its exit status, or -1 (then it is killed).
  static int EndsWithin(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  std::vector<qvtestbed::Host> hosts_;
  std::string bin_, home_;
  test::TempDir tmp_;
};

TEST_F(ClusterOps, InstallInLockStepAndSyncRepairs) {
  auto installed = Qvpkg("install -a " + Info() + " " + tmp_ / "demo-1.0.qvpkg");
  ASSERT_EQ(installed.status, 0) << installed.output;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const std::string qv = hosts_[i].install + "/qv";
    EXPECT_EQ(test::ReadFile(qv + "/share/demo/hello.txt"), "hello\n") << hosts_[i].name;
    EXPECT_EQ(Mode(qv + "/bin/demo"), 0755u) << hosts_[i].name;
    EXPECT_TRUE(fs::exists(qv + "/usr/local/qvpkg/demo.ini")) << hosts_[i].name;
    // Each host ran the hook of its own role.
    EXPECT_EQ(test::ReadFile(qv + "/hooks.log"), i == 0 ? "coordinator\n" : "segment\n") << hosts_[i].name;
    // The copy of the package is gone from every host's /tmp.
    EXPECT_EQ(TmpCopies(hosts_[i].tmp), "") << hosts_[i].name;
  }

  // Host 2: a changed file and a lost mode; host 3: the package gone.
  const std::string h2 = hosts_[1].install + "/qv", h3 = hosts_[2].install + "/qv";
  test::WriteFile(h2 + "/share/demo/hello.txt", "changed\n");
  ASSERT_EQ(chmod((h2 + "/bin/demo").c_str(), 0600), 0);
  fs::remove_all(h3);
  ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + h3).status, 0);

  // A dry run shows the plan and changes nothing.
  auto dry = Qvpkg("sync -a --dryrun " + Info());
  EXPECT_EQ(dry.status, 0) << dry.output;
  for (const char* item : {"Overwrite", "SetAttr", "CopyInstall"})
    EXPECT_NE(dry.output.find(item), std::string::npos) << item << "\n" << dry.output;
  EXPECT_EQ(test::ReadFile(h2 + "/share/demo/hello.txt"), "changed\n");
  EXPECT_EQ(Mode(h2 + "/bin/demo"), 0600u);
  EXPECT_FALSE(fs::exists(h3 + "/usr/local/qvpkg/demo.ini"));

  // Declined: nothing changes either.
  auto declined = Qvpkg(Info().insert(0, "sync "), "n\\n");
  EXPECT_EQ(declined.status, 1) << declined.output;
  EXPECT_EQ(test::ReadFile(h2 + "/share/demo/hello.txt"), "changed\n");

  auto synced = Qvpkg("sync -a " + Info());
  ASSERT_EQ(synced.status, 0) << synced.output;
  EXPECT_EQ(test::ReadFile(h2 + "/share/demo/hello.txt"), "hello\n");
  EXPECT_EQ(Mode(h2 + "/bin/demo"), 0755u);
  EXPECT_EQ(test::ReadFile(h3 + "/share/demo/hello.txt"), "hello\n");
  EXPECT_EQ(Mode(h3 + "/bin/demo"), 0755u);
  EXPECT_TRUE(fs::exists(h3 + "/usr/local/qvpkg/demo.ini"));
  // Now everything agrees.
  auto again = Qvpkg("sync -a " + Info());
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("All packages are consistent across the cluster"), std::string::npos) << again.output;
  EXPECT_EQ(Qvpkg("query --verify " + Info() + " demo").status, 0);
}

TEST_F(ClusterOps, InstallFailingOnOneHostLeavesNothingAnywhere) {
  // The second host's install root cannot be written.
  ASSERT_EQ(chmod((hosts_[1].install + "/qv").c_str(), 0555), 0);
  auto failed = Qvpkg("install -a " + Info() + " " + tmp_ / "demo-1.0.qvpkg");
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("Error: from " + hosts_[1].address + ": "), std::string::npos) << failed.output;
  for (const auto& h : hosts_) {
    EXPECT_FALSE(fs::exists(h.install + "/qv/share/demo/hello.txt")) << h.name;
    EXPECT_FALSE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
    EXPECT_FALSE(fs::exists(h.install + "/qv/hooks.log")) << h.name;
    EXPECT_EQ(TmpCopies(h.tmp), "") << h.name;
  }
  // A package file that does not exist fails before any host is touched.
  auto missing = Qvpkg("install -a " + Info() + " " + tmp_ / "nothing.qvpkg");
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("failed to read package '" + tmp_ / "nothing.qvpkg'"), std::string::npos)
      << missing.output;
}

// A worker that exits at its start (the host's lock file belongs to another
// user) is that host's error: the run ends instead of waiting for it.
TEST_F(ClusterOps, WorkerExitingAtStartIsThatHostsError) {
  const std::string lock = hosts_[1].tmp + "/.qvpkg.lock";
  fs::remove(lock);  // an earlier run's, qvadmin's own
  test::WriteFile(lock, "1");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);  // root's
  const std::string out = tmp_ / "install.out";
  int status = EndsWithin(Start({"install", "-a", "--cluster-info", tmp_ / "clusterinfo", tmp_ / "demo-1.0.qvpkg"}, out), 120);
  fs::remove(lock);
  std::string output = test::ReadFile(out);
  ASSERT_NE(status, -1) << "still waiting for the worker that ended\n" << output;
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Error: from " + hosts_[1].address + ": the remote qvpkg has ended"),
            std::string::npos)
      << output;
  for (const auto& h : hosts_) {
    EXPECT_FALSE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
    EXPECT_EQ(TmpCopies(h.tmp), "") << h.name;
  }
}

// One SIGINT while a worker waits for its host's lock ends the run with its
// clean-up: the package copies are removed from every host.
TEST_F(ClusterOps, OneInterruptEndsARunThatWaitsForAWorker) {
  const std::string lock = hosts_[1].tmp + "/.qvpkg.lock";
  fs::remove(lock);
  // The lock file is the same file inside the host: hold it as qvadmin.
  FILE* holder = popen(("runuser -u qvadmin -- flock " + lock + " sh -c 'echo held; read x'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  for (int i = 0; i < 300 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string out = tmp_ / "install.out";
  pid_t pid = Start({"install", "-a", "-v", "--cluster-info", tmp_ / "clusterinfo", tmp_ / "demo-1.0.qvpkg"}, out);
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    waiting = test::ReadFile(out).find("waiting for another qvpkg to exit") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Once the other hosts have answered, no link has anything to say.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  kill(pid, SIGINT);
  int status = EndsWithin(pid, 120);
  pclose(holder);
  fs::remove(lock);
  std::string output = test::ReadFile(out);
  ASSERT_TRUE(waiting) << output;
  ASSERT_NE(status, -1) << "one SIGINT did not end the run\n" << output;
  EXPECT_NE(status, 0) << output;
  EXPECT_EQ(output.find("SIGINT received twice"), std::string::npos) << output;
  EXPECT_NE(output.find("exited due to SIGINT"), std::string::npos) << output;
  for (const auto& h : hosts_) {
    EXPECT_FALSE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
    EXPECT_EQ(TmpCopies(h.tmp), "") << h.name;
  }
}

// Paths given loosely are normalised once, so that coordinator and workers
// agree: a relative --tmpdir, a --tmpdir before migrate, and a QVHOME ending
// in "/".
TEST_F(ClusterOps, RelativeTmpdirTmpdirBeforeMigrateAndQvhomeWithASlash) {
  const std::string tmp = "/tmp/qvpkg-e2e-tmp";
  fs::remove_all(tmp);
  ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + tmp).status, 0);
  for (const auto& h : hosts_) {
    fs::remove_all(h.tmp + "/qvpkg-e2e-tmp");  // what a killed run left
    ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + h.tmp + "/qvpkg-e2e-tmp").status, 0);
  }
  // From "/", so that "tmp/…" names the same directory everywhere.
  auto installed = Qvpkg("install -a --tmpdir tmp/qvpkg-e2e-tmp " + Info() + " " + tmp_ / "demo-1.0.qvpkg");
  ASSERT_EQ(installed.status, 0) << installed.output;
  for (const auto& h : hosts_) EXPECT_TRUE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;

  auto synced = Sh("cd / && runuser -u qvadmin -- env HOME=" + home_ + " QVPKG_NO_LOGFILE=1 QVHOME=" +
                   qvtestbed::HostsDir() + "/install/qv/ " + bin_ + "/bin/qvpkg sync -a " + Info());
  EXPECT_EQ(synced.status, 0) << synced.output;
  EXPECT_NE(synced.output.find("All packages are consistent across the cluster"), std::string::npos)
      << synced.output;

  std::string lib = tmp_ / "lib";
  fs::create_directories(lib);
  fs::copy_file(tmp_ / "demo-2.0.qvpkg", lib + "/demo-2.0.qvpkg");
  (void)system(("chmod -R a+rX " + lib).c_str());
  const std::string src = qvtestbed::HostsDir() + "/install/qv", dst = qvtestbed::HostsDir() + "/install/qv2";
  auto migrated = Qvpkg("--tmpdir " + tmp + " migrate -a --source " + src + " --destination " + dst + " --pkglibs " +
                        lib + " " + Info());
  ASSERT_EQ(migrated.status, 0) << migrated.output;
  for (const auto& h : hosts_) {
    EXPECT_EQ(test::ReadFile(h.install + "/qv2/share/demo/hello.txt"), "hello again\n") << h.name;
    EXPECT_EQ(TmpCopies(h.tmp + "/qvpkg-e2e-tmp"), "") << h.name;
    fs::remove_all(h.tmp + "/qvpkg-e2e-tmp");
  }
  fs::remove_all(tmp);
}

TEST_F(ClusterOps, MigrateCopiesOrInstallsIntoTheDestination) {
  ASSERT_EQ(Qvpkg("install -a " + Info() + " " + tmp_ / "demo-1.0.qvpkg").status, 0);
  const std::string src = qvtestbed::HostsDir() + "/install/qv", dst = qvtestbed::HostsDir() + "/install/qv2";
  // Without a library the installed files are copied.
  auto copied = Qvpkg("migrate -a --source " + src + " --destination " + dst + " " + Info());
  ASSERT_EQ(copied.status, 0) << copied.output;
  EXPECT_NE(copied.output.find("Copy "), std::string::npos) << copied.output;
  for (const auto& h : hosts_) {
    EXPECT_EQ(test::ReadFile(h.install + "/qv2/share/demo/hello.txt"), "hello\n") << h.name;
    EXPECT_TRUE(fs::exists(h.install + "/qv2/usr/local/qvpkg/demo.ini")) << h.name;
  }
  auto nothing = Qvpkg("migrate -a --source " + src + " --destination " + dst + " " + Info());
  EXPECT_EQ(nothing.status, 0) << nothing.output;
  EXPECT_NE(nothing.output.find("No package needs to be migrated."), std::string::npos) << nothing.output;

  // With a newer package file in the library, the destination is upgraded from it.
  for (const auto& h : hosts_) fs::remove_all(h.install + "/qv");
  for (const auto& h : hosts_) ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + h.install + "/qv").status, 0);
  ASSERT_EQ(Qvpkg("install -a " + Info() + " " + tmp_ / "demo-2.0.qvpkg").status, 0);
  std::string lib = tmp_ / "lib";
  fs::create_directories(lib);
  fs::copy_file(tmp_ / "demo-2.0.qvpkg", lib + "/demo-2.0.qvpkg");
  (void)system(("chmod -R a+rX " + lib).c_str());
  auto upgraded = Qvpkg("migrate -a --source " + src + " --destination " + dst + " --pkglibs " + lib + " " + Info());
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_NE(upgraded.output.find("Upgrade "), std::string::npos) << upgraded.output;
  for (const auto& h : hosts_) {
    EXPECT_EQ(test::ReadFile(h.install + "/qv2/share/demo/hello.txt"), "hello again\n") << h.name;
    EXPECT_EQ(TmpCopies(h.tmp), "") << h.name;
  }
}


// demo-<version>.qvpkg with the hook lines `hooks` (a spec's hook keys).
std::string BuildWithHooks(const std::string& dir, const std::string& bin, const std::string& tag,
                           const std::string& version, const std::string& hooks, int files = 1) {
  std::string p = dir + "/payload-" + tag;
  for (int i = 0; i < files; ++i) test::WriteFile(p + "/share/demo/f" + std::to_string(i), "x" + std::to_string(i));
  test::WriteFile(dir + "/spec-" + tag + ".yaml",
                  "Format: V2\nPkgname: demo\nVersion: '" + version + "'\nDescription: the demo package\n" + hooks);
  std::string out = dir + "/" + tag + ".qvpkg";
  auto built = Sh("cd " + dir + " && QVPKG_NO_LOGFILE=1 " + bin + "/bin/qvpkg build -f -i payload-" + tag + " -c spec-" +
                  tag + ".yaml -o " + out + " && chmod -R a+rX " + dir);
  EXPECT_EQ(built.status, 0) << built.output;
  return out;
}

// A host that also holds segments runs the coordinator's script when it
// holds the coordinator, whatever instance it lists last.
TEST_F(ClusterOps, CoordinatorHostRunsCoordinatorAndSegmentHooks) {
  std::string pkg = BuildWithHooks(tmp_.path(), bin_, "roles", "1.0",
                                   "PostInstall:\n  Coordinator: touch coordinator-ran\n"
                                   "  Segment: echo segment >> hooks.log\n");
  // The coordinator on h1, primaries on h2 and h3, and h1's last listed
  // instance a mirror.
  std::string info = test::ClusterInfoLines(hosts_) + "4|0|m|m|s|u|" + hosts_[0].name + "|" + hosts_[0].address +
                     "|5433|/mirror\n";
  test::WriteFile(tmp_ / "clusterinfo-roles", info);
  auto installed = Qvpkg("install -a --cluster-info " + tmp_ / "clusterinfo-roles" + " " + pkg);
  ASSERT_EQ(installed.status, 0) << installed.output;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const std::string qv = hosts_[i].install + "/qv";
    EXPECT_EQ(fs::exists(qv + "/coordinator-ran"), i == 0) << hosts_[i].name;
    EXPECT_EQ(test::ReadFile(qv + "/hooks.log"), "segment\n") << hosts_[i].name;
  }
}

// Runs with a fault each: every run ends within its bound, fails naming the
// host at fault, and leaves the state it names.
TEST_F(ClusterOps, FaultsOnOneHostNameThatHost) {
  struct Case {
    std::string what;
    std::string hooks;
    size_t host;       // the host at fault
    bool lose_host;    // its sshd is killed once its pre-install hook runs
    std::string text;  // also in the output
    bool installed;    // the package stays installed on every host
  };
  const std::vector<Case> cases = {
      {"post-install hook failing on the second host",
       "PostInstall:\n  All: '[ \"$(hostname)\" != " + hosts_[1].name +
           " ] || [ -e /tmp/hook-ok ] || exit 4; echo post >> hooks.log'\n",
       1, false, "the package is installed on every host, but a hook after the install failed", true},
      {"the third host lost mid-install",
       "PreInstall:\n  All: 'if [ \"$(hostname)\" = " + hosts_[2].name +
           " ]; then touch /tmp/pre-started; sleep 60; fi'\n",
       2, true, "the remote qvpkg has ended", false},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    EmptyRoots({"pre-started", "hook-ok"});
    std::string pkg = BuildWithHooks(tmp_.path(), bin_, "fault" + std::to_string(c), "1.0", k.hooks);
    const std::string out = tmp_ / ("fault" + std::to_string(c) + ".out");
    pid_t pid = Start({"install", "-a", "--cluster-info", tmp_ / "clusterinfo", pkg}, out);
    if (k.lose_host) {
      bool started = false;
      for (int i = 0; i < 1200 && !started; ++i) {
        started = fs::exists(hosts_[k.host].tmp + "/pre-started");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(started) << k.what;
      // The host's sshd is its namespace's first process: all of the host goes with it.
      kill(hosts_[k.host].sshd_pid, SIGKILL);
    }
    int status = EndsWithin(pid, 180);
    std::string output = test::ReadFile(out);
    if (k.lose_host) RestartHosts();
    ASSERT_NE(status, -1) << k.what << ": did not end\n" << output;
    EXPECT_EQ(status, 1) << k.what << "\n" << output;
    EXPECT_NE(output.find("from " + hosts_[k.host].address + ": "), std::string::npos) << k.what << "\n" << output;
    for (size_t i = 0; i < hosts_.size(); ++i)
      if (i != k.host)
        EXPECT_EQ(output.find("from " + hosts_[i].address + ": "), std::string::npos) << k.what << "\n" << output;
    EXPECT_NE(output.find(k.text), std::string::npos) << k.what << "\n" << output;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (k.lose_host && i == k.host) continue;  // what a lost host holds is unknown
      EXPECT_EQ(fs::exists(hosts_[i].install + "/qv/usr/local/qvpkg/demo.ini"), k.installed) << k.what << " " << hosts_[i].name;
      EXPECT_EQ(fs::exists(hosts_[i].install + "/qv/share/demo/f0"), k.installed) << k.what << " " << hosts_[i].name;
      EXPECT_EQ(TmpCopies(hosts_[i].tmp), "") << k.what << " " << hosts_[i].name;
    }
    if (!k.installed) continue;
    // The command the message names runs the failed hook again, and only that host
    // has it to run.
    EXPECT_NE(output.find("qvpkg install " + pkg), std::string::npos) << output;
    test::WriteFile(hosts_[k.host].tmp + "/hook-ok", "");
    auto retried = Qvpkg("install -a " + Info() + " " + pkg);
    EXPECT_EQ(retried.status, 0) << retried.output;
    for (size_t i = 0; i < hosts_.size(); ++i)
      EXPECT_EQ(test::ReadFile(hosts_[i].install + "/qv/hooks.log"), "post\n") << hosts_[i].name;
    auto verified = Qvpkg("query --verify " + Info() + " demo");
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

// A removal and an install of the same package into one root, with
// temporary directories of their own: the second waits for the first, and
// no file is left that no metadata names.
TEST_F(ClusterOps, RemoveAndInstallTakeTurns) {
  std::string v1 = BuildWithHooks(tmp_.path(), bin_, "race1", "1.0", "", 300);
  std::string v2 = BuildWithHooks(tmp_.path(), bin_, "race2", "2.0",
                                  "PreUpgrade:\n  All: 'touch /tmp/race-started; sleep 5'\n", 300);
  for (const auto& h : hosts_) {
    fs::remove(h.tmp + "/race-started");
    for (const char* d : {"/race-a", "/race-b"}) {
      fs::remove_all(h.tmp + d);
      ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + h.tmp + d).status, 0);
    }
  }
  fs::remove_all("/tmp/race-a");
  fs::remove_all("/tmp/race-b");
  ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p /tmp/race-a /tmp/race-b").status, 0);
  ASSERT_EQ(Qvpkg("install -a " + Info() + " " + v1).status, 0);
  const std::string out_i = tmp_ / "race-install.out", out_r = tmp_ / "race-remove.out";
  pid_t install = Start({"install", "-a", "-v", "--tmpdir", "/tmp/race-a", "--cluster-info", tmp_ / "clusterinfo", v2}, out_i);
  bool started = false;
  for (int i = 0; i < 1200 && !started; ++i) {
    started = fs::exists(hosts_[0].tmp + "/race-started");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pid_t remove = Start({"remove", "-a", "-v", "--tmpdir", "/tmp/race-b", "--cluster-info", tmp_ / "clusterinfo", "demo"}, out_r);
  int si = EndsWithin(install, 180), sr = EndsWithin(remove, 180);
  std::string oi = test::ReadFile(out_i), orm = test::ReadFile(out_r);
  ASSERT_TRUE(started) << oi;
  EXPECT_EQ(si, 0) << oi;
  EXPECT_EQ(sr, 0) << orm;
  EXPECT_NE(orm.find("waiting for another qvpkg working in"), std::string::npos) << orm;
  // The upgrade ran through first, then the removal took all of it.
  for (const auto& h : hosts_) {
    EXPECT_FALSE(fs::exists(h.install + "/qv/usr/local/qvpkg/demo.ini")) << h.name;
    EXPECT_FALSE(fs::exists(h.install + "/qv/share")) << h.name;
  }
  fs::remove_all("/tmp/race-a");
  fs::remove_all("/tmp/race-b");
}


// What the reports say: the odd host of a version mismatch, every damaged
// host of a verification, a downgrade, dry runs and a declined question;
// sync makes the package's empty directories.
TEST_F(ClusterOps, ReportsNameTheHostsAndWhatWasDone) {
  // demo with an empty directory, at 1.0 and 2.0.
  for (const char* v : {"1.0", "2.0"}) {
    std::string p = tmp_ / ("payload-e" + std::string(v));
    test::WriteFile(p + "/share/demo/hello.txt", v);
    fs::create_directories(p + "/share/demo/empty");
  }
  std::string v1 = BuildWithHooks(tmp_.path(), bin_, "e1.0", "1.0", ""), v2 = BuildWithHooks(tmp_.path(), bin_, "e2.0", "2.0", "");
  ASSERT_EQ(Qvpkg("install -a " + Info() + " " + v1).status, 0);
  // h1 alone gets 2.0: it is the odd one, although it answers first.
  test::WriteFile(tmp_ / "h1-only", test::ClusterInfoLines({hosts_[0]}));
  auto up = Qvpkg("install -a --cluster-info " + tmp_ / "h1-only" + " " + v2);
  ASSERT_EQ(up.status, 0) << up.output;
  auto odd = Qvpkg("query " + Info() + " demo");
  EXPECT_EQ(odd.status, 1) << odd.output;
  EXPECT_NE(odd.output.find("package 'demo:2.0' installed on '" + hosts_[0].address +
                            "' is inconsistent in the cluster: 2 other hosts have 'demo:1.0'"),
            std::string::npos)
      << odd.output;
  EXPECT_EQ(odd.output.find("installed on '" + hosts_[1].address + "'"), std::string::npos) << odd.output;
  // Back to 1.0 on h1: named a downgrade.
  auto down = Qvpkg("install -a --cluster-info " + tmp_ / "h1-only" + " " + v1);
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_NE(down.output.find("Downgrade 'demo' from '2.0' to '1.0'"), std::string::npos) << down.output;
  EXPECT_NE(down.output.find("demo has been successfully downgraded"), std::string::npos) << down.output;

  // Dry runs say what they would do; a "no" says nothing was done.
  struct Case {
    std::string args, input;
    int status;
    std::string text, never;
  };
  const std::string src = qvtestbed::HostsDir() + "/install/qv", dst = qvtestbed::HostsDir() + "/install/qv2";
  const std::vector<Case> cases = {
      {"remove -a -d " + Info() + " demo", "", 0, "demo-1.0 would have been removed (dry run, nothing was changed)",
       "successfully"},
      {"migrate -a -d --source " + src + " --destination " + dst + " " + Info(), "", 0,
       "would have been installed (dry run, nothing was changed)", "successfully"},
      {"remove " + Info() + " demo", "n\\n", 1, "Cancelled: the question was not answered yes; nothing was changed.",
       "Error:"},
      {"install " + Info() + " " + v2, "n\\n", 1, "Cancelled: the question was not answered yes; nothing was changed.",
       "Error:"},
  };
  for (const auto& c : cases) {
    auto r = Qvpkg(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find(c.never), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_TRUE(fs::exists(hosts_[0].install + "/qv/usr/local/qvpkg/demo.ini"));
  EXPECT_FALSE(fs::exists(hosts_[0].install + "/qv2/usr/local/qvpkg/demo.ini"));

  // Two damaged hosts, one by a missing directory: both named.
  test::WriteFile(hosts_[1].install + "/qv/share/demo/hello.txt", "changed");
  fs::remove(hosts_[2].install + "/qv/share/demo/empty");
  auto verified = Qvpkg("query --verify " + Info() + " demo");
  EXPECT_EQ(verified.status, 1) << verified.output;
  for (size_t i : {1, 2})
    EXPECT_NE(verified.output.find("from " + hosts_[i].address + ": "), std::string::npos) << verified.output;
  EXPECT_NE(verified.output.find("share/demo/empty"), std::string::npos) << verified.output;
  // With a plan to show: a dry run asks nothing, a "no" changes nothing.
  const std::vector<Case> sync_cases = {
      {"sync -d " + Info(), "", 0, "Dry run: the plan above would be carried out; nothing is changed.", "Error:"},
      {"sync " + Info(), "n\\n", 1, "Cancelled: the question was not answered yes; nothing was changed.", "Error:"},
  };
  for (const auto& c : sync_cases) {
    auto r = Qvpkg(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find(c.never), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_FALSE(fs::exists(hosts_[2].install + "/qv/share/demo/empty"));

  // Sync mends both hosts, the missing directory and a whole copy included.
  fs::remove_all(hosts_[1].install + "/qv");
  ASSERT_EQ(Sh("runuser -u qvadmin -- mkdir -p " + hosts_[1].install + "/qv").status, 0);
  auto synced = Qvpkg("sync -a " + Info());
  EXPECT_EQ(synced.status, 0) << synced.output;
  for (const auto& h : hosts_) EXPECT_TRUE(fs::is_directory(h.install + "/qv/share/demo/empty")) << h.name;
  EXPECT_EQ(Qvpkg("query --verify " + Info() + " demo").status, 0);
}


// A post-install hook that fails on one host leaves the package's files
// exactly as installed everywhere (an empty directory and a link
// included); the rerun the message prints runs the hook and clears its
// record; and a package damaged on every host does not stop sync from
// mending another.
TEST_F(ClusterOps, FailedPostInstallHookLeavesTheFilesAndItsRerunRunsIt) {
  const std::string p = tmp_ / "payload-hkpost";
  test::WriteFile(p + "/share/hkpost/f", "f\n");
  fs::create_directories(p + "/share/hkpost/emptydir");
  fs::create_symlink("f", p + "/share/hkpost/f.link");
  test::WriteFile(tmp_ / "spec-hkpost.yaml",
                  "Format: V2\nPkgname: hkpost\nVersion: '1.0'\nDescription: a hook that fails on " + hosts_[1].name +
                      "\nPostInstall:\n  All: '[ \"$(hostname)\" != " + hosts_[1].name +
                      " ] || [ -e /tmp/hook-ok ] || exit 4; echo post >> hooks.log'\n");
  const std::string pkg = tmp_ / "hkpost.qvpkg";
  auto built = Sh("cd " + tmp_.path() + " && QVPKG_NO_LOGFILE=1 " + bin_ +
                  "/bin/qvpkg build -i payload-hkpost -c spec-hkpost.yaml -o " + pkg + " && chmod -R a+rX " +
                  tmp_.path());
  ASSERT_EQ(built.status, 0) << built.output;
  for (const auto& h : hosts_) fs::remove(h.tmp + "/hook-ok");
  ASSERT_EQ(Qvpkg("install -a " + Info() + " " + tmp_ / "demo-1.0.qvpkg").status, 0);

  auto failed = Qvpkg("install -a " + Info() + " " + pkg);
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("from " + hosts_[1].address + ": "), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("qvpkg install " + pkg), std::string::npos) << failed.output;
  for (const auto& h : hosts_) {
    const std::string qv = h.install + "/qv";
    EXPECT_TRUE(fs::is_directory(qv + "/share/hkpost/emptydir")) << h.name;
    EXPECT_TRUE(fs::is_symlink(qv + "/share/hkpost/f.link")) << h.name;
  }
  auto verified = Qvpkg("query --verify " + Info() + " hkpost");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // The printed rerun: the hook runs where it failed, and its record goes.
  test::WriteFile(hosts_[1].tmp + "/hook-ok", "");
  auto rerun = Qvpkg("install -a " + Info() + " " + pkg);
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  // Each host ran it once (after demo's own hook of its role).
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const std::string qv = hosts_[i].install + "/qv";
    EXPECT_EQ(test::ReadFile(qv + "/hooks.log"), std::string(i == 0 ? "coordinator\n" : "segment\n") + "post\n")
        << hosts_[i].name;
    EXPECT_FALSE(fs::exists(qv + "/usr/local/qvpkg/hkpost.post-install-failed")) << hosts_[i].name;
  }
  verified = Qvpkg("query --verify " + Info() + " hkpost");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // hkpost damaged on every host, demo on h3 only: demo is mended, and the
  // run fails naming hkpost.
  for (const auto& h : hosts_) test::WriteFile(h.install + "/qv/share/hkpost/f", "changed\n");
  test::WriteFile(hosts_[2].install + "/qv/share/demo/hello.txt", "changed\n");
  auto synced = Qvpkg("sync -a " + Info());
  EXPECT_EQ(synced.status, 1) << synced.output;
  EXPECT_NE(synced.output.find("in package 'hkpost' file 'share/hkpost/f' corrupted on all hosts"), std::string::npos)
      << synced.output;
  EXPECT_EQ(test::ReadFile(hosts_[2].install + "/qv/share/demo/hello.txt"), "hello\n") << synced.output;
}

// A copy of the package that fails on one host (its /tmp full) leaves no
// copy on any host, and the error names the host and the full disk: the
// package file of an install, and the library's of a migrate.
TEST_F(ClusterOps, FullDiskOnOneHostLeavesNoCopyAnywhere) {
  // Packages of 1 MiB that do not compress, for 256 KiB of /tmp on h2.
  auto build_big = [&](const std::string& version) {
    const std::string p = tmp_ / ("payload-big" + version);
    fs::create_directories(p + "/share/big");
    EXPECT_EQ(Sh("head -c 1048576 /dev/urandom > " + p + "/share/big/blob").status, 0);
    test::WriteFile(tmp_ / ("spec-big" + version + ".yaml"),
                    "Format: V2\nPkgname: big\nVersion: '" + version + "'\nDescription: a big package\n");
    const std::string pkg = tmp_ / ("big-" + version + ".qvpkg");
    auto built = Sh("cd " + tmp_.path() + " && QVPKG_NO_LOGFILE=1 " + bin_ + "/bin/qvpkg build -l 0 -i payload-big" +
                    version + " -c spec-big" + version + ".yaml -o " + pkg + " && chmod -R a+rX " + tmp_.path());
    EXPECT_EQ(built.status, 0) << built.output;
    return pkg;
  };
  const std::string v1 = build_big("1.0"), v2 = build_big("2.0");
  const std::string lib = tmp_ / "biglib";
  fs::create_directories(lib);
  fs::copy_file(v2, lib + "/big-2.0.qvpkg");
  (void)system(("chmod -R a+rX " + lib).c_str());
  const std::string src = qvtestbed::HostsDir() + "/install/qv", dst = qvtestbed::HostsDir() + "/install/qv2";
  struct Case {
    std::string what, args;
    bool installed_first;
  };
  const std::vector<Case> cases = {
      {"install", "install -a " + Info() + " " + v1, false},
      {"migrate", "migrate -a --source " + src + " --destination " + dst + " --pkglibs " + lib + " " + Info(), true},
  };
  const std::string exec = std::string(QV_SOURCE_DIR) + "/testbed/qvhosts exec --dir " + qvtestbed::HostsDir() + " " +
                           hosts_[1].name + " --root -- ";
  for (const auto& c : cases) {
    EmptyRoots({});
    if (c.installed_first) ASSERT_EQ(Qvpkg("install -a " + Info() + " " + v1).status, 0) << c.what;
    auto mounted = Sh(exec + "mount -t tmpfs -o size=256k,mode=1777 qvpkg-full /tmp");
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    auto failed = Qvpkg(c.args);
    auto inside = Sh(exec + "ls -A /tmp");
    auto unmounted = Sh(exec + "umount /tmp");
    EXPECT_EQ(unmounted.status, 0) << unmounted.output;
    EXPECT_EQ(failed.status, 1) << c.what << "\n" << failed.output;
    EXPECT_NE(failed.output.find("'" + hosts_[1].address + ":"), std::string::npos) << c.what << "\n" << failed.output;
    EXPECT_NE(failed.output.find("no space left on device"), std::string::npos) << c.what << "\n" << failed.output;
    EXPECT_EQ(("\n" + inside.output).find("\nqvpkg-"), std::string::npos) << c.what << "\n" << inside.output;
    for (const auto& h : hosts_) {
      EXPECT_EQ(TmpCopies(h.tmp), "") << c.what << " " << h.name;
      EXPECT_EQ(fs::exists(h.install + "/qv/usr/local/qvpkg/big.ini"), c.installed_first) << c.what << " " << h.name;
      EXPECT_FALSE(fs::exists(h.install + "/qv2/usr/local/qvpkg/big.ini")) << c.what << " " << h.name;
    }
  }
}

// Drops every packet to and from one test host while it lives, in a table of
// its own (removed again however the test ends). The table's name carries
// the suffix of the host set, whose start and stop delete it (and no other
// set's).
class SilentHost {
 public:
  explicit SilentHost(const std::string& address) {
    Clear();
    const std::string t = Table();
    auto r = Sh("printf '%s\\n' 'add table inet " + t + "' 'add chain inet " + t +
                " out { type filter hook output priority 0; }' 'add rule inet " + t + " out ip daddr " + address +
                " drop' 'add rule inet " + t + " out ip saddr " + address + " drop' | nft -f -");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  ~SilentHost() { Clear(); }
  static void Clear() { (void)Sh("nft delete table inet " + Table() + " 2>/dev/null"); }

 private:
  static std::string Table() {
    auto set = qvtestbed::HostsSet();
    return "qvpkg_e2e_silent" + (set.ok() ? set->table_suffix : std::string());
  }
};

// A host that goes silent (its packets dropped) or is lost (its sshd and all
// its processes killed) in the middle of an install, a remove or a sync:
// the run ends within its deadlines, fails naming that host, and leaves the
// other hosts as the operation's rules say.
TEST_F(ClusterOps, SilentOrLostHostEndsTheRunNamingIt) {
  SilentHost::Clear();
  // Short deadlines: a host is given up after 4 s without an answer, a
  // connection after 2 s. The run then has the clean-up on the other hosts
  // (and a connection attempt to the lost one) to finish.
  const std::vector<std::string> deadlines = {"QVPKG_SSH_TIMEOUT=4", "QVPKG_CONNECT_TIMEOUT=2"};
  const int bound = 4 + 4 / 3 + 2 * 2 + 20;
  enum class Op { Install, Remove, Sync };
  struct Case {
    std::string what;
    Op op;
    bool drop;    // drop its packets, else kill its sshd
    size_t host;  // the host at fault
  };
  const std::vector<Case> cases = {
      {"install, the third host silent in its pre-install hook", Op::Install, true, 2},
      {"install, the third host lost in its pre-install hook", Op::Install, false, 2},
      {"remove, the coordinator's host silent in its hook", Op::Remove, true, 0},
      {"remove, the coordinator's host lost in its hook", Op::Remove, false, 0},
      {"sync, the third host silent at the plan's question", Op::Sync, true, 2},
      {"sync, the third host lost at the plan's question", Op::Sync, false, 2},
  };
  // The pre-install hook waits for the fault only where a case armed it: the
  // install that prepares a remove or sync case runs it too, and goes on.
  const std::string hooks =
      "PreInstall:\n  All: 'if [ \"$(hostname)\" = " + hosts_[2].name +
      " ] && [ -e /tmp/fault-armed ]; then touch /tmp/fault-point; sleep 30; fi'\n"
      "PreUninstall:\n  Coordinator: 'touch /tmp/fault-point; sleep 30'\n";
  std::string pkg = BuildWithHooks(tmp_.path(), bin_, "silent", "1.0", hooks);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    EmptyRoots({"fault-point", "fault-armed"});
    if (k.op != Op::Install) {
      auto installed = Qvpkg("install -a " + Info() + " " + pkg);
      ASSERT_EQ(installed.status, 0) << installed.output;
      for (const auto& h : hosts_) fs::remove(h.tmp + "/fault-point");
    } else {
      test::WriteFile(hosts_[k.host].tmp + "/fault-armed", "");
    }
    const std::string h3f0 = hosts_[2].install + "/qv/share/demo/f0";
    if (k.op == Op::Sync) {
      test::WriteFile(hosts_[1].install + "/qv/share/demo/f0", "changed");
      test::WriteFile(h3f0, "changed");
    }
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    std::vector<std::string> args;
    if (k.op == Op::Install) args = {"install", "-a", "--cluster-info", tmp_ / "clusterinfo", pkg};
    if (k.op == Op::Remove) args = {"remove", "-a", "--cluster-info", tmp_ / "clusterinfo", "demo"};
    if (k.op == Op::Sync) args = {"sync", "--cluster-info", tmp_ / "clusterinfo"};
    const std::string out = tmp_ / ("silent" + std::to_string(c) + ".out");
    pid_t pid = Start(args, out, answer[0], deadlines);
    close(answer[0]);
    // The fault comes when the host is in the middle: in its hook, or
    // after its check while the plan's question waits.
    bool reached = false;
    for (int i = 0; i < 1200 && !reached; ++i) {
      reached = k.op == Op::Sync ? test::ReadFile(out).find("Continue? [y/N]") != std::string::npos
                                 : fs::exists(hosts_[k.host].tmp + "/fault-point");
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reached) << k.what << "\n" << test::ReadFile(out);
    std::optional<SilentHost> silent;
    if (k.drop) silent.emplace(hosts_[k.host].address);
    else kill(hosts_[k.host].sshd_pid, SIGKILL);
    auto started = std::chrono::steady_clock::now();
    if (k.op == Op::Sync) EXPECT_EQ(write(answer[1], "y\n", 2), 2);
    int status = EndsWithin(pid, bound);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    close(answer[1]);
    silent.reset();
    std::string output = test::ReadFile(out);
    // The lost host is made anew (a silent one too: its worker still waits
    // in the hook), for the next case.
    if (k.drop) kill(hosts_[k.host].sshd_pid, SIGKILL);
    RestartHosts();

    EXPECT_NE(status, -1) << k.what << ": did not end within " << bound << " s\n" << output;
    if (status == -1) continue;
    EXPECT_EQ(status, 1) << k.what << " (" << took << " s)\n" << output;
    EXPECT_NE(output.find(hosts_[k.host].address), std::string::npos) << k.what << "\n" << output;
    if (k.op == Op::Remove) {
      // Success is said only when every host removed the package.
      EXPECT_EQ(output.find("successfully removed"), std::string::npos) << k.what << "\n" << output;
      EXPECT_NE(output.find("'demo' was not removed from every host: it is still installed on " +
                            hosts_[k.host].address + " (removed from " + hosts_[1].address + ", " +
                            hosts_[2].address + ")"),
                std::string::npos)
          << k.what << "\n" << output;
    }
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (i == k.host) continue;  // what a lost host holds is unknown
      EXPECT_EQ(output.find("from " + hosts_[i].address + ": "), std::string::npos) << k.what << "\n" << output;
      EXPECT_EQ(TmpCopies(hosts_[i].tmp), "") << k.what << " " << hosts_[i].name;
      const std::string qv = hosts_[i].install + "/qv";
      // An install rolls back (the fault came before the copy); the hosts
      // that removed the package hold nothing; sync changes only what its
      // plan reached.
      bool held = k.op == Op::Sync;
      EXPECT_EQ(fs::exists(qv + "/usr/local/qvpkg/demo.ini"), held) << k.what << " " << hosts_[i].name;
      EXPECT_EQ(fs::exists(qv + "/share/demo/f0"), held) << k.what << " " << hosts_[i].name;
    }
  }
}

}  // namespace
}  // namespace qvpkg
