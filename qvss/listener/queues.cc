#include "qvss/listener/queues.h"

namespace listener {

std::shared_ptr<Queues> DefaultQueues() {
  static auto* q = new std::shared_ptr<Queues>(std::make_shared<Queues>());  // lives as long as the process
  return *q;
}

}  // namespace listener
