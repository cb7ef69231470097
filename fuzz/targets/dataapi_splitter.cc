// The put command's file splitter over arbitrary file data: the first byte
// picks the format, the newline, the header flag and the chunk size.
#include <fcntl.h>

#include "fuzz/targets/fuzz_input.h"
#include "qvss/utils/dataapi/splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t opts = data[0];
  qvfuzz::MemFile file(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const int fd = open(file.Path().c_str(), O_RDONLY);
  if (fd < 0) return 0;
  qvss::dataapi::Splitter s = qvss::dataapi::NewSplitter();
  s.FileChunkSize = 1 + (opts >> 4) * 7;
  s.SplitFormatter.FormatType = (opts & 1) ? "CSV" : "DELIMITED";
  static const char* const newlines[] = {"LF", "CR", "CRLF", ""};
  s.SplitFormatter.Csv.Newline = newlines[(opts >> 1) & 3];
  s.SplitFormatter.Csv.Header = opts & 8;
  s.SplitFormatter.Csv.Quote = "\"";
  s.SplitFormatter.Csv.Escape = "\\";
  for (int i = 0; i < 100000; ++i) {
    auto c = s.Split(fd);
    if (!c.ok() || !c->has_value()) break;
    // CSV chunks stay strictly below the chunk size; delimited ones, cut
    // without a size test, never exceed it.
    const int64_t n = static_cast<int64_t>((*c)->size());
    if (n > s.FileChunkSize || ((opts & 1) && n == s.FileChunkSize)) __builtin_trap();
  }
  close(fd);
  return 0;
}
