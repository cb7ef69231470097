// Where and how a connection reaches the database.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvss::db {

// The connection keywords; empty ones are left out of the connection
// string, so the PostgreSQL client's defaults (and its PG* environment
// variables) apply to them, unless OnlyGivenCredentials was called: then an
// empty password is kept, as none.
class DataSourceName {
 public:
  // The port is written only when greater than 0. krbsrvname is PGKRBSRVNAME
  // when that variable exists (even empty), else "postgres".
  static DataSourceName New(std::string dbname, std::string user, std::string password, std::string host, int port,
                            std::string application_name);

  void CustomSSLCerts(std::string cert_file, std::string key_file, std::string ca_file);
  void DisableSSL() { ssl_mode_ = "disable"; }
  void EnableFullSSL() { ssl_mode_ = "verify-full"; }
  void SetSSLMode(std::string mode) { ssl_mode_ = std::move(mode); }
  // Uses only the credentials given: no password file is read, and an empty
  // database name becomes the user name, so that neither the process's
  // PG* variables nor its password file lend it an identity.
  void OnlyGivenCredentials();

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& SSLMode() const { return ssl_mode_; }

  // keyword=value pairs joined by blanks; blanks, single quotes and
  // backslashes in values are escaped with a backslash. Holds the password:
  // never log it.
  std::string FormatDSN() const;
  // The keywords that are not empty and their values, in the order above:
  // what connections are opened with, so that no value (a password or a job
  // name with a tab) can end early or add keywords.
  std::vector<std::pair<std::string, std::string>> Keywords() const;

 private:
  std::string database_name_, user_, password_, passfile_, host_, port_, ssl_mode_, ssl_cert_file_, ssl_key_file_, ssl_ca_file_,
      kerberos_service_name_, application_name_;
};

inline DataSourceName NewDataSourceName(std::string dbname, std::string user, std::string password, std::string host,
                                        int port, std::string application_name) {
  return DataSourceName::New(std::move(dbname), std::move(user), std::move(password), std::move(host), port,
                             std::move(application_name));
}

// The escaping of one connection-string value.
std::string EscapeDSNValue(const std::string& value);

}  // namespace qvss::db
