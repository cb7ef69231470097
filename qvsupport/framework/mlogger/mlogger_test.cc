/*
 * Compares the exact text that reaches a file, a string or a recording connection with what the
 * log targets and the Mlogger above them should have written. Console targets write to a
 * ScratchFile's descriptor, buffered ones to a path from Unique or to a string. Bodies that end
 * the process run in a child through EXPECT_EXIT. The forwarding target lives as long as the
 * process, so the two RPC tests install a fresh global Mlogger first.
 */
#include "qvsupport/framework/mlogger/mlogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qvsupport/framework/mlogger/rpc_logger.h"
#include "qvsupport/framework/mlogger/stdout_logger.h"

namespace mlogger {
namespace {

// A scratch file that a console target can write to by descriptor.
class ScratchFile {
 public:
  ScratchFile() {
    // mkstemp replaces the X characters in place, so this must be a writable array, and path_ can
    // only be copied from it afterwards.
    char tmpl[] = "/tmp/qvsupport_mlogger_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Opens the path afresh, so reading starts at the beginning wherever the writes have left the
  // offset of fd_.
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

// The counter separates calls within a process and the process ID separates concurrent runs. The
// file itself is not created, because BufferedIOLoggerForFile refuses a path that exists.
std::string Unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return "/tmp/" + stem + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + ".log";
}

TEST(StdoutLoggerTest, ColourAndMonochromeLines) {
  ScratchFile colour, mono;
  StdoutLogger c(INFO, PANIC, true, colour.fd());
  StdoutLogger m(INFO, PANIC, false, mono.fd());
  for (Logger* l : {static_cast<Logger*>(&c), static_cast<Logger*>(&m)}) {
    l->Output(INFO, "plain\n");
    l->Output(WARN, "careful\n");
    l->Output(ERROR, "bad\n");
    l->Output(PANIC, "worst\n");
    // DEBUG lies below the window's minimum of INFO, so neither expected text holds this line.
    l->Output(DEBUG, "hidden\n");
  }
  // The newline belongs to the text and therefore comes before the reset sequence. INFO has
  // neither colour nor reset.
  EXPECT_EQ(colour.Read(),
            "plain\n\x1b[33mWARN: careful\n\x1b[0m\x1b[31mERROR: bad\n\x1b[0m\x1b[31mPANIC: worst\n\x1b[0m");
  EXPECT_EQ(mono.Read(), "plain\nWARN: careful\nERROR: bad\nPANAIC: worst\n");
}

TEST(LevelWindowTest, ReversedAndClampedLevels) {
  ScratchFile f;
  StdoutLogger l(ERROR, INFO, false, f.fd());  // levels 3 and 1
  StdoutLogger high(9, 7, false, f.fd());     // both above PANIC: PANIC only
  for (unsigned lv = DEBUG; lv <= PANIC; ++lv) {
    l.Output(lv, std::to_string(lv) + "\n");
    high.Output(lv, "h" + std::to_string(lv) + "\n");
  }
  // Both targets append to one descriptor, so lines stand in call order: l passes levels 1 to 3,
  // and high passes 5 alone.
  EXPECT_EQ(f.Read(), "1\nWARN: 2\nERROR: 3\nPANAIC: h5\n");
}

TEST(BufferedIOLoggerTest, FileGetsLevelPrefixesAndIsPrivate) {
  std::string path = Unique("qvsupport_buffered");
  auto target = BufferedIOLoggerForFile(INFO, PANIC, path);
  ASSERT_TRUE(target.ok()) << target.status().message();
  Mlogger m({*target});
  m.Debugln("not yet");
  m.Infoln("info %d", 1);
  // The f calls bring their own newline, while the ln calls have one added.
  m.Warnf("warn %s\n", "x");
  m.Errorln("error");
  m.FatalfNoExit("fatal\n");
  m.EnableDebug();
  m.Debugf("now %q\n", "seen");
  // Every line reaches the file before Output returns: read without closing.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "info 1\nWARN: warn x\nERROR: error\nFATAL: fatal\nDEBUG: now \"seen\"\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*target)->DestroyLogger().ok());
  ::unlink(path.c_str());
}

TEST(BufferedIOLoggerTest, RefusesExistingFilesAndLinks) {
  std::string existing = Unique("qvsupport_existing");
  std::string link = Unique("qvsupport_link");
  std::string victim = Unique("qvsupport_victim");
  { std::ofstream(existing) << "keep"; }
  // The victim does not exist, so the link dangles. An open that followed the link would create
  // the victim, which the stat below would notice.
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_FALSE(BufferedIOLoggerForFile(INFO, PANIC, existing).ok());
  EXPECT_FALSE(BufferedIOLoggerForFile(INFO, PANIC, link).ok());
  struct stat st;
  EXPECT_NE(::stat(victim.c_str(), &st), 0) << "a link must not create its target";
  std::ifstream in(existing);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  ::unlink(existing.c_str());
  ::unlink(link.c_str());
}

TEST(BufferedIOLoggerTest, LongLinesPassThroughTheBuffer) {
  std::string text;
  auto l = std::make_shared<BufferedIOLogger>(INFO, PANIC, StringWriter(&text));
  std::string big(10000, 'x');
  l->Output(WARN, big + "\n");
  // The whole line is 10,007 characters long: six for the prefix, 10,000 for the text and one
  // newline.
  EXPECT_EQ(text, "WARN: " + big + "\n");
}

TEST(MloggerTest, EnableDebugReachesEveryTarget) {
  std::string a, b;
  Mlogger m({std::make_shared<BufferedIOLogger>(INFO, PANIC, StringWriter(&a)),
             std::make_shared<BufferedIOLogger>(WARN, ERROR, StringWriter(&b))});
  m.Debugln("one");
  EXPECT_FALSE(m.Debug());
  m.EnableDebug();
  EXPECT_TRUE(m.Debug());
  m.Debugln("two");
  // EnableDebug has already lowered the second target's minimum to DEBUG, so the line is missing
  // from b because StdoutLog skips that target, not because of its window.
  m.StdoutLog(INFO, "first only\n");
  EXPECT_EQ(a, "DEBUG: two\nfirst only\n");
  EXPECT_EQ(b, "DEBUG: two\n");
}

TEST(MloggerDeathTest, FatallnWritesEveryTargetThenExitsWithOne) {
  // A fast-style death test forks, so the child inherits this path. A child that reran the test
  // would compute another one, since Unique includes the process ID.
  std::string path = Unique("qvsupport_fatal");
  // A failure to open the file exits with 9, which cannot be mistaken for the expected 1.
  EXPECT_EXIT(
      {
        auto t = BufferedIOLoggerForFile(INFO, PANIC, path);
        if (!t.ok()) std::_Exit(9);
        Mlogger m({*t});
        m.Fatalln("giving up on %s", "it");
      },
      testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "FATAL: giving up on it\n");
  ::unlink(path.c_str());
}

TEST(MloggerDeathTest, PanicEndsWithStatusTwoAndTheText) {
  // The last argument is a pattern searched for in the child's standard error.
  EXPECT_EXIT(
      {
        Mlogger m;
        m.Panicf("broken %d", 7);
      },
      testing::ExitedWithCode(2), "panic: broken 7");
}

// Records what a coordinator's logger service would receive.
class RecordingConnection : public LogConnection {
 public:
  // Runs on the sender's thread while WaitFor runs on the test's, hence the lock around got.
  qv::Status LogMessage(const rpc::RPCLogMessage& msg) override {
    std::lock_guard lk(mu);
    got.push_back(msg);
    cv.notify_all();
    return qv::Status::OK();
  }
  // Returns whatever has arrived after 30 seconds, so a lost line shows as a wrong size and not as
  // a hang.
  std::vector<rpc::RPCLogMessage> WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
    return got;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<rpc::RPCLogMessage> got;
};

TEST(RPCLoggerTest, ForwardsInOrderAndPercentSurvivesReformatting) {
  auto conn = std::make_shared<RecordingConnection>();
  SetMlog(std::make_shared<Mlogger>());
  int dials = 0;
  LogDialer dial = [&](const std::string& addr) -> qv::Result<std::shared_ptr<LogConnection>> {
    ++dials;
    EXPECT_EQ(addr, "127.0.0.1:50000");
    return std::static_pointer_cast<LogConnection>(conn);
  };
  auto t1 = SetupRPCLogger(INFO, PANIC, "host1:1", "127.0.0.1:50000", dial);
  auto t2 = SetupRPCLogger(INFO, PANIC, "host1:1", "127.0.0.1:50000", dial);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(t1->get(), t2->get());
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(Mlog()->Loggers().size(), 1u);

  // Infoln turns "%%" into "%", the target doubles it again in Msg, and the Sprintf below undoes
  // that. With 25 lines for a queue of 10, some calls may block until the sender makes room.
  for (int i = 0; i < 25; ++i) Mlog()->Infoln("line %d at 100%%", i);
  Mlog()->Debugln("filtered");
  Mlog()->Errorln("last");
  auto got = conn->WaitFor(26);
  ASSERT_EQ(got.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(got[i].WorkerID, "host1:1");
    EXPECT_EQ(got[i].Severity, INFO);
    // The coordinator formats the text again; the line comes back whole.
    EXPECT_EQ(qv::Sprintf(got[i].Msg), "line " + std::to_string(i) + " at 100%\n");
  }
  // The forwarded text has no level prefix, since the level travels in Severity.
  EXPECT_EQ(got[25].Msg, "last\n");
  EXPECT_EQ(got[25].Severity, ERROR);
  SetMlog(std::make_shared<Mlogger>());
}

TEST(RPCLoggerTest, DialFailureAttachesNothing) {
  // The process's forwarding target may already exist from another test: the
  // threadsafe style runs the dial path in a freshly started copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status carries the verdict: 0 only if the call failed with the dialer's own message
  // and the Mlogger still has no target.
  EXPECT_EXIT(
      {
        SetMlog(std::make_shared<Mlogger>());
        auto r = SetupRPCLogger(INFO, PANIC, "w", "127.0.0.1:1", [](const std::string&) -> qv::Result<std::shared_ptr<LogConnection>> {
          return qv::NewError("connection refused");
        });
        std::_Exit(!r.ok() && r.status().message() == "connection refused" && Mlog()->Loggers().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mlogger
