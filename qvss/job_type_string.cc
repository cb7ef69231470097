/*
 * Names each job type in text; the switch has no default label, so compilers can warn when an
 * enumerator lacks a case.
 */
#include "qvss/job.h"

namespace qvss {

std::string String(JobType t) {
  switch (t) {
    case JobType::Unknown: return "unknown";
    case JobType::KafkaSource: return "kafka-source";
    case JobType::FileSource: return "file-source";
    case JobType::RabbitmqSource: return "rabbitmq-source";
    case JobType::S3Source: return "S3-source";
    case JobType::FileTarget: return "file-target";
  }
  return "JobType(" + std::to_string(static_cast<int32_t>(t)) + ")";
}

}  // namespace qvss
