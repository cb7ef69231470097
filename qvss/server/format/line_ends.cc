/*
 * Scans delimited text for line ends that the declared Newline refuses, and words the refusal.
 * FindForeignLineEnd walks the text, skips quoted fields and asks ForeignLineEnd about the line
 * ends outside them; the position and description it returns are what ForeignLineEndError puts in
 * its message.
 */
#include "qvss/server/format/line_ends.h"

#include "qv/sprintf.h"

namespace qvss::format {

const char* ForeignLineEnd(std::string_view text, size_t at, std::string_view newline) {
  const bool lf = text[at] == '\n';
  if (newline == "CR") return lf ? "a line feed" : nullptr;
  if (newline == "CRLF") {
    if (lf) return at > 0 && text[at - 1] == '\r' ? nullptr : "a line feed without a carriage return before it";
    return at + 1 < text.size() && text[at + 1] == '\n' ? nullptr : "a carriage return without a line feed after it";
  }
  // LF: a carriage return before the line feed is the row's data to COPY.
  if (lf) return nullptr;
  // "a\r\nb" passes at index 1 because a line feed follows, while "a\rb" is refused there.
  return at + 1 < text.size() && text[at + 1] == '\n' ? nullptr : "a carriage return";
}

std::optional<ForeignLineEndAt> FindForeignLineEnd(std::string_view text, char quote, char escape,
                                                   std::string_view newline) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The quote is tested before the escape, so when both are the same character a doubled quote
      // closes the field and opens it again, which leaves the scan inside the field.
      if (c == quote)
        quoted = false;
      else if (c == escape)
        ++i;
      continue;
    }
    if (c == quote) {
      quoted = true;
    } else if (c == '\r' || c == '\n') {
      if (const char* what = ForeignLineEnd(text, i, newline)) return ForeignLineEndAt{i, what};
    }
  }
  return std::nullopt;
}

qv::Status ForeignLineEndError(bool header_row, std::string_view path, const char* what, int64_t byte,
                               std::string_view newline) {
  return qv::Errorf(
      "%s of %s holds %s at byte %d, outside a quoted field, which Newline %s does not allow: set Newline to the "
      "file's line end",
      header_row ? "the header row" : "a row", std::string(path), what ? what : "a line end", byte,
      newline.empty() ? std::string("LF (the default)") : std::string(newline));
}

}  // namespace qvss::format
