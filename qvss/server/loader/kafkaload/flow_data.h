// The flow item of one poll of one Kafka partition, and its description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvss/utils/flow/flow.h"

namespace qvss::kafkaload {

// What the batch cutter hands the history store about one item.
struct KafkaDataInfo {
  std::vector<int64_t> MessageSize;  // byte length of each framed record, in order
  int64_t Offset = 0;                // the partition's next offset after the item
  int32_t PartitionID = 0;
  std::string Topic;                 // left empty
  bool Aligned = false;              // read after all workers were aligned
};

class KafkaFlowData : public flow::DefaultFlowData {
 public:
  int64_t Offset = 0;
  int32_t PartitionID = 0;
  std::string Topic;
  bool Aligned = false;

  KafkaDataInfo GetInfo() const {
    KafkaDataInfo info;
    info.MessageSize.reserve(Data.size());
    for (const auto& d : Data) info.MessageSize.push_back(static_cast<int64_t>(d->Len()));
    info.Offset = Offset;
    info.PartitionID = PartitionID;
    info.Aligned = Aligned;
    return info;
  }
};

}  // namespace qvss::kafkaload
