/*
 * Answers questions about the installation from environment variables, external programs and
 * postgresql.conf, with no database connection. The home and data directory lookups share one
 * helper that logs a problem and returns a cleared flag, while the remaining lookups return an
 * error. Programs are located through $PATH and run without a shell, and their text output is
 * picked apart here.
 */
#include "qvsupport/utils/env.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"
#include "qvsupport/utils/exec.h"
#include "qvsupport/utils/path.h"
#include "qvsupport/utils/strconv.h"

namespace utils {

int ConnectTimeoutSeconds() {
  const char* v = std::getenv("QVSUPPORT_CONNECT_TIMEOUT");
  if (v == nullptr || *v == '\0') return kDefaultConnectTimeout;
  auto n = ParseInt(v, 10, 32);
  // A value out of range is not clamped: 7200 gives the default 15, not 3600.
  if (!n.ok() || *n < 1 || *n > 3600) return kDefaultConnectTimeout;
  return static_cast<int>(*n);
}

namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::string_view kSpaces = " \t\n\r\v\f";

// Checks an environment directory: set, and its status read does not say
// it is missing.
FoundPath EnvDir(const char* var, const char* invalid_msg, const char* unset_msg) {
  const char* v = std::getenv(var);
  if (v == nullptr) {
    mlogger::Mlog()->Errorln(unset_msg);
    return {"", false};
  }
  struct ::stat st;
  // Only a missing path fails; if stat fails for another reason, such as a parent directory that
  // may not be searched, the path still counts as found. A variable set to an empty string fails
  // here, as stat gives ENOENT for it.
  if (::stat(v, &st) != 0 && errno == ENOENT) {
    mlogger::Mlog()->Errorln(invalid_msg, qv::Sprintf("stat %s: %s", v, std::strerror(ENOENT)));
    return {v, false};
  }
  return {v, true};
}

}  // namespace

qv::Status CheckQVHOME() {
  std::string home = Getenv("QVHOME");
  if (home.empty()) return qv::NewError("$QVHOME is not set in os environment");
  struct ::stat st;
  if (::stat(home.c_str(), &st) != 0) {
    return qv::Errorf("There was a problem stating $QVHOME directory %s: %s\n", home,
                      qv::Sprintf("stat %s: %s", home, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return qv::Errorf("$QVHOME is set but the path %s is a file and should be a directory\n", home);
  return qv::Status::OK();
}

FoundPath GetHomeDir() {
  return EnvDir("HOME", "Failed to validate $HOME directory: %s", "Failed to find HOME env variable: Please set HOME.");
}

FoundPath GetCoordinatorDataDir() {
  return EnvDir("COORDINATOR_DATA_DIRECTORY", "Failed to validate $COORDINATOR_DATA_DIRECTORY directory: %s",
                "Failed to find COORDINATOR_DATA_DIRECTORY env variable.");
}

qv::Result<std::string> GetQvadminHomeDir() {
  auto getent = LookPath("getent");
  if (!getent.ok()) return qv::Errorf("Not able to find getent in $PATH skipping qvAdminLogs collection: %s\n", getent.status());
  CommandRun run = RunCommand({*getent, "passwd", "qvadmin"});
  if (!run.status.ok()) return qv::Errorf("Unable to determine qvadmin home directory path: \n%s", run.status);
  std::vector<std::string> fields;
  size_t start = 0;
  const std::string& out = run.result.out;
  for (;;) {
    size_t p = out.find(':', start);
    fields.push_back(out.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  // The home directory is the sixth field: "qvadmin:x:1000:1000::/home/qvadmin:/bin/bash" has
  // /home/qvadmin at index 5. The split keeps empty fields, or the index would shift.
  if (fields.size() > 5) return fields[5];
  return qv::Errorf("passwd entry for qvadmin must be malformed or does not exit: %s\n", out);
}

qv::Result<std::string> GetQvAdminLogDir() {
  auto home = GetQvadminHomeDir();
  // Without a known home directory the name is relative, so it is looked up in the current
  // directory.
  std::string dir = home.ok() ? *home + "/qvAdminLogs" : "qvAdminLogs";
  struct ::stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    qv::Status e = qv::Errorf("stat %s: %s", dir, std::strerror(ENOENT));
    mlogger::Mlog()->Errorln("Failed to validate qvAdminLogs directory: %s", e);
    return e;
  }
  return dir;
}

qv::Result<std::string> ParseQVVersion(const std::string& output) {
  // The match may lie anywhere in the text but needs three numbers: "postgres (Qorvane Database)
  // 7.1.0 build 5" gives 7.1.0, while "(Qorvane Database) 7.1" is an error.
  static const std::regex re(R"(\(Qorvane Database\) ([0-9]+\.[0-9]+\.[0-9]+))");
  std::smatch m;
  if (!std::regex_search(output, m, re)) return qv::NewError("could not find version string");
  return m[1].str();
}

qv::Result<std::string> GetQVVersion() {
  mlogger::Mlog()->Debugln("Getting qorvane version ");
  auto pg = LookPath("postgres");
  if (!pg.ok()) return qv::Errorf("failed to lookup qv postgres in path err:%s", pg.status());
  // The second option merges standard error into the output, so the version is searched for in
  // both.
  CommandRun run = RunCommand({*pg, "--qv-version"}, CommandOptions{std::nullopt, true});
  if (!run.status.ok()) return qv::Errorf("failed to execute postgres --qv-version err:%s", run.status);
  return ParseQVVersion(run.result.out);
}

qv::Result<GucValue> GetGucValueFromConfFile(const std::string& name0, const std::string& dir0) {
  std::string name = Trim(name0, kSpaces);
  if (name.empty()) return qv::NewError("Failed to validate, given guc is not a valid name");
  std::string dir = dir0;
  if (dir.empty()) {
    FoundPath d = GetCoordinatorDataDir();
    if (!d.found) return qv::NewError("Failed to get coordinator data directory");
    dir = d.path;
  }
  std::string path = dir + "/postgresql.conf";
  std::ifstream in(path);
  if (!in) return qv::Errorf("Failed to open %s file", path);
  GucValue out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // an over-long line ends the scan
    // The name must start the line, so indented and commented-out lines are passed over. The
    // length test makes sure that a character follows the name for the check below.
    if (line.compare(0, name.size(), name) != 0 || line.size() == name.size()) continue;
    char next = line[name.size()];
    // Keeps a longer name from matching: for "port", the line "port_x = 1" has _ next and is
    // skipped.
    if (!IsSpace(next) && next != '=') continue;
    out.found = true;
    std::string_view rest = line;
    size_t hash = rest.find('#');
    // The comment is cut off first, so that an = inside it does not count below.
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t eq = rest.find('=');
    // A line without exactly one = leaves found set but keeps the value of an earlier line.
    if (eq == std::string_view::npos || rest.find('=', eq + 1) != std::string_view::npos) continue;
    // Blanks go first so that the quotes are at the ends: "port = '6000'  # main" leaves " '6000'
    // " after the =, then '6000' in quotes, then 6000.
    out.value = Trim(Trim(rest.substr(eq + 1), kSpaces), "'\"");
  }
  return out;
}

}  // namespace utils
