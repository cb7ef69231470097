#include "qvss/utils/dataapi/splitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qv/sprintf.h"
#include "qvss/log.h"
#include "qvss/server/format/line_ends.h"

namespace qvss::dataapi {

const qv::Status ErrIncompleteRow =
    qv::NewError("Not a complete row during the file splitting, please increase FileChunkSize.");

namespace {

// The byte b that the one-character text `s` stands for: b itself for codes
// below 128, its UTF-8 form for codes 128 to 255 (the file's bytes are
// compared as such); -1 for an empty or any other text, which matches nothing.
int CharCode(const std::string& s) {
  if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80) return static_cast<unsigned char>(s[0]);
  if (s.size() == 2) {
    const auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if ((a == 0xC2 || a == 0xC3) && (b & 0xC0) == 0x80) return ((a & 0x03) << 6) | (b & 0x3F);
  }
  return -1;
}

enum class RowEnd { kLF, kCR, kCRLF, kNUL };

}  // namespace

Splitter NewSplitter() { return Splitter(); }

void Splitter::ReserveBuffer() {
  if (FileChunkSize > 0) carry_.reserve(static_cast<size_t>(FileChunkSize));
}

qv::Result<std::optional<std::string>> Splitter::Split(int fd) {
  index_ = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return qv::NewError(qv::Sprintf("Couldn't get file stat %s : %v", InputFilePath,
                                                           std::string(std::strerror(errno))));
  const int64_t size = st.st_size;
  if (position_ >= size) return std::optional<std::string>();
  const int64_t chunkSize = FileChunkSize > 0 ? FileChunkSize : 0;
  const int64_t bufferSize = std::min(size - position_, chunkSize);
  std::string work = std::move(carry_);
  carry_ = std::string();
  if (bufferSize > static_cast<int64_t>(work.size())) {
    size_t want = static_cast<size_t>(bufferSize) - work.size();
    size_t have = work.size();
    work.resize(have + want);
    while (want > 0) {
      ssize_t n = ::read(fd, work.data() + have, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return qv::NewError(
            qv::Sprintf("Couldn't read file bulk %s : %v", InputFilePath, std::string(std::strerror(errno))));
      if (n == 0) break;  // the file shrank: cut what there is
      have += static_cast<size_t>(n);
      want -= static_cast<size_t>(n);
    }
    work.resize(have);
  }
  std::string chunk;
  qv::Status cut;
  // The whole rest of the file is in `work`: a last row without its row end
  // is a row all the same, as COPY reads it.
  const bool atEnd = position_ + static_cast<int64_t>(work.size()) >= size;
  if (SplitFormatter.FormatType == "CSV")
    cut = cutCSV(work, atEnd, &chunk);
  else if (SplitFormatter.FormatType == "DELIMITED")
    cut = cutDelimited(work, atEnd, &chunk);
  else
    return qv::NewError("Not support split formatter!");
  position_ += static_cast<int64_t>(index_);
  if (!cut.ok()) return cut;
  return std::optional<std::string>(std::move(chunk));
}

qv::Status Splitter::cutCSV(const std::string& work, bool atEnd, std::string* chunk) {
  const CsvOption& o = SplitFormatter.Csv;
  RowEnd end;
  // No newline setting is the database's own default, a line feed (as the
  // CSV record format and COPY take it).
  if (o.Newline == "LF" || o.Newline.empty()) {
    end = RowEnd::kLF;
  } else if (o.Newline == "CR") {
    end = RowEnd::kCR;
  } else if (o.Newline == "CRLF") {
    end = RowEnd::kCRLF;
  } else {
    Glogger().Errorf("Not support newline for CSV");
    end = RowEnd::kNUL;
  }
  // The row end given to a last row without one: the file's own. Rows of a
  // file split at LF may end in CR LF, and the database reads one style of
  // line end per stream: such a file's last row gets CR LF.
  auto lastRowEnd = [&]() -> std::string_view {
    if (end == RowEnd::kCR) return "\r";
    return end == RowEnd::kCRLF || lastRowEndsInCRLF_ ? "\r\n" : "\n";
  };
  const bool escapes = !o.Escape.empty() && o.Escape != o.Quote;
  // The bytes that change the state: outside quotes the quote and the byte
  // that ends a row, inside quotes the quote and the escape. Other bytes are
  // skipped with one table lookup each.
  const int quote = CharCode(o.Quote), escape = escapes ? CharCode(o.Escape) : -1;
  const unsigned char endByte = end == RowEnd::kCR ? '\r' : end == RowEnd::kNUL ? '\0' : '\n';
  bool stopOut[256] = {}, stopIn[256] = {};
  if (quote >= 0) stopOut[quote] = stopIn[quote] = true;
  if (escape >= 0) stopIn[escape] = true;
  // A line end of another style outside quotes is not data: the database
  // would end a row there, or refuse it. Its bytes stop the scan as well.
  stopOut[endByte] = true;
  if (end != RowEnd::kNUL) stopOut['\r'] = stopOut['\n'] = true;
  const auto* p = reinterpret_cast<const unsigned char*>(work.data());
  const size_t n = work.size();
  // A row holding a line end that the Newline setting does not allow: with
  // a header the whole file would otherwise be one header row and load
  // nothing. `at` is the offending byte in `work`.
  auto foreignEnd = [&](size_t at) {
    return format::ForeignLineEndError(o.Header && firstLine_, InputFilePath, format::ForeignLineEnd(work, at, o.Newline),
                                       position_ + static_cast<int64_t>(at), o.Newline);
  };

  if (o.Header && haveHeader_) *chunk = header_;
  const size_t limit = FileChunkSize > 0 ? static_cast<size_t>(FileChunkSize) : 0;
  int dataRows = 0;  // rows taken besides the header row
  // The rows taken are copied at the end, in one piece: work[from, index_).
  const size_t from = index_;
  size_t size = chunk->size();
  while (true) {
    const size_t rowStart = index_;
    bool quoted = false;
    size_t rowEnd = std::string::npos;
    for (size_t i = rowStart; i < n;) {
      if (quoted) {
        while (i < n && !stopIn[p[i]]) ++i;
        if (i == n) break;
        if (p[i] == quote)
          quoted = false;
        else
          ++i;  // the escape: the byte after it is taken as it is
        ++i;
        continue;
      }
      while (i < n && !stopOut[p[i]]) ++i;
      if (i == n) break;
      if (p[i] == quote) {
        quoted = true;
        ++i;
        continue;
      }
      if (p[i] == '\r' && end != RowEnd::kCR) {
        // A carriage return outside quotes under LF or CRLF: the first half
        // of a CR LF row end, else foreign. At the end of the buffer the next
        // byte decides, in the next call.
        if (i + 1 == n && !atEnd) break;
        if (i + 1 < n && p[i + 1] == '\n') {
          ++i;
          continue;
        }
        return foreignEnd(i);
      }
      if (end == RowEnd::kCR && p[i] == '\n') return foreignEnd(i);
      if (end != RowEnd::kCRLF || (i > rowStart && p[i - 1] == '\r')) {
        rowEnd = i + 1;
        break;
      }
      return foreignEnd(i);
    }
    // The last row of the file may lack its row end: it is given one.
    bool ended = true;
    if (rowEnd == std::string::npos) {
      if (!atEnd || rowStart >= n) break;
      rowEnd = n;
      ended = false;
    } else if (end == RowEnd::kLF) {
      lastRowEndsInCRLF_ = rowEnd - rowStart >= 2 && p[rowEnd - 2] == '\r';
    }
    const std::string_view eol = ended ? std::string_view() : lastRowEnd();
    const size_t rowLen = rowEnd - rowStart + eol.size();
    bool isHeader = false;
    if (o.Header && firstLine_) {
      header_ = work.substr(rowStart, rowLen);
      haveHeader_ = true;
      firstLine_ = false;
      isHeader = true;
    }
    if (size + rowLen >= limit) break;
    size += rowLen;
    if (!isHeader) ++dataRows;
    index_ = rowEnd;
    if (!ended) {
      chunk->append(work, from, index_ - from);
      chunk->append(eol);
      carry_.clear();
      // A file of its header only holds no row: nothing to send.
      if (isHeader) chunk->clear();
      return qv::Status();
    }
  }
  chunk->append(work, from, index_ - from);
  Glogger().Debugf("Split %d bytes into new buffer", chunk->size());
  carry_.assign(work, index_, std::string::npos);
  if (o.Header && dataRows == 0 && atEnd && index_ == n && !chunk->empty()) {
    chunk->clear();
    return qv::Status();
  }
  if (chunk->empty() || (o.Header && dataRows == 0)) return ErrIncompleteRow;
  return qv::Status();
}

qv::Status Splitter::cutDelimited(const std::string& work, bool atEnd, std::string* chunk) {
  size_t lf = work.rfind('\n');
  // A last line without its end is given one, within the chunk size: when
  // that byte does not fit, the line waits for a chunk of its own.
  const bool fits = FileChunkSize > 0 && static_cast<int64_t>(work.size()) < FileChunkSize;
  if (atEnd && !work.empty() && work.back() != '\n' && fits) {
    index_ = work.size();
    chunk->assign(work);
    chunk->push_back('\n');
  } else if (lf != std::string::npos) {
    index_ = lf + 1;
    chunk->assign(work, 0, index_);
  }
  Glogger().Debugf("Split %d bytes into new buffer", chunk->size());
  carry_.assign(work, index_, std::string::npos);
  if (chunk->empty()) return ErrIncompleteRow;
  return qv::Status();
}

}  // namespace qvss::dataapi
