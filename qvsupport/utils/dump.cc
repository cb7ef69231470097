/*
 * Builds the whole query result as text in memory, then writes it to a file descriptor; a null
 * result is refused before the file is touched.
 */
#include "qvsupport/utils/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv/sprintf.h"

namespace utils {

qv::Status DumpRowsToFile(const PGresult* res, const std::string& path, char delim) {
  if (res == nullptr) return qv::NewError("DumpRowsToFile(): no result set");
  std::string data;
  int nf = PQnfields(res), nt = PQntuples(res);
  for (int c = 0; c < nf; ++c) {
    data += PQfname(res, c);
    // The delimiter also follows the last column: columns a and b with delimiter | give "a|b|".
    data += delim;
  }
  data += '\n';
  for (int r = 0; r < nt; ++r) {
    for (int c = 0; c < nf; ++c) {
      if (!PQgetisnull(res, r, c)) data.append(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c)));
      data += delim;
    }
    data += '\n';
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return qv::Errorf("open %s: %s", path, std::strerror(errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    // write may take only part of the data; what is left goes round again.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed write is kept first.
      int e = errno;
      ::close(fd);
      return qv::Errorf("write %s: %s", path, std::strerror(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return qv::Errorf("close %s: %s", path, std::strerror(errno));
  return qv::Status::OK();
}

}  // namespace utils
