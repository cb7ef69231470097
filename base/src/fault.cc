/*
 * Makes the process kill itself or wait at a named point when a matching file exists in the
 * directory taken from the environment.
 */
#include "qv/fault.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace qv {
namespace {

const std::string* FaultDir() {
  // Read once, at the first point reached; later changes to the environment have no effect. An
  // empty value counts as unset.
  static const std::string* dir = [] () -> const std::string* {
    const char* v = std::getenv("QV_FAULT_DIR");
    return v != nullptr && *v != '\0' ? new std::string(v) : nullptr;
  }();
  return dir;
}

}  // namespace

void FaultPoint(const char* name) {
  const std::string* dir = FaultDir();
  if (dir == nullptr) return;
  const std::string path = *dir + "/" + name;
  std::ifstream armed(path);
  if (!armed) return;
  std::string action;
  armed >> action;
  armed.close();
  if (action == "hold") {
    std::ofstream(path + ".reached") << getpid() << "\n";
    while (access(path.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  // Claimed first, so that the process started again does not kill itself
  // at the same point.
  if (unlink(path.c_str()) != 0) return;
  kill(getpid(), SIGKILL);
  // Keeps this thread from running past the point while the signal takes effect.
  pause();
}

}  // namespace qv
