/*
 * Walks a libpq result row by row and copies each row into strings. Next moves the cursor and
 * GetNextRow reads at it without moving it, so repeated calls return the same row.
 */
#include "qvsupport/framework/dbutil/row_iter.h"

namespace dbutil {

qv::Result<RowIter> NewRowIter(const Rows& rows) {
  if (rows.get() == nullptr) return qv::NewError("sql: Rows are closed");
  RowIter it;
  it.rows_ = &rows;
  for (int c = 0; c < rows.NumColumns(); ++c) it.colNames_.push_back(PQfname(rows.get(), c));
  return it;
}

bool RowIter::Next() {
  if (rows_ == nullptr || rows_->get() == nullptr) return false;
  // With 2 rows the cursor goes -1, 0, 1, 2. At 2 GetNextRow returns an error, and further calls
  // to Next stay false.
  if (current_ + 1 >= rows_->NumRows()) {
    current_ = rows_->NumRows();
    return false;
  }
  ++current_;
  return true;
}

qv::Result<Row> RowIter::GetNextRow() {
  if (rows_ == nullptr || rows_->get() == nullptr) return qv::NewError("sql: Rows are closed");
  if (current_ < 0 || current_ >= rows_->NumRows()) return qv::NewError("sql: Scan called without calling Next");
  const PGresult* res = rows_->get();
  Row row;
  row.reserve(colNames_.size());
  for (int c = 0; c < static_cast<int>(colNames_.size()); ++c) {
    if (PQgetisnull(res, current_, c)) {
      row.emplace_back();
    } else {
      row.emplace_back(PQgetvalue(res, current_, c), static_cast<size_t>(PQgetlength(res, current_, c)));
    }
  }
  return row;
}

qv::Result<std::vector<Row>> GetResultsArray(const Rows& rows) {
  // The iterator points at the caller's rows; the copied texts do not.
  QV_ASSIGN_OR_RETURN(RowIter it, NewRowIter(rows));
  std::vector<Row> out;
  while (it.Next()) {
    QV_ASSIGN_OR_RETURN(Row r, it.GetNextRow());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dbutil
