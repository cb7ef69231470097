// Reading result sets as lists of texts, one per column; NULL reads as the
// empty text (so NULL and "" cannot be told apart).
#pragma once

#include <string>
#include <vector>

#include "qv/result.h"
#include "qvsupport/framework/dbutil/db.h"

namespace dbutil {

using Row = std::vector<std::string>;

class RowIter {
 public:
  // Column names of the current result set.
  const std::vector<std::string>& Columns() const { return colNames_; }
  // Advances to the next row; false at the end.
  bool Next();
  // The current row (after Next).
  qv::Result<Row> GetNextRow();

 private:
  friend qv::Result<RowIter> NewRowIter(const Rows& rows);
  std::vector<std::string> colNames_;
  const Rows* rows_ = nullptr;  // owned by the caller
  int current_ = -1;
};

// A reader over `rows`, which must outlive it.
qv::Result<RowIter> NewRowIter(const Rows& rows);

// Every row of `rows`.
qv::Result<std::vector<Row>> GetResultsArray(const Rows& rows);

}  // namespace dbutil
