#include "base/relay_hello.h"

#include <gtest/gtest.h>

#include "base/site.h"

TEST(RelayHello, RoundTripsEveryMachine) {
  for (int64_t n = 1; n <= kMaxMachineNumber; ++n) EXPECT_EQ(helloMachine(relayHello(n)), n);
}

// The hook reads what any laptop, or anyone holding a code, chose to send.
TEST(RelayHello, AnythingElseIsNoMachine) {
  for (const char* command :
       {"", "exit", "tolvaris-rescue machine ", "tolvaris-rescue machine 0",
        "tolvaris-rescue machine 51", "tolvaris-rescue machine 07", "tolvaris-rescue machine +7",
        "tolvaris-rescue machine 7 ", "tolvaris-rescue machine 7; rm -rf /",
        "tolvaris-rescue machine 100", "tolvaris-rescue  machine 7", "Tolvaris-rescue machine 7"})
    EXPECT_EQ(helloMachine(command), std::nullopt) << command;
}
