// Splitter: cuts a data file into chunks of whole rows, each strictly
// smaller than the chunk size, so that each chunk can go in one Write.
//
// CSV rows end at the configured newline (LF, CR or CRLF) outside quoted
// parts; with a header, every chunk after the first opens with the header
// row (that copy is not counted in the file position). DELIMITED rows are
// whole lines ended by a line feed, taken without a size test (the working
// buffer never exceeds the chunk size). No newline setting means LF. The
// file's last row may lack its end: it is given the file's row end (CR LF
// when the rows before it, cut at LF, end so; a delimited line a line feed),
// and the chunk holding it stays within the chunk size all the same. A row
// that does not fit fails with "Not a complete row ...".
//
// One splitter serves one file, read sequentially, from one task. Each call
// reads at most the chunk size minus the carried-over bytes; no buffer grows
// beyond the chunk size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv/result.h"
#include "qvss/utils/dataapi/config.h"

namespace qvss::dataapi {

// "Not a complete row during the file splitting, please increase FileChunkSize."
extern const qv::Status ErrIncompleteRow;

class Splitter {
 public:
  int64_t FileChunkSize = 2000000;
  FormatParam SplitFormatter;
  std::string InputFilePath;

  // Gives the carry-over buffer its capacity (FileChunkSize).
  void ReserveBuffer();

  // The next chunk of the open file `fd`; none once the file is done.
  qv::Result<std::optional<std::string>> Split(int fd);

  // Bytes of the file taken into chunks so far.
  int64_t Position() const { return position_; }

 private:
  // `atEnd`: `work` holds the rest of the file.
  qv::Status cutCSV(const std::string& work, bool atEnd, std::string* chunk);
  qv::Status cutDelimited(const std::string& work, bool atEnd, std::string* chunk);

  std::string header_;
  bool haveHeader_ = false;
  bool firstLine_ = true;
  bool lastRowEndsInCRLF_ = false;  // rows cut at LF: the last one cut ended in CR LF
  std::string carry_;
  size_t index_ = 0;
  int64_t position_ = 0;
};

// A splitter with the chunk size 2000000 and the first-line flag set.
Splitter NewSplitter();

}  // namespace qvss::dataapi
