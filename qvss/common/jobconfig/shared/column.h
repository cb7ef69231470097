// Columns of data formats and column mappings of outputs and inputs.
#pragma once

#include <string>
#include <vector>

#include "qvss/common/jobconfig/shared/fields.h"

namespace qvss::shared {

// One column of a source or target data format.
struct Column {
  static constexpr std::string_view kTypeName = "shared.Column";
  std::string Name;
  std::string Type;
  std::string Alias;

  template <class V> void Fields(V& v) {
    v({"Name", "NAME"}, Name);
    v({"Type", "TYPE"}, Type);
    v({"Alias", "ALIAS"}, Alias);
  }
  bool operator==(const Column&) const = default;
};

// A target column and the SQL expression that produces it.
struct ColumnMap {
  static constexpr std::string_view kTypeName = "shared.ColumnMap";
  std::string Name;
  std::string Expression;

  template <class V> void Fields(V& v) {
    v({"Name", "NAME"}, Name);
    v({"Expression", "EXPRESSION"}, Expression);
  }
  bool operator==(const ColumnMap&) const = default;
};

// A list of column mappings. In YAML it is read from a list of NAME /
// EXPRESSION records, a mapping from name to expression, or a list of such
// mappings; it is written as a mapping.
struct ColumnMappings {
  using is_list_value = void;
  std::vector<ColumnMap> items;
  bool operator==(const ColumnMappings&) const = default;
};

// The column list of an external table definition: "name type, ...", types in
// lower case with serial written int and bigserial bigint; columns named
// "__IGNORED__" are numbered (__IGNORED__1, __IGNORED__2 ...). Empty when there
// are no columns or all are ignored. Names are written as given.
std::string FormatColumnsToString(const std::vector<Column>& columns);

}  // namespace qvss::shared
