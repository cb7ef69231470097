// The Kafka client's log lines as the partition consumers read them for
// fetch errors: the first byte picks the level and whether the line is a
// fetch back-off line; a partition's count never falls, and no line names a
// negative partition.
#include <cstdlib>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/server/loader/kafkaload/rdkafka/rdkafka.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qvss::rdkafka::FetchErrors errors("t.1-x");
  const int level = 3 + data[0] % 5;
  const char* fac = data[0] & 0x80 ? "BACKOFF" : "FETCH";
  std::string rest = qvfuzz::Text(data + 1, size - 1);
  uint64_t before = 0;
  // Lines end at NUL bytes, as the library hands them over.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\0', at);
    if (end == std::string::npos) end = rest.size();
    const std::string line = rest.substr(at, end - at);
    errors.Note(level, fac, line.c_str());
    const uint64_t now = errors.Last(0).count;
    if (now < before) std::abort();
    before = now;
    at = end + 1;
  }
  if (level > 3 && errors.Last(-7).count > 0) std::abort();
  return 0;
}
