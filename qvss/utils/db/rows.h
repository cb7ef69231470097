// Statement arguments, results and row reading.
//
// Arguments are bound to $1, $2 ... as text; results arrive as text and are
// read into plain values (one column) or into records that name their columns
// (matched without regard to letter case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"
#include "qv/sprintf.h"

namespace qvss::db {

// One bound argument: a text, a number, a boolean or NULL.
class SqlArg {
 public:
  SqlArg() = default;  // NULL
  SqlArg(std::nullptr_t) {}
  SqlArg(std::string v) : value_(std::move(v)) {}
  SqlArg(const char* v) : value_(std::string(v)) {}
  SqlArg(std::string_view v) : value_(std::string(v)) {}
  SqlArg(bool v) : value_(v ? "true" : "false") {}
  SqlArg(int v) : value_(std::to_string(v)) {}
  SqlArg(int64_t v) : value_(std::to_string(v)) {}
  SqlArg(uint64_t v) : value_(std::to_string(v)) {}
  const std::optional<std::string>& Value() const { return value_; }

 private:
  std::optional<std::string> value_;
};

using SqlArgs = std::vector<SqlArg>;

// What a statement that returns no rows reports. LastInsertId is not offered
// by the server and is empty for real statements.
struct ExecResult {
  int64_t rows_affected = 0;
  std::optional<int64_t> last_insert_id;
};

// All rows of a result, as text (NULL as none).
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// A row cursor over a result; it belongs to the caller, who closes it.
class Rows {
 public:
  explicit Rows(ResultSet set) : set_(std::move(set)) {}
  // Moves to the next row; false after the last one or once closed.
  bool Next();
  const std::vector<std::string>& Columns() const { return set_.columns; }
  // The current row.
  const std::vector<std::optional<std::string>>& Values() const { return set_.rows[pos_ - 1]; }
  // An error met while reading; none for a materialised result.
  qv::Status Err() const { return qv::Status(); }
  void Close() { closed_ = true; }

 private:
  ResultSet set_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A row seen by a record's scanner: values by column name, any letter case.
class RowView {
 public:
  RowView(const std::vector<std::string>* columns, const std::vector<std::optional<std::string>>* values)
      : columns_(columns), values_(values) {}
  // The value of the named column; an error when there is no such column.
  qv::Result<std::optional<std::string>> Get(std::string_view column) const;

 private:
  const std::vector<std::string>* columns_;
  const std::vector<std::optional<std::string>>* values_;
};

// Text to value conversions of result columns (the server's text forms).
qv::Status ScanValue(const std::optional<std::string>& in, std::string* out);
qv::Status ScanValue(const std::optional<std::string>& in, bool* out);
qv::Status ScanValue(const std::optional<std::string>& in, int64_t* out);
qv::Status ScanValue(const std::optional<std::string>& in, int32_t* out);
qv::Status ScanValue(const std::optional<std::string>& in, std::optional<std::string>* out);

// A record names its columns: `qv::Status ScanRow(const RowView&)`.
template <class T>
concept ScannableRecord = requires(T& t, const RowView& r) {
  { t.ScanRow(r) } -> std::same_as<qv::Status>;
};

// Reads a column of a row into a member by name.
template <class T>
qv::Status ScanColumn(const RowView& row, std::string_view column, T* out) {
  QV_ASSIGN_OR_RETURN(auto v, row.Get(column));
  return ScanValue(v, out);
}

// Reads every row of `set` into `out` (replacing its contents): a record per
// row, or the single column's value per row.
template <class T>
qv::Status ScanAll(const ResultSet& set, std::vector<T>* out) {
  out->clear();
  if constexpr (!ScannableRecord<T>) {
    if (set.columns.size() != 1 && !set.rows.empty()) {
      return qv::Errorf("non-struct dest type with >1 columns (%d)", set.columns.size());
    }
  }
  for (const auto& r : set.rows) {
    T v{};
    if constexpr (ScannableRecord<T>) {
      QV_RETURN_IF_ERROR(v.ScanRow(RowView(&set.columns, &r)));
    } else {
      QV_RETURN_IF_ERROR(ScanValue(r[0], &v));
    }
    out->push_back(std::move(v));
  }
  return qv::Status();
}

// The error of a Get whose query returned no row.
extern const qv::Status ErrNoRows;  // "sql: no rows in result set"

// Reads the first row of `set` into `out`; ErrNoRows when there is none.
template <class T>
qv::Status ScanOne(const ResultSet& set, T* out) {
  if (set.rows.empty()) return ErrNoRows;
  if constexpr (ScannableRecord<T>) {
    return out->ScanRow(RowView(&set.columns, &set.rows[0]));
  } else {
    if (set.columns.size() != 1) return qv::Errorf("scannable dest type with >1 columns (%d)", set.columns.size());
    return ScanValue(set.rows[0][0], out);
  }
}

}  // namespace qvss::db
