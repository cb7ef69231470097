// The load task's state table and the idle rule, without a database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "qvss/server/controller/load_task.h"
#include "qvss/server/controller/qvss_server.h"
#include "qvss/server/controller/session_manager.h"

namespace qvss::controller {
namespace {

using namespace std::chrono_literals;

// One task goes through two rounds of open, query, write and close. The order of the calls is
// itself under test, since each expectation depends on the state left by the call before it.
TEST(LoadTask, StateTable) {
  LoadTask t(nullptr);
  EXPECT_TRUE(t.StartQuery().Is(ErrOpenBeforeStartQuery));
  EXPECT_TRUE(t.StartWriter().Is(ErrOpenBeforeWrite));
  t.AbortQuery();  // only the flag
  EXPECT_TRUE(t.Close().Is(ErrOpenBeforeClose));
  ASSERT_TRUE(t.Open().ok());
  EXPECT_TRUE(t.Open().Is(ErrTaskAlreadyOpened));
  ASSERT_TRUE(t.StartQuery().ok());
  EXPECT_FALSE(t.QueryAborted());  // cleared by StartQuery
  EXPECT_TRUE(t.StartQuery().Is(ErrQueryAlreadyStarted));
  ASSERT_TRUE(t.StartWriter().ok());
  (void)t.EndWriter(3);
  EXPECT_EQ(t.DataCount(), 3);
  const qv::Status failed = qv::NewError("statement failed");
  t.EndQuery(failed);
  EXPECT_TRUE(t.QueryFinished());
  EXPECT_TRUE(t.Err().Is(failed));
  // Close hands back the error the query ended with, yet the task does get closed: the Open that
  // follows succeeds.
  EXPECT_TRUE(t.Close().Is(failed));
  // The next load starts without the earlier error.
  ASSERT_TRUE(t.Open().ok());
  EXPECT_TRUE(t.Err().ok());
  EXPECT_EQ(t.DataCount(), 0);
  ASSERT_TRUE(t.StartQuery().ok());
  // The abort has to come after StartQuery, which clears the flag.
  t.AbortQuery();
  ASSERT_TRUE(t.StartWriter().ok());
  (void)t.EndWriter(5);  // aborted: not counted
  EXPECT_EQ(t.DataCount(), 0);
  t.EndQuery(qv::Status());
  EXPECT_TRUE(t.Close().ok());
}

TEST(LoadTask, CloseWaitsForAWriterThatNeedsTheTaskLockToEnd) {
  LoadTask t(nullptr);
  ASSERT_TRUE(t.Open().ok());
  ASSERT_TRUE(t.StartWriter().ok());
  auto closed = std::async(std::launch::async, [&] { return t.Close(); });
  // The timeout shows Close held up by the open writer. EndWriter must then get through while
  // Close waits, so a Close that kept the task lock during its wait would hang here.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  (void)t.EndWriter(0);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
}

TEST(LoadTask, StripsTheHeaderCopiesOfACsvLoad) {
  LoadTask t(nullptr);
  t.SetHeaderRowEnd("\n");
  EXPECT_EQ(t.StripHeader("k,v\n1,a\n", '"', '"'), "1,a\n");
  EXPECT_EQ(t.StripHeader("k,v\n2,b\n", '"', '"'), "2,b\n");
  // A block that does not begin with the header passes whole, so no data row is lost.
  EXPECT_EQ(t.StripHeader("3,c\n", '"', '"'), "3,c\n");
  t.SetHeaderRowEnd("");
  EXPECT_EQ(t.StripHeader("k,v\n1,a\n", '"', '"'), "k,v\n1,a\n");
  // The header is one record, also when a quoted field of it breaks the line.
  t.SetHeaderRowEnd("\n");
  EXPECT_EQ(t.StripHeader("\"k\nkey\",v\n1,a\n", '"', '"'), "1,a\n");
  EXPECT_EQ(t.StripHeader("\"k\nkey\",v\n2,b\n", '"', '"'), "2,b\n");
}

TEST(Session, IdleRuleInWholeMilliseconds) {
  const auto t0 = Session::Clock::now();
  EXPECT_FALSE(SessionExpired(5, t0, t0 + 5000ms));
  // The idle time is cut to whole milliseconds: 5000 ms and 999 us counts as 5000, which is not
  // over the 5 s limit, while 5001 is.
  EXPECT_FALSE(SessionExpired(5, t0, t0 + 5000ms + 999us));
  EXPECT_TRUE(SessionExpired(5, t0, t0 + 5001ms));
  // A limit of zero means that a session does not expire.
  EXPECT_FALSE(SessionExpired(0, t0, t0 + 1000h));
}

TEST(ErrorRows, RFC3339Times) {
  // Trailing zeros of the fraction are dropped, a zero offset becomes Z, and an offset of hours
  // alone gains its minutes.
  EXPECT_EQ(RFC3339FromDBTime("2024-05-01 12:34:56.780+00"), "2024-05-01T12:34:56.78Z");
  EXPECT_EQ(RFC3339FromDBTime("2024-05-01 12:34:56+05:30"), "2024-05-01T12:34:56+05:30");
  EXPECT_EQ(RFC3339FromDBTime("2024-05-01 12:34:56.123456-07"), "2024-05-01T12:34:56.123456-07:00");
  EXPECT_EQ(RFC3339FromDBTime("garbage"), "garbage");
}

}  // namespace
}  // namespace qvss::controller
