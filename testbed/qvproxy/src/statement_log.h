// StatementLog: the file in which the proxy keeps every original statement
// text it forwards, one JSON object per line:
//   {"time":"...","session":N,"user":"...","database":"...","kind":"query"|"parse","sql":"..."}
// A line is complete on disk before the statement reaches the server, so a
// client that has its answer finds the statement logged. Callers pass texts
// with their password literals masked (RedactPasswords).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "qv/status.h"

namespace qvproxy {

class StatementLog {
 public:
  StatementLog() = default;
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // Opens `path` for appending (created with mode 0600 when missing).
  qv::Status Open(const std::string& path);

  // Appends one statement; `endpoint` (host:port or socket path) names the
  // endpoint a retrieve connection reads. REQUIRES: called from one thread
  // at a time.
  void Write(uint64_t session, std::string_view user, std::string_view database, std::string_view kind,
             std::string_view sql, std::string_view endpoint = {});

 private:
  FILE* file_ = nullptr;
};

}  // namespace qvproxy
