// The record a worker's forwarding log target sends to the coordinator's
// logger service, where the coordinator formats and logs it again.
#pragma once

#include <string>
#include <string_view>

namespace rpc {

struct RPCLogMessage {
  std::string WorkerID;
  std::string Msg;        // the line with every "%" doubled (see EscapePercent)
  unsigned Severity = 0;  // mlogger level

  // Doubles every "%", so that formatting the text again on the coordinator
  // gives back the original line.
  static std::string EscapePercent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      out.push_back(c);
      if (c == '%') out.push_back('%');
    }
    return out;
  }
};

}  // namespace rpc
