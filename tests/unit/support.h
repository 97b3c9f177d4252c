// Shared fixture of the unit tests: the library started on a fresh in-memory
// platform for every test, under a fake clock (waits cost no time) and fault
// injection (any file operation can fail).
#pragma once

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "platform/memory/memory_platform.h"
#include "platform/wrappers/fake_clock.h"
#include "platform/wrappers/fault_platform.h"
#include "qv_regis.h"

namespace qv::test {

using Op = FaultPlatform::Op;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { LibraryStart(faults); }
  void TearDown() override {
    mem.SwitchTask(0);
    WEP(0);
  }

  MemoryPlatform mem;
  FakeClock clock{mem};
  FaultPlatform faults{clock};
};

}  // namespace qv::test
