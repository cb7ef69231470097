/*
 * Checks the status mapping in both directions, its failure on unknown numbers and the text form
 * of codes. The expected wire numbers and names are written out by hand, so a renumbering in
 * either enumeration fails here.
 */
#include "qvss/server/api/status_code.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using qvss::JobStatus;

TEST(StatusCode, MappingTable) {
  struct Row {
    JobStatus internal;
    JobStatusCode wire;
    int wire_number;
    const char* wire_text;
  };
  const Row table[] = {
      {JobStatus::Unspecified, JOB_UNSPECIFIED, 0, "JOB_UNSPECIFIED"},
      {JobStatus::Stopped, JOB_STOPPED, 1, "JOB_STOPPED"},
      {JobStatus::Running, JOB_RUNNING, 2, "JOB_RUNNING"},
      {JobStatus::Error, JOB_ERROR, 3, "JOB_ERROR"},
      {JobStatus::Submitted, JOB_SUBMITTED, 6, "JOB_SUBMITTED"},
      {JobStatus::Removed, JOB_REMOVED, 4, "JOB_REMOVED"},
      {JobStatus::Success, JOB_SUCCESS, 5, "JOB_SUCCESS"},
      {JobStatus::Pending, JOB_PENDING, 7, "JOB_PENDING"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.wire_text);
    auto wire = ToJobStatusCode(r.internal);
    // ASSERT rather than EXPECT: the lines below dereference the result, which holds a value only
    // on success.
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(*wire, r.wire);
    EXPECT_EQ(static_cast<int>(*wire), r.wire_number);
    EXPECT_EQ(JobStatusCodeText(*wire), r.wire_text);
    auto back = FromJobStatusCode(r.wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r.internal);
  }
}

TEST(StatusCode, UnknownValuesFail) {
  // Pending is 7 on the wire and the last of eight rows; 8 has no row, so the scan falls through
  // to the error.
  auto wire = ToJobStatusCode(static_cast<JobStatus>(8));
  ASSERT_FALSE(wire.ok());
  EXPECT_TRUE(wire.status().Is(ErrJobStatusMapping));
  EXPECT_EQ(wire.status().message(), "job status mapping failed");
  EXPECT_TRUE(FromJobStatusCode(static_cast<JobStatusCode>(9)).status().Is(ErrJobStatusMapping));
}

TEST(StatusCode, UnnamedCodePrintsItsNumber) {
  EXPECT_EQ(JobStatusCodeText(static_cast<JobStatusCode>(9)), "9");
  // The using declaration above makes a plain JobStatus mean the manager's enumeration, so the
  // message type needs its namespace.
  api::JobStatus status;
  status.set_code(static_cast<JobStatusCode>(9));
  // The message keeps a number its enumeration does not name and prints it as digits, the same
  // form JobStatusCodeText gives.
  EXPECT_EQ(status.ShortDebugString(), "code: 9");
  status.set_code(JOB_RUNNING);
  EXPECT_EQ(status.ShortDebugString(), "code: JOB_RUNNING");
}

}  // namespace
}  // namespace api
