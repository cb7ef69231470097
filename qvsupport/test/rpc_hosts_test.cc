// The support tool across the SSH test hosts: self-replication, the worker
// launch with its secret, the tasklet self-test, lost workers and a lost
// coordinator, replcheck, and the distributed shell. The program runs as
// qvadmin, the one user the hosts let in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "qvsupport/distshell/distshell.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/remote.h"
#include "qvtestbed/testbed.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root";
    auto h = qvtestbed::Hosts();
    ASSERT_TRUE(h.ok()) << h.status().message();
    hosts_ = *h;
    pw_ = ::getpwnam("qvadmin");
    ASSERT_NE(pw_, nullptr);
    char t[] = "/tmp/qvsupport_hosts_XXXXXX";
    dir_ = ::mkdtemp(t);
    ::chown(dir_.c_str(), pw_->pw_uid, pw_->pw_gid);
    hostfile_ = dir_ + "/hostfile";
    std::ofstream out(hostfile_);
    for (auto& x : hosts_) out << x.name << "\n";
    out.close();
    ::chmod(hostfile_.c_str(), 0644);
    started_ = fs::file_time_type::clock::now();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program as qvadmin and waits for it.
  utils::CommandRun Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=qvadmin", "--regid=qvadmin", "--init-groups", "--",
                                     "env", "HOME=" + std::string(pw_->pw_dir), "USER=qvadmin", QVSUPPORT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
  }

  // Starts the program as qvadmin in the background; its output goes to `out`.
  pid_t Start(std::vector<std::string> args, const std::string& out) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::chdir("/tmp");
      if (::setgid(pw_->pw_gid) != 0 || ::setuid(pw_->pw_uid) != 0) std::_Exit(126);
      ::setenv("HOME", pw_->pw_dir, 1);
      ::setenv("USER", "qvadmin", 1);
      std::vector<char*> v;
      std::string bin = QVSUPPORT_BIN;
      v.push_back(bin.data());
      for (auto& a : args) v.push_back(a.data());
      v.push_back(nullptr);
      ::execv(bin.c_str(), v.data());
      std::_Exit(127);
    }
    return pid;
  }

  qv::Status HostExec(const std::string& host, bool root, const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {std::string(QV_SOURCE_DIR) + "/testbed/qvhosts", "exec", "--dir",
                                     qvtestbed::HostsDir(), host};
    if (root) argv.push_back("--root");
    argv.push_back("--");
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = utils::RunCommand(argv, utils::CommandOptions{std::nullopt, true, false});
    if (!r.status.ok()) return qv::Errorf("%s: %s", r.status, r.result.out);
    return qv::Status::OK();
  }

  static bool WaitUntil(const std::function<bool()>& f, int seconds = 90) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
  }

  // The pid of the worker with this ID started by the coordinator at `broker`.
  static pid_t WorkerPid(const std::string& id, const std::string& broker) {
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cl = ReadFile(e.path().string() + "/cmdline");
      std::vector<std::string> words;
      std::stringstream ss(cl);
      for (std::string w; std::getline(ss, w, '\0');) words.push_back(w);
      bool worker = false, idm = false, bm = false;
      for (auto& w : words) {
        worker |= w == "isworker";
        idm |= w == id;
        bm |= w == broker;
      }
      std::string st = ReadFile(e.path().string() + "/stat");
      bool zombie = st.find(") Z ") != std::string::npos;
      if (worker && idm && bm && !zombie) return std::stoi(n);
    }
    return 0;
  }

  std::vector<qvtestbed::Host> hosts_;
  struct passwd* pw_ = nullptr;
  std::string dir_, hostfile_;
  fs::file_time_type started_;
};

TEST_F(HostsTest, TesttaskletCopiesTheProgramOnceAndEveryTestPasses) {
  for (auto& h : hosts_) fs::remove(h.tmp + "/qvsupport");
  auto r = Run({"testtasklet", "-hostfile", hostfile_});
  ASSERT_TRUE(r.status.ok()) << r.result.out;
  const std::string& out = r.result.out;
  EXPECT_NE(out.find("Copying file to remote hosts (h1,h2,h3), directory (/tmp/qvsupport)..."), std::string::npos) << out;
  for (const char* title : {"TESTING GETTIME TASKLET", "GETTIME tasklets returned successfully",
                            "RETURN_ERROR tasklet returned successfully", "SLEEP tasklet returned successfully",
                            "STAT_FILE tasklets returned successfully", "tasklet workers finished"}) {
    EXPECT_NE(out.find(title), std::string::npos) << title << "\n" << out;
  }
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\[WORKER: h2:1 \(h2\)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ [+-]\d{4} \S+)")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Host: h3 Stat file: \S+ Size: \d+ Permissions: -rwxr-xr-x)")));
  for (auto& h : hosts_) {
    struct stat st {};
    ASSERT_EQ(::lstat((h.tmp + "/qvsupport").c_str(), &st), 0) << h.name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, pw_->pw_uid);
    // Every worker read and removed its secret file and the directory holding it.
    for (auto& e : fs::directory_iterator(h.tmp)) {
      if (e.is_directory() && e.path().filename().string().rfind("tmp.", 0) == 0) {
        EXPECT_FALSE(fs::exists(e.path() / "secret")) << e.path();
      }
    }
  }
  auto again = Run({"testtasklet", "-hostfile", hostfile_});
  ASSERT_TRUE(again.status.ok()) << again.result.out;
  EXPECT_NE(again.result.out.find("Tool already on remote hosts with correct MD5."), std::string::npos);
  EXPECT_EQ(again.result.out.find("Copying file"), std::string::npos);
}

TEST_F(HostsTest, LostWorkerIsReportedAndALostCoordinatorEndsItsWorkers) {
  std::string out = dir_ + "/coordinator.out";
  pid_t coord = Start({"testtasklet", "-hostfile", hostfile_, "-idle-forever", "-verbose"}, out);
  ASSERT_GT(coord, 0);
  auto count = [&](const std::string& part) {
    std::string t = ReadFile(out);
    int n = 0;
    for (size_t p = 0; (p = t.find(part, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  bool up = WaitUntil([&] { return count("ReportStarted(): Got ReportStarted message from") == 3; });
  if (!up) {
    ::kill(coord, SIGKILL);
    ::waitpid(coord, nullptr, 0);
    FAIL() << ReadFile(out);
  }
  std::smatch m;
  std::string text = ReadFile(out);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("coordinator  address: (\\S+)")));
  std::string broker = m[1];
  pid_t h1 = WorkerPid("h1:1", broker), h2 = WorkerPid("h2:1", broker), h3 = WorkerPid("h3:1", broker);
  ASSERT_GT(h1, 0);
  ASSERT_GT(h2, 0);
  ASSERT_GT(h3, 0);
  ::kill(h2, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return count("Worker failed heartbeat: h2:1") == 1; }, 60)) << ReadFile(out);
  ::kill(coord, SIGKILL);
  ::waitpid(coord, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return WorkerPid("h1:1", broker) == 0 && WorkerPid("h3:1", broker) == 0; }, 90));
  // The worker's own log on its host: five failed beats, then the abort.
  int most = 0;
  for (auto& e : fs::directory_iterator(hosts_[0].tmp)) {
    std::string n = e.path().filename();
    if (n.rfind("qvsupport.", 0) != 0 || e.last_write_time() < started_) continue;
    std::string t = ReadFile(e.path());
    int c = 0;
    for (size_t p = 0; (p = t.find("Error sending heartbeat", p)) != std::string::npos; ++p) ++c;
    most = std::max(most, c);
  }
  EXPECT_EQ(most, 5);
}

TEST_F(HostsTest, ReplcheckNamesMissingCopiesAndHintsAtSegdirForNoexec) {
  auto rep = Run({"replicate", "-hostfile", hostfile_});
  ASSERT_TRUE(rep.status.ok()) << rep.result.out;
  EXPECT_TRUE(Run({"replcheck", "-hostfile", hostfile_}).status.ok());
  fs::remove(hosts_[1].tmp + "/qvsupport");
  auto miss = Run({"replcheck", "-hostfile", hostfile_});
  EXPECT_FALSE(miss.status.ok());
  EXPECT_NE(miss.result.out.find("CheckReplicated(): Missing on hosts h2.\n"), std::string::npos) << miss.result.out;
  ASSERT_TRUE(Run({"replicate", "-hostfile", hostfile_}).status.ok());

  ASSERT_TRUE(HostExec("h3", true, {"mount", "-o", "remount,bind,noexec", "/tmp"}).ok());
  auto noexec = Run({"replcheck", "-hostfile", hostfile_});
  qv::Status back = HostExec("h3", true, {"mount", "-o", "remount,bind,exec", "/tmp"});
  EXPECT_TRUE(back.ok()) << back.message();
  EXPECT_FALSE(noexec.status.ok());
  EXPECT_NE(noexec.result.out.find("CheckReplicated(): Missing on hosts h3."), std::string::npos) << noexec.result.out;
  EXPECT_NE(noexec.result.out.find("exit status 126"), std::string::npos);
  EXPECT_NE(noexec.result.out.find("Please use valid alternate directory by using '-segdir' option"),
            std::string::npos);

  auto usage = Run({"replcheck"});
  EXPECT_FALSE(usage.status.ok());
  EXPECT_NE(usage.result.out.find("Empty or no hostfile supplied."), std::string::npos);
}

TEST_F(HostsTest, AnotherUsersCopyIsNeitherOverwrittenNorChanged) {
  std::string theirs = hosts_[2].tmp + "/qvsupport";
  fs::remove(theirs);
  std::ofstream(theirs) << "#!/bin/sh\nexit 0\n";
  ::chmod(theirs.c_str(), 0775);
  auto r = Run({"replicate", "-hostfile", hostfile_});
  std::string content = ReadFile(theirs);
  struct stat st {};
  ::stat(theirs.c_str(), &st);
  fs::remove(theirs);
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.result.out.find("ERROR: host h3: refusing to overwrite"), std::string::npos) << r.result.out;
  EXPECT_EQ(content, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(HostsTest, CopyFromAHostStopsWhenTheDestinationDiskIsNearlyFull) {
  std::string remote = hosts_[0].tmp + "/qvsupport_big";
  std::ofstream(remote) << std::string(4 << 20, 'b');
  ::chmod(remote.c_str(), 0644);
  uid_t uid = pw_->pw_uid;
  gid_t gid = pw_->pw_gid;
  std::string mnt = dir_ + "/small";
  fs::create_directory(mnt);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::_Exit(2);
    }
    std::ofstream(mnt + "/fill") << std::string(960 * 1024, 'f');
    ::chown(mnt.c_str(), uid, gid);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
    qv::Status s = utils::SafeGetViaSCP("h1", "/tmp/qvsupport_big", mnt, 0.1);
    if (s.message() != "There is not enough free space to complete the transfer") std::_Exit(4);
    std::_Exit(fs::exists(mnt + "/qvsupport_big") && fs::file_size(mnt + "/qvsupport_big") == (4u << 20) ? 5 : 0);
  }
  auto waited = qvtestbed::WaitChild(pid, std::chrono::seconds(240), "the copy to a full file system");
  fs::remove(remote);
  ASSERT_TRUE(waited.ok()) << waited.status().message();
  const int st = *waited;
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(HostsTest, DistShellKeepsEveryHostsOutput) {
  uid_t uid = pw_->pw_uid;
  gid_t gid = pw_->pw_gid;
  std::string home = pw_->pw_dir;
  auto hosts = hosts_;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) std::_Exit(2);
    ::setenv("HOME", home.c_str(), 1);
    std::vector<std::string> names;
    for (auto& h : hosts) names.push_back(h.name);
    auto sh = distshell::New(names, 2, false);
    for (auto& h : sh.HOSTS) h.cmd = "hostname";
    if (!sh.Execute().ok()) std::_Exit(3);
    for (auto& h : sh.HOSTS) {
      if (h.Stdout != h.Name + "\n") std::_Exit(4);
    }
    std::_Exit(0);
  }
  auto waited = qvtestbed::WaitChild(pid, std::chrono::seconds(240), "the distributed shell on every host");
  ASSERT_TRUE(waited.ok()) << waited.status().message();
  const int st = *waited;
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
