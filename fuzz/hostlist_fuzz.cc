// Host files read by ParseHostList and ReadHostfile, and the host-name check
// every listed name passes before it reaches ssh.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvsupport/utils/hostfile.h"
#include "qvsupport/utils/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/qv_fuzz_hostlist_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  auto a = utils::ParseHostList(path);
  if (a.ok()) {
    for (auto& h : *a) (void)utils::CheckHostName(h);
  }
  (void)utils::ReadHostfile(path);
  ::unlink(path);
  return 0;
}
