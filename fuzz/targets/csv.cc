// The CSV reader, with its options taken from the first input byte.
#include <sstream>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/utils/codec/csv/csv.h"

// Sets six reader options from bits of the first byte, then reads records from the remaining bytes
// until the end, a failure that is not a parse error, or 100000 calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::istringstream in(qvfuzz::Text(data + 1, size - 1));
  qvss::csv::Reader r(in);
  // For example, 24 (8 + 16) gives FieldsPerRecord -1 and a semicolon as Comma.
  const uint8_t opts = data[0];
  r.LazyQuotes = opts & 1;
  r.TrimLeadingSpace = opts & 2;
  r.ReuseRecord = opts & 4;
  r.FieldsPerRecord = (opts & 8) ? -1 : 0;
  if (opts & 16) r.Comma = U';';
  if (opts & 32) r.Comment = U'#';
  std::vector<qvss::csv::Element> record;
  for (int i = 0; i < 100000; ++i) {
    qv::Status st = r.Read(record);
    if (st.Is(qvss::csv::ErrEOF)) break;
    if (!st.ok() && !r.LastParseError()) break;
  }
  return 0;
}
