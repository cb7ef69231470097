// The SSH test hosts as a cluster: a coordinator on the first host and one
// primary on each further host, as cluster-information lines.
#pragma once

#include <string>
#include <vector>

#include "qvtestbed/testbed.h"

namespace qvpkg::test {

inline std::string ClusterInfoLines(const std::vector<qvtestbed::Host>& hosts) {
  std::string info;
  for (size_t i = 0; i < hosts.size(); ++i)
    info += std::to_string(i + 1) + "|" + std::to_string(int(i) - 1) + "|p|p|s|u|" + hosts[i].name + "|" +
            hosts[i].address + "|5432|/data\n";
  return info;
}

}  // namespace qvpkg::test
