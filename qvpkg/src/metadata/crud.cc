/*
 * Reads the "*.ini" files of one directory into package records, keeping the error of a bad file
 * beside the records that could be read. The directory is checked once in from, but all_packages
 * lists it anew at each call, so it can still fail there if the directory has gone since.
 */
#include "qvpkg/src/metadata/crud.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qvpkg/src/errors.h"

namespace qvpkg::metadata {

qv::Result<LocalMetadataStore> LocalMetadataStore::from(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return Error(kStoreInvalidPath, "'" + lossy_utf8(dir) +
                                        "' does not exist. wrong target path or target does not have any package installed");
  if (!S_ISDIR(st.st_mode)) return Error(kStoreInvalidPath, "'" + lossy_utf8(dir) + "' is not a directory.");
  return LocalMetadataStore(dir);
}

qv::Result<std::vector<qv::Result<PackageMeta>>> LocalMetadataStore::all_packages() const {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return Chain(kStoreIoError, "failed to read directory '" + dir_ + "'", SysError(errno));
  std::vector<qv::Result<PackageMeta>> out;
  for (;;) {
    // readdir returns null both at the end and on an error; a cleared errno is what tells them
    // apart.
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0)
        out.push_back(Chain(kStoreIoError, "failed to read qvpkg metadata files under '" + dir_ + "'", SysError(errno)));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ini") != 0) continue;
    std::string full = dir_ + "/" + name;
    std::string text;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
      err = errno;
    } else {
      char buf[8192];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    }
    // Text that is not UTF-8 is reported as an I/O error of its file, with EILSEQ as the cause.
    if (err == 0 && !is_utf8(text)) err = EILSEQ;
    if (err != 0) {
      out.push_back(Chain(kStoreIoError, "failed to read qvpkg metadata file: '" + name + "'", SysError(err)));
      continue;
    }
    auto meta = PackageMeta::from_str(text);
    if (!meta.ok()) {
      out.push_back(Chain(kStoreDecodeError, "'" + lossy_utf8(full) + "': " + meta.status().message(), meta.status()));
      continue;
    }
    // from_str keeps the order of the text; sorting here gives callers path order however the file
    // was written.
    std::stable_sort(meta->files.begin(), meta->files.end(),
                     [](const PackageMetaFile& a, const PackageMetaFile& b) { return Compare(a, b) < 0; });
    out.push_back(std::move(meta));
  }
  // The loop above has no return, so the directory is closed after a read error as well.
  closedir(d);
  return out;
}

}  // namespace qvpkg::metadata
