// Errors as values.
//
// An `Error` is an immutable, cheaply copyable handle to a node in a chain of
// errors: each node has its own text and an optional cause.  Context is added
// by wrapping ("read template: " + cause), and the cause stays reachable so that
// callers can search the chain for a typed record (see misc::ErrorWrapper).
// Safe to share between threads: nodes are never modified after creation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace pelk {

class Error;

// One link of an error chain.  Subclasses carry typed payloads.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included where the node embeds them.
  virtual std::string Text() const = 0;
  // The wrapped error, or nullptr.
  virtual std::shared_ptr<const ErrorNode> Cause() const { return nullptr; }
};

// Well-known conditions that callers test for without looking at text.
enum class ErrorKind { kPlain, kDeadlineExceeded, kCanceled, kServerClosed };

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // "context: <cause text>", with cause reachable through the chain.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is `text` (already containing the cause's text
  // where wanted) and whose cause is `cause`.
  static Error WithCause(std::string text, const Error& cause);

  std::string Text() const { return node_->Text(); }
  const std::shared_ptr<const ErrorNode>& Node() const { return node_; }
  // The wrapped error, if any.
  bool HasCause() const { return node_->Cause() != nullptr; }
  Error Cause() const { return Error(node_->Cause()); }

  // Whether any link of the chain has the given kind.
  bool Is(ErrorKind kind) const;

  // The outermost link of type T, or nullptr.
  template <typename T>
  const T* Find() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

namespace detail {

class PlainError final : public ErrorNode {
 public:
  PlainError(std::string text, ErrorKind kind, std::shared_ptr<const ErrorNode> cause)
      : text_(std::move(text)), kind_(kind), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }
  ErrorKind Kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace detail

inline Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<detail::PlainError>(std::move(text), kind, nullptr)) {}

inline Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

inline Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<detail::PlainError>(std::move(text), ErrorKind::kPlain, cause.node_));
}

inline bool Error::Is(ErrorKind kind) const {
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->Cause().get()) {
    if (auto* p = dynamic_cast<const detail::PlainError*>(n); p && p->Kind() == kind) return true;
  }
  return false;
}

}  // namespace pelk
