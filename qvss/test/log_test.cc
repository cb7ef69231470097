/*
 * Drives the logger's level operations through a capturing logger and checks the message, level
 * and fields of what was kept. Fatal needs a death test, because it ends the process.
 */
#include "qvss/log.h"
#include "qvss/test/entry_logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Debug and trace entries are dropped.
struct Capture : qvss::testing::EntryLogger {
  Capture() : EntryLogger(qvss::LogLevel::Info) {}
};

}  // namespace

TEST(Logger, LevelOperationsJoinAndFormat) {
  Capture c;
  // Info puts a space only between neighbours that are both non-strings, hence "ab1 2c"; Infoln
  // separates all operands.
  c.Info("a", "b", 1, 2, "c");
  c.Infoln("a", "b", 1);
  c.Printf("%d-%s", 7, "x");
  c.Warning("w");
  c.Debug("dropped");
  c.Error(qv::NewError("bad"));
  // Six calls leave five entries, since the Debug one is dropped.
  ASSERT_EQ(c.entries.size(), 5u);
  EXPECT_EQ(c.entries[0].message, "ab1 2c");
  EXPECT_EQ(c.entries[1].message, "a b 1");
  EXPECT_EQ(c.entries[2].message, "7-x");
  EXPECT_EQ(c.entries[2].level, qvss::LogLevel::Info);
  EXPECT_EQ(c.entries[3].level, qvss::LogLevel::Warn);
  EXPECT_EQ(c.entries[4].message, "bad");
  EXPECT_EQ(c.entries[4].level, qvss::LogLevel::Error);
}

TEST(Logger, EntriesCarryFieldsAndPanicThrows) {
  Capture c;
  c.WithField("jobId", "12345678").WithError(qv::NewError("e")).Warnf("x%d", 1);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].fields.at("jobId"), "12345678");
  EXPECT_EQ(c.entries[0].fields.at("error"), "e");
  try {
    c.Panicf("gone %s", "wrong");
    FAIL();
  } catch (const qvss::LogPanic& p) {
    EXPECT_EQ(p.message, "gone wrong");
  }
  // The entry is written before the exception leaves Panicf.
  EXPECT_EQ(c.entries.back().level, qvss::LogLevel::Panic);
  EXPECT_EQ(std::string(qvss::LogLevelName(qvss::LogLevel::Warn)), "warning");
  EXPECT_EQ(std::string(qvss::LogLevelName(static_cast<qvss::LogLevel>(42))), "unknown");
}

TEST(LoggerDeathTest, FatalExitsWithOne) {
  Capture c;
  // Runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(c.Fatalf("end %d", 1), ::testing::ExitedWithCode(1), "");
}
