#include "sql_rewriter.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "sql_lexer.h"

namespace qvproxy {
namespace {

struct Edit {
  size_t begin, end;
  std::string text;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// One statement: its significant tokens (no space, no comments).
class Statement {
 public:
  Statement(std::string_view sql, std::vector<Token> toks) : sql_(sql), t_(std::move(toks)) {}

  size_t size() const { return t_.size(); }
  const Token& at(size_t i) const { return t_[i]; }
  bool Word(size_t i, std::string_view w) const { return i < t_.size() && IsWord(sql_, t_[i], w); }
  bool Punct(size_t i, std::string_view p) const { return i < t_.size() && IsPunct(sql_, t_[i], p); }
  bool Kind(size_t i, TokenKind k) const { return i < t_.size() && t_[i].kind == k; }
  std::string_view Text(size_t i) const { return t_[i].Text(sql_); }
  // The value of token i when it is a string literal, else its text.
  std::string Value(size_t i) const { return StringValue(sql_, t_[i]); }
  // Source text from the start of token i to the end of token j.
  std::string_view Span(size_t i, size_t j) const { return sql_.substr(t_[i].begin, t_[j].end - t_[i].begin); }

  // Index of the ')' matching the '(' at i, or npos.
  size_t Matching(size_t i) const {
    int depth = 0;
    for (size_t k = i; k < t_.size(); k++) {
      if (Punct(k, "(")) depth++;
      else if (Punct(k, ")") && --depth == 0) return k;
    }
    return std::string::npos;
  }

 private:
  std::string_view sql_;
  std::vector<Token> t_;
};

constexpr size_t npos = std::string::npos;

// CREATE ... EXTERNAL ... TABLE: the whole statement is replaced.
std::optional<Edit> ExternalTable(const Statement& s) {
  size_t p = 0;
  if (!s.Word(p++, "create")) return std::nullopt;
  bool writable = false;
  if (s.Word(p, "readable")) {
    p++;
  } else if (s.Word(p, "writable")) {
    writable = true;
    p++;
  }
  if (!s.Word(p++, "external")) return std::nullopt;
  bool web = false;
  if (s.Word(p, "web")) {
    web = true;
    p++;
  }
  if (!s.Word(p++, "table")) return std::nullopt;
  size_t name_begin = p;
  while (p < s.size() && !s.Punct(p, "(")) p++;
  if (p >= s.size() || p == name_begin) return std::nullopt;
  size_t cols_end = s.Matching(p);
  if (cols_end == npos) return std::nullopt;
  std::string name(s.Span(name_begin, p - 1));
  std::string columns(s.Span(p, cols_end));
  p = cols_end + 1;

  std::vector<std::string> locations;
  std::optional<std::string> command, execute_on, format, format_options, encoding, reject_limit;
  std::string log_errors = "f", reject_type = "rows";
  while (p < s.size()) {
    if (s.Word(p, "location") && s.Punct(p + 1, "(")) {
      size_t close = s.Matching(p + 1);
      if (close == npos) return std::nullopt;
      for (size_t k = p + 2; k < close; k++) {
        if (s.Kind(k, TokenKind::kString)) locations.push_back(s.Value(k));
        else if (!s.Punct(k, ",")) return std::nullopt;
      }
      p = close + 1;
    } else if (s.Word(p, "execute") && s.Kind(p + 1, TokenKind::kString)) {
      command = s.Value(p + 1);
      p += 2;
      if (s.Word(p, "on")) {  // ON ALL | COORDINATOR | n | HOST ['h'] | SEGMENT n
        size_t first = ++p;
        while (p < s.size() && !s.Word(p, "format")) p++;
        if (p == first || p >= s.size()) return std::nullopt;
        execute_on = Lower(s.Span(first, p - 1));
      }
    } else if (s.Word(p, "format") && s.Kind(p + 1, TokenKind::kString)) {
      format = s.Value(p + 1);
      p += 2;
      if (s.Punct(p, "(")) {
        size_t close = s.Matching(p);
        if (close == npos) return std::nullopt;
        std::string_view inner = close == p + 1 ? std::string_view{}
                                                : s.Span(p + 1, close - 1);
        format_options = TrimView(inner);
        p = close + 1;
      }
    } else if (s.Word(p, "encoding") && p + 1 < s.size()) {
      encoding = s.Value(p + 1);
      p += 2;
    } else if (s.Word(p, "log") && s.Word(p + 1, "errors")) {
      log_errors = "t";
      p += 2;
      if (s.Word(p, "persistently")) {
        log_errors = "p";
        p++;
      }
    } else if (s.Word(p, "segment") && s.Word(p + 1, "reject") && s.Word(p + 2, "limit") &&
               s.Kind(p + 3, TokenKind::kNumber)) {
      reject_limit = std::string(s.Text(p + 3));
      p += 4;
      if (s.Word(p, "rows") || s.Word(p, "percent")) reject_type = Lower(s.Text(p++));
    } else if (s.Word(p, "distributed")) {
      if (s.Word(p + 1, "by") && s.Punct(p + 2, "(")) {
        size_t close = s.Matching(p + 2);
        if (close == npos) return std::nullopt;
        p = close + 1;
      } else if (s.Word(p + 1, "randomly") || s.Word(p + 1, "replicated")) {
        p += 2;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;  // not a form we know: let the server report it
    }
  }
  if ((locations.empty() && !command) || !format) return std::nullopt;

  std::string opts;
  auto add = [&opts](std::string_view key, std::string_view value) {
    if (!opts.empty()) opts += ", ";
    opts += std::string(key) + " " + QuoteLiteral(value);
  };
  if (!locations.empty()) {
    std::string joined;
    for (const auto& l : locations) joined += (joined.empty() ? "" : " ") + l;
    add("location", joined);
  }
  if (command) add("command", *command);
  if (execute_on) add("execute_on", *execute_on);
  add("format", *format);
  if (format_options) add("format_options", *format_options);
  if (encoding) add("encoding", *encoding);
  add("log_errors", log_errors);
  if (reject_limit) {
    add("reject_limit", *reject_limit);
    add("reject_type", reject_type);
  }
  add("writable", writable ? "true" : "false");
  if (web) add("web", "true");
  return Edit{s.at(0).begin, s.at(s.size() - 1).end,
              "CREATE FOREIGN TABLE " + name + " " + columns + " SERVER " +
                  std::string(kExternalTableServer) + " OPTIONS (" + opts + ")"};
}

// DROP EXTERNAL [WEB] TABLE -> DROP FOREIGN TABLE.
std::optional<Edit> DropExternal(const Statement& s) {
  if (!s.Word(0, "drop") || !s.Word(1, "external")) return std::nullopt;
  size_t table = s.Word(2, "web") ? 3 : 2;
  if (!s.Word(table, "table")) return std::nullopt;
  return Edit{s.at(1).begin, s.at(table).begin, "FOREIGN "};
}

// DISTRIBUTED clauses of a CREATE statement (outside any parentheses).
void Distributed(const Statement& s, std::vector<Edit>& edits) {
  if (!s.Word(0, "create")) return;
  int depth = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.Punct(i, "(")) depth++;
    else if (s.Punct(i, ")")) depth--;
    if (depth != 0 || !s.Word(i, "distributed")) continue;
    if (s.Word(i + 1, "by") && s.Punct(i + 2, "(")) {
      size_t close = s.Matching(i + 2);
      if (close == npos) return;
      edits.push_back(Edit{s.at(i).begin, s.at(close).end, ""});
      i = close;
    } else if (s.Word(i + 1, "randomly") || s.Word(i + 1, "replicated")) {
      edits.push_back(Edit{s.at(i).begin, s.at(i + 1).end, ""});
      i++;
    }
  }
}

bool IsStorageKey(const std::string& key) {
  return key == "appendonly" || key == "appendoptimized" || key == "orientation" || key == "compresstype" ||
         key == "compresslevel" || key == "blocksize" || key == "checksum";
}

// CREATE TABLE ... WITH (appendonly=true[, orientation=column], ...).
void AppendOptimized(const Statement& s, std::vector<Edit>& edits) {
  if (!s.Word(0, "create")) return;
  size_t t = 1;
  while (t < s.size() && !s.Word(t, "table") && s.Kind(t, TokenKind::kWord) && t < 4) t++;
  if (!s.Word(t, "table")) return;
  int depth = 0;
  for (size_t i = t; i < s.size(); i++) {
    if (s.Punct(i, "(")) depth++;
    else if (s.Punct(i, ")")) depth--;
    if (depth != 0 || !s.Word(i, "with") || !s.Punct(i + 1, "(")) continue;
    size_t close = s.Matching(i + 1);
    if (close == npos) return;
    bool ao = false, seen = false, column = false;
    std::vector<std::string> others;
    size_t k = i + 2;
    while (k < close) {
      size_t item_end = k;
      int d = 0;
      while (item_end < close && !(d == 0 && s.Punct(item_end, ","))) {
        if (s.Punct(item_end, "(")) d++;
        else if (s.Punct(item_end, ")")) d--;
        item_end++;
      }
      std::string key = Lower(s.Text(k));
      std::string value = "true";
      if (s.Punct(k + 1, "=") && k + 2 < item_end) {
        value = Lower(s.Value(k + 2));
      }
      if (key == "appendonly" || key == "appendoptimized") {
        seen = true;
        ao = value == "true" || value == "t" || value == "on" || value == "1" || value == "yes";
      } else if (key == "orientation") {
        column = value == "column";
      } else if (!IsStorageKey(key)) {
        others.emplace_back(s.Span(k, item_end - 1));
      }
      k = item_end + 1;
    }
    if (!seen) continue;
    std::string text = ao ? (column ? "USING ao_column" : "USING ao_row") : "";
    if (!others.empty()) {
      std::string joined;
      for (const auto& o : others) joined += (joined.empty() ? "" : ", ") + o;
      text += (text.empty() ? "" : " ") + std::string("WITH (") + joined + ")";
    }
    edits.push_back(Edit{s.at(i).begin, s.at(close).end, text});
    return;
  }
}

bool SimpleName(std::string_view v) {
  if (v.empty() || !(std::islower(static_cast<unsigned char>(v[0])) || v[0] == '_')) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

// version() and qv_dist_random('catalog') calls (not 'qv_id').
void Calls(const Statement& s, std::vector<Edit>& edits) {
  for (size_t i = 0; i < s.size(); i++) {
    size_t start = i;
    bool qualified_other = false;
    if (s.Punct(i - 1, ".") && i >= 2) {
      if (s.Word(i - 2, "pg_catalog")) start = i - 2;
      else qualified_other = true;
    }
    if (qualified_other) continue;
    if (s.Word(i, "version") && s.Punct(i + 1, "(") && s.Punct(i + 2, ")") && !s.Word(start - 1, "function")) {
      edits.push_back(Edit{s.at(start).begin, s.at(i + 2).end, "qvhost.version()"});
      i += 2;
    } else if (s.Word(i, "qv_dist_random") && s.Punct(i + 1, "(") && s.Kind(i + 2, TokenKind::kString) &&
               s.Punct(i + 3, ")")) {
      std::string rel = s.Value(i + 2);
      if (rel.rfind("pg_catalog.", 0) == 0) rel = rel.substr(11);
      // The identity catalog is left to the server, which runs the whole
      // query level on every segment.
      if (!SimpleName(rel) || rel == "qv_id") continue;
      edits.push_back(Edit{s.at(start).begin, s.at(i + 3).end, "qvhost.dist_random_" + rel + "()"});
      i += 3;
    }
  }
}

}  // namespace

std::string RedactPasswords(std::string_view sql) {
  std::vector<Token> all = Tokenize(sql);
  std::string out;
  size_t pos = 0;
  const Token* prev = nullptr;  // the last significant token
  for (const Token& t : all) {
    if (t.kind == TokenKind::kSpace || t.kind == TokenKind::kComment) continue;
    if (t.kind == TokenKind::kString && prev != nullptr && IsWord(sql, *prev, "password")) {
      out.append(sql.substr(pos, t.begin - pos));
      out += "'********'";
      pos = t.end;
    }
    prev = &t;
  }
  if (pos == 0) return std::string(sql);
  out.append(sql.substr(pos));
  return out;
}

std::string RewriteSql(std::string_view sql) {
  std::vector<Token> all = Tokenize(sql);
  std::vector<Edit> edits;
  std::vector<Token> current;
  int depth = 0;
  auto finish = [&]() {
    if (current.empty()) return;
    Statement s(sql, std::move(current));
    current.clear();
    if (auto e = ExternalTable(s)) {
      edits.push_back(std::move(*e));
      return;
    }
    if (auto e = DropExternal(s)) edits.push_back(std::move(*e));
    Distributed(s, edits);
    AppendOptimized(s, edits);
    Calls(s, edits);
  };
  for (const Token& t : all) {
    if (t.kind == TokenKind::kSpace || t.kind == TokenKind::kComment) continue;
    if (IsPunct(sql, t, "(")) depth++;
    else if (IsPunct(sql, t, ")")) depth--;
    if (depth <= 0 && IsPunct(sql, t, ";")) {
      depth = 0;
      finish();
      continue;
    }
    current.push_back(t);
  }
  finish();
  if (edits.empty()) return std::string(sql);

  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.begin < pos) continue;  // overlapping edits never come from distinct rules; keep the first
    out.append(sql.substr(pos, e.begin - pos));
    out += e.text;
    pos = e.end;
  }
  out.append(sql.substr(pos));
  return out;
}

}  // namespace qvproxy
