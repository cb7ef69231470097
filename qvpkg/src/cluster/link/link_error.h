// The error of every operation on the link between a coordinator and a
// remote worker. Each cluster-capable operation's error carries it as a
// variant of its own, so a link failure reaches the command line with its text.
#pragma once

#include <string>

#include "qv/status.h"

namespace qvpkg::cluster::link {

// Variants of LinkError (status codes).
enum LinkErrorKind : int {
  kLinkAddrParseError = 301,
  kLinkIoError = 302,
  kLinkSshError = 303,
  kLinkQvpkgBinaryError = 304,
  kLinkDecoedError = 305,
  kLinkUserAbort = 306,
  kLinkClosed = 307,
  kLinkRemoteError = 308,
};

qv::Status AddrParseError(const qv::Status& cause);
// Any error chain becomes IoError; it shows its outermost message.
qv::Status IoError(const qv::Status& chain);
// "libssh2 return emit a error '<error>', try re-run qvpkg with -vvv to get more detailed log".
qv::Status SshError(const std::string& error);
// "qvpkg binary version not matched: <text>".
qv::Status QvpkgBinaryError(const std::string& text);
// "json decode error: <error>".
qv::Status DecoedError(const std::string& error);
qv::Status UserAbort();   // shown as the empty text
qv::Status Linkclosed();  // shown as the empty text
// "from <host>: <message>".
qv::Status RemoteError(const std::string& host, const std::string& message);

// Whether `s` is a LinkError (any variant).
bool IsLinkError(const qv::Status& s);
// The debug form: the variant name with its payload in parentheses.
std::string LinkErrorDebug(const qv::Status& s);

}  // namespace qvpkg::cluster::link
