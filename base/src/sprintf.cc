/*
 * Turns a format text and a list of typed arguments into a message, in the style of Go's fmt.
 * SprintfList scans the format, decodes each verb into a Spec and hands it with the next argument
 * to FormatOne, which chooses a formatter by the argument's kind and then by the verb. The
 * formatters build the bare text and leave the width to Pad. Mistakes in a format do not fail:
 * they show up as "%!" texts inside the result. Quote and FmtArg::Natural use the same helpers and
 * can be called on their own.
 */
#include "qv/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {

// A width or precision of -1 means that none was given, which differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // The caller guarantees i < s.size(). The lead byte gives the length and the first bits, and
  // each further byte adds six: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { *cp = c; return 1; }
  size_t len;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) { len = 2; v = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; v = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; v = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Refuses values written in more bytes than they need, surrogates and values past the end of
  // Unicode. C0 80, for example, decodes to 0 in two bytes and is invalid.
  if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return len;
}

// Quote copies what passes here unchanged and escapes the rest, so excluding another character
// changes the quoted texts that hold it.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

std::string FormatShortestG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is like "-1.2345e+06": recover digits and exponent.
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  // Plain notation covers exponents from -4 to 5: 123456 stays "123456" and 0.0001 stays "0.0001",
  // while 1234567 becomes "1.234567e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    // Go prints at least two exponent digits.
    std::string mant = sci.substr(0, epos);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + ebuf;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // The width is a minimum counted in bytes; longer texts are never cut here.
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042". The minus flag,
    // tested above, wins over zero padding.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string FormatInt(int64_t v, uint64_t uv, bool is_signed, const Spec& sp) {
  bool neg = is_signed && v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in the signed type.
  uint64_t mag = is_signed ? (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : uv;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For whole numbers the precision is a minimum count of digits: 7 with precision 3 becomes
  // "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits = std::string(static_cast<size_t>(sp.prec) - digits.size(), '0') + digits;
  if (sp.sharp) {
    if (base == 16) digits = (upper ? "0X" : "0x") + digits;
    else if (base == 8) digits = "0" + digits;
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // A given precision turns zero padding off, so "%08.3d" of 7 pads "007" with five blanks.
  return Pad(sign + digits, sp, sp.prec < 0);
}

std::string FormatFloat(double d, const Spec& sp) {
  std::string s;
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.prec < 0)) {
    s = FormatShortestG(d);
  } else {
    char fmtbuf[16];
    char verb = sp.verb;
    if (verb == 'F') verb = 'f';
    // Builds a printf format such as "%.2f"; without a precision it asks for 6 digits.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, d);
    s = buf;
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (sp.space && !s.empty() && s[0] != '-') s = " " + s;
  return Pad(s, sp, true);
}

std::string HexText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string BadVerb(const Spec& sp, const FmtArg& a) {
  // Text given to %d yields "%!d(string=text)". Natural formats with 'v', which FormatOne accepts
  // for every kind, so this cannot call itself without end.
  return std::string("%!") + sp.verb + "(" + a.type_name + "=" + a.Natural(false) + ")";
}

std::string FormatOne(const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (a.kind) {
    case K::kString:
      switch (sp.verb) {
        case 's': case 'v': {
          std::string s = a.str;
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s.resize(static_cast<size_t>(sp.prec));
          return Pad(s, sp, false);
        }
        case 'q': return Pad(Quote(a.str), sp, false);
        case 'x': return Pad(HexText(a.str, false), sp, false);
        case 'X': return Pad(HexText(a.str, true), sp, false);
        default: return BadVerb(sp, a);
      }
    case K::kInt:
    case K::kUint:
      switch (sp.verb) {
        case 'd': case 'v': case 'x': case 'X': case 'o': case 'b':
          return FormatInt(a.i, a.u, a.kind == K::kInt, sp);
        case 'c': {
          std::string s(1, static_cast<char>(a.kind == K::kInt ? a.i : static_cast<int64_t>(a.u)));
          return Pad(s, sp, false);
        }
        case 'q': {
          std::string s(1, static_cast<char>(a.kind == K::kInt ? a.i : static_cast<int64_t>(a.u)));
          return Pad("'" + s + "'", sp, false);
        }
        case 'f': case 'e': case 'g':
          return FormatFloat(a.kind == K::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u), sp);
        default: return BadVerb(sp, a);
      }
    case K::kChar:
      switch (sp.verb) {
        case 'c': case 's': case 'v': return Pad(std::string(1, static_cast<char>(a.i)), sp, false);
        case 'd': case 'x': case 'X': return FormatInt(a.i, 0, true, sp);
        case 'q': return Pad("'" + std::string(1, static_cast<char>(a.i)) + "'", sp, false);
        default: return BadVerb(sp, a);
      }
    case K::kDouble:
      switch (sp.verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': return FormatFloat(a.d, sp);
        default: return BadVerb(sp, a);
      }
    case K::kBool:
      switch (sp.verb) {
        case 't': case 'v': return Pad(a.b ? "true" : "false", sp, false);
        default: return BadVerb(sp, a);
      }
    case K::kError:
      switch (sp.verb) {
        case 's': case 'v': case 'w': return Pad(a.str, sp, false);
        case 'q': return Pad(Quote(a.str), sp, false);
        default: return BadVerb(sp, a);
      }
    case K::kList: {
      if (sp.verb == 'x' || sp.verb == 'X') {
        // A list of bytes in hex, as one run.
        std::string raw;
        // Only the low 8 bits of each number are kept, so the list 1, 255 prints as "01ff".
        for (const auto& e : a.list) raw.push_back(static_cast<char>(e.kind == K::kInt ? e.i : static_cast<int64_t>(e.u)));
        return Pad(HexText(raw, sp.verb == 'X'), sp, false);
      }
      std::string out = "[";
      Spec inner = sp;
      // The width applies to the whole list, while flags, precision and verb pass on to the
      // elements: "%.2f" of 1.0 and 2.5 gives "[1.00 2.50]".
      inner.width = -1;
      for (size_t k = 0; k < a.list.size(); ++k) {
        if (k) out += ' ';
        out += FormatOne(inner, a.list[k]);
      }
      out += ']';
      return Pad(out, sp, false);
    }
    case K::kCustom: {
      // The function made by MakeFmtArg refers to the caller's object, which must still be alive
      // here. Verbs other than q print its text as it stands, and only %+v asks for the plus form.
      std::string s = a.custom(sp.plus && sp.verb == 'v');
      if (sp.verb == 'q') return Pad(Quote(s), sp, false);
      return Pad(s, sp, false);
    }
    case K::kNil:
      // Reached by an OK Status, a null pointer or an empty optional, whatever the verb.
      return Pad("<nil>", sp, false);
  }
  return "";
}

}  // namespace

std::string FmtArg::Natural(bool plus) const {
  Spec sp;
  sp.verb = 'v';
  sp.plus = plus;
  return FormatOne(sp, *this);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, &cp);
    // Escapes just the one bad byte and tries again at the next, so valid text after it is still
    // recognised.
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, len));
        } else {
          char buf[16];
          if (cp < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          else std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string SprintfList(std::string_view f, const FmtList& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Next argument to use. Widths and precisions given as '*' take theirs from the same sequence,
  // before the value.
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken as a flag here, so "%08d" reads
    // as zero padding with width 8.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Reads digits or a '*' and leaves *dst alone when neither is there. With "%*d" and the
    // arguments 5 and 42, the width becomes 5 and the result is "   42".
    auto read_num = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size()) {
          const FmtArg& a = args[argi++];
          *dst = static_cast<int>(a.kind == FmtArg::Kind::kInt ? a.i : static_cast<int64_t>(a.u));
        }
        return;
      }
      if (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        int n = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) n = n * 10 + (f[i++] - '0');
        *dst = n;
      }
    };
    read_num(&sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" of 2.7 prints "3".
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // Comes before the argument check because "%%" uses up no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(sp, args[argi++]);
  }
  // Arguments left over are reported after the text: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += std::string(args[k].type_name) + "=" + args[k].Natural(false);
    }
    out += ")";
  }
  return out;
}

}  // namespace qv
