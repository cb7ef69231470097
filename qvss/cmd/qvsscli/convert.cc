/*
 * Converts a job file to V3 text and encrypts a password under the configured key, both locally.
 * The conversion reads the whole file and closes it, works on the text in memory, and touches the
 * disk again only for an in-place edit. Errors come back as statuses, and convertYamlToV3 adds the
 * outer prefix.
 */
#include "qvss/cmd/qvsscli/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/context.h"
#include "qv/sprintf.h"
#include "qvss/common/jobconfig/parse/convert.h"
#include "qvss/services/shadow.h"

namespace cmd {

namespace {

const qv::Status errPasswordEmpty = qv::NewError("password is empty");

// Reads errno, so it must be called right after the failing call; the read path above all builds
// its error before close can change the value.
qv::Status SysError(const std::string& what, const std::string& path) {
  return qv::NewError(qv::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

// write may accept only part of the text: of 100000 bytes a first call may take 60000, and the
// next starts at offset 60000 with 40000 left.
qv::Status WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qv::NewError(std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return qv::Status::OK();
}

qv::Result<std::string> convert(const std::string& path, bool edit_in_place) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      qv::Status err = SysError("read", path);
      close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  // The mode is needed later because mkostemp creates its file with mode 0600; without the fchmod,
  // an in-place edit would drop the original's permissions for group and others.
  struct stat st {};
  bool have_mode = fstat(fd, &st) == 0;
  close(fd);
  QV_ASSIGN_OR_RETURN(std::string text, qvss::parse::ConfigConvert(content));
  if (!edit_in_place) return text;
  // The temporary file sits in the same directory because rename cannot cross file systems.
  std::string tmp = path + ".convert-XXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) return SysError("create", tmp);
  qv::Status err = WriteAll(out, text);
  if (err.ok() && have_mode && fchmod(out, st.st_mode & 07777) != 0) err = SysError("chmod", tmp);
  // From here each step runs only if the earlier ones succeeded, except close, which always runs,
  // so the first error is kept. Syncing before the rename keeps a crash from leaving the final
  // name on unwritten data.
  if (err.ok() && fsync(out) != 0) err = SysError("sync", tmp);
  if (close(out) != 0 && err.ok()) err = SysError("close", tmp);
  if (err.ok() && rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename to", path);
  if (!err.ok()) {
    unlink(tmp.c_str());
    return err;
  }
  return text;
}

}  // namespace

qv::Result<std::string> convertYamlToV3(const std::string& path, bool edit_in_place) {
  auto r = convert(path, edit_in_place);
  if (!r.ok()) return qv::ErrWrap(r.status(), "singleConvert failed");
  return r;
}

qv::Result<std::string> shadowPassword(const common::Config& config, const std::string& password) {
  if (password.empty()) return errPasswordEmpty;
  services::Intelligencer ins;
  return ins.Encrypt(qv::Context::Background(), qvss::NewKeyText(config.GetShadowKey(), password));
}

}  // namespace cmd
