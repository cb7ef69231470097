#include "qvss/server/engine/json_paths.h"

#include <algorithm>
#include <cctype>

#include "qv/sprintf.h"
#include "qvss/server/format/format.h"

namespace qvss::engine {

namespace {

// The catalog numbers of json and jsonb.
constexpr int32_t kJsonOid = 114;
constexpr int32_t kJsonbOid = 3802;

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool IdentChar(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Done() const { return i_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool Starts(std::string_view t) const { return s_.substr(std::min(i_, s_.size())).starts_with(t); }
  void Skip(size_t n) { i_ += n; }
  void SkipSpace() {
    while (!Done() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  // A string literal at the position ('' inside it is one quote; with
  // `backslashes` a backslash takes the next character as it is).
  bool Literal(std::string* out, bool backslashes = false) {
    if (Peek() != '\'') return false;
    std::string v = Quoted('\'', backslashes);
    if (out) *out = std::move(v);
    return true;
  }

  // A double-quoted identifier ("" inside it is one quote).
  std::string QuotedIdent() { return Quoted('"', false); }

  // The text quoted by `quote` at the position (a doubled quote inside is
  // one; with `backslashes`, a backslash takes the next character as it is);
  // the position moves past the closing quote.
  std::string Quoted(char quote, bool backslashes) {
    std::string v;
    size_t j = i_ + 1;
    for (; j < s_.size(); ++j) {
      if (backslashes && s_[j] == '\\' && j + 1 < s_.size()) {
        v += s_[++j];
      } else if (s_[j] == quote) {
        if (j + 1 < s_.size() && s_[j + 1] == quote) {
          v += quote;
          ++j;
        } else {
          break;
        }
      } else {
        v += s_[j];
      }
    }
    i_ = j + 1;
    return v;
  }

  std::string_view Word() {
    size_t b = i_;
    while (!Done() && IdentChar(s_[i_])) ++i_;
    return s_.substr(b, i_ - b);
  }

  size_t Pos() const { return i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The elements of a text array literal's body, '{a,"b,c"}'.
std::vector<std::string> ArrayElements(std::string_view a) {
  std::vector<std::string> out;
  size_t b = a.find('{'), e = a.rfind('}');
  if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return out;
  std::string_view body = a.substr(b + 1, e - b - 1);
  size_t i = 0;
  auto space = [&] {
    while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  };
  for (space(); i < body.size();) {
    std::string v;
    if (body[i] == '"') {
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        v += body[i];
      }
      ++i;
    } else {
      while (i < body.size() && body[i] != ',') v += body[i++];
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    }
    out.push_back(std::move(v));
    space();
    if (i < body.size() && body[i] == ',') ++i;
    space();
  }
  return out;
}

// The chain of json operators after a mention: false when it ends in a text
// operator. A key that is not a constant ends the chain there: the part
// above it counts.
bool Chain(Scanner& sc, JsonPath* path) {
  for (;;) {
    sc.SkipSpace();
    if (sc.Starts("->>") || sc.Starts("#>>")) return false;
    if (sc.Starts("::")) {
      sc.Skip(2);
      sc.SkipSpace();
      std::string type = Lower(sc.Word());
      if (type != "json" && type != "jsonb") return true;
      continue;
    }
    bool one = sc.Starts("->");
    if (!one && !sc.Starts("#>")) return true;
    sc.Skip(2);
    sc.SkipSpace();
    std::string key;
    if (sc.Literal(&key)) {
      if (one) {
        path->push_back(std::move(key));
      } else {
        for (auto& k : ArrayElements(key)) path->push_back(std::move(k));
      }
    } else if (one && std::isdigit(static_cast<unsigned char>(sc.Peek()))) {
      path->push_back(std::string(sc.Word()));
    } else {
      return true;
    }
  }
}

}  // namespace

std::vector<JsonPath> JsonPathsOf(std::string_view expr, std::string_view column) {
  std::vector<JsonPath> out;
  const std::string folded = Lower(column);
  Scanner sc(expr);
  while (!sc.Done()) {
    char c = sc.Peek();
    bool mention = false;
    if (c == '\'') {
      sc.Literal(nullptr);
      continue;
    }
    if (c == '"') {
      mention = sc.QuotedIdent() == column;
    } else if (IdentStart(c)) {
      if ((c == 'e' || c == 'E') && sc.Peek(1) == '\'') {
        sc.Skip(1);
        sc.Literal(nullptr, true);
        continue;
      }
      mention = Lower(sc.Word()) == folded;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      sc.Word();
      continue;
    } else {
      sc.Skip(1);
      continue;
    }
    if (!mention) continue;
    // A function of that name is not the column.
    Scanner probe = sc;
    probe.SkipSpace();
    if (probe.Peek() == '(') continue;
    JsonPath path;
    if (Chain(sc, &path)) out.push_back(std::move(path));
  }
  return out;
}

qv::Result<std::vector<JsonPath>> JsonTargetPaths(db::QVDBConnection& conn, const std::string& schema,
                                                  const std::string& table, const Mapping& mapping,
                                                  const std::vector<std::string>& source_columns) {
  const auto* simple = dynamic_cast<const SimpleExpressionMapping*>(&mapping);
  if (simple == nullptr) return std::vector<JsonPath>{};
  QV_ASSIGN_OR_RETURN(auto described, conn.DescribeTable(schema, table));
  std::vector<JsonPath> out;
  for (const auto& col : described) {
    if (col.TypeOid != kJsonOid && col.TypeOid != kJsonbOid) continue;
    std::string expr = simple->ExpressionOf(col.Name());
    if (expr.empty()) continue;
    for (const auto& source : source_columns) {
      for (auto& p : JsonPathsOf(expr, source)) out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::string> JsonPathOptions(const std::vector<JsonPath>& paths) {
  std::vector<JsonPath> unique;
  for (const auto& p : paths) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  std::vector<std::string> out;
  for (size_t n = 0; n < unique.size(); ++n) {
    std::string lit = "{";
    for (size_t k = 0; k < unique[n].size(); ++k) {
      if (k) lit += ',';
      lit += '"';
      for (char c : unique[n][k]) {
        if (c == '"' || c == '\\') lit += '\\';
        lit += c;
      }
      lit += '"';
    }
    lit += '}';
    out.push_back(qv::Sprintf("json_path_%d='%s'", n, format::SQLLiteralBody(lit)));
  }
  return out;
}

}  // namespace qvss::engine
