// What analyze_session reads back from every host: `ps -C postgres -o
// pid,command` output, matched line by line for one session's busy server
// processes. Process titles are anybody's to set on a host. The input is
// "<session id>\0<ps output>" (without a NUL byte, all of it is the output
// and the session is 12); the tool accepts digits only as a session id.
#include <algorithm>
#include <cctype>

#include "fuzz/targets/fuzz_input.h"
#include "qvsupport/tools/analyzesession/analyzesession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [head, rest] = qvfuzz::SplitAtNul(qvfuzz::Text(data, size));
  std::string session = "12", output = head;
  if (!rest.empty() || (size > 0 && data[size - 1] == '\0')) {
    bool digits = !head.empty() && head.size() <= 10 &&
                  std::all_of(head.begin(), head.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits) return 0;
    session = head;
    output = rest;
  }
  for (const auto& p : analyzesession::ParseProcessList(output, "h1", session)) {
    if (p.Pid < 0 || p.Hostname != "h1") __builtin_trap();
  }
  return 0;
}
