/*
 * Collects the settings of a connection and renders them for the client library, as keyword/value
 * pairs or as one string. New fills the settings and the setters change them afterwards. Keywords
 * drops the empty ones, and FormatDSN builds its text from that same list, so both forms agree in
 * content and order. Nothing here connects or validates a value.
 */
#include "qvss/utils/db/dsn.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace qvss::db {

DataSourceName DataSourceName::New(std::string dbname, std::string user, std::string password, std::string host,
                                   int port, std::string application_name) {
  DataSourceName d;
  d.database_name_ = std::move(dbname);
  d.user_ = std::move(user);
  d.password_ = std::move(password);
  d.host_ = std::move(host);
  // With 0 or less the text stays empty, so Keywords leaves the port out.
  if (port > 0) d.port_ = std::to_string(port);
  const char* krb = std::getenv("PGKRBSRVNAME");
  d.kerberos_service_name_ = krb != nullptr ? krb : "postgres";
  d.application_name_ = std::move(application_name);
  return d;
}

void DataSourceName::CustomSSLCerts(std::string cert_file, std::string key_file, std::string ca_file) {
  ssl_cert_file_ = std::move(cert_file);
  ssl_key_file_ = std::move(key_file);
  ssl_ca_file_ = std::move(ca_file);
}

void DataSourceName::OnlyGivenCredentials() {
  // A path that can never name a file: the client library then finds no
  // password for any host, without a warning.
  passfile_ = "/dev/null/none";
  // If the user is empty too, both stay empty and neither keyword is written.
  if (database_name_.empty()) database_name_ = user_;
}

std::string EscapeDSNValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ' ' || c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> DataSourceName::Keywords() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"dbname", &database_name_}, {"user", &user_},          {"password", &password_},
      {"passfile", &passfile_},      {"host", &host_},            {"port", &port_},          {"sslmode", &ssl_mode_},
      {"sslcert", &ssl_cert_file_}, {"sslkey", &ssl_key_file_}, {"sslrootcert", &ssl_ca_file_},
      {"krbsrvname", &kerberos_service_name_}, {"application_name", &application_name_},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : fields) {
    // Comparing addresses picks out the password entry itself, not another field that happens to
    // hold equal text.
    if (!value->empty() || (value == &password_ && !passfile_.empty())) out.emplace_back(key, *value);
  }
  return out;
}

std::string DataSourceName::FormatDSN() const {
  std::string out;
  for (const auto& [key, value] : Keywords()) {
    if (!out.empty()) out.push_back(' ');
    out += key;
    out.push_back('=');
    // The quotes are needed: after a bare "password=" the parser skips blanks and would read the
    // next pair, "passfile=...", as the password.
    out += value.empty() ? std::string("''") : EscapeDSNValue(value);
  }
  return out;
}

}  // namespace qvss::db
