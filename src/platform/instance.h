#pragma once
#include <memory>
#include <string>
#include <string_view>

// One running program per machine. The first instance holds a named claim
// for its whole life and publishes its page address beside it; a later one
// learns that it is not first and where the first one's page is. On Linux
// the claim belongs to the network namespace, the thing two instances would
// fight over (and what tests give each simulated laptop).
class InstanceClaim {
 public:
  InstanceClaim();
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  bool first() const { return first_; }
  // First instance: makes the page address known to later ones.
  void publish(std::string_view address);
  // Later instance: the address the first one published; empty until it has.
  std::string publishedAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool first_ = true;
};
