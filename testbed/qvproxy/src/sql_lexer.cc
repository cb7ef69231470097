/*
 * Splits SQL text into tokens that record a kind and a byte range, and converts between string
 * literals and their values. Tokenize covers the input without gaps: each token begins where the
 * previous one ended, so callers can replace some ranges and copy the rest verbatim. Unterminated
 * strings and comments run to the end of the text instead of failing. IsWord, IsPunct and
 * StringValue read a token through its offsets and therefore need the same `sql` it was made from.
 */
#include "sql_lexer.h"

#include <cctype>

namespace qvproxy {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 characters inside one word.
// The casts matter because isalpha is undefined for negative char values.
bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) >= 0x80);
}
bool IsIdentChar(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }
// Colon is absent, so "::" comes out as two one-byte punctuation tokens.
bool IsOpChar(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~':
    case '!': case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?':
      return true;
    default:
      return false;
  }
}

// End of a quoted run starting at `i` (the opening quote), with the quote
// doubled inside; with `backslash`, a backslash escapes the next byte.
size_t QuotedEnd(std::string_view s, size_t i, char q, bool backslash) {
  // For 'it''s' the doubled quote is stepped over and the result is 7, one past the closing quote.
  // An escape at the very end can push `j` past the text; the loop then ends and the size is
  // returned.
  size_t j = i + 1;
  while (j < s.size()) {
    if (backslash && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    j++;
  }
  return s.size();
}

// The dollar-quote tag at `i` ("$tag$" or "$$"), or empty when there is none.
std::string_view DollarTag(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '$') return s.substr(i, 2);
  // A tag cannot start with a digit, which keeps "$1" from being read as a quote.
  if (j >= s.size() || !IsIdentStart(s[j])) return {};
  while (j < s.size() && IsIdentChar(s[j]) && s[j] != '$') j++;
  if (j < s.size() && s[j] == '$') return s.substr(i, j - i + 1);
  return {};
}

}  // namespace

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t j = i + 1;
    TokenKind kind;
    if (IsSpace(c)) {
      while (j < s.size() && IsSpace(s[j])) j++;
      kind = TokenKind::kSpace;
    } else if (c == '-' && j < s.size() && s[j] == '-') {
      while (j < s.size() && s[j] != '\n') j++;
      kind = TokenKind::kComment;
    } else if (c == '/' && j < s.size() && s[j] == '*') {
      int depth = 1;
      j++;
      while (j < s.size() && depth > 0) {
        if (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*') {
          depth++;
          j += 2;
        } else if (s[j] == '*' && j + 1 < s.size() && s[j + 1] == '/') {
          depth--;
          j += 2;
        } else {
          j++;
        }
      }
      kind = TokenKind::kComment;
    } else if (c == '\'') {
      j = QuotedEnd(s, i, '\'', false);
      kind = TokenKind::kString;
    } else if (c == '"') {
      j = QuotedEnd(s, i, '"', false);
      kind = TokenKind::kQuotedIdent;
    } else if ((c == 'U' || c == 'u') && j + 1 < s.size() && s[j] == '&' && (s[j + 1] == '\'' || s[j + 1] == '"')) {
      char q = s[j + 1];
      j = QuotedEnd(s, i + 2, q, false);
      kind = q == '\'' ? TokenKind::kString : TokenKind::kQuotedIdent;
    } else if ((c == 'E' || c == 'e') && j < s.size() && s[j] == '\'') {
      // Only the E form treats a backslash as an escape, so E'a\'b' is one string.
      j = QuotedEnd(s, i + 1, '\'', true);
      kind = TokenKind::kString;
    } else if ((c == 'B' || c == 'b' || c == 'X' || c == 'x' || c == 'N' || c == 'n') && j < s.size() &&
               s[j] == '\'') {
      j = QuotedEnd(s, i + 1, '\'', false);
      kind = TokenKind::kString;
    } else if (IsIdentStart(c)) {
      while (j < s.size() && IsIdentChar(s[j])) j++;
      kind = TokenKind::kWord;
    } else if (c == '$') {
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
        kind = TokenKind::kParam;
      } else if (std::string_view tag = DollarTag(s, i); !tag.empty()) {
        // The search starts after the opening tag, and nothing in between is interpreted: quotes
        // and other tags are plain content.
        size_t close = s.find(tag, i + tag.size());
        j = close == std::string_view::npos ? s.size() : close + tag.size();
        kind = TokenKind::kString;
      } else {
        kind = TokenKind::kOperator;
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))) {
      while (j < s.size()) {
        char d = s[j];
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' || d == '_') {
          // A sign belongs to the number only right after an exponent letter: "1e-5" is one token,
          // while "1-5" is three.
          j++;
        } else if ((d == '+' || d == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')) {
          j++;
        } else {
          break;
        }
      }
      kind = TokenKind::kNumber;
    } else if (IsOpChar(c)) {
      while (j < s.size() && IsOpChar(s[j])) {
        // A comment start ends the operator.
        if ((s[j] == '-' && j + 1 < s.size() && s[j + 1] == '-') ||
            (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '*')) {
          break;
        }
        j++;
      }
      kind = TokenKind::kOperator;
    } else {
      kind = TokenKind::kPunct;
    }
    // `j` is past `i` in every branch, so the loop always advances.
    out.push_back(Token{kind, i, j});
    i = j;
  }
  return out;
}

// Compares without regard to case. Quoted identifiers never match, and the length test keeps the
// indexing below within the token.
bool IsWord(std::string_view sql, const Token& t, std::string_view word) {
  if (t.kind != TokenKind::kWord || t.end - t.begin != word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    if (std::tolower(static_cast<unsigned char>(sql[t.begin + k])) !=
        std::tolower(static_cast<unsigned char>(word[k]))) {
      return false;
    }
  }
  return true;
}

// Takes both kinds because "(" is punctuation while "*" is an operator. The whole token must
// match: "=" does not match ">=".
bool IsPunct(std::string_view sql, const Token& t, std::string_view p) {
  return (t.kind == TokenKind::kPunct || t.kind == TokenKind::kOperator) && t.Text(sql) == p;
}

std::string StringValue(std::string_view sql, const Token& t) {
  std::string_view text = t.Text(sql);
  if (t.kind != TokenKind::kString) return std::string(text);
  if (!text.empty() && text[0] == '$') {
    size_t tag_end = text.find('$', 1);
    std::string_view tag = text.substr(0, tag_end + 1);
    // "$$ab$$" has 6 bytes and a 2-byte tag, leaving "ab". A shorter text has no closing tag, and
    // everything after the opening one is returned.
    if (text.size() >= 2 * tag.size()) return std::string(text.substr(tag.size(), text.size() - 2 * tag.size()));
    return std::string(text.substr(tag.size()));
  }
  bool backslash = false;
  size_t start = 0;
  if (text[0] == 'E' || text[0] == 'e') {
    backslash = true;
    start = 1;
  } else if (text[0] != '\'') {
    // `start` becomes the index of the opening quote: 2 after U&, 1 after a one-letter prefix, 0
    // without one.
    start = text[0] == 'U' || text[0] == 'u' ? 2 : 1;
  }
  std::string out;
  size_t i = start + 1;
  // Leaves out the closing quote if there is one. The size test keeps a lone opening quote from
  // counting as its own close.
  size_t stop = text.size() > start + 1 && text.back() == '\'' ? text.size() - 1 : text.size();
  while (i < stop) {
    char c = text[i];
    if (c == '\'' && i + 1 < stop && text[i + 1] == '\'') {
      out.push_back('\'');
      i += 2;
    } else if (backslash && c == '\\' && i + 1 < stop) {
      char n = text[i + 1];
      switch (n) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        default: out.push_back(n); break;
      }
      i += 2;
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

// Uses the E form only when a backslash occurs, so the result does not depend on
// standard_conforming_strings: it's gives 'it''s', and a\b gives E'a\\b'. StringValue turns either
// form back into the value.
std::string QuoteLiteral(std::string_view value) {
  bool backslash = value.find('\\') != std::string_view::npos;
  std::string out = backslash ? "E'" : "'";
  for (char c : value) {
    if (c == '\'') out += "''";
    else if (backslash && c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace qvproxy
