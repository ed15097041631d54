// The stop request: its descriptor, the sleeps it cuts short, and a second
// request. A stop cannot be undone, so every case that asks for one runs in a
// process of its own (a death test started afresh) and exits 0 when all went
// as it should.
#include "util/stop.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "emulation.h"

namespace tolv {
namespace {

using std::chrono::steady_clock;

// Whether poll finds the stop descriptor readable at once.
bool descriptorReadable() {
  pollfd p{stopDescriptor(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Exits with 0 when ok, else says what failed and exits with 1.
[[noreturn]] void exitWith(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "%s\n", what);
  std::_Exit(ok ? 0 : 1);
}

class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runningUnderEmulation()) {
      GTEST_SKIP() << "the death test starts this test program afresh, which this machine runs only "
                      "through qemu-user, not by itself";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no stop asked for yet
  }
};

TEST_F(StopRequest, TurnsTheDescriptorReadableForGood) {
  EXPECT_EXIT(
      {
        if (stopRequested() || descriptorReadable()) exitWith(false, "stopping before any request");
        requestStop();
        if (!stopRequested()) exitWith(false, "the request is not seen");
        // Nothing reads the counter: every poll, and every thread's, finds it readable.
        bool readable = descriptorReadable() && descriptorReadable();
        std::thread other([&readable] { readable = readable && descriptorReadable(); });
        other.join();
        exitWith(readable, "the descriptor is not readable after the request");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequest, ASecondRequestChangesNothing) {
  EXPECT_EXIT(
      {
        requestStop();
        requestStop();
        sleepUnlessStopped(std::chrono::hours(1));  // hangs the test if the second request undid the first
        exitWith(stopRequested() && descriptorReadable(), "the second request undid the first");
      },
      ::testing::ExitedWithCode(0), "");
}

// A sleep of an hour ends once another thread asks for the stop, and every
// sleep after it returns at once; were either not so, the test would hang
// until its own bound.
TEST_F(StopRequest, EndsASleepEarly) {
  EXPECT_EXIT(
      {
        std::thread stopper([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          requestStop();
        });
        sleepUnlessStopped(std::chrono::hours(1));
        stopper.join();
        sleepUnlessStopped(std::chrono::hours(1));
        exitWith(stopRequested(), "the sleep ended without a stop");
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a stop a sleep lasts its whole duration; one of zero or less
// returns at once.
TEST(SleepUnlessStopped, SleepsItsWholeDurationWithoutAStop) {
  if (stopRequested()) GTEST_SKIP() << "this process was asked to stop";
  for (const auto duration : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    sleepUnlessStopped(duration);
  }
  const auto start = steady_clock::now();
  sleepUnlessStopped(std::chrono::milliseconds(30));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(descriptorReadable());
}

}  // namespace
}  // namespace tolv
