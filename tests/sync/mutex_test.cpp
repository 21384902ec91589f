// CMutex: recursion, try and timed acquires, errors with their messages.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <new>
#include <thread>
#include <type_traits>

#include "sync_test_util.h"

using namespace Vorn;
using synctest::NowUs;
using synctest::OtherThreadTryLock;

// Six holds by Lock, TryLock and three TimedLock forms. Another thread can take m only after the
// sixth UnLock.
TEST(CMutex, RecursiveHolds) {
  CMutex m;
  EXPECT_TRUE(m.Lock());
  EXPECT_TRUE(m.Lock());
  EXPECT_TRUE(m.TryLock());
  EXPECT_TRUE(m.TimedLock(0u));      // the holder re-enters at once
  EXPECT_TRUE(m.TimedLock(50u));
  EXPECT_TRUE(m.TimedLock(synctest::PastDeadline()));
  for (int i = 0; i < 6; ++i) {  // six holds need six releases
    EXPECT_FALSE(OtherThreadTryLock(m));
    m.UnLock();
  }
  EXPECT_TRUE(OtherThreadTryLock(m));
}

TEST(CMutex, TimedAcquiresAgainstAnotherHolder) {
  // CMutex(true) starts held by this thread.
  CMutex m(true);
  std::thread t([&] {
    EXPECT_FALSE(m.TryLock());
    synctest::ExpectTimedAttemptsFail([&](auto d) { return m.TimedLock(d); }, 50);
    EXPECT_FALSE(m.TimedLock(synctest::PastTime()));
  });
  t.join();

  // released within the time: the timed acquire succeeds
  for (int form = 0; form < 4; ++form) {
    std::atomic<bool> released(false);
    bool got = false;
    std::thread w([&] {
      // The forms are a count, a timespec deadline, a CTime and the 0xFFFFFFFF count. Each must
      // end only after the holder's release.
      if (form == 0) got = m.TimedLock(5000u);
      else if (form == 1) got = m.TimedLock(IMPL::DeadlineAfterMs(5000));
      else if (form == 2) got = m.TimedLock(synctest::TimeIn(5000));
      else got = m.TimedLock(0xFFFFFFFFu);
      EXPECT_TRUE(released);
      if (got) m.UnLock();
    });
    SleepMilliseconds(30);
    released = true;
    m.UnLock();
    w.join();
    EXPECT_TRUE(got);
    // Relocked so the next form again waits on a holder.
    m.Lock();
  }
  m.UnLock();
}

TEST(CMutex, UnlockWithoutHoldFails) {
  SKIP_UNDER_TSAN();
  CMutex m(true);
  m.UnLock();
  EXPECT_TRUE(OtherThreadTryLock(m));
  // m is already free, so this UnLock throws mutexExp code 5 with EPERM, and m stays usable.
  synctest::ExpectSysFailure<mutexExp>([&] { m.UnLock(); }, 5u,
                                       "CMutex::UnLock - failed unlock mutex", EPERM,
                                       "the current thread does not own the mutex");
  EXPECT_TRUE(m.TryLock());  // a failed release changed nothing
  m.UnLock();
}

TEST(CMutex, DestroyingAHeldMutexFails) {
  SKIP_UNDER_TSAN();
  // In place, so the storage outlives the failed destruction.
  std::aligned_storage<sizeof(CMutex), alignof(CMutex)>::type buf;
  CMutex* m = new (&buf) CMutex(true);
  // Destroying the held mutex throws mutexExp code 3 with EBUSY.
  synctest::ExpectSysFailure<mutexExp>([&] { m->~CMutex(); }, 3u,
                                       "CMutex::~CMutex - failed close mutex", EBUSY,
                                       "attempt to destroy a locked mutex");

  // while another exception propagates the failure is dropped
  std::aligned_storage<sizeof(CMutex), alignof(CMutex)>::type buf2;
  // Destroys its CMutex during the unwinding of throw 7, and the catch still receives 7.
  struct Holder {
    CMutex* m;
    ~Holder() { m->~CMutex(); }
  };
  try {
    Holder h{new (&buf2) CMutex(true)};
    throw 7;
  } catch (int v) {
    EXPECT_EQ(7, v);
  }
}
