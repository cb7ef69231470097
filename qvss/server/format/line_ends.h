// Line ends of delimited text (CSV) that its declared Newline does not
// allow. The database ends a row at each line end of the declared style
// only: a file of another style is one long row to it (a header that swallows
// the whole file) or a row it refuses. Readers that cut such text into rows
// (the put command's splitter, the file job's reader) find these bytes and
// refuse the text with one message that names the file, the byte and the
// Newline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/status.h"

namespace qvss::format {

// What the line-end byte at `at` of `text` is when Newline `newline` ("LF",
// "CR", "CRLF"; empty for the default LF) does not allow it there, else
// null: a carriage return under LF unless a line feed follows it, under
// CRLF a carriage return without a line feed after it or a line feed
// without a carriage return before it, under CR a line feed. REQUIRES:
// text[at] is '\r' or '\n', and, for a carriage return under LF or CRLF, a
// byte after it unless it ends the text.
const char* ForeignLineEnd(std::string_view text, size_t at, std::string_view newline);

// The first line-end byte outside quoted fields of `text` that `newline`
// does not allow, and what it is. `quote` opens and closes a quoted field;
// inside one, `escape` (when it is not the quote) takes the byte after it
// as it is.
struct ForeignLineEndAt {
  size_t at = 0;
  const char* what = nullptr;
};
std::optional<ForeignLineEndAt> FindForeignLineEnd(std::string_view text, char quote, char escape,
                                                   std::string_view newline);

// The refusal: "the header row of <path> holds <what> at byte <byte>,
// outside a quoted field, which Newline <newline> does not allow: set
// Newline to the file's line end" ("a row of" when `header_row` is false;
// "LF (the default)" for an empty `newline`).
qv::Status ForeignLineEndError(bool header_row, std::string_view path, const char* what, int64_t byte,
                               std::string_view newline);

}  // namespace qvss::format
