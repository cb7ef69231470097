#include "qvss/utils/dataapi/splitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/sprintf.h"
#include "qvss/log.h"

namespace qvss::dataapi {

const qv::Status ErrIncompleteRow =
    qv::NewError("Not a complete row during the file splitting, please increase FileChunkSize.");

namespace {

// Whether byte `b` equals the one-character text `s` of the character whose
// code is b (its UTF-8 form for codes of 128 and above). An empty text
// matches nothing.
bool IsChar(unsigned char b, const std::string& s) {
  if (s.empty()) return false;
  if (b < 0x80) return s.size() == 1 && static_cast<unsigned char>(s[0]) == b;
  return s.size() == 2 && static_cast<unsigned char>(s[0]) == (0xC0 | (b >> 6)) &&
         static_cast<unsigned char>(s[1]) == (0x80 | (b & 0x3F));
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
  if (SplitFormatter.FormatType == "CSV")
    cut = cutCSV(work, &chunk);
  else if (SplitFormatter.FormatType == "DELIMITED")
    cut = cutDelimited(work, &chunk);
  else
    return qv::NewError("Not support split formatter!");
  position_ += static_cast<int64_t>(index_);
  if (!cut.ok()) return cut;
  return std::optional<std::string>(std::move(chunk));
}

qv::Status Splitter::cutCSV(const std::string& work, std::string* chunk) {
  const CsvOption& o = SplitFormatter.Csv;
  RowEnd end;
  if (o.Newline == "LF") {
    end = RowEnd::kLF;
  } else if (o.Newline == "CR") {
    end = RowEnd::kCR;
  } else if (o.Newline == "CRLF") {
    end = RowEnd::kCRLF;
  } else {
    Glogger().Errorf("Not support newline for CSV");
    end = RowEnd::kNUL;
  }
  const bool escapes = !o.Escape.empty() && o.Escape != o.Quote;
  if (o.Header && haveHeader_) *chunk = header_;
  const size_t limit = FileChunkSize > 0 ? static_cast<size_t>(FileChunkSize) : 0;
  int dataRows = 0;  // rows taken besides the header row
  while (true) {
    const size_t rowStart = index_;
    bool quoted = false, escaped = false;
    size_t rowEnd = std::string::npos;
    for (size_t i = rowStart; i < work.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(work[i]);
      if (quoted) {
        if (escaped) {
          escaped = false;
        } else if (IsChar(b, o.Quote)) {
          quoted = false;
        } else if (escapes && IsChar(b, o.Escape)) {
          escaped = true;
        }
        continue;
      }
      if (IsChar(b, o.Quote)) {
        quoted = true;
        continue;
      }
      bool ends = false;
      switch (end) {
        case RowEnd::kLF: ends = b == '\n'; break;
        case RowEnd::kCR: ends = b == '\r'; break;
        case RowEnd::kCRLF: ends = b == '\n' && i > rowStart && work[i - 1] == '\r'; break;
        case RowEnd::kNUL: ends = b == 0; break;
      }
      if (ends) {
        rowEnd = i + 1;
        break;
      }
    }
    if (rowEnd == std::string::npos) break;
    const size_t rowLen = rowEnd - rowStart;
    bool isHeader = false;
    if (o.Header && firstLine_) {
      header_ = work.substr(rowStart, rowLen);
      haveHeader_ = true;
      firstLine_ = false;
      isHeader = true;
    }
    if (chunk->size() + rowLen >= limit) break;
    chunk->append(work, rowStart, rowLen);
    if (!isHeader) ++dataRows;
    index_ = rowEnd;
  }
  Glogger().Debugf("Split %d bytes into new buffer", chunk->size());
  carry_.assign(work, index_, std::string::npos);
  if (chunk->empty() || (o.Header && dataRows == 0)) return ErrIncompleteRow;
  return qv::Status();
}

qv::Status Splitter::cutDelimited(const std::string& work, std::string* chunk) {
  size_t lf = work.rfind('\n');
  if (lf != std::string::npos) {
    index_ = lf + 1;
    chunk->assign(work, 0, index_);
  }
  Glogger().Debugf("Split %d bytes into new buffer", chunk->size());
  carry_.assign(work, index_, std::string::npos);
  if (chunk->empty()) return ErrIncompleteRow;
  return qv::Status();
}

}  // namespace qvss::dataapi
