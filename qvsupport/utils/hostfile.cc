/*
 * Reads a host file line by line into a set, which drops repeated names, and returns them as a
 * list; there is no comment syntax, so a line starting with # counts as a host.
 */
#include "qvsupport/utils/hostfile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "qv/sprintf.h"

namespace utils {

qv::Result<std::vector<std::string>> ReadHostfile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return qv::Errorf("ReadHostfile() failed: open %s: %s", path, std::strerror(errno));
  std::set<std::string> hosts;
  std::string line;
  // getline returns the last line whether or not a line end follows it.
  while (std::getline(in, line)) {
    // Trimming \r lets a file with \r\n line ends give the same names.
    size_t b = line.find_first_not_of(" \t\r\v\f");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r\v\f");
    hosts.insert(line.substr(b, e - b + 1));
  }
  // The loop also stops on a read error, which bad() tells from the end of the file.
  if (in.bad()) return qv::Errorf("ReadHostfile() failed: read %s: %s", path, std::strerror(errno));
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

}  // namespace utils
