// FAST_PCLOCK, FAST_LOCK, CAutoLock and the library-wide lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync_test_util.h"

using namespace Vorn;
using synctest::NowUs;

namespace {

void ExpectFree(const FAST_PCLOCK& lock) {
  // The free state: count -1, recursion 0, no owner.
  EXPECT_EQ(-1, lock.GetLockCount());
  EXPECT_EQ(0u, lock.GetRecursion());
  EXPECT_TRUE(lock.GetOwner() == pthread_t(0));
}

// Sets both processor flags for one test and puts them back.
class MultiCpuFlags {
 public:
  // Saves both static processor flags with relaxed atomic loads, stores v into each, and the
  // destructor restores the saved values when the test's scope ends.
  explicit MultiCpuFlags(uint64_t v)
      : m_pc(__atomic_load_n(&FAST_PCLOCK::s_bMultiCpu, __ATOMIC_RELAXED)),
        m_l(__atomic_load_n(&FAST_LOCK::s_bMultiCpu, __ATOMIC_RELAXED)) {
    __atomic_store_n(&FAST_PCLOCK::s_bMultiCpu, v, __ATOMIC_RELAXED);
    __atomic_store_n(&FAST_LOCK::s_bMultiCpu, v, __ATOMIC_RELAXED);
  }
  ~MultiCpuFlags() {
    __atomic_store_n(&FAST_PCLOCK::s_bMultiCpu, m_pc, __ATOMIC_RELAXED);
    __atomic_store_n(&FAST_LOCK::s_bMultiCpu, m_l, __ATOMIC_RELAXED);
  }

 private:
  // The saved values of FAST_PCLOCK's and FAST_LOCK's flags.
  uint64_t m_pc, m_l;
};

// Waits until the lock's counter shows that n threads queue behind the
// holder.
void AwaitCount(const FAST_PCLOCK& lock, int64_t n) {
  while (lock.GetLockCount() < n) SleepMilliseconds(1);
}

}  // namespace

// 8 threads × 100000 increments = 800000, each taken under two nested guards. A lost update would
// show as a smaller total.
TEST(FAST_PCLOCK, CounterUnderEightThreads) {
  FAST_PCLOCK lock;
  long counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        CAutoLock<FAST_PCLOCK> outer(lock);
        CAutoLock<FAST_PCLOCK> inner(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(800000, counter);
  ExpectFree(lock);
}

TEST(FAST_PCLOCK, NestedHolds) {
  FAST_PCLOCK lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  // One holder with three levels and no waiters: count 2, recursion 3.
  EXPECT_EQ(2, lock.GetLockCount());
  EXPECT_EQ(3u, lock.GetRecursion());
  EXPECT_TRUE(lock.GetOwner() == GetCurrentThreadId());

  bool otherGot = true;
  // The probe runs another thread's TimedLock(0), which only succeeds if the lock is free.
  auto probe = [&] { otherGot = synctest::OtherThreadTimedLock(lock); };
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(0, lock.GetLockCount());
  EXPECT_EQ(1u, lock.GetRecursion());
  probe();
  EXPECT_FALSE(otherGot);

  // a timed attempt of the holder re-enters
  EXPECT_TRUE(lock.TimedLock(0));
  EXPECT_EQ(1, lock.GetLockCount());
  EXPECT_EQ(2u, lock.GetRecursion());
  lock.Unlock();

  lock.Unlock();
  ExpectFree(lock);
  probe();
  EXPECT_TRUE(otherGot);
  ExpectFree(lock);
  // m_pSem stays null because no thread ever queued.
  EXPECT_EQ(nullptr, lock.m_pSem);  // never contended: no semaphore
}

TEST(FAST_PCLOCK, TimedLockAgainstAnotherHolder) {
  FAST_PCLOCK lock;
  lock.Lock();
  std::thread t([&] {
    EXPECT_FALSE(lock.TimedLock(0));
    int64_t t0 = NowUs();
    EXPECT_FALSE(lock.TimedLock(25));  // budgets 25, 15, 5: three 10 ms sleeps
    // Three 10 ms sleeps: at least 30 ms.
    EXPECT_GE(NowUs() - t0, 30000);
    t0 = NowUs();
    EXPECT_FALSE(lock.TimedLock(1));  // at least one pass and one sleep
    EXPECT_GE(NowUs() - t0, 10000);
  });
  t.join();
  // The timed attempts never raised the count above the holder's own 0.
  EXPECT_EQ(0, lock.GetLockCount());  // the timed attempts never queued

  // from 0x7FFFFFFF up the acquire blocks until the release
  for (uint32_t ms : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    std::atomic<bool> released(false);
    bool got = false;
    std::thread w([&] {
      got = lock.TimedLock(ms);
      EXPECT_TRUE(released);
      lock.Unlock();
    });
    // Count 1 means w has queued behind the holder. w must then see released set, so it got the
    // lock only from the Unlock.
    AwaitCount(lock, 1);
    SleepMilliseconds(20);
    released = true;
    lock.Unlock();
    w.join();
    EXPECT_TRUE(got);
    ExpectFree(lock);
    // Relocked so the next count starts against a holder again.
    lock.Lock();
  }
  lock.Unlock();
  ExpectFree(lock);
}

// A blocked waiter gets the lock on release before a thread that polls.
TEST(FAST_PCLOCK, HandOverToTheWaiter) {
  // The waiter queues (count 1) while the poller retries TimedLock(0) in a loop.
  FAST_PCLOCK lock;
  lock.Lock();
  std::atomic<bool> waiterHad(false), pollerGot(false);
  bool pollerAfterWaiter = false;
  std::thread waiter([&] {
    lock.Lock();
    waiterHad = true;
    SleepMilliseconds(20);
    lock.Unlock();
  });
  AwaitCount(lock, 1);
  std::thread poller([&] {
    while (!lock.TimedLock(0)) {
    }
    pollerAfterWaiter = waiterHad;
    pollerGot = true;
    lock.Unlock();
  });
  SleepMilliseconds(20);
  EXPECT_FALSE(pollerGot);
  lock.Unlock();
  waiter.join();
  poller.join();
  // The poller got in only after the waiter had held the lock, so the release handed the lock to
  // the queued waiter.
  EXPECT_TRUE(pollerAfterWaiter);
  ExpectFree(lock);
  // A thread blocked, so the semaphore was created and stays after the lock is free.
  EXPECT_NE(nullptr, lock.m_pSem);
}

TEST(FAST_PCLOCK, SingleProcessorFlag) {
  // With the flag 0, SpinLock queues at once despite its large limit, so AwaitCount returns.
  MultiCpuFlags flags(0);
  FAST_PCLOCK lock;
  lock.Lock();
  std::atomic<bool> spinnerHas(false);
  std::thread spinner([&] {
    // with the flag clear the spinning acquire queues at once
    lock.SpinLock(1000000);
    spinnerHas = true;
    lock.Unlock();
  });
  AwaitCount(lock, 1);
  EXPECT_FALSE(spinnerHas);
  lock.Unlock();
  spinner.join();
  EXPECT_TRUE(spinnerHas);
  ExpectFree(lock);
}

TEST(FAST_PCLOCK, SpinWithoutLimitNeverQueues) {
  // With the flag 1, SpinLock(0) spins without limit. The count never reaches 1 and no semaphore
  // is made.
  MultiCpuFlags flags(1);
  FAST_PCLOCK lock;
  lock.Lock();
  std::atomic<bool> spinnerHas(false);
  std::thread spinner([&] {
    lock.SpinLock(0);
    spinnerHas = true;
    lock.SpinLock(5);  // re-entry
    EXPECT_EQ(2u, lock.GetRecursion());
    lock.Unlock();
    lock.Unlock();
  });
  SleepMilliseconds(30);
  EXPECT_EQ(0, lock.GetLockCount());  // spinning, not waiting
  EXPECT_FALSE(spinnerHas);
  lock.Unlock();
  spinner.join();
  EXPECT_TRUE(spinnerHas);
  ExpectFree(lock);
  EXPECT_EQ(nullptr, lock.m_pSem);
}

TEST(CAutoLock, ReleasesOnce) {
  FAST_PCLOCK lock;
  {
    CAutoLock<FAST_PCLOCK> g(lock);
    EXPECT_TRUE(g.IsLocked());
    EXPECT_EQ(1u, lock.GetRecursion());
    g.Unlock();
    EXPECT_FALSE(g.IsLocked());
    ExpectFree(lock);
    // A second Unlock on a released guard leaves the lock free.
    g.Unlock();
  }
  ExpectFree(lock);

  lock.Lock();
  std::thread t([&] {
    CAutoLock<FAST_PCLOCK> g(lock, 0);  // a guard that failed holds nothing
    EXPECT_FALSE(g.IsLocked());
  });
  t.join();
  // The failed guard did not queue: count is still only the owner's 0.
  EXPECT_EQ(0, lock.GetLockCount());
  {
    CAutoLock<FAST_PCLOCK> g(lock, 0);  // the owner re-enters
    EXPECT_TRUE(g.IsLocked());
    EXPECT_EQ(2u, lock.GetRecursion());
  }
  lock.Unlock();
  ExpectFree(lock);

  // released also when an exception leaves the block
  try {
    // The guard's destructor runs during unwinding.
    CAutoLock<FAST_PCLOCK> g(lock);
    throw 1;
  } catch (int) {
  }
  ExpectFree(lock);
}

TEST(FAST_LOCK, NotRecursiveAnyThreadReleases) {
  FAST_LOCK lock;
  EXPECT_TRUE(lock.TimedLock(0));
  // FAST_LOCK does not recurse, so the holder's own attempt fails.
  EXPECT_FALSE(lock.TimedLock(0));  // the holder too
  const int64_t t0 = NowUs();
  EXPECT_FALSE(lock.TimedLock(15));
  // Budgets 15 and 5 give two 10 ms sleeps: at least 20 ms.
  EXPECT_GE(NowUs() - t0, 20000);
  // Any thread may release a FAST_LOCK. No semaphore exists, since nothing queued.
  std::thread t([&] { lock.Unlock(); });
  t.join();
  EXPECT_EQ(-1, lock.GetLockCount());
  EXPECT_EQ(nullptr, lock.m_pSem);

  // blocked acquirer woken by a release from a third thread
  lock.Lock();
  std::atomic<bool> got(false);
  std::thread w([&] {
    lock.Lock();
    got = true;
  });
  while (lock.GetLockCount() < 1) SleepMilliseconds(1);
  // A third thread's release hands the lock to w. Count 0 means w holds it with no waiters, and
  // the main thread releases that hold at 537.
  std::thread r([&] { lock.Unlock(); });
  r.join();
  w.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(0, lock.GetLockCount());
  lock.Unlock();
  EXPECT_EQ(-1, lock.GetLockCount());
}

TEST(FAST_LOCK, CounterUnderContention) {
  // The lock is run with each processor flag. Thread 0 makes a timed attempt on every 100th pass
  // and skips the increment when it fails. Thread 1 spins, and the others block.
  for (uint64_t multi : {0u, 1u}) {
    MultiCpuFlags flags(multi);
    FAST_LOCK lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20000; ++i) {
          if (t == 0 && i % 100 == 0) {
            if (!lock.TimedLock(20)) continue;
          } else if (t == 1) {
            lock.SpinLock(50);
          } else {
            lock.Lock();
          }
          ++counter;
          lock.Unlock();
        }
      });
    }
    for (auto& t : threads) t.join();
    // 4 × 20000 = 80000 at most. Thread 0's 200 timed attempts can lose at most 200, giving a
    // minimum of 79800.
    EXPECT_LE(79800, counter);
    EXPECT_GE(80000, counter);
    EXPECT_EQ(-1, lock.GetLockCount());
  }
}

TEST(GlobalInitLock, OneRecursiveLock) {
  // Every call returns the same object, and it is recursive, so two guards give recursion 2.
  FAST_PCLOCK& a = g_lockGlobalInit();
  EXPECT_EQ(&a, &g_lockGlobalInit());
  CAutoLock<FAST_PCLOCK> g1(a);
  CAutoLock<FAST_PCLOCK> g2(g_lockGlobalInit());
  EXPECT_EQ(2u, a.GetRecursion());
}
