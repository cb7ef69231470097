/*
 * Checks the job logger against capturing loggers and against real files in scratch directories.
 * The fixture swaps in a capturing process-wide logger for each test and puts the earlier one
 * back, so a test can count the entries that reach the global logger and notice those that must
 * not. The last two tests open per-job files and look at their names, and one of them also at the
 * header, the row and the console line.
 */
#include "qvss/services/job_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qvss/common/config.h"
#include "qvss/test/child_process.h"
#include "qvss/test/entry_logger.h"

namespace fs = std::filesystem;

namespace {

using Capture = qvss::testing::EntryLogger;

// Makes `c` the process-wide logger for the test's duration.
class JobLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qvss::GloggerShared();
    global_ = std::make_shared<Capture>();
    qvss::InitGlobalLogger(global_);
  }
  // The global logger outlives the fixture, so without this step later code would keep writing to
  // this test's capture.
  void TearDown() override { qvss::InitGlobalLogger(saved_); }
  std::shared_ptr<qvss::Logger> saved_;
  std::shared_ptr<Capture> global_;
};

}  // namespace

TEST_F(JobLoggerTest, StampsCutIdAndFollowsGlogger) {
  services::JobLogger jl;
  // Without an id the field is still written, as an empty string; at() would throw if it were
  // missing.
  jl.Info("before id");
  jl.SetLoggerJobId("0123456789abcdef0123456789abcdef");
  jl.Warnf("w %d", 1);
  ASSERT_EQ(global_->entries.size(), 2u);
  EXPECT_EQ(global_->entries[0].fields.at("jobId"), "");
  EXPECT_EQ(global_->entries[1].fields.at("jobId"), "01234567");
  EXPECT_EQ(global_->entries[1].level, qvss::LogLevel::Warn);

  jl.SetLoggerJobId("abcde");
  // The process-wide logger at the moment of each call.
  auto other = std::make_shared<Capture>();
  // jl wraps nothing, so the next entry must land in the new global logger without any call that
  // tells jl about it.
  qvss::InitGlobalLogger(other);
  jl.WithField("k", "v").Error("e");
  ASSERT_EQ(other->entries.size(), 1u);
  EXPECT_EQ(other->entries[0].fields.at("jobId"), "abcde");
  EXPECT_EQ(other->entries[0].fields.at("k"), "v");
  jl.WithFields({{"jobId", "override"}}).Info("x");
  EXPECT_EQ(other->entries[1].fields.at("jobId"), "override");

  jl.CloseLogger();  // wraps none: nothing is closed
  EXPECT_EQ(other->closed, 0);
}

TEST_F(JobLoggerTest, SetLoggerUnwrapsAndCloseSparesGlogger) {
  auto own = std::make_shared<Capture>();
  auto first = std::make_shared<services::JobLogger>(own);
  first->SetLoggerJobId("jobAAAAAAAA");
  services::JobLogger second;
  second.SetLoggerJobId("jobB");
  // The cast to the base type picks the shared_ptr overload, which has to recognise the job logger
  // at run time. Both the inner logger and the id, cut from jobAAAAAAAA to jobAAAAA, replace what
  // second had.
  second.SetLogger(std::static_pointer_cast<qvss::Logger>(first));
  EXPECT_EQ(second.GetLogger(), own);
  EXPECT_EQ(second.GetLoggerJobId(), "jobAAAAA");
  second.SetLogger(std::shared_ptr<qvss::Logger>());  // no change
  EXPECT_EQ(second.GetLogger(), own);
  second.Info("to own");
  EXPECT_EQ(own->entries.size(), 1u);
  EXPECT_TRUE(global_->entries.empty());
  second.CloseLogger();
  EXPECT_EQ(own->closed, 1);

  services::JobLogger onGlobal;
  // Here the global logger is wrapped explicitly, so CloseLogger must recognise it by its address
  // rather than by a null pointer.
  onGlobal.SetLogger(qvss::GloggerShared());
  onGlobal.CloseLogger();
  EXPECT_EQ(global_->closed, 0);
}

TEST_F(JobLoggerTest, TravelsInContext) {
  qv::Context bg = qv::Context::Background();
  EXPECT_EQ(&services::ContextEffectiveLogger(bg), &qvss::Glogger());
  services::JobLogger jl;
  jl.SetLoggerJobId("ctxjob");
  qv::Context ctx = jl.NewContextWithLogger(bg);
  // The lookup has to work through a derived context, not just through the one the value was
  // attached to.
  auto child = qv::WithCancel(ctx);
  services::ContextEffectiveLogger(child.ctx).Info("via context");
  ASSERT_EQ(global_->entries.size(), 1u);
  EXPECT_EQ(global_->entries[0].fields.at("jobId"), "ctxjob");
}

TEST_F(JobLoggerTest, OwnFileWithJobIdColumnAndConsoleEvenAsDaemon) {
  fs::path dir = qvss::testing::ScratchDir("joblog");
  // Daemon mode turns off the console echo in NewLogger, while NewJobLogger does not ask about it.
  setenv("QVSS_DAEMON", "true", 1);
  services::LoggerOption o;
  // Each slash becomes an underscore, giving qvss_orders_.._x, so the file stays directly in dir.
  o.ProgramName = "qvss_orders/../x";
  o.Dir = dir.string();
  auto made = services::NewJobLogger(o);
  ASSERT_TRUE(made.ok()) << made.status().message();
  services::JobLogger jl;
  jl.SetLogger(std::static_pointer_cast<qvss::Logger>(*made));
  jl.SetLoggerJobId("feedbeef00");
  ::testing::internal::CaptureStdout();
  jl.Info("hello");
  std::string console = ::testing::internal::GetCapturedStdout();
  jl.CloseLogger();
  unsetenv("QVSS_DAEMON");
  EXPECT_NE(console.find("feedbeef " + std::to_string(getpid()) + " [INFO] hello"), std::string::npos) << console;
  EXPECT_TRUE(global_->entries.empty());

  // A default-constructed directory_iterator marks the end of the range.
  std::vector<fs::path> files{fs::directory_iterator(dir), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename();
  EXPECT_EQ(name.rfind("qvss_orders_.._x_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".log");
  std::ifstream in(files[0]);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.rfind("timestamp,job_id,pid,level,message\n", 0), 0u);
  EXPECT_NE(text.find(",feedbeef," + std::to_string(getpid()) + ",info,hello\n"), std::string::npos) << text;

  // The level is parsed before a file is opened, so this call fails without creating one.
  o.BackendLevel = "verbose";
  auto bad = services::NewJobLogger(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("NewJobLogger failed: ", 0), 0u);
}

TEST_F(JobLoggerTest, SetupFollowsSplitByJob) {
  common::Config cfg = common::NewDefaultConfig();
  services::JobLogger plain;
  ASSERT_TRUE(services::SetupJobLogger(plain, cfg, "orders", "0123456789abcdef").ok());
  plain.Info("main log");
  ASSERT_EQ(global_->entries.size(), 1u);
  EXPECT_EQ(global_->entries[0].fields.at("jobId"), "01234567");

  fs::path dir = qvss::testing::ScratchDir("setup");
  // Any non-empty value selects a file per job.
  cfg.logging->SplitByJob = "StartTime";
  cfg.SetLoggingDir(dir.string());
  services::JobLogger own;
  ASSERT_TRUE(services::SetupJobLogger(own, cfg, "orders", "abc").ok());
  ::testing::internal::CaptureStdout();
  own.Info("own file");
  ::testing::internal::GetCapturedStdout();
  own.CloseLogger();
  EXPECT_EQ(global_->entries.size(), 1u);  // only into its own file
  std::vector<fs::path> files{fs::directory_iterator(dir), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("qvss_orders_", 0), 0u);
}
