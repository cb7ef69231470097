/*
 * Builds the link's error statuses and turns them back into debug text. The factories fix a kind
 * and a message, and LinkErrorDebug relies on that kind, wording or cause, so a factory and its
 * case there must change together.
 */
#include "qvpkg/src/cluster/link/link_error.h"

#include "qvpkg/src/errors.h"

namespace qvpkg::cluster::link {

qv::Status AddrParseError(const qv::Status& cause) { return Chain(kLinkAddrParseError, cause.message(), cause); }
qv::Status IoError(const qv::Status& chain) { return Chain(kLinkIoError, chain.message(), chain); }
qv::Status SshError(const std::string& error) {
  return Error(kLinkSshError,
               "libssh2 return emit a error '" + error + "', try re-run qvpkg with -vvv to get more detailed log");
}
qv::Status QvpkgBinaryError(const std::string& text) {
  return Error(kLinkQvpkgBinaryError, "qvpkg binary version not matched: " + text);
}
qv::Status DecoedError(const std::string& error) { return Error(kLinkDecoedError, "json decode error: " + error); }
qv::Status UserAbort() { return Error(kLinkUserAbort, ""); }
qv::Status Linkclosed() { return Error(kLinkClosed, ""); }
qv::Status RemoteError(const std::string& host, const std::string& message) {
  return Error(kLinkRemoteError, "from " + host + ": " + message);
}

// The test is a plain range, 301 to 308, so a new variant must lie inside these bounds to count as
// a link error.
bool IsLinkError(const qv::Status& s) {
  int k = KindOf(s);
  return k >= kLinkAddrParseError && k <= kLinkRemoteError;
}

std::string LinkErrorDebug(const qv::Status& s) {
  switch (KindOf(s)) {
    case kLinkAddrParseError: return "AddrParseError(" + s.message() + ")";
    case kLinkIoError: return "IoError(" + DebugForm(s.Unwrap()) + ")";
    case kLinkSshError: return "SshError(" + s.message() + ")";
    // 34 is the length of the prefix that QvpkgBinaryError puts before its text, as 19 is for
    // DecoedError; substr throws if the message is shorter than the offset.
    case kLinkQvpkgBinaryError: return "QvpkgBinaryError(\"" + s.message().substr(34) + "\")";
    case kLinkDecoedError: return "DecoedError(" + s.message().substr(19) + ")";
    case kLinkUserAbort: return "UserAbort";
    case kLinkClosed: return "Linkclosed";
    case kLinkRemoteError: return "RemoteError(" + s.message() + ")";
    default: return s.message();
  }
}

}  // namespace qvpkg::cluster::link
