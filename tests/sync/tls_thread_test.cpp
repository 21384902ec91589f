// CTlsSlot, the current-thread services and the cancellation helper.
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sync_test_util.h"

using namespace Vorn;
using synctest::NowUs;

TEST(CTlsSlot, ValuesArePerThreadAndPerSlot) {
  CTlsSlot a, b;
  int x = 0, y = 0;
  EXPECT_EQ(nullptr, a.GetValue());
  a.SetValue(&x);
  b.SetValue(&y);
  EXPECT_EQ(&x, a.GetValue());
  EXPECT_EQ(&y, b.GetValue());

  // seen starts as &x rather than null, so the null check after the join shows that the other
  // thread really read the slot.
  void* seen = &x;
  std::thread t([&] {
    seen = a.GetValue();  // never stored on this thread
    int z = 0;
    a.SetValue(&z);
  });
  t.join();
  EXPECT_EQ(nullptr, seen);
  EXPECT_EQ(&x, a.GetValue());  // the other thread's store is its own

  // Storing null in slot a leaves slot b's value untouched, which shows that the two slots are
  // kept apart on one thread.
  a.SetValue(nullptr);
  EXPECT_EQ(nullptr, a.GetValue());
  EXPECT_EQ(&y, b.GetValue());
}

// Runs the system out of keys; every key is given back before the end.
TEST(CTlsSlot, CreateFailsWhenKeysRunOut) {
  // The unique_ptrs own the slots, so clear() destroys every slot made before the failure, and the
  // slot built afterwards must then succeed.
  std::vector<std::unique_ptr<CTlsSlot> > slots;
  bool thrown = false;
  // The 100000 cap ends the loop even if creation never fails; thrown stays false and the check
  // after the loop reports it.
  for (int i = 0; i < 100000 && !thrown; ++i) {
    try {
      slots.emplace_back(new CTlsSlot());
    } catch (tlsExp& e) {
      thrown = true;
      EXPECT_EQ(1u, e.m_nCode);
      EXPECT_EQ(synctest::SysMsg("CTlsSlot::CTlsSlot - error create TLS Slot", EAGAIN,
                                 "no necessary resources or process limit reached"),
                synctest::Msg(e));
    }
  }
  slots.clear();
  EXPECT_TRUE(thrown);
  CTlsSlot again;  // keys are usable again
  again.SetValue(&thrown);
  EXPECT_EQ(&thrown, again.GetValue());
}

TEST(ThreadServices, Identity) {
  EXPECT_TRUE(pthread_equal(pthread_self(), GetCurrentThreadId()));
  // other starts as the main thread's id, so the inequality after the join shows that the
  // std::thread got an id of its own.
  pthread_t other = GetCurrentThreadId();
  std::thread t([&] { other = GetCurrentThreadId(); });
  t.join();
  EXPECT_FALSE(other == GetCurrentThreadId());
  EXPECT_EQ(SCHED_OTHER, GetDefaultSchdPolicy());
  EXPECT_EQ(0, YieldCpu());
  EXPECT_TRUE(YieldTimeSlice());
}

TEST(ThreadServices, ProcessorCounts) {
  EXPECT_EQ(uint32_t(sysconf(_SC_NPROCESSORS_CONF)), GetCpuCount());
  EXPECT_EQ(uint32_t(sysconf(_SC_NPROCESSORS_ONLN)), GetOnlineCpuCount());

  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
  // CPU_COUNT counts the CPUs in this process's affinity mask; this is the number AffinityCpuCount
  // must return and the fallback expected for -1.
  const uint32_t inMask = uint32_t(CPU_COUNT(&set));
  EXPECT_EQ(inMask, IMPL::AffinityCpuCount());
  // the system's answer wins, 0 included; -1 falls back on the mask
  struct {
    long answer;
    uint32_t expected;
  } const cases[] = {{0, 0}, {1, 1}, {6, 6}, {-1, inMask}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, IMPL::CpuCountFrom(c.answer)) << c.answer;
}

TEST(ThreadServices, Sleeps) {
  EXPECT_TRUE(SleepMilliseconds(0));
  int64_t t0 = NowUs();
  EXPECT_TRUE(SleepMilliseconds(30));
  // The 30 ms request is checked in microseconds: at least 30000 µs must have passed.
  EXPECT_GE(NowUs() - t0, 30000);

  EXPECT_TRUE(SleepTimeSpan(CTimeSpan(0)));
  t0 = NowUs();
  EXPECT_TRUE(SleepTimeSpan(CTimeSpan(15000)));
  EXPECT_GE(NowUs() - t0, 15000);
  // a negative sub-second part gives a negative nanosecond field
  EXPECT_FALSE(SleepTimeSpan(CTimeSpan(-500000)));
}

TEST(ThreadServices, ThreadTimesAreFixed) {
  // Every output starts at a non-zero value, so the checks show which outputs are written: kernel
  // becomes 0, while user stays 9 because it was passed as null.
  CTime created(12345);
  CTimeSpan kernel(7), user(9);
  GetCurrentThreadTimes(nullptr, &kernel, nullptr);
  EXPECT_EQ(0, kernel.GetTimeSpan());
  EXPECT_EQ(9, user.GetTimeSpan());
  GetCurrentThreadTimes(&created, nullptr, &user);
  EXPECT_EQ(0, user.GetTimeSpan());
  CTime expected;
  expected.SetDateTime(1900, 1, 1, 0, 0, 0, 0, CTime::kLocalZone);
  EXPECT_EQ(expected.GetTime(), created.GetTime());
  GetCurrentThreadTimes(nullptr, nullptr, nullptr);
}

namespace {
// The empty handler replaces SIGUSR2's default action, which ends the process; with sa_flags left
// at 0, the signal interrupts the sleep instead.
void OnSignal(int) {}
}  // namespace

TEST(ThreadServices, SignalCutsSleepShort) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
  std::atomic<bool> done(false);
  bool result = true;
  int64_t slept = 0;
  std::thread sleeper([&] {
    const int64_t t0 = NowUs();
    result = SleepMilliseconds(120000);   // long past any load: cut short or a fault
    slept = NowUs() - t0;
    done = true;
  });
  // The signal is sent again every 20 ms until the sleeper reports done, so a signal that arrives
  // before the sleep has begun is not the only one.
  while (!done) {
    SleepMilliseconds(20);
    if (!done) pthread_kill(sleeper.native_handle(), SIGUSR2);
  }
  sleeper.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_FALSE(result);
  // 120000000 µs is the full 120000 ms request.
  EXPECT_LT(slept, 120000000);
}

namespace {
std::atomic<int> g_cancelSeen(0);
std::atomic<int> g_otherDropped(0);

// The first block catches a plain int, and RethrowIfCancel must return for it. The second block
// catches the unwind of the cancellation in P, counts it and must pass it on.
void* CancelledBody(void* arg) {
  auto* sem = static_cast<CSem*>(arg);
  try {
    throw 42;
  } catch (...) {
    RethrowIfCancel();  // an ordinary exception stays caught
    ++g_otherDropped;
  }
  try {
    sem->P();  // cancelled here
  } catch (...) {
    ++g_cancelSeen;
    RethrowIfCancel();
    ADD_FAILURE() << "cancellation swallowed";
  }
  return nullptr;
}
}  // namespace

TEST(Cancellation, RethrowIfCancelKeepsTheUnwindGoing) {
  g_cancelSeen = 0;
  g_otherDropped = 0;
  CSem sem(0, 1);
  pthread_t t;
  ASSERT_EQ(0, pthread_create(&t, nullptr, CancelledBody, &sem));
  SleepMilliseconds(50);
  ASSERT_EQ(0, pthread_cancel(t));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(t, &result));
  // PTHREAD_CANCELED as the join result shows that the thread ended by cancellation, not by
  // returning nullptr from its body.
  EXPECT_EQ(PTHREAD_CANCELED, result);
  EXPECT_EQ(1, g_cancelSeen.load());
  EXPECT_EQ(1, g_otherDropped.load());
}
