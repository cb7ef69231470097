// Error values shared by every C++ deliverable of the suite.
//
// A Status is either OK or an error with a message. Errors are built once as
// fixed values (NewError) that callers compare against with Is(), and are
// wrapped with context on their way up (ErrWrap): the wrapped text reads
// "context: cause" while the cause stays reachable for comparison.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

class Status;

namespace internal {
struct ErrorNode {
  std::string message;                    // full text of this error
  std::shared_ptr<const ErrorNode> cause; // wrapped error, null at the root
  int code = 0;                           // optional numeric kind (RPC code, exit status ...)
};
}  // namespace internal

class [[nodiscard]] Status {
 public:
  // The OK status.
  Status() = default;
  static Status OK() { return Status(); }

  bool ok() const { return node_ == nullptr; }

  // Full error text; empty for OK.
  const std::string& message() const;

  // Reports whether `target` is this error or one it wraps (identity, not text).
  // Is(OK) is true only for OK.
  bool Is(const Status& target) const;

  // The error this one wraps; OK when it wraps none.
  Status Unwrap() const;

  // The innermost error of the chain (the status itself when it wraps none).
  Status Root() const;

  // The first non-zero code along the chain, 0 when none was set.
  int code() const;

  // Returns a copy whose own code is `code` (the chain is kept).
  Status WithCode(int code) const;

  // Identity comparison: the same error value, not merely the same text.
  friend bool operator==(const Status& a, const Status& b) { return a.node_ == b.node_; }

 private:
  friend Status NewError(std::string message, int code);
  friend Status ErrWrap(const Status& cause, std::string_view context);
  friend Status WrapWithMessage(const Status& cause, std::string message);
  explicit Status(std::shared_ptr<const internal::ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const internal::ErrorNode> node_;
};

// A new error value with its own identity. Fixed error values are created
// once (at namespace scope) and compared with Status::Is.
Status NewError(std::string message, int code = 0);

// Wraps `cause` with a context text: the message is "context: cause". An OK
// cause stays OK.
Status ErrWrap(const Status& cause, std::string_view context);

// Wraps `cause` under a message of the caller's choosing (the cause's text is
// not appended). An OK cause stays OK.
Status WrapWithMessage(const Status& cause, std::string message);

}  // namespace qv

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the status of `expr` from the enclosing function when it is an error.
#define QV_RETURN_IF_ERROR(expr)                  \
  do {                                            \
    ::qv::Status qv_status_ = (expr);             \
    if (!qv_status_.ok()) return qv_status_;      \
  } while (0)
