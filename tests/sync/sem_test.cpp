// CSem: counting, timed waits, hand-off between threads, failure messages.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "sync_test_util.h"

using namespace Vorn;
using synctest::WallUs;

TEST(CSem, CountsPostsAndTakes) {
  CSem sem(0, 1);
  sem.V(0);
  EXPECT_FALSE(sem.TryP());
  // the maximum is not enforced: two posts let two takes through
  sem.V(1);
  sem.V(1);
  EXPECT_TRUE(sem.TryP());
  EXPECT_TRUE(sem.P());
  EXPECT_FALSE(sem.TryP());
  EXPECT_FALSE(sem.TimedWait(0u));

  CSem three(3, 1);
  EXPECT_TRUE(three.TimedWait(0xFFFFFFFFu));
  EXPECT_TRUE(three.TimedWait(0u));
  EXPECT_TRUE(three.TimedWait(50u));
  EXPECT_FALSE(three.TryP());
}

TEST(CSem, TimedWaitExpiresAfterItsTime) {
  CSem sem(0, 1);
  const int64_t t0 = WallUs();
  EXPECT_FALSE(sem.TimedWait(50u));
  EXPECT_GE(WallUs() - t0, 50000 - synctest::kSkewUs);
  EXPECT_FALSE(sem.TryP());
}

TEST(CSem, DeadlineForm) {
  CSem sem(1, 1);
  EXPECT_TRUE(sem.TimedWait(synctest::PastDeadline()));  // takes the one there
  EXPECT_FALSE(sem.TimedWait(synctest::PastDeadline()));
  const timespec soon = IMPL::DeadlineAfterMs(30);
  const int64_t t0 = WallUs();
  EXPECT_FALSE(sem.TimedWait(soon));
  EXPECT_GE(WallUs() - t0, 30000 - synctest::kSkewUs);

  sem.V(1);
  EXPECT_TRUE(sem.TimedWait(synctest::PastTime()));
  EXPECT_FALSE(sem.TimedWait(synctest::TimeIn(10)));
}

TEST(CSem, PostFromAnotherThreadWakesWaiter) {
  for (uint32_t timeout : {0xFFFFFFFFu, 10000u}) {
    CSem sem(0, 1);
    std::atomic<bool> posted(false);
    std::thread poster([&] {
      SleepMilliseconds(30);
      posted = true;
      sem.V(1);
    });
    EXPECT_TRUE(sem.TimedWait(timeout));
    EXPECT_TRUE(posted);
    poster.join();
  }
  CSem sem(0, 1);
  std::thread poster([&] {
    SleepMilliseconds(20);
    sem.V(1);
  });
  EXPECT_TRUE(sem.P());
  poster.join();
}

namespace {
void OnSignal(int) {}
}  // namespace

// An interrupted wait waits again on its first deadline.
TEST(CSem, SignalDoesNotEndTimedWait) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));

  CSem sem(0, 1);
  std::atomic<bool> done(false);
  int64_t waited = 0;
  bool result = true;
  std::thread waiter([&] {
    const int64_t t0 = WallUs();
    result = sem.TimedWait(200u);
    waited = WallUs() - t0;
    done = true;
  });
  const pthread_t h = waiter.native_handle();
  for (int i = 0; i < 5 && !done; ++i) {
    SleepMilliseconds(20);
    if (!done) pthread_kill(h, SIGUSR2);
  }
  waiter.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_FALSE(result);
  EXPECT_GE(waited, 200000 - synctest::kSkewUs);
}

TEST(CSem, FailureMessages) {
  // an initial count above the system's limit
  synctest::ExpectSysFailure<semExp>([&] { CSem sem(uint32_t(SEM_VALUE_MAX) + 1u, 0); }, 1u,
                                     "CSem::__Init - failed create semaphore", EINVAL,
                                     "the init value exceeds max limited");

  // a malformed deadline
  CSem sem(0, 1);
  synctest::ExpectSysFailure<semExp>(
      [&] {
        sem.TimedWait(timespec{time(nullptr) + 1, 2000000000L});
      },
      4u, "TimedWait - failed P a semaphore", EINVAL,
      "invalid semaphore obj or invalid timeout argument");

  // a post past the system's maximum: the posts before it stay made
  CSem full(uint32_t(SEM_VALUE_MAX) - 2u, 1);
  synctest::ExpectSysFailure<semExp>([&] { full.V(5); }, 4u, "CSem::V - failed post semaphore",
                                     EOVERFLOW, "current object is not a valid semaphore");
  // the count stands at the maximum: one take makes room for one post only
  EXPECT_TRUE(full.TryP());
  full.V(1);
  EXPECT_THROW(full.V(1), semExp);
}
