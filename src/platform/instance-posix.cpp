#include "platform/instance.h"

// No guard here: on Linux the program and its tests run side by side.
InstanceClaim::InstanceClaim() = default;
InstanceClaim::~InstanceClaim() = default;
void InstanceClaim::publish(std::string_view) {}
std::string InstanceClaim::publishedAddress() const { return {}; }
