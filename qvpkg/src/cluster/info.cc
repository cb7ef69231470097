#include "qvpkg/src/cluster/info.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::info {
namespace {

constexpr const char* kTarget = "qvpkg::cluster::info";
constexpr const char* kNoNodes = "no node list is provided (At least one node is required).";

qv::Status CatalogFormatError() { return Error(kHostCatalogFormatError, "Matching variant not found"); }

std::optional<std::string> EnvText(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view Letter(HostRole r) { return r == HostRole::Primary ? "p" : "m"; }
std::string_view Letter(HostMode m) { return m == HostMode::Synchronized ? "s" : "n"; }
std::string_view Letter(HostStatus s) { return s == HostStatus::Up ? "u" : "d"; }

qv::Result<HostRole> ParseHostRole(std::string_view s) {
  if (s == "p") return HostRole::Primary;
  if (s == "m") return HostRole::Mirror;
  return CatalogFormatError();
}
qv::Result<HostMode> ParseHostMode(std::string_view s) {
  if (s == "s") return HostMode::Synchronized;
  if (s == "n") return HostMode::NotInSync;
  return CatalogFormatError();
}
qv::Result<HostStatus> ParseHostStatus(std::string_view s) {
  if (s == "u") return HostStatus::Up;
  if (s == "d") return HostStatus::Down;
  return CatalogFormatError();
}

qv::Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  if (s.empty()) return Error(kHostParseIntError, "cannot parse integer from empty string");
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return Error(kHostParseIntError, "invalid digit found in string");
  }
  // Accumulate towards the sign so that the extreme value itself fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return Error(kHostParseIntError, "invalid digit found in string");
    int d = c - '0';
    if (!neg) {
      if (v > (max - d) / 10) return Error(kHostParseIntError, "number too large to fit in target type");
      v = v * 10 + d;
    } else {
      if (v < (min + d) / 10) return Error(kHostParseIntError, "number too small to fit in target type");
      v = v * 10 - d;
    }
  }
  return v;
}

std::string DebugList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

qv::Result<HostInfo> HostInfo::from_string(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    f.emplace_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (f.size() != 10) return Error(kHostFormatError, "failed to decode '" + DebugList(f) + "'");
  HostInfo h;
  QV_ASSIGN_OR_RETURN(int64_t dbid, ParseInt(f[0], INT16_MIN, INT16_MAX));
  QV_ASSIGN_OR_RETURN(int64_t content, ParseInt(f[1], INT16_MIN, INT16_MAX));
  QV_ASSIGN_OR_RETURN(h.preferred_role, ParseHostRole(f[2]));
  QV_ASSIGN_OR_RETURN(h.role, ParseHostRole(f[3]));
  QV_ASSIGN_OR_RETURN(h.mode, ParseHostMode(f[4]));
  QV_ASSIGN_OR_RETURN(h.status, ParseHostStatus(f[5]));
  QV_ASSIGN_OR_RETURN(int64_t port, ParseInt(f[8], INT32_MIN, INT32_MAX));
  h.dbid = static_cast<int16_t>(dbid);
  h.content = static_cast<int16_t>(content);
  h.hostname = f[6];
  h.address = f[7];
  h.port = static_cast<int32_t>(port);
  h.datadir = f[9];
  return h;
}

qv::Result<std::vector<HostInfo>> HostInfo::from_path(const std::string& path) {
  QVPKG_INFO(kTarget, "reading cluster info from {}", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Chain(kHostIoError, "failed to open '" + path + "'", SysError(errno));
  std::vector<HostInfo> hosts;
  std::string line;
  char buf[8192];
  qv::Status failed;
  auto take = [&](std::string l) -> qv::Status {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto h = from_string(l);
    if (!h.ok()) return h.status();
    hosts.push_back(std::move(*h));
    return qv::Status();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = Chain(kHostIoError, "failed to read '" + path + "'", SysError(errno));
      break;
    }
    if (n == 0) {
      if (!line.empty()) failed = take(std::move(line));
      break;
    }
    for (ssize_t i = 0; i < n && failed.ok(); ++i) {
      if (buf[i] == '\n') {
        failed = take(std::move(line));
        line.clear();
      } else {
        line += buf[i];
      }
    }
    if (!failed.ok()) break;
  }
  ::close(fd);
  if (!failed.ok()) return failed;
  QVPKG_INFO(kTarget, "found {} Qorvane segments", hosts.size());
  if (hosts.empty()) return Error(kHostFormatError, kNoNodes);
  return hosts;
}

HostInfo HostInfo::from_ip(const std::string& address) {
  QVPKG_WARN(kTarget, "generate hostinfo using simple ip address, assume cluster role is mirror");
  HostInfo h;
  h.hostname = address;
  h.address = address;
  h.datadir = "/tmp";
  return h;
}

qv::Result<std::vector<HostInfo>> HostInfo::from_catalog(std::optional<std::string> host,
                                                         std::optional<uint16_t> port,
                                                         std::optional<std::string> user) {
  std::string h = host ? *host : EnvText("PGHOST").value_or("localhost");
  uint16_t p = 5432;
  if (port) {
    p = *port;
  } else if (auto env = EnvText("PGPORT")) {
    auto v = ParseInt(*env, 0, UINT16_MAX);
    if (v.ok() && (*env)[0] != '-') p = static_cast<uint16_t>(*v);
  }
  std::string u;
  if (user) u = *user;
  else if (auto e = EnvText("PGUSER")) u = *e;
  else if (auto e2 = EnvText("USER")) u = *e2;
  else {
    QV_ASSIGN_OR_RETURN(u, CURRENT_USER_NAME());
  }
  QVPKG_INFO(kTarget, "reading cluster info from Qorvane catalog {}@{}:{}", u, h, p);

  std::optional<std::string> options;
  if (const char* o = std::getenv("PGOPTIONS")) options = lossy_utf8(o);
  std::string port_text = std::to_string(p);
  std::vector<const char*> keys = {"host", "port", "user", "dbname", "connect_timeout", "sslmode"};
  std::vector<const char*> values = {h.c_str(), port_text.c_str(), u.c_str(), "template1", "5", "disable"};
  if (options) {
    keys.push_back("options");
    values.push_back(options->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  struct Closer {
    PGconn* c;
    ~Closer() { PQfinish(c); }
  } closer{conn};
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string cause = conn ? PQerrorMessage(conn) : "out of memory";
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    std::string where = u + "@" + h + ":" + port_text;
    std::string msg = options ? "failed to create libpg connection to '" + where + "' with '" + *options +
                                    "' (is Qorvane running?)"
                              : "failed to create libpg connection to '" + where + "' (is Qorvane running?)";
    return Chain(kHostIoError, msg, qv::NewError(cause, kErrIo));
  }
  static constexpr const char* kQuery =
      "SELECT\n  dbid, content, role, preferred_role, mode,\n  status, hostname, address, port, datadir\nFROM\n"
      "  pg_catalog.qv_segment_configuration\nORDER BY\n  content, preferred_role\nDESC";
  PGresult* res = PQexecParams(conn, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
  struct ResCloser {
    PGresult* r;
    ~ResCloser() { PQclear(r); }
  } res_closer{res};
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::string cause = PQresultErrorMessage(res);
    if (cause.empty()) cause = PQerrorMessage(conn);
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return Error(kHostServerError, cause);
  }
  if (PQnfields(res) != 10) return Error(kHostServerError, "unexpected column count in the segment catalog");
  std::vector<HostInfo> hosts;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < 10; ++c) {
      if (PQgetisnull(res, r, c))
        return Error(kHostServerError, fmt::format("unexpected null in column '{}' of the segment catalog",
                                                   PQfname(res, c)));
    }
    auto field = [&](int c) { return std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c)); };
    HostInfo hi;
    QV_ASSIGN_OR_RETURN(int64_t dbid, ParseInt(field(0), INT16_MIN, INT16_MAX));
    QV_ASSIGN_OR_RETURN(int64_t content, ParseInt(field(1), INT16_MIN, INT16_MAX));
    QV_ASSIGN_OR_RETURN(hi.role, ParseHostRole(field(2)));
    QV_ASSIGN_OR_RETURN(hi.preferred_role, ParseHostRole(field(3)));
    QV_ASSIGN_OR_RETURN(hi.mode, ParseHostMode(field(4)));
    QV_ASSIGN_OR_RETURN(hi.status, ParseHostStatus(field(5)));
    QV_ASSIGN_OR_RETURN(int64_t hport, ParseInt(field(8), INT32_MIN, INT32_MAX));
    hi.dbid = static_cast<int16_t>(dbid);
    hi.content = static_cast<int16_t>(content);
    hi.hostname = field(6);
    hi.address = field(7);
    hi.port = static_cast<int32_t>(hport);
    hi.datadir = field(9);
    hosts.push_back(std::move(hi));
  }
  QVPKG_INFO(kTarget, "found {} Qorvane coordinator or segment instances", hosts.size());
  if (hosts.empty()) return Error(kHostFormatError, kNoNodes);
  for (const auto& hi : hosts) {
    if (hi.role != hi.preferred_role)
      return Error(kHostClusterDegraded,
                   fmt::format("the role of segment '{}' is '{}' rather than '{}'. The cluster state should be "
                               "fixed before running qvpkg.",
                               hi.hostname, Letter(hi.role), Letter(hi.preferred_role)));
  }
  return hosts;
}

qv::Result<std::string> CURRENT_USER_NAME() {
  static std::once_flag once;
  static std::optional<std::string> name;
  std::call_once(once, [] {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? size : 16384, '\0');
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out) name = lossy_utf8(out->pw_name);
  });
  if (!name) return Error(kErrIo, "the current user id has no entry in the user database");
  return *name;
}

}  // namespace qvpkg::cluster::info
