// Fuzz target: the statement forms a remote-mode proxy reads from clients
// and endpoint connections (testbed/qvproxy/src/remote_cluster.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote_cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sql(reinterpret_cast<const char*>(data), size);
  if (auto c = qvproxy::ParseParallelRetrieve(sql)) {
    // The ordinary DECLARE keeps the query text that followed FOR.
    if (c->declare.rfind("DECLARE ", 0) != 0) __builtin_trap();
  }
  (void)qvproxy::ParseClose(sql);
  if (auto r = qvproxy::ParseRetrieve(sql)) {
    if (r->count < -1 || r->endpoint.empty()) __builtin_trap();
  }
  std::string out = qvproxy::RewriteForRemote(sql, 7, "(E)");
  if (out.empty() && !sql.empty()) __builtin_trap();
  return 0;
}
