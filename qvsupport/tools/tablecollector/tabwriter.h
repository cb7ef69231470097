// A writer of aligned text tables for the manifest: each line is a row of
// tab-terminated cells; every cell is padded to the widest cell of its
// column in the current block plus three blanks and followed by "|". A line
// without a tab (an empty line) ends the block and is written as it is.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tablecollector {

class TabWriter {
 public:
  // `align_right`: padding goes before the text.
  TabWriter(std::ostream& out, bool align_right) : out_(out), right_(align_right) {}
  ~TabWriter() { Flush(); }
  void Line(const std::string& text);  // without the line end
  void Flush();

 private:
  struct Row {
    std::vector<std::string> cells;
    std::string trailing;  // text after the last tab
  };
  std::ostream& out_;
  bool right_;
  std::vector<Row> block_;
};

}  // namespace tablecollector
