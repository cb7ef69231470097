// The CSV and delimited block cutters over arbitrary data: a cut point is -1
// or lies within the data, and is either the end of short data or right
// after a line end. The search for a line end the Newline does not allow
// names a line-end byte within the data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvss/server/format/line_ends.h"
#include "qvss/server/loader/fileload/file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const char quote = static_cast<char>(data[0]), escape = static_cast<char>(data[1]);
  const bool header = data[2] & 1;
  const std::string eol = (data[2] & 2) ? "\r\n" : "\n";
  const size_t block = 1 + data[3] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
  auto check = [&](int64_t cut) {
    if (cut == -1) return;
    if (cut < 0 || static_cast<size_t>(cut) > body.size()) std::abort();
    if (static_cast<size_t>(cut) == body.size() && body.size() < block) return;
    if (static_cast<size_t>(cut) < eol.size() || body.substr(cut - eol.size(), eol.size()) != eol) std::abort();
  };
  check(qvss::fileload::GetDataBlockCSV(body, block, quote, escape, eol, header));
  check(qvss::fileload::GetDataBlockDeli(body, block, eol, escape, 1));
  check(qvss::fileload::GetDataBlockDeli(body, block, eol, std::nullopt, 2));
  for (const char* newline : {"", "LF", "CR", "CRLF"}) {
    auto f = qvss::format::FindForeignLineEnd(body, quote, escape, newline);
    if (f && (f->at >= body.size() || (body[f->at] != '\r' && body[f->at] != '\n') || f->what == nullptr)) std::abort();
  }
  return 0;
}
