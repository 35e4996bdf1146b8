#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

// An error value: a message, and optionally the error it wraps. A sentinel is
// an Error object defined once; `is` finds it by identity through any number
// of wrappings, whatever text was put in front of it.
class Error {
 public:
  explicit Error(std::string message);

  // "prefix" followed by the cause's message; the cause stays recognisable.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->message; }
  bool is(const Error& sentinel) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }
