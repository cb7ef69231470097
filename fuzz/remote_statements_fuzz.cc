// Fuzz target: the statement forms a remote-mode proxy reads from clients
// and endpoint connections (testbed/qvproxy/src/remote_cluster.h).
// Built with libFuzzer under clang; with QV_FUZZ_REPLAY it is a plain
// program that runs the files given as arguments.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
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

#ifdef QV_FUZZ_REPLAY
int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    std::ostringstream data;
    data << in.rdbuf();
    std::string s = data.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  return 0;
}
#endif
