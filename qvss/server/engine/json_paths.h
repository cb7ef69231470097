// The parts of a json source column that a target's expression hands on as
// json.
//
// A database formatter that renders records as json text writes values that
// JSON cannot hold (NaN, the infinities of floating-point values) as strings,
// which float columns read. A json or jsonb column would keep such a string
// in place of the number: the formatter rejects those records instead, but
// only for the parts of the record that reach a json or jsonb column. This is
// where the load finds those parts: every mention of the source column in
// the expression that fills such a column, followed by its json operators
// (-> 'key', -> 0, #> '{a,b}'), names the part it selects; a mention whose
// chain ends in a text operator (->>, #>>) hands on text and names nothing.
// What an expression does with the part afterwards is not looked into: the
// part counts as handed on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qvss/server/engine/mapping.h"
#include "qvss/utils/db/connection.h"

namespace qvss::engine {

// A part of the record: its keys from the record down; none is the whole.
using JsonPath = std::vector<std::string>;

// The parts of `column` that `expr` (job-file SQL) hands on as json, in the
// order of their mentions. An unquoted column name is compared case-blind,
// a quoted one exactly.
std::vector<JsonPath> JsonPathsOf(std::string_view expr, std::string_view column);

// The parts of the source columns that reach the json or jsonb columns of
// `schema`.`table` through `mapping`. A mapping filled by a transform
// function names nothing: what it makes of the row is not known here.
qv::Result<std::vector<JsonPath>> JsonTargetPaths(db::QVDBConnection& conn, const std::string& schema,
                                                  const std::string& table, const Mapping& mapping,
                                                  const std::vector<std::string>& source_columns);

// The mapping expressions of a SELECT over json source columns, rewritten so
// that the database parses each record's text once: the mentions that read a
// key of the record (`doc->>'k'`, `doc#>>'{k,...}'`, `doc->'k'`) read it from
// one json_to_record of the record, a FROM item after the source; every other
// mention is left as it is. A mention is rewritten only where the values are
// the same for every json text, and only where the replacement cannot change
// how the expression around it is read.
struct JsonOnceSelect {
  std::vector<std::string> expressions;
  // What follows the source in FROM, ", <function> AS <alias>(...)" per json
  // column (empty when no mention was rewritten).
  std::string joins;
};

// `json_columns` are the source columns of type json (lower-case names);
// `other_sql` is the rest of the statement's job-file SQL (its conditions),
// whose names the joined records must not shadow.
JsonOnceSelect ReadJsonOnce(const std::vector<std::string>& expressions, const std::vector<std::string>& json_columns,
                            const std::vector<std::string>& other_sql);

// A name written without quotes that stays as it is (lower case).
bool PlainLowerName(std::string_view name);
// A column type that is json (not jsonb), as a job file writes it.
bool JsonTypeName(std::string_view type);

// The format options that name `paths` to the formatter, each path once:
// json_path_0='{...}', json_path_1=...; '{}' is the whole record.
std::vector<std::string> JsonPathOptions(const std::vector<JsonPath>& paths);

}  // namespace qvss::engine
