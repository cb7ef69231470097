/*
 * Rows are held back until a line without a tab, a Flush or the destructor, because a column's
 * width is known only after the block's last row.
 */
#include "qvsupport/tools/tablecollector/tabwriter.h"

#include <algorithm>

namespace tablecollector {

namespace {
constexpr size_t kPadding = 3;
}  // namespace

void TabWriter::Line(const std::string& text) {
  if (text.find('\t') == std::string::npos) {
    Flush();
    out_ << text << '\n';
    return;
  }
  Row r;
  size_t start = 0;
  for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
    r.cells.push_back(text.substr(start, tab - start));
  }
  r.trailing = text.substr(start);
  block_.push_back(std::move(r));
}

void TabWriter::Flush() {
  std::vector<size_t> widths;
  for (const auto& r : block_) {
    if (widths.size() < r.cells.size()) widths.resize(r.cells.size(), 0);
    // Cells "host" and "h1" give a width of 4 + 3 = 7.
    for (size_t j = 0; j < r.cells.size(); ++j) widths[j] = std::max(widths[j], r.cells[j].size() + kPadding);
  }
  for (const auto& r : block_) {
    for (size_t j = 0; j < r.cells.size(); ++j) {
      // The subtraction cannot wrap, as each width is at least its cell's size plus the padding.
      std::string pad(widths[j] - r.cells[j].size(), ' ');
      out_ << (right_ ? pad + r.cells[j] : r.cells[j] + pad) << '|';
    }
    out_ << r.trailing << '\n';
  }
  block_.clear();
  out_.flush();
}

}  // namespace tablecollector
