// Errors are values. An Error is either empty (no error) or an immutable node
// with its full text, the causes it wraps, an optional typed payload and an
// optional operating-system error number. Identity comparison (Is) works on
// nodes, so a sentinel is simply a named Error made once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace korvex {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // "step: cause", keeping the cause reachable for Is/As.
  static Error Wrap(std::string_view step, const Error& cause);
  // An error whose text is given in full but which still wraps a cause.
  static Error WithCause(std::string text, const Error& cause);
  // An error carrying an OS error number (errno on POSIX, GetLastError on Windows).
  static Error Os(std::string text, int os_error);
  // Several errors as one; texts joined by newlines; empty ones are dropped.
  static Error Join(const std::vector<Error>& errors);
  // An error carrying a typed payload, found again with As<P>().
  template <class P>
  static Error WithPayload(P payload, std::string text, const Error& cause = Error());

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const;

  // Whether target is this error or one of the errors it wraps (by identity).
  bool Is(const Error& target) const;
  // The first payload of type P in the chain, or nullptr.
  template <class P>
  const P* As() const;
  // The first OS error number in the chain.
  std::optional<int> OsErrorNumber() const;
  // The directly wrapped causes.
  const std::vector<Error>& Causes() const;

  bool SameNode(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    std::optional<int> os_error;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* FindPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

template <class P>
Error Error::WithPayload(P payload, std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  if (cause) node->causes.push_back(cause);
  node->payload = std::make_shared<const P>(std::move(payload));
  node->payload_type = &typeid(P);
  return Error(std::move(node));
}

template <class P>
const P* Error::As() const {
  return static_cast<const P*>(FindPayload(typeid(P)));
}

}  // namespace korvex
