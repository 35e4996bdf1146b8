#include <gmock/gmock.h>

#include "base/durations.h"
#include "base/task_group.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Probes a test gave up on may still run; their threads are joined here,
  // as the program does at its end.
  waitForBackgroundTasks();
  return rc;
}
