/*
 * Builds quoted SQL text by doubling each quote character inside the input, after cutting the
 * input at its first NUL byte.
 */
#include "qv/sql_quote.h"

namespace qv {

namespace {
std::string_view CutAtNul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}
}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  name = CutAtNul(name);
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string GetQuotedSchemaTable(std::string_view schema, std::string_view table) {
  return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
}

std::string QuoteLiteral(std::string_view value) {
  value = CutAtNul(value);
  // A value with a backslash takes the E'' form, where a doubled backslash reads as one whatever
  // the server's string settings: a\b becomes E'a\\b', while it's becomes 'it''s'.
  bool backslash = value.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(value.size() + 3);
  if (backslash) out.push_back('E');
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || (backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string QuoteIdentifierIfNeeded(std::string_view name) {
  // An empty name or one with a leading digit must be quoted; a capital does too, since the server
  // folds unquoted names to lower case.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  return plain ? std::string(name) : QuoteIdentifier(name);
}

}  // namespace qv
