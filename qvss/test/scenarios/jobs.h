// Pieces of job files shared by the case tables: the connection heads of the
// upper-case dialect and of V3, column lists, and the digest of a table.
#pragma once

#include <string>

namespace scenarios {

// VERSION 2 head (VERSION 1 leaves the key out); no PASSWORD: qvss reads
// it from its PGPASSFILE.
inline std::string V2Head(const std::string& version = "2") {
  return "DATABASE: {db}\nUSER: {user}\nHOST: {host}\nPORT: {port}\n" +
         (version.empty() ? std::string() : "VERSION: " + version + "\n");
}

// The V3 target of one table, with `table` lines (mode, mapping) and
// `qvdb` lines (error_limit) added.
inline std::string V3Target(const std::string& table = "", const std::string& qvdb = "",
                            const std::string& more_tables = "") {
  return "version: v3\ntargets:\n  - qvdb:\n      host: {host}\n      port: {port}\n      user: {user}\n"
         "      database: {db}\n" +
         qvdb + "      tables:\n        - table: {name}\n" + table + more_tables;
}

// COLUMNS k int, v text at the given indentation of the "- NAME" lines.
inline std::string V2Columns(const std::string& ind = "        ") {
  return ind.substr(2) + "COLUMNS:\n" + ind + "- NAME: k\n" + ind + "  TYPE: int\n" + ind + "- NAME: v\n" + ind +
         "  TYPE: text\n";
}
inline std::string V3Columns(const std::string& ind = "            ") {
  return ind.substr(2) + "columns:\n" + ind + "- name: k\n" + ind + "  type: int\n" + ind + "- name: v\n" + ind +
         "  type: text\n";
}

// The rows of table {name} as "k=v" in key order, ';'-joined; "" when empty.
inline const char* kRows = "SELECT coalesce(string_agg(k || '=' || coalesce(v, '<null>'), ';' ORDER BY k, v), '') FROM {name}";
// A digest of the whole table.
inline const char* kDigest = "SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM {name} t";

}  // namespace scenarios
