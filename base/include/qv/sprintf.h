// Sprintf: formats the system's message texts, which are written with the
// verbs %s %d %v %+v %q (and %f %x %t %c %w %%), with optional flags
// (- + # 0 blank), width and precision:
//   %s  a text (an error as its message)      %d  a whole number
//   %v  a value in its natural form: an error as its message, a list as its
//       elements between square brackets separated by blanks
//   %+v a record with its field names (types opt in, see below)
//   %q  a text in double quotes with escapes  %w  like %v, for errors
// A verb that does not fit its argument prints "%!d(string=text)", a missing
// argument "%!d(MISSING)", and extra arguments "%!(EXTRA string=text)".
//
// A type takes part by defining, findable by argument-dependent lookup,
//   std::string QvFormat(const T& value, bool plus);
// or a member `std::string String() const`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qv/status.h"

namespace qv {

class FmtArg;
using FmtList = std::vector<FmtArg>;

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kChar, kError, kList, kCustom, kNil };

  Kind kind = Kind::kNil;
  std::string str;               // kString, kError (message)
  int64_t i = 0;                 // kInt, kChar
  uint64_t u = 0;                // kUint
  double d = 0;                  // kDouble
  bool b = false;                // kBool
  std::vector<FmtArg> list;      // kList
  std::function<std::string(bool plus)> custom;  // kCustom
  const char* type_name = "";    // for the %!verb(type=value) texts

  std::string Natural(bool plus) const;
};

namespace fmt_detail {

template <typename T, typename = void>
struct HasQvFormat : std::false_type {};
template <typename T>
struct HasQvFormat<T, std::void_t<decltype(QvFormat(std::declval<const T&>(), false))>> : std::true_type {};

template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace fmt_detail

template <typename T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, Status>) {
    a.kind = v.ok() ? FmtArg::Kind::kNil : FmtArg::Kind::kError;
    a.str = v.message();
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, FmtArg>) {
    a = v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kChar;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "char";
  } else if constexpr (std::is_enum_v<D> && !fmt_detail::HasQvFormat<D>::value) {
    a.kind = FmtArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt;
    a.i = v;
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint;
    a.u = v;
    a.type_name = "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kDouble;
    a.d = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    a.str = std::string(std::string_view(v));
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::kNil;
  } else if constexpr (fmt_detail::HasQvFormat<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = [&v](bool plus) { return QvFormat(v, plus); };
    a.type_name = "value";
  } else if constexpr (fmt_detail::HasString<D>::value) {
    a.kind = FmtArg::Kind::kCustom;
    a.custom = [&v](bool) { return std::string(v.String()); };
    a.type_name = "value";
  } else if constexpr (fmt_detail::IsVector<D>::value) {
    a.kind = FmtArg::Kind::kList;
    a.type_name = "list";
    a.list.reserve(v.size());
    for (const auto& e : v) a.list.push_back(MakeFmtArg(e));
  } else if constexpr (fmt_detail::IsOptional<D>::value) {
    if (v) return MakeFmtArg(*v);
    a.kind = FmtArg::Kind::kNil;
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      a.kind = FmtArg::Kind::kNil;
    } else {
      return MakeFmtArg(*v);
    }
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: define QvFormat(const T&, bool)");
  }
  return a;
}

// Formats with an argument list already built.
std::string SprintfList(std::string_view format, const FmtList& args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  FmtList list{MakeFmtArg(args)...};
  return SprintfList(format, list);
}

// Go-style quoting of a text (the %q verb): double quotes, \a \b \f \n \r \t
// \v \\ \" escapes, \xNN for bytes that are not valid UTF-8, \uNNNN for other
// non-printable characters.
std::string Quote(std::string_view text);

// Errorf builds a new error from a formatted message. An error argument given
// to %w becomes the new error's cause, so that Is() still finds it.
template <typename... A>
Status Errorf(std::string_view format, const A&... args) {
  FmtList list{MakeFmtArg(args)...};
  Status cause;
  if (format.find("%w") != std::string_view::npos) {
    // The first Status argument is taken as the wrapped cause.
    (
        [&](const auto& a) {
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Status>) {
            if (cause.ok() && !a.ok()) cause = a;
          }
        }(args),
        ...);
  }
  std::string text = SprintfList(format, list);
  return cause.ok() ? NewError(std::move(text)) : WrapWithMessage(cause, std::move(text));
}

// ErrWrapf wraps `cause` with a formatted context: "context: cause".
template <typename... A>
Status ErrWrapf(const Status& cause, std::string_view format, const A&... args) {
  if (cause.ok()) return cause;
  return ErrWrap(cause, Sprintf(format, args...));
}

}  // namespace qv
