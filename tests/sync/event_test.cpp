// CEvent: raise, reset, the wait forms alone and around a caller's lock.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync_test_util.h"

using namespace Vorn;
using synctest::OtherThreadTimedLock;
using synctest::OtherThreadTryLock;

namespace {

// tv_nsec of 2000000000 lies outside the 0..999999999 range a timespec allows, so any platform
// wait handed this deadline is rejected with EINVAL.
timespec MalformedDeadline() { return timespec{time(nullptr) + 1, 2000000000L}; }

// The message an event wait throws when the platform rejects MalformedDeadline. Both the lone wait
// and the waits around a caller's lock compare against it.
const std::string kBadDeadlineMsg =
    synctest::SysMsg("TimedWaitEvent - failed wait event", EINVAL,
                     "the value specified by cond, mutex or timeout is invalid");

}  // namespace

// Eight threads block in the untimed Wait. One Raise must return true to all eight, not to just
// one of them.
TEST(CEvent, RaiseReleasesEveryWaiter) {
  CEvent ev(false);
  std::atomic<int> returned(0), trueCount(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ev.Wait()) ++trueCount;
      ++returned;
    });
  }
  SleepMilliseconds(50);
  // After 50 ms no thread has returned, so Wait really blocks while the event is down.
  EXPECT_EQ(0, returned.load());
  ev.Raise();
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, trueCount.load());
}

// A reset right after the raise does not take the raise back from the
// threads that were waiting.
TEST(CEvent, RaiseThenResetStillReleasesWaiters) {
  CEvent ev(false);
  std::atomic<int> trueCount(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is taken by value. Odd threads use the untimed form and even ones a 20 s count, which only
    // the raise can end within the test.
    threads.emplace_back([&, i] {
      if (i % 2 ? ev.Wait() : ev.Wait(20000u)) ++trueCount;
    });
  }
  SleepMilliseconds(50);
  ev.Raise();
  // The reset may come before the woken threads run. All four must still return true, yet the
  // event ends up down.
  ev.Reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(4, trueCount.load());
  EXPECT_FALSE(ev.IsRaised());
}

TEST(CEvent, ManualReset) {
  CEvent ev(false);
  EXPECT_FALSE(ev.IsRaised());
  // Before any raise, a count of 0 and a passed deadline fail at once, and a 30 ms count fails
  // only after 30 ms.
  synctest::ExpectTimedAttemptsFail([&](auto d) { return ev.Wait(d); }, 30);
  EXPECT_FALSE(ev.Wait(synctest::PastTime()));

  ev.Raise();
  ev.Raise();  // two raises act as one
  // Manual reset: a successful wait leaves the event raised, so repeated zero-count waits all
  // succeed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ev.Wait(0u));
  EXPECT_TRUE(ev.Wait());
  EXPECT_TRUE(ev.Wait(0xFFFFFFFFu));
  EXPECT_TRUE(ev.Wait(synctest::PastDeadline()));
  // Both argument forms of IsRaised report the raise.
  EXPECT_TRUE(ev.IsRaised(CEvent::MutexErrs()));
  EXPECT_TRUE(ev.IsRaised(CEvent::SyncErrs()));
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0u));
  EXPECT_FALSE(ev.IsRaised());

  // A constructor argument of true starts the event raised.
  CEvent up(true);
  EXPECT_TRUE(up.IsRaised());
  EXPECT_TRUE(up.Wait(0u));
}

TEST(CEvent, TimedWaitWokenByRaise) {
  CEvent ev(false);
  // form 0 is a millisecond count, 1 a timespec and 2 a CTime, each with a 10 s limit. A raise
  // after 20 ms must end each wait early with true. The Reset at the end of each pass starts the
  // next form down.
  for (int form = 0; form < 3; ++form) {
    bool result = false;
    std::thread t([&] {
      if (form == 0) result = ev.Wait(10000u);
      else if (form == 1) result = ev.Wait(IMPL::DeadlineAfterMs(10000));
      else result = ev.Wait(synctest::TimeIn(10000));
    });
    SleepMilliseconds(20);
    ev.Raise();
    t.join();
    EXPECT_TRUE(result);
    ev.Reset();
  }
}

TEST(CEvent, MalformedDeadline) {
  // While the event is down, the malformed deadline reaches the platform wait, which throws
  // eventExp with code 4.
  CEvent ev(false);
  try {
    ev.Wait(MalformedDeadline());
    ADD_FAILURE() << "no exception";
  } catch (eventExp& e) {
    EXPECT_EQ(4u, e.m_nCode);
    EXPECT_EQ(kBadDeadlineMsg, synctest::Msg(e));
  }
  ev.Raise();
  EXPECT_TRUE(ev.Wait(MalformedDeadline()));  // raised: no platform wait
}

TEST(CEvent, WaitAroundCallersMutex) {
  // Wait(m, ...) gives up one level of the caller's CMutex while it waits and retakes it before
  // returning.
  CEvent ev(false);
  CMutex m;
  m.Lock();
  m.Lock();  // two levels: the wait gives up one only

  const int64_t t0 = synctest::WallUs();
  // The 50 ms count must time out, and only after 50 ms less kSkewUs on the wall clock.
  EXPECT_FALSE(ev.Wait(m, 50u));
  EXPECT_GE(synctest::WallUs() - t0, 50000 - synctest::kSkewUs);
  EXPECT_FALSE(OtherThreadTryLock(m));  // held again
  EXPECT_FALSE(ev.Wait(m, synctest::PastDeadline()));
  EXPECT_FALSE(ev.Wait(m, 0u));
  EXPECT_FALSE(ev.Wait(m, synctest::TimeIn(10)));
  m.UnLock();

  // with one level left the waiter really lets the mutex go
  std::atomic<bool> raiserHad(false);
  std::thread raiser([&] {
    SleepMilliseconds(20);
    m.Lock();
    raiserHad = true;
    ev.Raise();
    m.UnLock();
  });
  EXPECT_TRUE(ev.Wait(m));
  EXPECT_TRUE(raiserHad);
  raiser.join();
  // Wait returned with m held by this thread again.
  EXPECT_FALSE(OtherThreadTryLock(m));
  m.UnLock();
  EXPECT_TRUE(OtherThreadTryLock(m));
}

TEST(CEvent, WaitAroundCallersFastLock) {
  // The same protocol around a FAST_PCLOCK held through CAutoLock guards.
  CEvent ev(false);
  FAST_PCLOCK lock;
  CAutoLock<FAST_PCLOCK> outer(lock);
  {
    CAutoLock<FAST_PCLOCK> inner(lock);
    EXPECT_FALSE(ev.Wait(lock, 30u));
    EXPECT_FALSE(ev.Wait(lock, synctest::PastDeadline()));
    EXPECT_FALSE(ev.Wait(lock, synctest::TimeIn(10)));
    // Failed timed waits leave both levels and the ownership as they were.
    EXPECT_EQ(2u, lock.GetRecursion());
    EXPECT_TRUE(lock.GetOwner() == GetCurrentThreadId());
  }
  std::atomic<bool> raiserHad(false);
  std::thread raiser([&] {
    SleepMilliseconds(20);
    CAutoLock<FAST_PCLOCK> g(lock);
    raiserHad = true;
    ev.Raise();
  });
  EXPECT_TRUE(ev.Wait(lock));
  EXPECT_TRUE(raiserHad);
  raiser.join();
  // The waiter holds its single outer level again.
  EXPECT_EQ(1u, lock.GetRecursion());
  EXPECT_FALSE(OtherThreadTimedLock(lock));
  // The guard releases early, so its destructor has nothing left to release, and the lock reads as
  // free (-1).
  outer.Unlock();
  EXPECT_TRUE(OtherThreadTimedLock(lock));
  EXPECT_EQ(-1, lock.GetLockCount());
}

TEST(CEvent, FastLockFormRequiresTheLock) {
  // Waiting on a FAST_PCLOCK the caller does not hold throws eventExp code 4 and leaves the lock
  // free.
  CEvent ev(false);
  FAST_PCLOCK lock;
  try {
    ev.Wait(lock, 10u);
    ADD_FAILURE() << "no exception";
  } catch (eventExp& e) {
    EXPECT_EQ(4u, e.m_nCode);
    EXPECT_EQ("CEvent::Wait - the caller does not hold the lock", synctest::Msg(e));
  }
  EXPECT_EQ(-1, lock.GetLockCount());
  ev.Raise();
  EXPECT_TRUE(ev.Wait(lock));  // raised: the lock is not touched
  EXPECT_EQ(-1, lock.GetLockCount());
}

// A failed platform wait hands the caller's level back before it leaves.
TEST(CEvent, FailedWaitRetakesCallersLock) {
  CEvent ev(false);
  // CMutex(true) is held by this thread from construction. The rejected deadline makes the wait
  // throw, and afterwards another thread still cannot take m, so the wait retook the level it had
  // given up.
  CMutex m(true);
  try {
    ev.Wait(m, MalformedDeadline());
    ADD_FAILURE() << "no exception";
  } catch (eventExp& e) {
    EXPECT_EQ(kBadDeadlineMsg, synctest::Msg(e));
  }
  EXPECT_FALSE(OtherThreadTryLock(m));
  m.UnLock();
  EXPECT_TRUE(OtherThreadTryLock(m));

  FAST_PCLOCK lock;
  {
    CAutoLock<FAST_PCLOCK> g(lock);
    EXPECT_THROW(ev.Wait(lock, MalformedDeadline()), eventExp);
    // Count 0 and recursion 1: exactly the guard's one level is held again.
    EXPECT_EQ(0, lock.GetLockCount());
    EXPECT_EQ(1u, lock.GetRecursion());
    EXPECT_TRUE(lock.GetOwner() == GetCurrentThreadId());
  }
  EXPECT_EQ(-1, lock.GetLockCount());
  EXPECT_EQ(0u, lock.GetRecursion());
}

TEST(CEvent, MutexFormWithoutTheMutex) {
  CEvent ev(false);
  CMutex m;
  // m is not held here.
  EXPECT_FALSE(ev.Wait(m, 0u));  // count 0: the mutex is not touched
  // The 20 ms wait unlocks a mutex this thread does not own, which is misuse the thread sanitizer
  // reports.
  SKIP_UNDER_TSAN();
  // The CMutex's own UnLock throws mutexExp code 5 with EPERM out of the wait.
  synctest::ExpectSysFailure<mutexExp>([&] { ev.Wait(m, 20u); }, 5u,
                                       "CMutex::UnLock - failed unlock mutex", EPERM,
                                       "the current thread does not own the mutex");
  ev.Raise();
  // Once raised, Wait(m, 20) returns true without touching m.
  EXPECT_TRUE(ev.Wait(m, 20u));
  EXPECT_TRUE(ev.IsRaised());
}

// Wake-ups that no raise caused send the waiters back to sleep.
TEST(CEvent, WakeUpWithoutRaiseIsNotARaise) {
  CEvent ev(false);
  CMutex m;
  std::atomic<int> returned(0);
  // timed starts true, so a wait that never stores its result fails EXPECT_FALSE.
  bool untimed = false, timed = true, around = false;
  int64_t timedWaited = 0;
  std::thread a([&] {
    untimed = ev.Wait();
    ++returned;
  });
  std::thread b([&] {
    const int64_t t0 = synctest::WallUs();
    timed = ev.Wait(150u);
    timedWaited = synctest::WallUs() - t0;
    ++returned;
  });
  std::thread c([&] {
    m.Lock();
    around = ev.Wait(m);
    m.UnLock();
    ++returned;
  });
  // Ten wake-ups without a raise, 20 ms apart, span about 200 ms, which is longer than b's 150 ms
  // count.
  for (int i = 0; i < 10; ++i) {
    SleepMilliseconds(20);
    IMPL::WakeWithoutRaise(ev);
  }
  b.join();
  EXPECT_FALSE(timed);
  EXPECT_GE(timedWaited, 150000 - synctest::kSkewUs);
  // Only b has returned: a and c slept through every wake-up and leave only after the Raise.
  EXPECT_EQ(1, returned.load());
  ev.Raise();
  a.join();
  c.join();
  EXPECT_TRUE(untimed);
  EXPECT_TRUE(around);
}
