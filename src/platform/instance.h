#pragma once
#include <string>
#include <string_view>

// One running program per machine. The first instance holds a named claim
// for its whole life and publishes its page address beside it; a later one
// learns that it is not first and where the first one's page is.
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
  bool first_ = true;
  void* mutex_ = nullptr;
  void* shared_ = nullptr;
};
