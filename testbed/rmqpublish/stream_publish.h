// One sub-entry batch published over the RabbitMQ stream protocol.
#pragma once

#include <string>
#include <vector>

namespace qvrmq {

// Publishes `bodies` to `stream` on the broker's stream port as one
// sub-entry batch compressed with `codec` (0 none, 1 gzip, 2 snappy, 3 lz4,
// 4 zstd), logging in with PLAIN; prints the number of messages once the
// broker confirmed the batch. The exit status of the publisher.
int PublishSubEntry(int port, const std::string& user, const std::string& password, const std::string& stream,
                    int codec, const std::vector<std::string>& bodies);

}  // namespace qvrmq
