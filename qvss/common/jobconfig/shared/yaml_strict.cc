/*
 * Holds the non-template half of the strict reader: scalar parsing, error texts and the accepted
 * shapes of column mappings. Decode in the header picks a branch by C++ type and calls the Scalar
 * helpers, which return false rather than report, so that Decode can name the wanted type through
 * Mismatch. Problems pile up in errors while reading goes on, and Status joins them at the end.
 * DecodeColumnMappings gives each shape a decoder of its own, so a shape that fails before another
 * fits adds nothing to the caller's errors.
 */
#include "qvss/common/jobconfig/shared/yaml_strict.h"

#include <cerrno>
#include <cstdlib>

namespace qvss::shared {

qv::Status YamlDecoder::Status() const {
  if (errors.empty()) return qv::Status();
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors) text += "\n  " + e;
  return qv::NewError(text);
}

void YamlDecoder::Error(const YAML::Node& n, std::string text) {
  errors.push_back(qv::Sprintf("line %d: %s", n.Mark().line + 1, text));
}

std::string_view YamlDecoder::Tag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  return "!!str";
}

void YamlDecoder::Mismatch(const YAML::Node& n, std::string_view into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  Error(n, qv::Sprintf("cannot unmarshal %s%s into %s", std::string(Tag(n)), shown, std::string(into)));
}

bool YamlDecoder::ScalarBool(const YAML::Node& n, bool* out) {
  if (!n.IsScalar()) return false;
  static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  const std::string& s = n.Scalar();
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

bool YamlDecoder::ScalarInt(const YAML::Node& n, int64_t* out) {
  if (!n.IsScalar() || n.Scalar().empty()) return false;
  const std::string& s = n.Scalar();
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: 0x10 reads as 16 and 010 as 8. Empty text is refused above
  // because strtoll would stop at its end and pass it as 0.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE || s[0] == ' ') return false;
  *out = v;
  return true;
}

bool YamlDecoder::ScalarUint(const YAML::Node& n, uint64_t* out) {
  // strtoull accepts a minus sign and wraps, so -1 would otherwise read as 18446744073709551615.
  if (!n.IsScalar() || n.Scalar().empty() || n.Scalar()[0] == '-') return false;
  const std::string& s = n.Scalar();
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE || s[0] == ' ') return false;
  *out = v;
  return true;
}

bool YamlDecoder::ScalarDouble(const YAML::Node& n, double* out) {
  if (!n.IsScalar() || n.Scalar().empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(n.Scalar().c_str(), &end);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

namespace {
std::string TrimQuotes(const std::string& s) {
  size_t b = s.find_first_not_of("\"'");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of("\"'");
  return s.substr(b, e - b + 1);
}
}  // namespace

void YamlDecoder::AppendMappingPairs(const YAML::Node& n, std::vector<ColumnMap>& out) {
  std::map<std::string, std::string> pairs;
  // A null expression still makes an entry, with empty text, since out[key] exists before Decode
  // returns.
  Decode(n, pairs);
  // The order of the pairs is not significant; the map's is deterministic.
  for (const auto& [name, expr] : pairs) out.push_back(ColumnMap{TrimQuotes(name), expr});
}

// The record form must be tried first: [{NAME: a, EXPRESSION: b}] also fits the list of mappings
// and would then give two columns called NAME and EXPRESSION. When no shape fits, only the errors
// of the last one are reported.
void YamlDecoder::DecodeColumnMappings(const YAML::Node& n, ColumnMappings& out) {
  {  // A list of NAME / EXPRESSION records.
    YamlDecoder first;
    std::vector<ColumnMap> list;
    first.Decode(n, list);
    if (first.errors.empty()) {
      out.items = std::move(list);
      return;
    }
  }
  {  // A mapping from name to expression.
    YamlDecoder second;
    std::vector<ColumnMap> list;
    if (n.IsMap()) second.AppendMappingPairs(n, list);
    if (n.IsMap() && second.errors.empty()) {
      out.items = std::move(list);
      return;
    }
  }
  // A list of such mappings.
  YamlDecoder third;
  std::vector<ColumnMap> list;
  if (!n.IsSequence()) {
    third.Mismatch(n, "[]map[string]string");
  } else {
    for (const auto& e : n) third.AppendMappingPairs(e, list);
  }
  if (third.errors.empty()) {
    out.items = std::move(list);
    return;
  }
  errors.insert(errors.end(), third.errors.begin(), third.errors.end());
}

YAML::Node EncodeColumnMappings(const ColumnMappings& m) {
  // The explicit Map type makes an empty list come out as an empty mapping, not null.
  YAML::Node node(YAML::NodeType::Map);
  for (const auto& c : m.items) node[c.Name] = c.Expression;
  return node;
}

}  // namespace qvss::shared
