// CSV codec in the database's CSV dialect, where quoting carries meaning: an
// unquoted field is NULL, a quoted one (even empty) is a text.
//
// The reader decodes what the segments of a writable external table post
// (defined with FORCE QUOTE on every column, so every non-NULL value arrives
// quoted); the writer produces the lines of CSV file targets. Records end at
// LF: a CR before the LF is data (only a CR that is the very last byte of the
// input is dropped). One reader or writer belongs to one caller.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qv/status.h"

namespace qvss::csv {

extern const qv::Status ErrBareQuote;     // "bare \" in non-quoted-field"
extern const qv::Status ErrQuote;         // "extraneous or missing \" in quoted-field"
extern const qv::Status ErrFieldCount;    // "wrong number of fields"
extern const qv::Status errInvalidDelim;  // "csv: invalid field or comment delimiter"
// The end of the input: no record (not an error to report).
extern const qv::Status ErrEOF;           // "EOF"

// One field of a record read.
struct Element {
  bool Null = false;  // the field was not enclosed in quotes
  std::string Value;
  bool operator==(const Element&) const = default;
};

// Where and why a record could not be read.
struct ParseError {
  int StartLine = 0;  // line where the record starts
  int Line = 0;       // line of the error
  int Column = 0;     // 1-based byte position in that line
  qv::Status Err;     // the cause

  std::string Error() const;
  const qv::Status& Unwrap() const { return Err; }
};

class Reader {
 public:
  // A reader with Comma ',' over `in`.
  explicit Reader(std::istream& in) : in_(in) {}

  char32_t Comma = U',';
  char32_t Comment = 0;      // when not 0, lines starting with it are skipped
  int FieldsPerRecord = 0;   // >0 enforced; 0 set from the first record; <0 unchecked
  bool LazyQuotes = false;
  bool TrimLeadingSpace = false;
  bool ReuseRecord = false;
  // An empty line is a record of one NULL field instead of being skipped:
  // the database writes a one-column row whose value is NULL so. The field
  // count is not checked for it.
  bool EmptyLineIsNull = false;

  // Reads the next record into `record`. Returns ErrEOF at the end of the
  // input, a status that Is() one of the errors above for a malformed record
  // (its text is ParseError::Error; the details in LastParseError, and the
  // fields read so far stay in `record`), or the input's failure.
  qv::Status Read(std::vector<Element>& record);

  // The details of the latest parse error, when the latest Read had one.
  const std::optional<ParseError>& LastParseError() const { return lastError_; }

 private:
  // The next line, LF included; false at the end of the input.
  bool readLine(std::string& line);
  qv::Status readRecord(std::vector<Element>& dst);
  bool fill();

  std::istream& in_;
  std::string buf_;    // input read ahead (up to 4096 bytes at a time)
  size_t pos_ = 0;
  bool eof_ = false;
  int numLine_ = 0;
  std::string recordBuffer_;
  std::vector<size_t> fieldIndexes_;
  std::vector<bool> fieldNulls_;
  std::optional<ParseError> lastError_;
};

class Writer {
 public:
  // A writer with Comma ',', Quote and Escape '"', LF line ends, over `out`.
  explicit Writer(std::ostream& out) : out_(out) {}
  ~Writer() { Flush(); }

  char32_t Comma = U',';
  bool UseCRLF = false;
  char Quote = '"';
  char Escape = '"';
  bool ForceQuote = false;
  // What a NULL is written as, never quoted (as COPY TO writes its NULL
  // text); empty: an empty unquoted field.
  std::string NullText;

  // Writes one record; a field without value is NULL (NullText, by default
  // an empty unquoted field). Returns the output's first error, at once.
  qv::Status Write(const std::vector<std::optional<std::string>>& fields);

  // Writes out what is buffered.
  void Flush();

  // The output's first error, if any.
  qv::Status Error();

  // Whether `field` must be enclosed in quotes.
  bool fieldNeedsQuotes(const std::string& field) const;

 private:
  void put(std::string_view s);

  std::ostream& out_;
  std::string buf_;
  qv::Status err_;
};

}  // namespace qvss::csv
