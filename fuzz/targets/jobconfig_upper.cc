// The upper-case job-file readers: source detection and each kind's strict
// reader, plus the lower-case V2 file reader.
#include "fuzz/targets/fuzz_input.h"
#include "qvss/common/jobconfig/fileconfig/file_config.h"
#include "qvss/common/jobconfig/job_config.h"
#include "qvss/common/jobconfig/kafkaconfig/kafka_config.h"
#include "qvss/common/jobconfig/rabbitmqconfig/rabbitmq_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = qvfuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto jc = qvss::jobconfig::ParseConfigContent(text); jc.ok()) (void)(*jc)->Validate();
      break;
    case 1:
      (void)qvss::kafkaconfig::ParseConfig(text);
      break;
    case 2:
      (void)qvss::rabbitmqconfig::ParseConfig(text);
      break;
    default:
      (void)qvss::fileconfig::ParseForeignSourceJobConfigOfV2(text);
      break;
  }
  return 0;
}
