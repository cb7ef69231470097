/*
 * Checks the log formats, the loggers built on them and the rotation of their files, comparing
 * whole lines and whole files with literal text. The LogFiles fixture replaces the clock by a
 * fixed time, so that timestamps and file names can be predicted. The rotation test instead drives
 * a child process by lines and signals, and reads the directory only after the child has ended.
 */
#include "qvss/services/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvss/services/log_formatter.h"
#include "qvss/test/child_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvss::testing::ChildProcess;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no defined order; sorting makes the result repeatable.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2026-03-04 05:06:07.123456789 UTC, with the process in UTC.
std::chrono::system_clock::time_point FixedTime() {
  // The formats use local time, so the zone must be set, and tzset called, before a time is
  // formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  return std::chrono::system_clock::from_time_t(1772600767) + 123456789ns;
}

class LogFiles : public ::testing::Test {
 protected:
  // The clock function reads t_ through this fixture, so TearDown has to take it back before the
  // object dies. Clearing QVSS_DAEMON here also covers a test that set it and left early through a
  // failed ASSERT.
  void SetUp() override {
    t_ = FixedTime();
    services::SetNow([this] { return t_; });
    pid_ = std::to_string(getpid());
    unsetenv("QVSS_DAEMON");
  }
  void TearDown() override { services::SetNow(nullptr); }
  std::chrono::system_clock::time_point t_;
  std::string pid_;
};

}  // namespace

TEST(LogFormat, CSVQuotingAndTimes) {
  // Only a field that is exactly "\." gets quotes, so "x\." stays bare, as does the empty field.
  struct Case { const char* in; const char* out; } cases[] = {
      {"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {" lead", "\" lead\""},
      {"\\.", "\"\\.\""}, {"x\\.", "x\\."}, {"two\nlines", "\"two\nlines\""}, {"", ""}};
  for (const auto& c : cases) {
    std::string out;
    services::AppendCSVField(&out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  auto t = FixedTime();
  // The fraction is cut to the digits asked for: .123456789 gives .12345, where rounding would
  // give .12346.
  EXPECT_EQ(services::FormatLocalTime(t, services::kLineTimeLayout), "20260304 05:06:07.12345");
  EXPECT_EQ(services::FormatLocalTime(t, services::kDefaultSuffixFormat), "26-03-04_050607.123");
  EXPECT_EQ(services::FormatLocalTime(t, services::kDailySuffixFormat), "20260304");
}

TEST(LogFormat, ConsoleLines) {
  auto t = FixedTime();
  std::string pid = std::to_string(getpid());
  qvss::LogFields f{{"jobId", "abcd1234"}};
  // The message begins with a blank, so the readable line shows two in a row, and the plain line
  // keeps it without the quotes a CSV file would have.
  services::LogLine warn{t, qvss::LogLevel::Warn, &f, " msg"};
  EXPECT_EQ(services::FormatReadableConsoleLine(warn, false, true), "20260304 05:06:07 abcd1234 " + pid + " [WARNING]  msg\n");
  // Without fields the colour is still switched on and off again, around nothing.
  EXPECT_EQ(services::FormatReadableConsoleLine(warn, true, false),
            "20260304 05:06:07 \x1b[36m\x1b[0m" + pid + " \x1b[33m[WARNING]\x1b[0m:  msg\n");
  EXPECT_EQ(services::FormatPlainConsoleLine(warn), "20260304 05:06:07.12345," + pid + ",warning, msg\n");
}

TEST_F(LogFiles, MainLogGoldenLinesAndAppendWithoutSecondHeader) {
  std::string dir = qvss::testing::ScratchDir("mainlog");
  services::LoggerOption o;
  o.ProgramName = "qvss";
  o.Dir = dir;
  o.IncludeFields = true;
  o.Header = services::LogHeaderWithJobId;
  o.DisableRotate = true;
  // The file follows this level and not the frontend level, so the Debug line below must be
  // missing from it. The second CloseLogger call checks that closing twice does no harm.
  o.BackendLevel = "info";
  o.FrontendLevel = "debug";
  {
    auto l = services::NewLogger(o);
    ASSERT_TRUE(l.ok()) << l.status().message();
    (*l)->Info("a,b");
    (*l)->WithField("jobId", "12345678").Warn(" lead");
    (*l)->Debug("not written");
    (*l)->CloseLogger();
    (*l)->CloseLogger();
  }
  {
    // A second start within the same millisecond appends to the same file.
    auto l = services::NewLogger(o);
    ASSERT_TRUE(l.ok());
    (*l)->Error("again");
    (*l)->CloseLogger();
  }
  auto files = FilesIn(dir);
  // The clock stands still, so both loggers arrive at the same name; one file proves that the
  // second start appended.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::path(files[0]).filename(), "qvss_26-03-04_050607.123.log");
  std::string ts = "20260304 05:06:07.12345";
  // The header occurs once although two loggers wrote here. Lines logged without a jobId carry "-"
  // in that column.
  EXPECT_EQ(ReadFile(files[0]), "timestamp,job_id,pid,level,message\n" +
                                    ts + ",-," + pid_ + ",info,\"a,b\"\n" +
                                    ts + ",12345678," + pid_ + ",warning,\" lead\"\n" +
                                    ts + ",-," + pid_ + ",error,again\n");
}

TEST_F(LogFiles, ClientLogAndProgressLogGoldenLines) {
  std::string dir = qvss::testing::ScratchDir("clientlog");
  services::LoggerOption o;
  o.ProgramName = "qvsscli";
  o.Dir = dir;
  // The daily suffix names the file by date alone. IncludeFields is left unset, so neither the
  // header nor the line has a job_id column.
  o.DatetimeSuffixFormat = services::kDailySuffixFormat;
  o.DisableRotate = true;
  auto cli = services::NewLogger(o);
  ASSERT_TRUE(cli.ok());
  (*cli)->Infof("x=%d", 1);
  (*cli)->CloseLogger();
  EXPECT_EQ(ReadFile(dir + "/qvsscli_20260304.log"),
            "timestamp,pid,level,message\n20260304 05:06:07.12345," + pid_ + ",info,x=1\n");

  // A progress line has no level, and its message is cut at the commas: "7,a,b" fills three
  // columns after the pid.
  services::LoggerOption p;
  p.ProgramName = "qvkafka_progress_job1";
  p.Dir = dir;
  auto prog = services::NewProgressLogger(p);
  ASSERT_TRUE(prog.ok());
  (*prog)->Info("7,a,b");
  (*prog)->CloseLogger();
  EXPECT_EQ(ReadFile(dir + "/qvkafka_progress_job1_26-03-04_050607.123.log"),
            std::string(services::ProgressLogHeader) + "20260304 05:06:07.12345," + pid_ + ",7,a,b\n");
}

TEST_F(LogFiles, BadLevelAndUnwritableDirectoryFail) {
  services::LoggerOption o;
  o.Dir = qvss::testing::ScratchDir("badlevel");
  // An unknown level name is refused, while the upper-case "TRACE" below is accepted.
  o.BackendLevel = "loud";
  EXPECT_FALSE(services::NewLogger(o).ok());
  o.BackendLevel = "TRACE";
  o.DisableRotate = true;
  EXPECT_TRUE(services::NewLogger(o).ok());
  // Directories cannot be created under /proc, even by root. The level is still the accepted
  // "TRACE", so this failure comes from the path.
  o.Dir = "/proc/no/such/dir";
  EXPECT_FALSE(services::NewLogger(o).ok());
}

TEST(LogPolicies, NextRotation) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int h, int m, int s, std::chrono::milliseconds ms) {
    return std::chrono::system_clock::from_time_t(1772582400 + h * 3600 + m * 60 + s) + ms;  // 2026-03-04
  };
  const auto& p = services::TimeRotatePolicies();
  // A policy returns the time left until the next rotation. At 10:59:59.500 the hour ends in 500
  // ms; exactly at midnight the daily policy gives a full 24 hours and not zero.
  EXPECT_EQ(p.at("Hourly")(at(10, 59, 59, 500ms)), 500ms);
  EXPECT_EQ(p.at("Daily")(at(23, 0, 0, 0ms)), 1h);
  EXPECT_EQ(p.at("Daily")(at(0, 0, 0, 0ms)), 24h);
}

TEST(LogFiles2, SafeNames) {
  // Slashes and NUL bytes become underscores while dots stay. The second input needs its explicit
  // length, as a plain literal would end at the NUL.
  EXPECT_EQ(services::SafeFileNamePart("qvss_../../etc/x"), "qvss_.._.._etc_x");
  EXPECT_EQ(services::SafeFileNamePart(std::string("a\0b", 3)), "a_b");
}

// SIGUSR2 moves the main log to a new file while lines are being written;
// every line lands in exactly one file, each file starts with its header, and
// the progress log stays; SIGUSR1 then moves the progress log alone.
TEST(LogRotation, SignalsInChildProcess) {
  std::string dir = qvss::testing::ScratchDir("rotate");
  ChildProcess c({"rotate", dir});
  ASSERT_TRUE(c.WaitForLine("ready"));
  // The burst goes on until the rotation happened, then writes some more.
  c.WriteLine("burst");
  ASSERT_TRUE(c.WaitForLine("burst started"));
  c.Signal(SIGUSR2);
  std::vector<std::string> seen;
  ASSERT_TRUE(c.WaitFor([](const std::string& l) { return l.rfind("burst done ", 0) == 0; }, &seen));
  // "burst done " is 11 characters long; the number after it is how many lines the child wrote,
  // the reference for the count at the end.
  int written = std::stoi(seen.back().substr(11));
  // The note of the rotation may come before or after the end of the burst.
  auto rotate_note = [](const std::string& l) { return l.rfind("qvss log file rotate at ", 0) == 0; };
  // The wait above has already consumed the lines in seen. Waiting again for a note that is among
  // them would fail, so it is awaited only when absent.
  if (std::none_of(seen.begin(), seen.end(), rotate_note)) {
    ASSERT_TRUE(c.WaitFor(rotate_note));
  }
  // Each step waits for the child's reply: p1 must be logged before SIGUSR1 goes out, and the
  // rotation reported before p2 is sent. Otherwise both lines could land in one file.
  c.WriteLine("progress p1");
  ASSERT_TRUE(c.WaitForLine("logged"));
  c.Signal(SIGUSR1);
  ASSERT_TRUE(c.WaitFor([](const std::string& l) { return l.rfind("progress log file rotate at ", 0) == 0; }));
  c.WriteLine("progress p2");
  ASSERT_TRUE(c.WaitForLine("logged"));
  c.WriteLine("quit");
  EXPECT_EQ(c.Wait(), 0);

  int main_files = 0, progress_files = 0, lines = 0;
  for (const auto& f : FilesIn(dir)) {
    std::string text = ReadFile(f);
    std::string name = fs::path(f).filename();
    if (name.rfind("qvss_", 0) == 0) {
      ++main_files;
      EXPECT_EQ(text.rfind(services::LogHeaderWithJobId, 0), 0u) << name;
      std::istringstream in(text);
      std::string l;
      // Drops the header; of the remaining lines only those of the burst are counted.
      std::getline(in, l);
      while (std::getline(in, l)) {
        if (l.find(",info,line ") != std::string::npos) ++lines;
      }
    } else if (name.rfind("progress_", 0) == 0) {
      ++progress_files;
      EXPECT_EQ(text.rfind(services::ProgressLogHeader, 0), 0u) << name;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << name;  // header and one line
    }
  }
  EXPECT_EQ(main_files, 2);
  EXPECT_EQ(progress_files, 2);
  // A line lost in the rotation would make the sum too small, a line written to both files too
  // large.
  EXPECT_EQ(lines, written);
}

TEST_F(LogFiles, ConsoleEchoFollowsLevelsAndDaemonMode) {
  services::LoggerOption o;
  o.Dir = qvss::testing::ScratchDir("console");
  o.DisableRotate = true;
  o.BackendLevel = "info";
  o.FrontendLevel = "debug";
  // Selects the comma-separated console form. "hidden" would pass the frontend level, but the
  // backend level is info and it must not appear.
  o.EnableFrontendCSVLog = true;
  auto l = services::NewLogger(o);
  ASSERT_TRUE(l.ok());
  ::testing::internal::CaptureStdout();
  (*l)->Debug("hidden");
  (*l)->Warn(" shown");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "20260304 05:06:07.12345," + pid_ + ",warning, shown\n");
  (*l)->CloseLogger();

  // Set before the logger is created; even an error must then leave stdout empty.
  setenv("QVSS_DAEMON", "true", 1);
  auto d = services::NewLogger(o);
  ASSERT_TRUE(d.ok());
  ::testing::internal::CaptureStdout();
  (*d)->Error("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  (*d)->CloseLogger();
  unsetenv("QVSS_DAEMON");
}
