// Lenient reading and exact writing of the V3 model.
//
// A V3 record lists its members in order in a member template
//   template <class V> void V3Fields(V& v) { v("host", host); v("tables", tables); ... }
// with optional flags: kFlow writes a list in flow style, kAlways writes a
// list even when empty. Members are texts, integers, booleans, optional or
// shared records and values, lists, text maps and column mappings.
//
// Reading takes a tree whose keys were lower-cased (see LowerKeys) and
// converts scalars weakly: a number or boolean where text is expected is
// taken as text (a boolean as "1" or "0"), a numeric or boolean text where a
// number or boolean is expected is read as one, a single value where a list
// is expected becomes a list of one, and a text where a list of texts is
// expected is split at every comma. Unknown keys are ignored.
//
// Writing omits empty members (empty text, zero, false, absent record, empty
// list or map) except kAlways lists, writes maps with sorted keys, a present
// record without members as {}, and quotes texts that would read back as
// another type.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qv/sprintf.h"
#include "qv/result.h"
#include "qvss/common/jobconfig/shared/column.h"

namespace qvss::parse {

inline constexpr unsigned kFlow = 1;
inline constexpr unsigned kAlways = 2;

namespace codec_detail {
struct Probe {
  template <class T>
  void operator()(const char*, T&, unsigned = 0) {}
};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

// Scalar conversions of the lenient reader.
bool IsPlainBool(const YAML::Node& n, bool* value);
bool ParseBoolText(const std::string& s, bool* value);
bool ParseIntText(const std::string& s, int64_t* value);
// Quoting need of a text written as a plain scalar.
bool NeedsQuotes(const std::string& s);
}  // namespace codec_detail

template <class T>
concept V3Record = requires(T& t, codec_detail::Probe& p) { t.V3Fields(p); };

// The tree with every map key lower-cased at every depth (inside lists too);
// outside lists, a key holding "::" names a nested path. Keys that become
// equal are merged, the later value winning.
YAML::Node LowerKeys(const YAML::Node& n);

class V3Decoder {
 public:
  // The first conversion failure, naming the member's path.
  qv::Status err;

  template <class T>
  void Decode(const YAML::Node& n, T& out, const std::string& path);

 private:
  void Fail(const std::string& path, std::string_view want, const YAML::Node& n);
  void DecodeText(const YAML::Node& n, std::string& out, const std::string& path);
  void DecodeMappings(const YAML::Node& n, shared::ColumnMappings& out, const std::string& path);

  template <class T>
  struct FieldReader {
    V3Decoder* dec;
    const YAML::Node& map;
    const std::string& path;
    template <class U>
    void operator()(const char* key, U& member, unsigned = 0) {
      if (!dec->err.ok()) return;
      YAML::Node child = map[key];
      if (!child.IsDefined()) return;
      dec->Decode(child, member, path.empty() ? key : path + "." + key);
    }
  };
};

template <class T>
void V3Decoder::Decode(const YAML::Node& n, T& out, const std::string& path) {
  using namespace codec_detail;
  if (!err.ok() || !n.IsDefined() || n.IsNull()) return;
  if constexpr (V3Record<T>) {
    if (!n.IsMap()) return Fail(path, "map", n);
    FieldReader<T> r{this, n, path};
    out.V3Fields(r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    DecodeText(n, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!n.IsScalar()) return Fail(path, "bool", n);
    int64_t i = 0;
    if (n.Scalar().empty()) {
      out = false;
    } else if (!ParseBoolText(n.Scalar(), &out) && !IsPlainBool(n, &out)) {
      if (!ParseIntText(n.Scalar(), &i)) return Fail(path, "bool", n);
      out = i != 0;
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (!n.IsScalar()) return Fail(path, "int", n);
    int64_t i = 0;
    bool b = false;
    if (n.Scalar().empty()) {
      i = 0;
    } else if (IsPlainBool(n, &b)) {
      i = b ? 1 : 0;
    } else if (!ParseIntText(n.Scalar(), &i)) {
      return Fail(path, "int", n);
    }
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return Fail(path, "int", n);
    }
    out = static_cast<T>(i);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    Decode(n, *out, path);
  } else if constexpr (IsShared<T>::value) {
    if (!out) out = std::make_shared<typename T::element_type>();
    Decode(n, *out, path);
  } else if constexpr (std::is_same_v<T, shared::ColumnMappings>) {
    DecodeMappings(n, out, path);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    out.clear();
    if (n.IsSequence()) {
      for (size_t i = 0; i < n.size(); ++i) {
        E e{};
        Decode(n[i], e, qv::Sprintf("%s[%d]", path, static_cast<int>(i)));
        out.push_back(std::move(e));
      }
    } else if constexpr (std::is_same_v<E, std::string>) {
      if (!n.IsScalar()) return Fail(path, "list", n);
      std::string text;
      DecodeText(n, text, path);
      if (text.empty()) return;
      size_t start = 0;
      while (true) {
        size_t p = text.find(',', start);
        out.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
      }
    } else {
      E e{};
      Decode(n, e, path + "[0]");
      out.push_back(std::move(e));
    }
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!n.IsMap()) return Fail(path, "map", n);
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string v;
      Decode(it->second, v, path + "." + it->first.Scalar());
      out[it->first.Scalar()] = v;
    }
  } else {
    static_assert(sizeof(T) == 0, "no V3 reading for this type");
  }
}

class V3Encoder {
 public:
  V3Encoder();
  template <class T>
  void Write(const T& value, unsigned flags = 0);
  // The emitted text, or the writer's error.
  qv::Result<std::string> Text() const;

  template <class T>
  static bool IsEmpty(const T& v);

 private:
  YAML::Emitter out_;

  struct FieldWriter {
    V3Encoder* enc;
    template <class U>
    void operator()(const char* key, const U& member, unsigned flags = 0) {
      if (!(flags & kAlways) && IsEmpty(member)) return;
      enc->out_ << YAML::Key << key << YAML::Value;
      enc->Write(member, flags);
    }
  };
  struct CountFields {
    int n = 0;
    template <class U>
    void operator()(const char*, const U& member, unsigned flags = 0) {
      if ((flags & kAlways) || !IsEmpty(member)) ++n;
    }
  };
  void WriteText(const std::string& s);
  void WriteMappings(const shared::ColumnMappings& m);
};

template <class T>
bool V3Encoder::IsEmpty(const T& v) {
  using namespace codec_detail;
  if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return !v;
  } else if constexpr (V3Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, shared::ColumnMappings>) {
    return v.items.empty();
  } else {
    return v.empty();
  }
}

template <class T>
void V3Encoder::Write(const T& v, unsigned flags) {
  using namespace codec_detail;
  if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) Write(*v, flags);
  } else if constexpr (V3Record<T>) {
    CountFields c;
    const_cast<T&>(v).V3Fields(c);
    if (c.n == 0) {
      out_ << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out_ << YAML::BeginMap;
    FieldWriter w{this};
    const_cast<T&>(v).V3Fields(w);
    out_ << YAML::EndMap;
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out_ << (v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out_ << static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, shared::ColumnMappings>) {
    WriteMappings(v);
  } else if constexpr (IsVector<T>::value) {
    if (flags & kFlow) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    for (const auto& e : v) Write(e);
    out_ << YAML::EndSeq;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out_ << YAML::BeginMap;
    for (const auto& [k, val] : v) {
      out_ << YAML::Key;
      WriteText(k);
      out_ << YAML::Value;
      WriteText(val);
    }
    out_ << YAML::EndMap;
  } else {
    static_assert(sizeof(T) == 0, "no V3 writing for this type");
  }
}

}  // namespace qvss::parse
