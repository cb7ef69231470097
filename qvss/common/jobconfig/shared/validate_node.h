// ValidateNode: the default-and-required walk over a configuration record.
//
// Per field, by kind: an empty text takes its default ("$hostname" the local
// host name, "NULL" stays empty, any other text literally) or, without one,
// is reported missing unless its name is on the accepted-missing list; a zero
// integer takes its default; an empty list or map without default is
// missing; an optional value is examined when present; a record is examined
// field by field unless it carries a default. Elements of lists are never
// examined. The first problem ends the walk.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "qv/sprintf.h"
#include "qv/status.h"
#include "qvss/common/jobconfig/shared/fields.h"

namespace qvss::shared {

namespace validate_detail {

// The text rules; `name` is the field name used in messages.
qv::Status TextNode(std::string& value, std::string_view name, std::string_view def);
// Reads `def` as a base-10 64-bit integer into `out`.
qv::Status ParseIntDefault(std::string_view def, int64_t* out);

template <class T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else return "interface {}";
}

template <class T>
qv::Status Node(T& v, std::string_view name, std::string_view def, bool has_key);

struct Walker {
  qv::Status err;
  template <class T>
  void operator()(const FieldDesc& f, T& v) {
    if (err.ok()) err = Node(v, f.name, f.def, !f.key.empty());
  }
};

template <class T>
qv::Status Node(T& v, std::string_view name, std::string_view def, bool has_key) {
  using fields_detail::IsOptional;
  using fields_detail::IsStringMap;
  using fields_detail::IsVector;
  if constexpr (Record<T>) {
    if (!def.empty()) return qv::Status();
    Walker w;
    v.Fields(w);
    return w.err;
  } else {
    if (!has_key) return qv::Status();
    if constexpr (std::is_same_v<T, bool>) {
      return qv::Status();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return TextNode(v, name, def);
    } else if constexpr (TextValue<T>) {
      return TextNode(v.MutableText(), name, def);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) >= 4) {
      if (v == 0 && !def.empty()) {
        int64_t parsed = 0;
        QV_RETURN_IF_ERROR(ParseIntDefault(def, &parsed));
        v = static_cast<T>(parsed);
      }
      return qv::Status();
    } else if constexpr (IsOptional<T>::value) {
      if (!v) return qv::Status();
      return Node(*v, name, def, has_key);
    } else if constexpr (IsStringMap<T>::value) {
      if (def.empty() && v.empty()) return qv::Errorf("missing map type %s", std::string(name));
      return qv::Status();
    } else if constexpr (IsVector<T>::value) {
      if (def.empty() && v.empty()) return qv::Errorf("missing %s", std::string(name));
      return qv::Status();
    } else if constexpr (ListValue<T>) {
      if (def.empty() && v.items.empty()) return qv::Errorf("missing %s", std::string(name));
      return qv::Status();
    } else {
      if (!def.empty()) return qv::Errorf("Unsupported type %s", std::string(KindName<T>()));
      return qv::Status();
    }
  }
}

}  // namespace validate_detail

// Walks a whole record (the readers' top-level call: no field name, no
// declaration).
template <Record T>
qv::Status ValidateNode(T& record) {
  return validate_detail::Node(record, "", "", false);
}

}  // namespace qvss::shared
