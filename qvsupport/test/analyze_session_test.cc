// analyze_session: which process titles count as busy for a session, the
// progress bar, the refusals at start, and the segment mode as the
// coordinator starts it on a host: a fake backend (a sleeper started under
// the name postgres) traced, dumped and packed into the host archive, and a
// process stuck in state D stopping the host's collection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "program_runner.h"
#include "qvsupport/tools/analyzesession/analyzesession.h"

namespace qvsupport_test {
namespace {

namespace fs = std::filesystem;

TEST(AnalyzeSessionParse, IdleTitlesAreSkippedBeforeBusyOnesMatch) {
  const std::string ps =
      "    PID COMMAND\n"
      "  101 postgres: 5432, qvadmin db 127.0.0.1(4000) con12 seg0 cmd4 SELECT\n"
      "  102 postgres: 5432, qvadmin db 127.0.0.1(4001) con12 seg0 idle in transaction\n"
      "  103 postgres: 5432, qvadmin db 127.0.0.1(4002) con120 seg1 cmd2 MPPEXEC SELECT\n"
      "  104 postgres: 5432, qvadmin db con1234 cmd1 UPDATE\n"
      "  105 postgres: 5432, qvadmin db con13 cmd1 SELECT\n"
      "  106 postgres: 5432, qvadmin db con12 idle\n"
      "  107 postgres: 5432, logger process\n"
      "  99999999999 postgres: 5432, qvadmin db con12 cmd1 SELECT\n";
  auto found = analyzesession::ParseProcessList(ps, "h1", "12");
  std::vector<int> ids;
  for (const auto& p : found) {
    ids.push_back(p.Pid);
    EXPECT_EQ(p.Hostname, "h1");
  }
  EXPECT_EQ(ids, (std::vector<int>{101, 103, 104}));
  ASSERT_FALSE(found.empty());
  // Groups 2, 3 and 4 joined by blanks.
  EXPECT_EQ(found[0].Command, "postgres: 5432, qvadmin db 127.0.0.1(4000)  con12  seg0 cmd4 SELECT");
  EXPECT_TRUE(analyzesession::ParseProcessList(ps, "h1", "7").empty());

  // Anyone may give a process a title of a megabyte: it is matched as any other.
  const std::string huge = "  200 postgres: " + std::string(1 << 20, 'a') + " con12 cmd1 SELECT\n";
  auto big = analyzesession::ParseProcessList(huge, "h1", "12");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].Pid, 200);
  EXPECT_TRUE(big[0].Command.ends_with(" con12  cmd1 SELECT")) << big[0].Command.substr(big[0].Command.size() - 40);
}

TEST(AnalyzeSessionParse, ProgressBarLines) {
  EXPECT_EQ(analyzesession::ProgressBarLine(5, 50), "|=====>" + std::string(45, ' ') + "|[%10]");
  EXPECT_EQ(analyzesession::ProgressBarLine(1, 45), "|=>" + std::string(49, ' ') + "|[%2]");
  EXPECT_EQ(analyzesession::ProgressBarLine(45, 45), "|" + std::string(50, '=') + ">|[%100]");
}

// The program with QVHOME set and a scratch working directory.
class AnalyzeSessionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(QV_BINARY_DIR) / "analyze-session-test" / std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(-p, SIGKILL);
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  ProgramRun Run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    env.emplace("QVHOME", "/tmp");
    std::vector<std::string> a = {"analyze_session"};
    a.insert(a.end(), args.begin(), args.end());
    return program_.Run(a, env, dir_.string());
  }
  // A fake backend: sleep started under the name postgres with a title.
  pid_t FakeBackend(const std::string& title) {
    if (!fs::exists(dir_ / "bin/postgres")) fs::create_symlink("/bin/sleep", dir_ / "bin/postgres");
    pid_t p = fork();
    if (p == 0) {
      std::string prog = (dir_ / "bin/postgres").string();
      execl(prog.c_str(), title.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(p);
    return p;
  }
  // A process in state D: a parent waiting for its vfork child.
  pid_t StuckProcess() {
    pid_t p = fork();
    if (p == 0) {
      setpgid(0, 0);  // the test ends the child with its parent
      if (vfork() == 0) {
        sleep(300);
        _exit(0);
      }
      _exit(0);
    }
    children_.push_back(p);
    for (int i = 0; i < 50 && !Contains(Sh("ps -o stat= -p " + std::to_string(p)), "D"); ++i) usleep(100000);
    return p;
  }
  Program program_;
  fs::path dir_;
  std::vector<pid_t> children_;
};

TEST_F(AnalyzeSessionProgram, RefusalsAtStart) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {}, "-session not specified"},
      {{"-session", "12;touch x"}, {}, "-session must be a number"},
      {{"-session", "1.2"}, {}, "-session must be a number"},
      {{"-session", "12", "-free-space", "101"}, {}, "-free-space must be between 0 and 100"},
      {{"-session", "12", "-free-space", "-1"}, {}, "-free-space must be between 0 and 100"},
      {{"-session", "12", "-timestamp", "../x"}, {}, "-timestamp \"../x\" may hold only letters"},
      {{"-session", "12"}, {{"QVHOME", ""}}, "$QVHOME is not set and needs to be set"},
      {{"-session", "12"}, {{"QVHOME", "/nonexistent-qvhome"}}, "Detected problem with $QVHOME"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_NE(r.status, 0) << c.error;
    EXPECT_TRUE(Contains(r.out + r.err, c.error)) << c.error << "\n" << r.out << r.err;
  }
  auto help = Run({});
  EXPECT_TRUE(Contains(help.out, "QVDB session id which is referenced in pg_stat_activity")) << help.out;
  EXPECT_FALSE(Contains(help.out, "-seghostname")) << help.out;
  // Nothing was made in the working directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AnalyzeSessionProgram, SegmentModeStopsAtAStuckProcess) {
  pid_t stuck = StuckProcess();
  pid_t busy = FakeBackend("postgres: 5432, qvadmin db con12 cmd3 SELECT");
  fs::path folder = dir_ / "analyze_session_h2_con12_T";
  auto r = Run({"-segment", "-session", "12", "-timestamp", "T", "-seghostname", "h2", "-segment-dir",
                folder.string(), "-pids", std::to_string(busy) + "," + std::to_string(stuck)});
  EXPECT_NE(r.status, 0);
  const std::string all = r.out + r.err;
  EXPECT_TRUE(Contains(all, "OS is reporting pid " + std::to_string(stuck) + " has the following flag set D"))
      << all;
  EXPECT_TRUE(Contains(all, "One or more pids are suspected to be stuck in IO wait or Zombied")) << all;
  EXPECT_FALSE(Contains(all, "Starting process tracing")) << all;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder.string() + ".tgz"));

  auto bad = Run({"-segment", "-session", "12", "-segment-dir", folder.string(), "-pids", "12,x"});
  EXPECT_TRUE(Contains(bad.out + bad.err, "Parsing pid string from 12,x into integers failed")) << bad.out << bad.err;
}

// One real collection: the process collector traces for up to 30 seconds.
TEST_F(AnalyzeSessionProgram, SegmentModeArchivesTracesAndThePackedCore) {
  if (Sh("command -v gcore").empty()) GTEST_SKIP() << "gcore is not installed";
  pid_t busy = FakeBackend("postgres: 5432, qvadmin db con12 cmd3 SELECT");
  usleep(200000);
  fs::path folder = dir_ / "analyze_session_h1_con12_T";
  auto r = Run({"-segment", "-verbose", "-session", "12", "-timestamp", "T", "-seghostname", "h1", "-free-space",
                "0.001", "-segment-dir", folder.string(), "-pids", std::to_string(busy)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The trace ends within the collection's budget instead of being cut off
  // when the collector stops waiting.
  EXPECT_TRUE(Contains(r.out + r.err, "stracing reached max duration for pid " + std::to_string(busy))) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out + r.err, "stracing will terminate due to stop signals")) << r.out << r.err;
  fs::path archive = folder.string() + ".tgz";
  ASSERT_TRUE(fs::exists(archive)) << r.out;
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(folder)) << "the segment folder is removed";
  std::string list = Sh("tar tzf " + archive.string());
  const std::string core = "core." + std::to_string(busy);
  EXPECT_TRUE(Contains(list, "/packcore-" + core + ".tar.gz")) << list;
  EXPECT_TRUE(Contains(list, "/process-collector-")) << list;
  EXPECT_TRUE(Contains(list, "/lsof." + std::to_string(busy) + "-")) << list;
  EXPECT_TRUE(Contains(list, "analyze_session_h1_con12_T/commands/ps/-flyCpostgres")) << list;
  EXPECT_TRUE(Contains(list, "analyze_session_h1_con12_T/etc/sysctl.conf")) << list;
  // The core went into the packed archive and is gone from the collection.
  for (size_t at = 0; (at = list.find(core, at)) != std::string::npos; at += core.size()) {
    size_t end = list.find('\n', at);
    std::string rest = list.substr(at, end - at);
    EXPECT_TRUE(rest != core) << "the core is still in the collection\n" << list;
  }
  EXPECT_TRUE(Contains(r.out + r.err, "Deleting original core file")) << r.out << r.err;
}

}  // namespace
}  // namespace qvsupport_test
