// Shared fixture of the unit tests: the library started on a fresh in-memory
// platform for every test.
#pragma once

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "platform/memory/memory_platform.h"
#include "qv_regis.h"

namespace qv::test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { LibraryStart(mem); }
  void TearDown() override {
    mem.SwitchTask(0);
    WEP(0);
  }

  MemoryPlatform mem;
};

}  // namespace qv::test
