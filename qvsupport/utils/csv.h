// A CSV writer: records of fields separated by `comma`, fields quoted when
// they hold the separator, a quote, a line end or start with a blank; quotes
// doubled inside; records end with "\n". And a streaming CSV reader.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "qv/status.h"

namespace utils {

class CSVWriter {
 public:
  explicit CSVWriter(std::ostream& out, char comma = ',') : out_(out), comma_(comma) {}
  void Write(const std::vector<std::string>& record);
  void Flush() { out_.flush(); }
  bool Error() const { return out_.fail(); }

 private:
  bool NeedsQuotes(const std::string& f) const;
  std::ostream& out_;
  char comma_;
};

// A CSV reader that takes one record at a time from a stream, so that a
// long file costs only what is read of it. Standard quoting: a field that
// begins with '"' runs to the next lone '"' (doubled quotes stand for one,
// line ends inside are kept); a '"' elsewhere in an unquoted field, or text
// after a closing quote, is an error. "\r\n" ends a record like "\n"; empty
// lines are skipped. Every record must have the field count of the first
// one. After an error the reader goes on with the next line, so a caller
// may skip bad records.
class CSVReader {
 public:
  explicit CSVReader(std::istream& in, char comma = ',') : in_(in), comma_(comma) {}
  enum class Result { kRecord, kEnd, kError };
  // The next record into `*record`; on kError, `*error` says why ("record on
  // line N: ...").
  Result Read(std::vector<std::string>* record, qv::Status* error);

 private:
  Result ReadFields(std::vector<std::string>* record, std::string* why);
  void SkipLine();
  std::istream& in_;
  char comma_;
  long line_ = 0;
  long fields_ = -1;  // of the first record
};

}  // namespace utils
