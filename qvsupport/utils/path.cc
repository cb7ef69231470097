/*
 * Finds executables through $PATH, extends $PATH for this process, and cleans and claims file
 * names. Each search reads $PATH afresh, so directories have to be added before the names that
 * need them are resolved. The search, the extension and the cleaning share one splitter, which
 * keeps empty pieces: "a::b" gives three.
 */
#include "qvsupport/utils/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "qv/sprintf.h"
#include "qvsupport/framework/mlogger/mlogger.h"

namespace utils {

const std::vector<std::string> kDefaultDirs = {"/usr/local/bin", "/usr/bin", "/bin",
                                               "/usr/local/sbin", "/usr/sbin", "/sbin"};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> SplitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

namespace {

qv::Status CheckExecutable(const std::string& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return qv::NewError(std::strerror(errno));
  // Any execute bit will do, whether or not it applies to this user.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return qv::NewError("permission denied");
  return qv::Status::OK();
}

}  // namespace

qv::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    qv::Status s = CheckExecutable(name);
    if (!s.ok()) return qv::Errorf("exec: %q: %s", name, s.message());
    return name;
  }
  if (name.empty()) return qv::Errorf("exec: %q: executable file not found in $PATH", name);
  for (const std::string& dir0 : SplitList(Getenv("PATH"), ':')) {
    // An empty entry stands for the current directory, and so does an unset or empty $PATH, which
    // splits into one empty entry.
    std::string dir = dir0.empty() ? "." : dir0;
    std::string p = dir + "/" + name;
    if (CheckExecutable(p).ok()) return p;
  }
  return qv::Errorf("exec: %q: executable file not found in $PATH", name);
}

qv::Status EnsurePath(const std::string& dir) {
  struct ::stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return qv::Errorf("stat %s: %s", dir, std::strerror(ENOENT));
  }
  std::string path = Getenv("PATH");
  if (!path.empty()) {
    for (const std::string& e : SplitList(path, ':')) {
      if (e == dir) return qv::Status::OK();
    }
  }
  // New directories go last, so programs found before are still found in the same place.
  std::string np = path.empty() ? dir : path + ":" + dir;
  if (::setenv("PATH", np.c_str(), 1) != 0) return qv::NewError(std::strerror(errno));
  return qv::Status::OK();
}

void AddDefaultDirsToPath() {
  for (const std::string& d : kDefaultDirs) {
    qv::Status s = EnsurePath(d);
    if (!s.ok()) mlogger::Mlog()->Debugln("Could not add %s to path: %s", d, s);
  }
}

qv::Status SetupBinaries(const std::vector<std::string*>& names) {
  // Each string holds a name on entry and the path found on success. At the first failure that
  // string is emptied; earlier ones are already replaced and later ones untouched.
  for (std::string* n : names) {
    auto p = LookPath(*n);
    if (!p.ok()) {
      std::string name = *n;
      n->clear();
      return qv::Errorf("Failed to find %s command in $PATH: %s", name, p.status());
    }
    *n = *p;
  }
  return qv::Status::OK();
}

// Works on the text alone, without looking at links. "a/../../b" gives "../b", while "/a/../../b"
// gives "/b", since nothing lies above the root.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& e : SplitList(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A .. that was kept is not cancelled by the next one: "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Tries stem, then stem_2 up to stem_9999: with log.txt present, "log" and ".txt" give log_2.txt.
// The new file is left empty, and the umask applies to its mode.
qv::Result<std::string> ClaimNewFile(const std::string& stem, const std::string& ext,
                                     const std::function<bool(const std::string& stem)>& taken, unsigned mode) {
  for (int n = 1; n <= 9999; ++n) {
    std::string candidate = n == 1 ? stem : stem + "_" + std::to_string(n);
    if (taken && taken(candidate)) continue;
    std::string path = candidate + ext;
    // O_EXCL makes the check and the creation one step, so two processes cannot claim the same
    // name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a name in use leads to the next number; a missing directory, for one, would fail for
    // every candidate.
    if (errno != EEXIST) return qv::Errorf("create %s: %s", path, std::string(std::strerror(errno)));
  }
  return qv::Errorf("no free name for %s%s", stem, ext);
}

}  // namespace utils
