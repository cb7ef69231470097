/*
 * Reads and writes CSV so that a NULL and an empty text stay apart: quotes mark a text, their
 * absence a NULL. The reader takes lines from a read-ahead buffer, collects the values of a record
 * end to end in one string with the end offset of each, and cuts the fields from it last; a quoted
 * field may draw in further lines. The writer gathers output in a buffer of its own and keeps the
 * first stream error, so a late failure shows only after Flush.
 */
#include "qvss/utils/codec/csv/csv.h"

#include <string_view>

#include "qv/sprintf.h"
#include "qvss/utils/util/util.h"

namespace qvss::csv {

// Callers test for these with Is(): readRecord wraps the cause in a message that holds the
// position, and the cause stays recognisable.
const qv::Status ErrBareQuote = qv::NewError("bare \" in non-quoted-field");
const qv::Status ErrQuote = qv::NewError("extraneous or missing \" in quoted-field");
const qv::Status ErrFieldCount = qv::NewError("wrong number of fields");
const qv::Status errInvalidDelim = qv::NewError("csv: invalid field or comment delimiter");
const qv::Status ErrEOF = qv::NewError("EOF");

namespace {

constexpr size_t kBufferSize = 4096;
// The UTF-8 bytes of `r`; readRecord and Write check the delimiter with validDelim first. U+00A7
// is below 0x800, so it gives 0xC0 | 2 and 0x80 | 0x27, the bytes C2 A7.
std::string EncodeRune(char32_t r) {
  std::string o;
  if (r < 0x80) {
    o += static_cast<char>(r);
  } else if (r < 0x800) {
    o += static_cast<char>(0xC0 | (r >> 6));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    o += static_cast<char>(0xE0 | (r >> 12));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (r >> 18));
    o += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

// A delimiter must not collide with the quote or the line ends, which readRecord looks for itself,
// and must be a code point that UTF-8 can encode, so surrogates and values above 0x10FFFF are
// refused.
bool validDelim(char32_t r) {
  return r != 0 && r != '"' && r != '\r' && r != '\n' && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF) &&
         r != util::kRuneError;
}

size_t lengthNL(std::string_view b) { return !b.empty() && b.back() == '\n' ? 1 : 0; }

char32_t nextRune(std::string_view b) {
  size_t n;
  return util::DecodeRune(b, &n);
}

}  // namespace

// A wrong field count concerns the whole record, so no column is given. For the other causes the
// record's first line is added only when the error lies on a later line.
std::string ParseError::Error() const {
  if (Err.Is(ErrFieldCount)) return qv::Sprintf("record on line %d: %v", Line, Err);
  if (StartLine == Line) return qv::Sprintf("parse error on line %d, column %d: %v", Line, Column, Err);
  return qv::Sprintf("record on line %d; parse error on line %d, column %d: %v", StartLine, Line, Column, Err);
}

bool Reader::fill() {
  if (eof_) return false;
  buf_.erase(0, pos_);
  pos_ = 0;
  size_t old = buf_.size();
  buf_.resize(old + kBufferSize);
  in_.read(buf_.data() + old, kBufferSize);
  size_t got = static_cast<size_t>(in_.gcount());
  buf_.resize(old + got);
  // A short read is not yet the end; only a read of nothing sets eof_, and after that the stream
  // is not touched again.
  if (got == 0) eof_ = true;
  return got > 0;
}

bool Reader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      break;
    }
    // No LF in the buffer: take what there is and refill. A line longer than the buffer is put
    // together over several rounds.
    line.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    if (!fill()) {
      if (line.empty()) return false;
      // The last line without LF: drop one trailing CR.
      if (line.back() == '\r') line.pop_back();
      break;
    }
  }
  ++numLine_;
  return true;
}

qv::Status Reader::Read(std::vector<Element>& record) {
  lastError_.reset();
  if (!ReuseRecord) record.clear();
  return readRecord(record);
}

qv::Status Reader::readRecord(std::vector<Element>& dst) {
  if (Comma == Comment || !validDelim(Comma) || (Comment != 0 && !validDelim(Comment))) return errInvalidDelim;

  std::string lineBuf;
  bool more = false;
  for (;;) {
    more = readLine(lineBuf);
    if (!more) return in_.bad() ? qv::NewError("csv: read error") : ErrEOF;
    if (Comment != 0 && nextRune(lineBuf) == Comment) continue;
    if (lineBuf.size() == lengthNL(lineBuf)) {
      if (!EmptyLineIsNull) continue;
      // This return leaves FieldsPerRecord alone, so an empty first line does not set the count.
      dst.resize(1);
      dst[0] = Element{.Null = true, .Value = ""};
      return qv::Status();
    }
    break;
  }
  std::string_view line = lineBuf;
  const std::string comma = EncodeRune(Comma);
  const size_t commaLen = comma.size();
  // The record's first line, taken after the skipped ones; numLine_ moves on when a quoted field
  // spans lines.
  const int recLine = numLine_;
  recordBuffer_.clear();
  fieldIndexes_.clear();
  fieldNulls_.clear();
  int posLine = numLine_, posCol = 1;
  std::optional<ParseError> perr;
  bool atEnd = false;  // the input ended while reading this record

  auto endField = [&](bool null) {
    fieldIndexes_.push_back(recordBuffer_.size());
    fieldNulls_.push_back(null);
  };

  for (bool done = false; !done;) {
    if (TrimLeadingSpace) {
      size_t i = 0;
      while (i < line.size()) {
        size_t n;
        char32_t r = util::DecodeRune(line.substr(i), &n);
        if (!util::IsUnicodeSpace(r)) break;
        i += n;
      }
      // Only spaces were left, the LF among them; the LF is not counted as a column.
      if (i == line.size()) posCol -= static_cast<int>(lengthNL(line));
      line.remove_prefix(i);
      posCol += static_cast<int>(i);
    }
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(comma);
      std::string_view field = line;
      if (i != std::string_view::npos) {
        field = field.substr(0, i);
      } else {
        field = field.substr(0, field.size() - lengthNL(field));
      }
      if (!LazyQuotes) {
        size_t j = field.find('"');
        if (j != std::string_view::npos) {
          perr = ParseError{recLine, numLine_, posCol + static_cast<int>(j), ErrBareQuote};
          break;
        }
      }
      recordBuffer_.append(field);
      // Unquoted means NULL, yet the characters stay in Value: for the input a,"b" the first
      // element is Null with Value a, the second a text with Value b.
      endField(true);
      if (i != std::string_view::npos) {
        line.remove_prefix(i + commaLen);
        posCol += static_cast<int>(i + commaLen);
        continue;
      }
      break;
    }
    // Quoted field.
    line.remove_prefix(1);
    posCol += 1;
    for (;;) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        recordBuffer_.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        posCol += static_cast<int>(i + 1);
        size_t rl;
        // What follows the quote decides: another quote is a literal one, a delimiter ends the
        // field, the end of the line ends the record, and the rest is an error unless LazyQuotes
        // keeps the quote. With a,"b" and CR LF, the CR falls under the last case: posCol is 6 by
        // then, and the error names column 5, the closing quote.
        char32_t rn = util::DecodeRune(line, &rl);
        if (!line.empty() && rn == '"') {
          recordBuffer_ += '"';
          line.remove_prefix(1);
          posCol += 1;
        } else if (!line.empty() && rn == Comma) {
          line.remove_prefix(commaLen);
          posCol += static_cast<int>(commaLen);
          endField(false);
          break;  // next field
        } else if (lengthNL(line) == line.size()) {
          endField(false);
          done = true;
          break;
        } else if (LazyQuotes) {
          recordBuffer_ += '"';
        } else {
          perr = ParseError{recLine, numLine_, posCol - 1, ErrQuote};
          done = true;
          break;
        }
      } else if (!line.empty()) {
        // The line ends inside the quotes: the record goes on.
        recordBuffer_.append(line);
        if (atEnd) {
          done = true;
          break;
        }
        posCol += static_cast<int>(line.size());
        // posCol starts again at 1 only when another line came. For "open and an LF it stays 1 + 1
        // + 5 = 7, the column reported when the input ends inside the quotes.
        if (!readLine(lineBuf)) {
          atEnd = true;
          lineBuf.clear();
        } else {
          ++posLine;
          posCol = 1;
        }
        line = lineBuf;
      } else {
        // The input ended inside the quotes.
        if (!LazyQuotes) {
          perr = ParseError{recLine, posLine, posCol, ErrQuote};
          done = true;
          break;
        }
        endField(false);
        done = true;
        break;
      }
    }
  }

  // One text for the record, each value a piece of it.
  if (!ReuseRecord) dst.clear();
  // Only fields that endField closed are handed out: on an error, the text gathered for the broken
  // field stays behind in recordBuffer_.
  dst.resize(fieldIndexes_.size());
  size_t pre = 0;
  for (size_t i = 0; i < fieldIndexes_.size(); ++i) {
    dst[i].Value.assign(recordBuffer_, pre, fieldIndexes_[i] - pre);
    dst[i].Null = fieldNulls_[i];
    pre = fieldIndexes_[i];
  }

  if (!perr) {
    if (FieldsPerRecord > 0) {
      if (static_cast<int>(dst.size()) != FieldsPerRecord) perr = ParseError{recLine, recLine, 1, ErrFieldCount};
    } else if (FieldsPerRecord == 0) {
      FieldsPerRecord = static_cast<int>(dst.size());
    }
  }
  if (perr) {
    lastError_ = perr;
    return qv::WrapWithMessage(perr->Err, perr->Error());
  }
  return qv::Status();
}

bool Writer::fieldNeedsQuotes(const std::string& field) const {
  // An empty text is quoted: unquoted, the database reads an empty field as
  // NULL.
  if (ForceQuote || field.empty()) return true;
  if (field == "\\.") return true;
  if (Comma < 0x80) {
    for (char c : field) {
      if (c == '\n' || c == '\r' || c == Quote || c == static_cast<char>(Comma)) return true;
    }
  } else {
    if (field.find(EncodeRune(Comma)) != std::string::npos) return true;
    for (char c : field) {
      if (c == '\n' || c == '\r' || c == Quote || c == Escape) return true;
    }
  }
  size_t n;
  // Leading space is quoted, since a reader that trims it would lose it. The field is not empty
  // here.
  return util::IsUnicodeSpace(util::DecodeRune(field, &n));
}

void Writer::put(std::string_view s) {
  buf_.append(s);
  if (buf_.size() >= kBufferSize) Flush();
}

void Writer::Flush() {
  if (!err_.ok() || buf_.empty()) return;
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  if (!out_) err_ = qv::NewError("csv: write error");
  buf_.clear();
}

qv::Status Writer::Error() {
  if (err_.ok() && !out_) err_ = qv::NewError("csv: write error");
  return err_;
}

qv::Status Writer::Write(const std::vector<std::optional<std::string>>& fields) {
  if (!validDelim(Comma)) return errInvalidDelim;
  const std::string comma = EncodeRune(Comma);
  for (size_t n = 0; n < fields.size(); ++n) {
    if (n > 0) put(comma);
    // Tested before fieldNeedsQuotes, so ForceQuote never quotes a NULL.
    if (!fields[n].has_value()) {  // NULL: its text unquoted, by default nothing
      put(NullText);
      continue;
    }
    const std::string& field = *fields[n];
    if (!fieldNeedsQuotes(field)) {
      put(field);
      continue;
    }
    std::string q(1, Quote);
    for (char c : field) {
      // Quote is tested before Escape, as both are the same character by default and a quote is
      // then doubled. With a backslash as Escape, a\b"c becomes a\\b\"c.
      if (c == Quote) {
        q += Escape;
        q += Quote;
      } else if (c == Escape) {
        q += Escape;
        q += Escape;
      } else if (c == '\r') {
        // With UseCRLF a CR is dropped and an LF becomes CR LF, so a CR LF in the data does not
        // turn into CR CR LF.
        if (!UseCRLF) q += '\r';
      } else if (c == '\n') {
        q += UseCRLF ? "\r\n" : "\n";
      } else {
        q += c;
      }
    }
    q += Quote;
    put(q);
    if (!err_.ok()) return err_;
  }
  put(UseCRLF ? "\r\n" : "\n");
  return err_;
}

}  // namespace qvss::csv
