// A CSV writer: records of fields separated by `comma`, fields quoted when
// they hold the separator, a quote, a line end or start with a blank; quotes
// doubled inside; records end with "\n".
#pragma once

#include <ostream>
#include <string>
#include <vector>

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

}  // namespace utils
