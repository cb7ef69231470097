#include "qvpkg/src/qvhome.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::qvhome {
namespace {

constexpr const char* kTarget = "qvpkg::qvhome";
constexpr const char* kDefaultProduct = "qorvane_database";

// Guards the one-time read of QVHOME.
std::mutex g_mu;
bool g_read = false;
std::optional<std::string> g_qvhome;

qv::Result<std::string> canonical(const std::string& path, const std::string& message) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return IoChain(message, errno);
  return lossy_utf8(buf);
}

}  // namespace

const std::optional<std::string>& QVHOME() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_read) {
    g_read = true;
    const char* v = getenv("QVHOME");
    if (v != nullptr && is_utf8(v)) {
      // Normalised once, so that every path made from it is clean: "/a//b/"
      // and "/a/./b" are "/a/b".
      std::string p = std::filesystem::path(v).lexically_normal().string();
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      g_qvhome = p;
    }
  }
  return g_qvhome;
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_read = false;
  g_qvhome.reset();
}

qv::Result<std::string> try_get_prefix(const std::optional<std::string>& prefix) {
  if (prefix) return *prefix;
  if (const auto& home = QVHOME()) {
    std::string up = *home + "/..";
    QV_ASSIGN_OR_RETURN(std::string root, canonical(up, "failed to canonicalize '" + up + "'"));
    QVPKG_INFO(kTarget, "using '{}' as the install root prefix, parsed from the QVHOME environment variable.", root);
    return root;
  }
  QVPKG_INFO(kTarget, "using '/opt' as the default prefix because both of the $QVHOME and the '--prefix' are empty");
  return std::string("/opt");
}

qv::Result<std::string> try_get_product_install_dir(const std::optional<std::string>& prefix,
                                                    const std::optional<std::string>& product,
                                                    const std::optional<std::string>& version) {
  const auto& home = QVHOME();
  if (home && product && *product == kDefaultProduct) return *home;
  if (!home && product) {
    QV_ASSIGN_OR_RETURN(std::string root, try_get_prefix(prefix));
    if (version) return root + "/" + *product + "-" + *version;
    std::string path = root + "/" + *product;
    std::string result = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
      if (n < 0) return IoChain("failed to readlink from path '" + path + "'", errno);
      std::string target(buf, static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        result = target;
      } else {
        std::string joined = root + "/" + target;
        QV_ASSIGN_OR_RETURN(result, canonical(joined, "failed to canonicalize path '" + joined + "'"));
      }
    }
    result = lossy_utf8(result);
    QVPKG_INFO(kTarget, "using '{}' as the versioned path for product '{}'", result, *product);
    return result;
  }
  QV_ASSIGN_OR_RETURN(std::string root, try_get_prefix(prefix));
  return try_get_product_install_dir(root, std::string(kDefaultProduct), version);
}

}  // namespace qvpkg::qvhome
