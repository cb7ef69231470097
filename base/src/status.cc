/*
 * Implements an error as a shared pointer to a chain of nodes, with a null pointer meaning
 * success. Wrapping puts a new node in front and shares the old chain, so the lookups can follow
 * the cause links to the original error.
 */
#include "qv/status.h"

namespace qv {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Status::message() const { return node_ ? node_->message : EmptyText(); }

bool Status::Is(const Status& target) const {
  if (target.ok()) return ok();
  for (const internal::ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Nodes match by address, so two errors with the same text stay distinct.
    if (n == target.node_.get()) return true;
  }
  return false;
}

Status Status::Unwrap() const { return node_ ? Status(node_->cause) : Status(); }

Status Status::Root() const {
  if (!node_) return Status();
  std::shared_ptr<const internal::ErrorNode> n = node_;
  while (n->cause) n = n->cause;
  return Status(n);
}

int Status::code() const {
  for (const internal::ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Zero means no code was set here, so the outermost nonzero code wins: a wrapper with 0 around
    // a cause with 5 reports 5.
    if (n->code != 0) return n->code;
  }
  return 0;
}

Status Status::WithCode(int code) const {
  if (!node_) return Status();
  // Copying leaves other holders of the node unchanged. The copy is a new identity, but it keeps
  // the same cause.
  auto n = std::make_shared<internal::ErrorNode>(*node_);
  n->code = code;
  return Status(std::move(n));
}

Status NewError(std::string message, int code) {
  auto n = std::make_shared<internal::ErrorNode>();
  n->message = std::move(message);
  n->code = code;
  return Status(std::move(n));
}

Status ErrWrap(const Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WrapWithMessage(cause, std::move(text));
}

Status WrapWithMessage(const Status& cause, std::string message) {
  if (cause.ok()) return cause;
  auto n = std::make_shared<internal::ErrorNode>();
  n->message = std::move(message);
  n->cause = cause.node_;
  return Status(std::move(n));
}

}  // namespace qv
