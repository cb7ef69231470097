/*
 * Writes records of fields as delimited text and reads such text back one record at a time. On the
 * reading side, Read has ReadFields parse a record straight from the stream, then holds its size
 * against that of the first good record. The line and field counts stay in the reader between
 * calls, so one reader belongs to one stream.
 */
#include "qvsupport/utils/csv.h"

#include "qv/sprintf.h"

namespace utils {

bool CSVWriter::NeedsQuotes(const std::string& f) const {
  if (f.empty()) return false;
  // PostgreSQL's COPY takes a lone \. as the end of the data, so such a field is quoted.
  if (f == "\\.") return true;
  if (f.find_first_of(std::string{comma_, '"', '\r', '\n'}) != std::string::npos) return true;
  return f[0] == ' ' || f[0] == '\t';
}

void CSVWriter::Write(const std::vector<std::string>& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out_ << comma_;
    const std::string& f = record[i];
    if (!NeedsQuotes(f)) {
      out_ << f;
      continue;
    }
    out_ << '"';
    for (char c : f) {
      if (c == '"') out_ << '"';
      out_ << c;
    }
    out_ << '"';
  }
  out_ << '\n';
}

void CSVReader::SkipLine() {
  int c;
  while ((c = in_.get()) != std::char_traits<char>::eof() && c != '\n') {
  }
}

CSVReader::Result CSVReader::ReadFields(std::vector<std::string>* record, std::string* why) {
  using T = std::char_traits<char>;
  record->clear();
  int c = in_.get();
  // Empty lines carry no record.
  while (c == '\n' || c == '\r') {
    if (c == '\n') ++line_;
    c = in_.get();
  }
  if (c == T::eof()) return Result::kEnd;
  ++line_;
  std::string field;
  for (;;) {
    // c is the first character of a field here, so a quote opens a quoted field only in this
    // position.
    if (c == '"') {
      // Quoted field.
      for (;;) {
        c = in_.get();
        if (c == T::eof()) {
          *why = "extraneous or missing \" in quoted-field";
          return Result::kError;
        }
        if (c == '"') {
          // The next character decides: a second quote stands for a literal one, anything else
          // means the field has closed, and c then holds that character for the check below.
          c = in_.get();
          if (c == '"') {
            field += '"';
            continue;
          }
          break;
        }
        if (c == '\n') ++line_;
        field += static_cast<char>(c);
      }
      if (c == '\r' && in_.peek() == '\n') c = in_.get();
      if (c != comma_ && c != '\n' && c != T::eof()) {
        *why = "extraneous or missing \" in quoted-field";
        if (c != '\n') SkipLine();
        return Result::kError;
      }
    } else {
      while (c != comma_ && c != '\n' && c != T::eof()) {
        if (c == '"') {
          *why = "bare \" in non-quoted-field";
          SkipLine();
          return Result::kError;
        }
        if (c == '\r' && in_.peek() == '\n') {
          c = in_.get();
          break;
        }
        field += static_cast<char>(c);
        c = in_.get();
      }
    }
    record->push_back(std::move(field));
    field.clear();
    // A separator leads to one more field even at the end of the input: "a," gives "a" and an
    // empty field.
    if (c != comma_) break;
    c = in_.get();
  }
  return Result::kRecord;
}

CSVReader::Result CSVReader::Read(std::vector<std::string>* record, qv::Status* error) {
  long start = line_ + 1;
  std::string why;
  Result r = ReadFields(record, &why);
  if (r == Result::kError) {
    *error = qv::Errorf("record on line %d: %s", start, why);
    return r;
  }
  if (r != Result::kRecord) return r;
  long n = static_cast<long>(record->size());
  // Only a record that parsed sets the count, so a malformed first line does not fix it.
  if (fields_ < 0) fields_ = n;
  if (n != fields_) {
    *error = qv::Errorf("record on line %d: wrong number of fields", line_);
    return Result::kError;
  }
  return r;
}

}  // namespace utils
