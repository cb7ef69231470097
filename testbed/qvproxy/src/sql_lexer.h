// SqlLexer: splits SQL text into tokens the way the server's scanner does,
// so that rewrites never mistake the inside of a string, a quoted identifier
// or a comment for a keyword.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvproxy {

enum class TokenKind {
  kSpace,         // white space
  kComment,       // -- to end of line, or /* ... */ (nested)
  kWord,          // identifier or keyword (unquoted)
  kQuotedIdent,   // "..." or U&"..."
  kString,        // '...', E'...', B'...', X'...', N'...', U&'...', $tag$...$tag$
  kNumber,
  kParam,         // $1
  kOperator,      // a run of operator characters
  kPunct,         // ( ) [ ] , ; . :
};

struct Token {
  TokenKind kind;
  size_t begin;  // offset in the text
  size_t end;    // one past the last byte

  std::string_view Text(std::string_view sql) const { return sql.substr(begin, end - begin); }
};

// Tokens covering the whole text, in order. An unterminated string, quoted
// identifier or comment extends to the end of the text.
std::vector<Token> Tokenize(std::string_view sql);

// Whether `t` is the unquoted word `word` (compared without regard to case).
bool IsWord(std::string_view sql, const Token& t, std::string_view word);

// Whether `t` is the punctuation or operator text `p`.
bool IsPunct(std::string_view sql, const Token& t, std::string_view p);

// The value of a string literal token ('' and, for E'', backslash escapes
// decoded; dollar quotes stripped). Other tokens give their text.
std::string StringValue(std::string_view sql, const Token& t);

// An SQL string literal holding `value`, correct whatever
// standard_conforming_strings says.
std::string QuoteLiteral(std::string_view value);

}  // namespace qvproxy
