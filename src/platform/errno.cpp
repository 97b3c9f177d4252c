/*
 * Gives each thread its own error number, starting at zero.
 */
#include "platform/platform.h"

namespace qv {

int& Errno() {
  thread_local int value = 0;
  return value;
}

}  // namespace qv
