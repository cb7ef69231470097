// Quoting of names and values written into statement text.
//
// Every identifier that reaches statement text goes through QuoteIdentifier;
// every value that lands inside a string literal goes through QuoteLiteral.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Cuts `name` at its first NUL, doubles every double quote and puts the
// result between double quotes. The empty name gives "".
std::string QuoteIdentifier(std::string_view name);

// QuoteIdentifier of both parts, joined by ".".
std::string GetQuotedSchemaTable(std::string_view schema, std::string_view table);

// A string literal holding exactly `value` whatever standard_conforming_strings
// says: '...' with single quotes doubled, or E'...' with backslashes doubled
// too when the value holds a backslash. The text is cut at a NUL (the server
// cannot hold one in text).
std::string QuoteLiteral(std::string_view value);

// `name` when it is a plain lower-case identifier (letters, digits and
// underscores, not starting with a digit), else QuoteIdentifier(name). Used
// where the plain form is the expected text (extension names).
std::string QuoteIdentifierIfNeeded(std::string_view name);

}  // namespace qv
