#include "qvsupport/utils/csv.h"

namespace utils {

bool CSVWriter::NeedsQuotes(const std::string& f) const {
  if (f.empty()) return false;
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

}  // namespace utils
