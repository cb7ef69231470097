#include "statement_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "qv/sprintf.h"

namespace qvproxy {

StatementLog::~StatementLog() {
  if (file_ != nullptr) fclose(file_);
}

qv::Status StatementLog::Open(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return qv::Errorf("open statement log %s: %s", path, std::strerror(errno));
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    close(fd);
    return qv::Errorf("open statement log %s: %s", path, std::strerror(errno));
  }
  return qv::Status::OK();
}

void StatementLog::Write(uint64_t session, std::string_view user, std::string_view database,
                         std::string_view kind, std::string_view sql, std::string_view endpoint) {
  if (file_ == nullptr) return;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  nlohmann::json j;
  j["time"] = qv::Sprintf("%s.%03dZ", stamp, millis);
  j["session"] = session;
  j["user"] = std::string(user);
  j["database"] = std::string(database);
  j["kind"] = std::string(kind);
  j["sql"] = std::string(sql);
  if (!endpoint.empty()) j["endpoint"] = std::string(endpoint);
  // Texts that are not valid UTF-8 are logged with replacement characters.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), file_);
  fflush(file_);
}

}  // namespace qvproxy
