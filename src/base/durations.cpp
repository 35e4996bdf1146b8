#include "base/durations.h"

Durations& durations() {
  static Durations d;
  return d;
}
