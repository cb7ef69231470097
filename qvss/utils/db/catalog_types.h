// What the catalog inquiries answer.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qvss/utils/db/rows.h"

namespace qvss::db {

struct SchemaInfo {
  std::string Name;
  std::string Owner;
  bool operator==(const SchemaInfo&) const = default;
};

struct TableInfo {
  std::string Name;
  std::string Type;
  qv::Status ScanRow(const RowView& r) {
    QV_RETURN_IF_ERROR(ScanColumn(r, "Name", &Name));
    std::optional<std::string> t;
    QV_RETURN_IF_ERROR(ScanColumn(r, "Type", &t));
    Type = t.value_or("");
    return qv::Status();
  }
  bool operator==(const TableInfo&) const = default;
};

// Type numbers that ColumnType knows.
inline constexpr int32_t kTextOid = 25;
inline constexpr int32_t kByteaOid = 17;
inline constexpr int32_t kVarcharOid = 1043;
inline constexpr int32_t kBpcharOid = 1042;
inline constexpr int32_t kVarbitOid = 1562;
inline constexpr int32_t kBitOid = 1560;
inline constexpr int32_t kNumericOid = 1700;
inline constexpr int32_t kNumericArrayOid = 1231;
inline constexpr int32_t kTypeModHeaderSize = 4;

// A described column.
class ColumnType {
 public:
  virtual ~ColumnType() = default;
  // The type's catalog name in upper case.
  virtual std::string DatabaseTypeName() const = 0;
  // (precision, scale, ok) of numeric types.
  virtual std::tuple<int64_t, int64_t, bool> DecimalSize() const = 0;
  // (length, ok) of character, binary and bit types; unbounded ones give the
  // largest 64-bit value.
  virtual std::pair<int64_t, bool> Length() const = 0;
  virtual std::string Name() const = 0;
  // (nullable, ok)
  virtual std::pair<bool, bool> Nullable() const = 0;
};

// One row of the column description of a table.
struct ColumnAttribute : public ColumnType {
  std::string ColumnName;
  std::string Type;
  int32_t TypeMod = 0;
  int32_t TypeOid = 0;
  bool NotNull = false;

  std::string DatabaseTypeName() const override;
  std::tuple<int64_t, int64_t, bool> DecimalSize() const override;
  std::pair<int64_t, bool> Length() const override;
  std::string Name() const override { return ColumnName; }
  std::pair<bool, bool> Nullable() const override { return {!NotNull, true}; }

  qv::Status ScanRow(const RowView& r);
};

// "f" no error log, "t" error log, "p" persistent error log.
using ErrorLogType = std::string;
inline const ErrorLogType kErrorLogNone = "f";
inline const ErrorLogType kErrorLogOn = "t";
inline const ErrorLogType kErrorLogPersistent = "p";

struct ExtTableInfo {
  ErrorLogType LogErrors;
  std::string Options;  // the table's stored options as the catalog prints them (its LOCATION among them)
};

// "heap", "ao", "aoco", "foreign" or "partitioned".
using StorageType = std::string;
inline const StorageType kStorageHeap = "heap";
inline const StorageType kStorageAO = "ao";
inline const StorageType kStorageAOCO = "aoco";
inline const StorageType kStorageForeign = "foreign";
inline const StorageType kStoragePartitioned = "partitioned";

// A column of a table that CreateTable makes.
struct ColumnDesc {
  std::string ColName;
  std::string ColType;
  bool Distributed = false;
  qv::Status ScanRow(const RowView& r) {
    QV_RETURN_IF_ERROR(ScanColumn(r, "ColName", &ColName));
    return ScanColumn(r, "ColType", &ColType);
  }
};

// Whether the server's argument text of a function (pg_get_function_arguments)
// lists exactly the expected types: each argument's second word is compared.
bool CompareFunctionArgTypes(const std::string& arg_text, const std::vector<std::string>& expected);

// "CREATE TABLE <table> (c1 t1, ...)[ distributed by(d1, ...)]"; empty without
// columns. The table text is written as given (callers pass it quoted).
std::string GenerateCreateTableSQL(const std::string& table, const std::vector<ColumnDesc>& columns);

// Column names in lower case, each with its lower-case type when `with_types`,
// joined by ",".
std::string FormatColumnsToString(const std::vector<ColumnAttribute>& columns, bool with_types);

}  // namespace qvss::db
