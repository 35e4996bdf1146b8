/*
 * Builds errors as chains of shared, immutable nodes; wrapping adds a node in front, and matching
 * walks the chain comparing node addresses.
 */
#include "base/error.h"

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  // The full text is joined here, so message() needs no walk.
  message += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

bool Error::is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == sentinel.node_.get()) return true;
  return false;
}
