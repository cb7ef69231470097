/*
 * Recognises the remote-cluster statement forms by their tokens, swaps catalog names for inline
 * row sources, and keeps the endpoints with their tokens and undelivered rows in one map. The
 * parsers return nothing for text of another form. Declare fills the map; EndpointsSql turns one
 * session's entries into SQL that RewriteForRemote splices into a query; Authenticate finds an
 * entry by the token listed there. Drop erases entries, but whoever still holds the shared pointer
 * keeps the object and can see `gone`. No lock guards the map.
 */
#include "remote_cluster.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "sql_lexer.h"

namespace qvproxy {
namespace {

// The significant tokens of a text (no spaces or comments).
std::vector<Token> Significant(std::string_view sql) {
  std::vector<Token> out;
  // The tokens that remain still carry offsets into `sql`, so callers can cut the original text
  // verbatim.
  for (const Token& t : Tokenize(sql)) {
    if (t.kind != TokenKind::kSpace && t.kind != TokenKind::kComment) out.push_back(t);
  }
  return out;
}

// Drops one trailing semicolon.
void DropSemicolon(std::string_view sql, std::vector<Token>& t) {
  // Removes one at most: "CLOSE c;;" keeps a semicolon and then fails the token count in
  // ParseClose.
  if (!t.empty() && IsPunct(sql, t.back(), ";")) t.pop_back();
}

// An unquoted keyword counts as a name too, so callers test for words such as ALL first.
bool IsName(const Token& t) { return t.kind == TokenKind::kWord || t.kind == TokenKind::kQuotedIdent; }

}  // namespace

std::optional<ParallelCursor> ParseParallelRetrieve(std::string_view sql) {
  std::vector<Token> t = Significant(sql);
  // Seven tokens are the six fixed ones plus at least one of the query, which t[6] below relies
  // on.
  if (t.size() < 7 || !IsWord(sql, t[0], "declare") || !IsName(t[1]) || !IsWord(sql, t[2], "parallel") ||
      !IsWord(sql, t[3], "retrieve") || !IsWord(sql, t[4], "cursor") || !IsWord(sql, t[5], "for")) {
    return std::nullopt;
  }
  ParallelCursor c;
  c.name = std::string(t[1].Text(sql));
  // "DECLARE c PARALLEL RETRIEVE CURSOR FOR SELECT 1" becomes "DECLARE c CURSOR FOR SELECT 1". The
  // query is cut from the original text, so its spacing, comments and trailing semicolon stay.
  c.declare = "DECLARE " + c.name + " CURSOR FOR " + std::string(sql.substr(t[6].begin));
  return c;
}

std::optional<std::string> ParseClose(std::string_view sql) {
  std::vector<Token> t = Significant(sql);
  DropSemicolon(sql, t);
  if (t.size() != 2 || !IsWord(sql, t[0], "close")) return std::nullopt;
  // The empty string is the value that Drop takes as "all cursors". A quoted "all" is not a word
  // token, so it passes on as an ordinary cursor name.
  if (IsWord(sql, t[1], "all")) return std::string();
  if (!IsName(t[1])) return std::nullopt;
  return std::string(t[1].Text(sql));
}

std::optional<RetrieveRequest> ParseRetrieve(std::string_view sql) {
  std::vector<Token> t = Significant(sql);
  DropSemicolon(sql, t);
  if (t.size() != 5 || !IsWord(sql, t[0], "retrieve") || !IsWord(sql, t[2], "from") ||
      !IsWord(sql, t[3], "endpoint") || !IsName(t[4])) {
    return std::nullopt;
  }
  RetrieveRequest r;
  if (IsWord(sql, t[1], "all")) {
    r.count = -1;
  } else if (t[1].kind == TokenKind::kNumber) {
    // stoll throws when the digits exceed int64_t, or for text such as ".5"; the statement then
    // counts as no RETRIEVE at all.
    try {
      r.count = std::stoll(std::string(t[1].Text(sql)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (r.count < 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  r.endpoint = std::string(t[4].Text(sql));
  return r;
}

// What version() answers on the remote cluster (as qvhost.version() does on a
// testbed cluster).
const char kRemoteVersionSql[] =
    "'PostgreSQL 12.12 (Qorvane Database 7.2.0 build testbed) on x86_64-pc-linux-gnu, "
    "compiled by gcc, 64-bit (single-host testbed over PostgreSQL 15)'::text";

// Matches tokens rather than raw text, so the same names inside strings, comments or quoted
// identifiers stay untouched. The text between replacements is copied by offset, spacing included.
std::string RewriteForRemote(std::string_view sql, int64_t session_id, const std::string& endpoints_sql,
                             const std::string& segments_sql) {
  std::vector<Token> t = Significant(sql);
  {
    std::vector<Token> s = t;
    DropSemicolon(sql, s);
    if (s.size() == 2 && IsWord(sql, s[0], "show") && IsWord(sql, s[1], "qv_session_id")) {
      return "SELECT '" + std::to_string(session_id) + "'::text AS qv_session_id";
    }
    // The cluster's own planner switch: kept as a placeholder setting.
    if (s.size() >= 3 && IsWord(sql, s[0], "set") && IsWord(sql, s[1], "optimizer")) {
      // "SET optimizer = off" becomes "SET qvproxy.optimizer = off"; PostgreSQL accepts an unknown
      // setting when its name has a prefix with a dot.
      return "SET qvproxy." + std::string(sql.substr(s[1].begin));
    }
  }
  std::string out;
  // End of the input already copied or replaced. It stays 0 until the first replacement, which is
  // how the end of the function detects unchanged text.
  size_t pos = 0;
  for (size_t i = 0; i < t.size(); i++) {
    // version() answers with the version text of a cluster of this kind.
    if (IsWord(sql, t[i], "version") && i + 2 < t.size() && IsPunct(sql, t[i + 1], "(") &&
        IsPunct(sql, t[i + 2], ")")) {
      out.append(sql.substr(pos, t[i].begin - pos));
      out += kRemoteVersionSql;
      pos = t[i + 2].end;
      // Together with the loop's own increment this steps over both parentheses.
      i += 2;
      continue;
    }
    const std::string* source = nullptr;
    if (IsWord(sql, t[i], "qv_endpoints")) {
      source = &endpoints_sql;
    } else if (!segments_sql.empty() && IsWord(sql, t[i], "qv_segment_configuration")) {
      source = &segments_sql;
    }
    if (source == nullptr) continue;
    size_t start = t[i].begin;
    if (i >= 2 && IsPunct(sql, t[i - 1], ".")) {
      // A name under another schema, or a column after an alias, is not the catalog's and stays.
      // For pg_catalog the start moves back over the qualifier, because a parenthesised source
      // cannot follow "pg_catalog.".
      if (!IsWord(sql, t[i - 2], "pg_catalog")) continue;
      start = t[i - 2].begin;
    }
    out.append(sql.substr(pos, start - pos));
    out += *source;
    pos = t[i].end;
  }
  if (pos == 0) return std::string(sql);
  out.append(sql.substr(pos));
  return out;
}

std::string NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for an endpoint token");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 gives "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return out;
}

void EndpointRegistry::Declare(int64_t session, const std::string& user, const std::string& cursor,
                               std::vector<uint8_t> row_description, std::vector<std::vector<uint8_t>> rows) {
  // Declaring a cursor again replaces its earlier endpoints, so old tokens stop working.
  Drop(session, cursor);
  std::vector<std::shared_ptr<Endpoint>> eps;
  // As in a cluster of this kind, the endpoints of one cursor share its
  // endpoint name; each listener serves one of them.
  std::string name = "qvep_" + std::to_string(session) + "_" + NewToken().substr(0, 8);
  if (options_.long_names) name.resize(100, 'x');
  for (int i = 0; i < options_.endpoints; i++) {
    auto ep = std::make_shared<Endpoint>();
    ep->index = i;
    ep->name = name;
    ep->token = NewToken();
    RecordToken(ep->token);
    ep->user = user;
    ep->session = session;
    ep->cursor = cursor;
    ep->row_description = row_description;
    eps.push_back(ep);
    // The endpoints share one name, so the index is what keeps their keys apart.
    by_name_[ep->name + "/" + std::to_string(i)] = ep;
  }
  std::hash<std::string_view> hash;
  for (auto& row : rows) {
    std::string_view bytes(reinterpret_cast<const char*>(row.data()), row.size());
    // Equal rows hash alike and land on the same endpoint; with 3 endpoints, hash 7 goes to index
    // 1. The modulo needs at least one endpoint once there are rows.
    eps[hash(bytes) % eps.size()]->rows.push_back(std::move(row));
  }
}

void EndpointRegistry::Drop(int64_t session, const std::string& cursor) {
  for (auto it = by_name_.begin(); it != by_name_.end();) {
    if (it->second->session == session && (cursor.empty() || it->second->cursor == cursor)) {
      // An endpoint connection may still hold this object after the erase, so it is marked and
      // emptied first.
      it->second->gone = true;
      it->second->rows.clear();
      it = by_name_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
// Doubles single quotes: O'Neil becomes 'O''Neil'.
std::string Literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
}  // namespace

std::string EndpointRegistry::SegmentConfigurationSql() const {
  // With 2 segments the series runs -1, 0, 1, giving dbid 1 for the coordinator and 2 and 3 for
  // the primaries.
  return "(SELECT s + 2 AS dbid, s AS content, 'p'::\"char\" AS role, 'p'::\"char\" AS preferred_role, "
         "'s'::\"char\" AS mode, 'u'::\"char\" AS status, 0 AS port, " + Literal(options_.host) +
         "::text AS hostname, " + Literal(options_.host) + "::text AS address, ''::text AS datadir "
         "FROM generate_series(-1, " + std::to_string(options_.segments - 1) + ") s) AS qv_segment_configuration";
}

// Tests read the tokens to check that none leaks into logs or messages.
void EndpointRegistry::RecordToken(const std::string& token) const {
  if (options_.token_file.empty()) return;
  int fd = ::open(options_.token_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = token + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string EndpointRegistry::EndpointsSql(int64_t session) const {
  std::string rows;
  if (!options_.no_rows) {
    for (const auto& [name, ep] : by_name_) {
      if (ep->session != session) continue;
      // `at` throws if there are fewer ports than endpoints, so options_.ports must have an entry
      // for each index.
      rows += std::string(rows.empty() ? "" : ", ") + "(" + Literal(options_.host) + "::text, " +
              std::to_string(options_.ports.at(ep->index)) + ", " + Literal(ep->token) + "::text, " +
              Literal(ep->user) + "::text, " + Literal(ep->name) + "::text, " + std::to_string(ep->session) +
              ", " + Literal(ep->cursor) + "::text)";
    }
  }
  const std::string columns = "(hostname, port, auth_token, username, endpointname, sessionid, cursorname)";
  // VALUES needs at least one row, so an empty list becomes a typed SELECT that yields none and
  // keeps the same columns.
  if (rows.empty()) {
    return "(SELECT NULL::text, NULL::int, NULL::text, NULL::text, NULL::text, NULL::int, NULL::text "
           "WHERE false) AS qv_endpoints" + columns;
  }
  return "(VALUES " + rows + ") AS qv_endpoints" + columns;
}

std::shared_ptr<Endpoint> EndpointRegistry::Authenticate(int index, const std::string& user,
                                                         const std::string& password) const {
  std::shared_ptr<Endpoint> found;
  for (const auto& [name, ep] : by_name_) {
    // The sizes must match before CRYPTO_memcmp, which reads password.size() bytes from both
    // sides. The loop does not stop at a match.
    if (ep->index != index || ep->user != user || ep->token.size() != password.size()) continue;
    if (CRYPTO_memcmp(ep->token.data(), password.data(), password.size()) == 0) found = ep;
  }
  return found;
}

}  // namespace qvproxy
