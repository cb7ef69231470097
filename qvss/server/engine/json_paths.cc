#include "qvss/server/engine/json_paths.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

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


// The text array literal of `elems`, each element quoted: {"a","b\"c"}.
std::string TextArrayLiteral(const std::vector<std::string>& elems) {
  std::string lit = "{";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) lit += ',';
    lit += '"';
    for (char c : elems[k]) {
      if (c == '"' || c == '\\') lit += '\\';
      lit += c;
    }
    lit += '"';
  }
  return lit + '}';
}

// A token of job-file SQL as the json-once rewrite reads it. Unsafe is what
// the rewrite does not read (comments, dollar quotes, parameters): an
// expression holding one is left as it is.
struct Token {
  enum Kind { kEnd, kWord, kQuoted, kLiteral, kEscapeLiteral, kNumber, kOp, kPunct, kUnsafe };
  Kind kind = kEnd;
  std::string text;  // words folded to lower case; literals and quoted names unquoted
  size_t begin = 0, end = 0;
};

bool OpChar(char c) { return c != '\0' && std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos; }

Token NextToken(Scanner& sc) {
  sc.SkipSpace();
  Token t;
  t.begin = sc.Pos();
  char c = sc.Peek();
  if (sc.Done()) {
    t.kind = Token::kEnd;
  } else if (c == '\'') {
    sc.Literal(&t.text);
    t.kind = Token::kLiteral;
  } else if (c == '"') {
    t.text = sc.QuotedIdent();
    t.kind = Token::kQuoted;
  } else if ((c == 'e' || c == 'E') && sc.Peek(1) == '\'') {
    sc.Skip(1);
    sc.Literal(&t.text, true);
    t.kind = Token::kEscapeLiteral;
  } else if (IdentStart(c)) {
    t.text = Lower(sc.Word());
    t.kind = Token::kWord;
  } else if (std::isdigit(static_cast<unsigned char>(c))) {
    sc.Word();
    t.kind = Token::kNumber;
  } else if (OpChar(c)) {
    while (OpChar(sc.Peek())) {
      t.text += sc.Peek();
      sc.Skip(1);
    }
    bool comment = t.text.find("--") != std::string::npos || t.text.find("/*") != std::string::npos;
    t.kind = comment ? Token::kUnsafe : Token::kOp;
  } else {
    t.text = std::string(1, c);
    sc.Skip(1);
    t.kind = c == '$' ? Token::kUnsafe : Token::kPunct;
  }
  t.end = sc.Pos();
  return t;
}

bool OneOf(const std::string& s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// What may stand before a mention so that the mention's own operator binds
// first: nothing, an opening bracket, a comma, a comparison, a keyword of
// lower precedence.
bool SafeBefore(const Token& t) {
  switch (t.kind) {
    case Token::kPunct: return OneOf(t.text, {"(", ",", "["});
    case Token::kOp: return OneOf(t.text, {"=", "<>", "!=", "<", ">", "<=", ">="});
    case Token::kWord:
      return OneOf(t.text, {"and", "or", "not", "when", "then", "else", "case", "between", "like", "ilike", "select"});
    default: return false;
  }
}

// What may follow the key literal of a mention so that nothing binds to the
// literal alone (a cast, a subscript, arithmetic would).
bool SafeAfter(const Token& t) {
  switch (t.kind) {
    case Token::kEnd: return true;
    case Token::kPunct: return OneOf(t.text, {")", ",", "]"});
    case Token::kOp: return OneOf(t.text, {"->", "->>", "#>", "#>>", "||", "=", "<>", "!=", "<", ">", "<=", ">="});
    case Token::kWord:
      return OneOf(t.text, {"and", "or", "is", "isnull", "notnull", "not", "between", "in", "like", "ilike", "similar",
                            "when", "then", "else", "end", "as", "asc", "desc"});
    default: return false;
  }
}

// The elements of a path literal when they read as the database reads them:
// no nested braces, quotes, backslashes, empty or NULL elements.
std::optional<std::vector<std::string>> PathElements(std::string_view lit) {
  while (!lit.empty() && std::isspace(static_cast<unsigned char>(lit.front()))) lit.remove_prefix(1);
  while (!lit.empty() && std::isspace(static_cast<unsigned char>(lit.back()))) lit.remove_suffix(1);
  if (lit.size() < 2 || lit.front() != '{' || lit.back() != '}') return std::nullopt;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body.find_first_of("{}\"\\") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> elems = ArrayElements(lit);
  for (const auto& e : elems) {
    if (e.empty() || Lower(e) == "null") return std::nullopt;
  }
  return elems;
}

// A path element that would index an array (as strtol reads it).
bool IntegerLike(std::string_view e) {
  size_t i = 0;
  while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
  return i == e.size() || e[i] == '+' || e[i] == '-' || std::isdigit(static_cast<unsigned char>(e[i]));
}

// A key that names a column of the record as it is (identifiers longer than
// 63 bytes are cut).
bool KeyUsable(const std::string& k) { return !k.empty() && k.size() <= 63 && k.find('\0') == std::string::npos; }

std::string QuoteName(const std::string& s) {
  std::string o = "\"";
  for (char c : s) o += c == '"' ? std::string("\"\"") : std::string(1, c);
  return o + '"';
}

// A mention of the json column that reads one key of the record.
struct KeyMention {
  enum Form {
    kText,         // ->>'k', #>>'{k}': the key's text
    kPath,         // #>>'{k,p...}': the rest of the path in the key's json
    kJsonChained,  // ->'k' followed by -> or ->>: its json, NULL and null alike
    kJson,         // ->'k' as a value: its json, JSON null kept
  };
  size_t expr = 0, begin = 0, end = 0;
  std::string key, rest;
  Form form = kText;
};

// The mentions of `column` in `expr` that read one key, or none when the
// expression holds what the rewrite does not read, or a FROM (a subquery
// may name a table after the column).
std::vector<KeyMention> KeyMentions(std::string_view expr, size_t index, const std::string& column,
                                    const std::set<std::string>& names) {
  std::vector<KeyMention> out;
  Scanner sc(expr);
  Token prev;
  prev.kind = Token::kPunct;
  prev.text = "(";
  for (Token t = NextToken(sc); t.kind != Token::kEnd; prev = t, t = NextToken(sc)) {
    if (t.kind == Token::kUnsafe || (t.kind == Token::kWord && t.text == "from")) return {};
    if ((t.kind != Token::kWord && t.kind != Token::kQuoted) || t.text != column || !SafeBefore(prev)) continue;
    Scanner probe = sc;
    Token op = NextToken(probe);
    if (op.kind != Token::kOp || !OneOf(op.text, {"->>", "->", "#>>"})) continue;
    Token lit = NextToken(probe);
    if (lit.kind != Token::kLiteral || lit.text.find('\\') != std::string::npos) continue;
    Scanner after = probe;
    Token follow = NextToken(after);
    if (!SafeAfter(follow)) continue;
    KeyMention m;
    m.expr = index;
    m.begin = t.begin;
    m.end = lit.end;
    if (op.text == "->>") {
      m.key = lit.text;
    } else if (op.text == "->") {
      m.key = lit.text;
      bool chained = follow.kind == Token::kOp && OneOf(follow.text, {"->", "->>"});
      m.form = chained ? KeyMention::kJsonChained : KeyMention::kJson;
    } else {
      auto path = PathElements(lit.text);
      if (!path || path->empty() || IntegerLike(path->front())) continue;
      m.key = path->front();
      if (path->size() > 1) {
        m.form = KeyMention::kPath;
        m.rest = TextArrayLiteral(std::vector<std::string>(path->begin() + 1, path->end()));
      }
    }
    if (!KeyUsable(m.key) || names.count(m.key) > 0) continue;
    out.push_back(std::move(m));
    sc = probe;
    t = lit;
  }
  return out;
}

}  // namespace

std::vector<JsonPath> JsonPathsOf(std::string_view expr, std::string_view column) {
  std::vector<JsonPath> out;
  const std::string folded = Lower(column);
  Scanner sc(expr);
  for (Token t = NextToken(sc); t.kind != Token::kEnd; t = NextToken(sc)) {
    const bool mention = (t.kind == Token::kWord && t.text == folded) || (t.kind == Token::kQuoted && t.text == column);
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

bool PlainLowerName(std::string_view name) {
  if (name.empty() || !IdentStart(name[0])) return false;
  for (char c : name) {
    if (!IdentChar(c) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool JsonTypeName(std::string_view type) {
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
  return Lower(type) == "json";
}

JsonOnceSelect ReadJsonOnce(const std::vector<std::string>& expressions, const std::vector<std::string>& json_columns,
                            const std::vector<std::string>& other_sql) {
  JsonOnceSelect out{expressions, ""};
  // Every name the statement's SQL writes: a record's fields are named after
  // their keys, and must not take the place of a name the SQL means.
  std::set<std::string> names;
  auto collect = [&](std::string_view sql) {
    Scanner sc(sql);
    for (Token t = NextToken(sc); t.kind != Token::kEnd; t = NextToken(sc)) {
      if (t.kind == Token::kWord || t.kind == Token::kQuoted) names.insert(t.text);
    }
  };
  for (const auto& e : expressions) collect(e);
  for (const auto& o : other_sql) collect(o);

  for (size_t n = 0; n < json_columns.size(); ++n) {
    const std::string& column = json_columns[n];
    const std::string alias = qv::Sprintf("qv_json_record_%d", n);
    if (names.count(alias) > 0) continue;
    std::vector<KeyMention> mentions;
    for (size_t e = 0; e < out.expressions.size(); ++e) {
      for (auto& m : KeyMentions(out.expressions[e], e, column, names)) mentions.push_back(std::move(m));
    }
    if (mentions.empty()) continue;
    // Each key once, as text where only its text is read, else as json.
    std::vector<std::string> keys;
    std::set<std::string> asJson;
    for (const auto& m : mentions) {
      if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) keys.push_back(m.key);
      if (m.form != KeyMention::kText) asJson.insert(m.key);
    }
    // Replace from the last mention back, so that the earlier positions hold.
    for (auto it = mentions.rbegin(); it != mentions.rend(); ++it) {
      std::string& expr = out.expressions[it->expr];
      const std::string field = alias + "." + QuoteName(it->key);
      std::string with;
      switch (it->form) {
        case KeyMention::kText:
          with = asJson.count(it->key) > 0 ? "(" + field + " #>> '{}')" : field;
          break;
        case KeyMention::kPath:
          with = "(" + field + " #>> '" + format::SQLLiteralBody(it->rest) + "')";
          break;
        case KeyMention::kJsonChained:
          with = field;
          break;
        case KeyMention::kJson:
          // A JSON null reads as NULL from the record: the mention itself
          // gives the json null then.
          with = "(CASE WHEN " + field + " IS NULL THEN " + expr.substr(it->begin, it->end - it->begin) + " ELSE " +
                 field + " END)";
          break;
      }
      expr.replace(it->begin, it->end - it->begin, with);
    }
    std::string fields;
    for (const auto& k : keys) {
      if (!fields.empty()) fields += ", ";
      fields += QuoteName(k) + (asJson.count(k) > 0 ? " json" : " text");
    }
    const std::string col = QuoteName(column);
    // json_to_record refuses arrays and scalars, whose mentions read NULL;
    // it returns one record (of NULLs for NULL), so every source row stays.
    // A function in FROM sees the items before it.
    out.joins += qv::Sprintf(
        ", pg_catalog.json_to_record(CASE WHEN pg_catalog.json_typeof(%s) = 'object' THEN %s END) AS %s(%s)", col,
        col, alias, fields);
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
    out.push_back(qv::Sprintf("json_path_%d='%s'", n, format::SQLLiteralBody(TextArrayLiteral(unique[n]))));
  }
  return out;
}

}  // namespace qvss::engine
