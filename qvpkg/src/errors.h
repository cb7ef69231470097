// Error values of the package manager.
//
// Every operation returns a qv::Status (or qv::Result). An error shows one
// message: an error chain shows its outermost context alone while the cause
// stays reachable through Unwrap(). Each module's error kinds travel as the
// status code (the first non-zero code along the chain), so a caller tells a
// refusal by the user from an I/O failure without parsing texts.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "qv/status.h"

namespace qvpkg {

// Error kinds, one range per module. Zero means "no kind".
enum ErrKind : int {
  kErrIo = 1,            // an error chain over a system error
  kErrFormat = 2,        // a text that breaks a format's rules
  kErrUserReject = 3,    // the user declined a dialog (shown as an empty text)
  kErrNotFound = 4,      // the searched package is not installed
  kErrChecksum = 5,      // data differs from its recorded digest
  kErrNotPackage = 6,    // a file that is not a package of ours
  kErrHook = 7,          // a hook script failed
  kErrCorrupted = 8,     // installed files differ from their metadata
  kErrUnsafePath = 9,    // a recorded or archived path that leaves its root
  kErrLink = 10,         // the link to a remote worker failed
};

// An error of `kind` with `message` and no cause.
qv::Status Error(int kind, std::string message);

// An error chain: `message` over `cause` (cause may be OK: then no cause).
qv::Status Chain(int kind, std::string message, const qv::Status& cause);

// An I/O error chain over the system error `errnum`.
qv::Status IoChain(std::string message, int errnum);

// The system error `errnum` as an error value ("No such file or directory (os error 2)").
qv::Status SysError(int errnum);

// The kind of an error (0 for OK or unknown).
inline int KindOf(const qv::Status& s) { return s.ok() ? 0 : s.code(); }

// The innermost cause's message.
std::string InnermostMessage(const qv::Status& s);

// "message\n\nCaused by:\n    cause..." : the debug form of an error chain,
// which a worker reports to its coordinator.
std::string DebugForm(const qv::Status& s);

}  // namespace qvpkg
