// The strict YAML reader of the upper-case job-file dialect.
//
// A record's keys are those its fields declare (inline records' keys count as
// the outer record's own); an undeclared key and a key given twice in one
// mapping are errors, as are values of the wrong shape. All problems are
// collected and reported together:
//   yaml: unmarshal errors:
//     line 3: unknown key FOO in KAFKA.INPUT (its keys: SOURCE, VALUE, ...)
//     line 5: key "HOST" already set in map
// Messages name the keys a user wrote, never the reader's own types.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "qv/result.h"
#include "qv/yaml.h"
#include "qv/sprintf.h"
#include "qvss/common/jobconfig/shared/column.h"
#include "qvss/common/jobconfig/shared/fields.h"

namespace qvss::shared {

class YamlDecoder {
 public:
  template <class T>
  void Decode(const YAML::Node& n, T& out);

  // The collected problems, one per line.
  std::vector<std::string> errors;

  // "yaml: unmarshal errors:\n  <line>..." or OK.
  qv::Status Status() const;

 private:
  void Mismatch(const YAML::Node& n, std::string_view into);
  void Error(const YAML::Node& n, std::string text);
  static std::string_view Tag(const YAML::Node& n);

  bool ScalarBool(const YAML::Node& n, bool* out);
  bool ScalarInt(const YAML::Node& n, int64_t* out);
  bool ScalarUint(const YAML::Node& n, uint64_t* out);
  bool ScalarDouble(const YAML::Node& n, double* out);
  void DecodeColumnMappings(const YAML::Node& n, ColumnMappings& out);
  // Reads one mapping of name to expression, names trimmed of quote characters.
  void AppendMappingPairs(const YAML::Node& n, std::vector<ColumnMap>& out);

  // Calls `each(key node, key, value)` for every entry of the mapping `n`;
  // a key that is not a scalar or that came before in `n` is reported
  // instead (yaml-cpp keeps duplicates).
  template <class F>
  void ForEachUniqueKey(const YAML::Node& n, F&& each) {
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // The iterator hands out a temporary pair: keep copies of the handles.
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar()) {
        Error(k, "mapping key is not a scalar");
        continue;
      }
      const std::string key = k.Scalar();
      if (!seen.insert(key).second) {
        Error(k, qv::Sprintf("key %q already set in map", key));
        continue;
      }
      path_.push_back(key);
      each(k, key, v);
      path_.pop_back();
    }
  }

  // The keys of the mapping being read, from the top ("KAFKA.INPUT").
  std::string Where() const {
    std::string out;
    for (const auto& p : path_) out += (out.empty() ? "" : ".") + p;
    return out;
  }
  std::vector<std::string> path_;

  // The keys that a record declares, its inline records' keys included.
  struct KeyLister {
    std::vector<std::string>* keys;
    template <class U>
    void operator()(const FieldDesc& f, U& member) {
      if (f.inline_record) {
        if constexpr (Record<U>) {
          KeyLister sub{keys};
          member.Fields(sub);
        }
        return;
      }
      if (!f.key.empty()) keys->emplace_back(f.key);
    }
  };
  template <class T>
  void UnknownKey(const YAML::Node& k, const std::string& key, T& record) {
    std::vector<std::string> keys;
    KeyLister lister{&keys};
    record.Fields(lister);
    std::string known;
    for (const auto& name : keys) known += (known.empty() ? "" : ", ") + name;
    const std::string where = Where();
    Error(k, where.empty() ? qv::Sprintf("unknown key %s at the top of the job file (its keys: %s)", key, known)
                           : qv::Sprintf("unknown key %s in %s (its keys: %s)", key, where, known));
  }

  template <class T>
  struct KeyFinder {
    YamlDecoder* dec;
    const std::string& key;
    const YAML::Node& value;
    bool found = false;
    template <class U>
    void operator()(const FieldDesc& f, U& member) {
      if (found) return;
      if (f.inline_record) {
        if constexpr (Record<U>) {
          KeyFinder<U> sub{dec, key, value};
          member.Fields(sub);
          found = sub.found;
        }
        return;
      }
      if (!f.key.empty() && f.key == key) {
        found = true;
        dec->Decode(value, member);
      }
    }
  };
};

template <class T>
void YamlDecoder::Decode(const YAML::Node& n, T& out) {
  using fields_detail::IsOptional;
  using fields_detail::IsStringMap;
  using fields_detail::IsVector;
  if (!n.IsDefined() || n.IsNull()) return;  // a null value leaves the field as it is
  if constexpr (Record<T>) {
    if (!n.IsMap()) return Mismatch(n, "a mapping of keys");
    ForEachUniqueKey(n, [&](const YAML::Node& k, const std::string& key, const YAML::Node& v) {
      KeyFinder<T> finder{this, key, v};
      out.Fields(finder);
      if (!finder.found) {
        // The unknown key itself is not part of where it stands.
        path_.pop_back();
        UnknownKey(k, key, out);
        path_.push_back(key);
      }
    });
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) return Mismatch(n, "string");
    out = n.Scalar();
  } else if constexpr (TextValue<T>) {
    if (!n.IsScalar()) return Mismatch(n, "string");
    out.MutableText() = n.Scalar();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!ScalarBool(n, &out)) Mismatch(n, "bool");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (!ScalarInt(n, &v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return Mismatch(n, std::is_same_v<T, int64_t> ? "int64" : "int");
    }
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (!ScalarUint(n, &v) || v > std::numeric_limits<T>::max()) return Mismatch(n, "uint64");
    out = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!ScalarDouble(n, &v)) return Mismatch(n, "float64");
    out = static_cast<T>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    Decode(n, *out);
  } else if constexpr (std::is_same_v<T, ColumnMappings>) {
    DecodeColumnMappings(n, out);
  } else if constexpr (IsVector<T>::value) {
    if (!n.IsSequence()) return Mismatch(n, "list");
    out.clear();
    for (const auto& e : n) {
      typename T::value_type v{};
      Decode(e, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!n.IsMap()) return Mismatch(n, "map");
    ForEachUniqueKey(n, [&](const YAML::Node&, const std::string& key, const YAML::Node& v) { Decode(v, out[key]); });
  } else {
    static_assert(sizeof(T) == 0, "no YAML reading for this type");
  }
}

// Parses `text` and reads it strictly into `out`.
template <class T>
qv::Status DecodeStrict(const std::string& text, T& out) {
  YAML::Node root;
  try {
    root = qv::LoadYaml(text);
  } catch (const YAML::Exception& e) {
    return qv::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  YamlDecoder dec;
  dec.Decode(root, out);
  return dec.Status();
}

// ColumnMappings written as a mapping from name to expression.
YAML::Node EncodeColumnMappings(const ColumnMappings& m);

}  // namespace qvss::shared
