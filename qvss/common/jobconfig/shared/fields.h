// How configuration records describe their fields.
//
// A record lists its fields, in declaration order, in a member template
//   template <class V> void Fields(V& v) { v({"Database", "DATABASE"}, Database); ... }
// giving per field its name (printed by the "missing" messages), its YAML key
// in the upper-case dialect (empty: no key), and its default declaration
// ("" none, "NULL"/"EMPTY" optional, any other text the default value). The
// same description drives ValidateNode and the strict YAML reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvss::shared {

struct FieldDesc {
  std::string_view name;
  std::string_view key;         // YAML key; empty when the field has none
  std::string_view def = {};    // default declaration; empty: none
  bool inline_record = false;   // an embedded record whose keys are read as the outer record's own
};

namespace fields_detail {
struct ProbeVisitor {
  template <class T>
  void operator()(const FieldDesc&, T&) {}
};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class V> struct IsStringMap<std::map<std::string, V>> : std::true_type {};
}  // namespace fields_detail

// A record: a type that describes its fields.
template <class T>
concept Record = requires(T& t, fields_detail::ProbeVisitor& v) { t.Fields(v); };

// A text-valued type other than std::string (ErrorLimit): it exposes its text.
template <class T>
concept TextValue = requires(T& t) {
  { t.MutableText() } -> std::same_as<std::string&>;
};

// A list-valued type other than std::vector (ColumnMappings).
template <class T>
concept ListValue = requires(T& t) {
  typename T::is_list_value;
  { t.items.empty() } -> std::same_as<bool>;
};

// The name of a record in messages ("shared.QorvaneConnection").
template <class T>
std::string_view RecordTypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return "struct";
  }
}

}  // namespace qvss::shared
