#include "qvpkg/src/errors.h"

#include <cstring>

namespace qvpkg {

qv::Status Error(int kind, std::string message) { return qv::NewError(std::move(message), kind); }

qv::Status Chain(int kind, std::string message, const qv::Status& cause) {
  if (cause.ok()) return qv::NewError(std::move(message), kind);
  return qv::WrapWithMessage(cause, std::move(message)).WithCode(kind);
}

qv::Status SysError(int errnum) {
  return qv::NewError(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")",
                      kErrIo);
}

qv::Status IoChain(std::string message, int errnum) {
  return Chain(kErrIo, std::move(message), SysError(errnum));
}

std::string InnermostMessage(const qv::Status& s) { return s.Root().message(); }

std::string DebugForm(const qv::Status& s) {
  std::string out = s.message();
  qv::Status c = s.Unwrap();
  if (c.ok()) return out;
  out += "\n\nCaused by:";
  for (; !c.ok(); c = c.Unwrap()) out += "\n    " + c.message();
  return out;
}

}  // namespace qvpkg
