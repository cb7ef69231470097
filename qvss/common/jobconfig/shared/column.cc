#include "qvss/common/jobconfig/shared/column.h"

#include <algorithm>
#include <cctype>

namespace qvss::shared {

namespace {
constexpr std::string_view kIgnoredColumn = "__IGNORED__";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::string FormatColumnsToString(const std::vector<Column>& columns) {
  bool all_ignored = std::all_of(columns.begin(), columns.end(), [](const Column& c) { return c.Name == kIgnoredColumn; });
  if (columns.empty() || all_ignored) return std::string();
  std::string out;
  int ignored = 0;
  for (const auto& c : columns) {
    std::string type = Lower(c.Type);
    if (type == "serial") type = "int";
    if (type == "bigserial") type = "bigint";
    if (!out.empty()) out += ", ";
    if (c.Name == kIgnoredColumn) {
      out += std::string(kIgnoredColumn) + std::to_string(++ignored);
    } else {
      out += c.Name;
    }
    out += " " + type;
  }
  return out;
}

}  // namespace qvss::shared
