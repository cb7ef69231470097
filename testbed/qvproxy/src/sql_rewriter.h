// RewriteSql: turns the cluster's SQL dialect into statements the
// coordinator (a PostgreSQL 15 server) runs, statement by statement:
//   - CREATE [READABLE|WRITABLE] EXTERNAL [WEB] TABLE ... becomes
//     CREATE FOREIGN TABLE ... SERVER qv_ext OPTIONS (...);
//   - DROP EXTERNAL [WEB] TABLE becomes DROP FOREIGN TABLE;
//   - DISTRIBUTED BY (...) / RANDOMLY / REPLICATED clauses of CREATE
//     statements are removed;
//   - WITH (appendonly=..., orientation=...) becomes USING ao_row/ao_column;
//   - version() calls become qvhost.version(), and qv_dist_random('catalog')
//     becomes qvhost.dist_random_catalog().
// Strings, quoted identifiers and comments are never looked into; text that
// no rule touches is kept byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace qvproxy {

// The server this proxy's external tables are foreign tables of.
inline constexpr std::string_view kExternalTableServer = "qv_ext";

// Returns the rewritten text of a simple Query or Parse message.
std::string RewriteSql(std::string_view sql);

// The text with every string literal that follows the word PASSWORD (role
// passwords, user-mapping options) replaced by '********', for logs.
std::string RedactPasswords(std::string_view sql);

}  // namespace qvproxy
