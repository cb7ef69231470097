// The file jobs create the formatter extensions and check their versions.
// Until the qvss and vannet extensions are installed in the server tree,
// tests and benchmarks register them as empty extensions of their own
// database, with version functions that answer this build's version.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "qvss/utils/db/connection.h"
#include "qvss/utils/db/quote.h"
#include "qvss/version/version.h"

namespace qvss::loadertest {

// Whether the real qvss extension is available; the stand-ins are made for
// whichever of the two is missing. Returns the first failing statement's
// error.
inline qv::Status FormatterExtensions(db::QVDBConnection& c, bool* qvss_installed) {
  auto available = [&](const std::string& ext) {
    std::vector<std::optional<std::string>> v;
    qv::Status st = db::SelectInto(c, &v, "SELECT count(*) FROM pg_available_extensions WHERE name = " +
                                              db::QuoteLiteral(ext));
    return st.ok() && !v.empty() && v[0] == "1";
  };
  *qvss_installed = available("qvss");
  for (std::string ext : {"qvss", "vannet"}) {
    if (available(ext)) continue;
    auto r = c.Exec(
        "INSERT INTO pg_catalog.pg_extension (oid, extname, extowner, extnamespace, extrelocatable, extversion) "
        "VALUES (pg_nextoid('pg_catalog.pg_extension', 'oid', 'pg_catalog.pg_extension_oid_index'), " +
        db::QuoteLiteral(ext) + ", 10, 'public'::regnamespace, false, '1')");
    if (!r.ok()) return r.status();
    const std::string fn = ext == "qvss" ? "qvfmt_version" : "vannet_version";
    r = c.Exec("CREATE FUNCTION " + fn + "() RETURNS TABLE(" + fn + " text) AS $$ SELECT " +
               db::QuoteLiteral(version::GetBuildTag()) + "::text $$ LANGUAGE sql");
    if (!r.ok()) return r.status();
  }
  return qv::Status();
}

// Makes in `dir` a test CA (ca.pem), a server certificate for 127.0.0.1
// (server.pem, server.key) and a client certificate (client.pem,
// client.key), all readable by the database server; true on success.
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string ssl =
      "cd " + dir + " && exec >/dev/null 2>&1 && "
      "openssl req -x509 -newkey ed25519 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qvca && "
      "openssl req -newkey ed25519 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext && "
      "openssl req -newkey ed25519 -nodes -keyout client.key -out client.csr -subj /CN=qvclient && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
      "chmod 0644 *.key *.pem";
  return std::system(ssl.c_str()) == 0;
}

}  // namespace qvss::loadertest
