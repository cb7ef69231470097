// Job vocabulary of the load service: statuses and source kinds.
#pragma once

#include <cstdint>
#include <string>

namespace qvss {

// Internal job status. These numbers are written into the job store's
// status files and must never change.
enum class JobStatus : int32_t {
  Unspecified = 0,
  Stopped = 1,
  Running = 2,
  Error = 3,
  Submitted = 4,
  Removed = 5,
  Success = 6,
  Pending = 7,
};

// Source kind of a job.
enum class JobType : int32_t {
  Unknown = 0,
  KafkaSource = 1,
  FileSource = 2,
  RabbitmqSource = 3,
  S3Source = 4,
  FileTarget = 5,
};

// "JobStatusRunning" ...; any other value "JobStatus(<n>)".
std::string String(JobStatus s);
// "kafka-source" ...; any other value "JobType(<n>)".
std::string String(JobType t);

}  // namespace qvss
