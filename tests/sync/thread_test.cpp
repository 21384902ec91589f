// Thread objects: life cycle, start routine, releases at the thread's end,
// queries.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync/sync.h"
#include "sync_test_util.h"
#include "time/time.h"

using namespace Vorn;
using synctest::Msg;

namespace {

// A thread whose body is given as a function.
class FnThread : public TThread {
 public:
  explicit FnThread(std::function<int(FnThread&)> body) : m_body(std::move(body)) {}
  int Run() override { return m_body(*this); }
  bool OnUnhandledException() VN_NOTHROW override { return m_handled; }
  void OnKill(int32_t code) VN_NOTHROW override { m_killCodes.push_back(code); }
  int32_t GetKillExitCode(int32_t code) VN_NOTHROW override { return code + 1000; }

  bool m_handled = false;
  std::vector<int32_t> m_killCodes;

 private:
  std::function<int(FnThread&)> m_body;
};

// Records the calls of the thread-exit releases (the thread's end is
// observed through the object, so the counts are read after Wait).
std::atomic<int> g_narrow{0}, g_wide{0}, g_conv{0};
std::atomic<bool> g_narrowThrows{false};
std::vector<char> g_order;
FAST_PCLOCK g_orderLock;

// Only the threads of the running test count (a thread of an earlier test
// may still be on its way out).
thread_local bool t_tracked = false;
void Track() { t_tracked = true; }

void Note(char c) {
  CAutoLock<FAST_PCLOCK> guard(g_orderLock);
  g_order.push_back(c);
}
void CountNarrow() {
  if (!t_tracked) return;
  ++g_narrow;
  Note('n');
  if (g_narrowThrows) throw tlsExp(stringEx("narrow cache"), 3);
}
void CountWide() {
  if (!t_tracked) return;
  ++g_wide;
  Note('w');
}
void CountConv() {
  if (!t_tracked) return;
  ++g_conv;
  Note('c');
}

// Swaps the releases for counters for the life of a test.
class ReleaseRecorder {
 public:
  ReleaseRecorder() : m_saved(IMPL::GetThreadCacheReleasers()) {
    g_narrow = g_wide = g_conv = 0;
    g_narrowThrows = false;
    {
      CAutoLock<FAST_PCLOCK> guard(g_orderLock);
      g_order.clear();
    }
    IMPL::SetThreadCacheReleasers({&CountNarrow, &CountWide, &CountConv});
  }
  ~ReleaseRecorder() { IMPL::SetThreadCacheReleasers(m_saved); }
  std::string Order() {
    CAutoLock<FAST_PCLOCK> guard(g_orderLock);
    return std::string(g_order.begin(), g_order.end());
  }

 private:
  IMPL::ThreadReleasers m_saved;
};

// A thread's releases run after it recorded its end, so after Wait; every
// test that records waits for all of its threads' passes before it ends.
void AwaitCounts(int narrow, int conv) {
  for (int i = 0; i < 10000 && (g_narrow.load() < narrow || g_conv.load() < conv); ++i)
    SleepMilliseconds(1);
  EXPECT_EQ(narrow, g_narrow.load());
  EXPECT_EQ(conv, g_conv.load());
}

template <class F>
void ExpectThreadExp(F f, uint32_t code, const std::string& msg) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << msg;
  } catch (threadExp& e) {
    EXPECT_EQ(code, e.m_nCode);
    EXPECT_EQ(msg, Msg(e));
  }
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------

TEST(TThreadLife, NeverCreatedObject) {
  FnThread t([](FnThread&) { return 0; });
  EXPECT_TRUE(t.IsFinished());
  EXPECT_TRUE(t.Wait(0));
  EXPECT_TRUE(t.Wait());
  EXPECT_TRUE(t.TryStop());
  t.Kill(3);
  EXPECT_TRUE(t.m_killCodes.empty());
  ExpectThreadExp([&] { t.Start(); }, 3, "TThread::Resume - invalid state : 0");
  ExpectThreadExp([&] { t.Suspend(); }, 3, "TThread::Suspend - invalid state : 0");
  // Every query needs the thread.
  struct Q {
    const char* name;
    std::function<void()> call;
  } queries[] = {
      {"ToSysHandle", [&] { t.ToSysHandle(); }},
      {"GetId", [&] { t.GetId(); }},
      {"GetTimes", [&] { t.GetTimes(nullptr, nullptr, nullptr); }},
      {"HasPendingIo", [&] { t.HasPendingIo(); }},
      {"ShouldBoostPriority", [&] { t.ShouldBoostPriority(); }},
      {"SetIdealCpu", [&] { t.SetIdealCpu(1); }},
      {"SetPriorityBoost", [&] { t.SetPriorityBoost(true); }},
      {"GetSchdPolicy", [&] { t.GetSchdPolicy(); }},
      {"GetPriority", [&] { t.GetPriority(); }},
      {"SetSchdPolicy", [&] { t.SetSchdPolicy(SCHED_OTHER); }},
      {"SetCpuAffinity",
       [&] {
         CpuMask m;
         m.Clear();
         t.SetCpuAffinity(m, false);
       }},
  };
  for (auto& q : queries)
    ExpectThreadExp(q.call, 4, std::string("TThread::") + q.name + " - invalid thread object");
  ExpectThreadExp([&] { t.SetPriority(3); }, 3, "TThread::SetPriority - invalid state : 0");
}

TEST(TThreadLife, BodyResultIsTheExitCode) {
  ReleaseRecorder rec;
  CEvent go(false);
  FnThread t([&](FnThread&) {
    Track();
    go.Wait();
    return 7;
  });
  t.Create();
  EXPECT_EQ(1, t.GetState());
  EXPECT_TRUE(t.HasImpl());
  ExpectThreadExp([&] { t.Create(); }, 2, "TThread::Create - the thread was already created");
  t.Start();
  EXPECT_EQ(2, t.GetState());
  t.Start();   // running: nothing
  EXPECT_FALSE(t.Wait(0));
  go.Raise();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(4, t.GetState());
  EXPECT_EQ(7, t.GetExitCode());
  // The last waiter let the platform part go.
  EXPECT_FALSE(t.HasImpl());
  EXPECT_TRUE(t.Wait(0));
  AwaitCounts(1, 1);
  EXPECT_EQ("nwc", rec.Order());
  // A state that does not allow it.
  ExpectThreadExp([&] { t.Start(); }, 3, "TThread::Resume - invalid state : 4");
  ExpectThreadExp([&] { t.SetPriority(1); }, 3, "TThread::SetPriority - invalid state : 4");
  // Nothing to kill or stop.
  t.Kill(5);
  EXPECT_TRUE(t.m_killCodes.empty());
  EXPECT_EQ(7, t.GetExitCode());
  EXPECT_TRUE(t.TryStop());
  EXPECT_EQ(4, t.GetState());

  // A new run on the same object.
  go.Reset();
  t.Create();
  EXPECT_EQ(1, t.GetState());
  EXPECT_EQ(0, t.GetExitCode());
  EXPECT_EQ(0, t.GetRequest());
  t.Start();
  go.Raise();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(7, t.GetExitCode());
  AwaitCounts(2, 2);
}

TEST(TThreadLife, EndWithoutWaitersDestroysThePart) {
  std::atomic<bool> done{false};
  FnThread t([&](FnThread&) {
    done = true;
    return -3;
  });
  t.Create();
  t.Start();
  // No waiter: the thread itself lets the part go when it ends.
  for (int i = 0; i < 5000 && t.HasImpl(); ++i) SleepMilliseconds(1);
  EXPECT_FALSE(t.HasImpl());
  EXPECT_TRUE(done);
  EXPECT_EQ(4, t.GetState());
  EXPECT_EQ(-3, t.GetExitCode());
  EXPECT_TRUE(t.Wait(0));
}

TEST(TThreadLife, SuspendResumeAndStop) {
  std::atomic<int> loops{0};
  std::atomic<int> falses{0};
  CEvent paused(false);
  FnThread t([&](FnThread& self) {
    for (;;) {
      const bool stop = self.ShouldStop();
      if (stop) break;
      ++falses;
      ++loops;
      SleepMilliseconds(1);
    }
    return 11;
  });
  t.Create();
  t.Suspend();   // created, not started: nothing
  EXPECT_EQ(1, t.GetState());
  EXPECT_EQ(0, t.GetRequest());
  t.Start();
  while (loops.load() < 3) SleepMilliseconds(1);
  t.Suspend();
  EXPECT_EQ(1, t.GetState());
  EXPECT_EQ(-1, t.GetRequest());
  // The body pauses at its next check point: at most the pass it was in
  // finishes, however late a loaded machine lets it run.
  const int at = loops.load();
  SleepMilliseconds(80);
  EXPECT_LE(loops.load(), at + 1);
  // Resume then suspend again before the body ran: the second suspension
  // takes the post back, so the body stays paused.
  t.Resume();
  t.Suspend();
  SleepMilliseconds(20);
  const int at2 = loops.load();
  SleepMilliseconds(40);
  EXPECT_LE(loops.load(), at2 + 1);
  // TryStop on the suspended thread resumes it first.
  EXPECT_FALSE(t.TryStop());
  // Stop requested; the resumed body may already have ended.
  const int32_t state = t.GetState();
  EXPECT_TRUE(state == 3 || state == 4) << state;
  EXPECT_EQ(1, t.GetRequest());
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(11, t.GetExitCode());
  EXPECT_EQ(4, t.GetState());
  ExpectThreadExp([&] { t.Suspend(); }, 3, "TThread::Suspend - invalid state : 4");
}

TEST(TThreadLife, TryStopAtTheStartGate) {
  std::atomic<int> calls{0};
  FnThread t([&](FnThread& self) {
    while (!self.ShouldStop()) ++calls;
    return 1;
  });
  t.Create();
  EXPECT_FALSE(t.TryStop());   // starts it, then asks it to stop
  // The released thread may end before we look.
  const int32_t state = t.GetState();
  EXPECT_TRUE(state == 3 || state == 4) << state;
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(0, calls.load());
  EXPECT_EQ(1, t.GetExitCode());
}

TEST(TThreadLife, KillWakesWaitersAndRunsTheCleanup) {
  ReleaseRecorder rec;
  CEvent entered(false), never(false);
  FnThread t([&](FnThread&) {
    Track();
    entered.Raise();
    never.Wait();
    return 1;
  });
  t.Create();
  t.Start();
  entered.Wait();
  std::atomic<int> waiterResult{-1};
  std::thread waiter([&] { waiterResult = t.Wait() ? 1 : 0; });
  // Kill once the waiter is counted, so the kill leaves the part to it.
  SleepMilliseconds(20);
  t.Kill(42);
  EXPECT_EQ(std::vector<int32_t>{42}, t.m_killCodes);
  EXPECT_EQ(5, t.GetState());
  EXPECT_EQ(1042, t.GetExitCode());
  waiter.join();
  EXPECT_EQ(1, waiterResult.load());
  EXPECT_TRUE(t.Wait(0));
  // The cancelled thread released its caches through the clean-up.
  AwaitCounts(1, 1);
  // Killed: nothing more to kill; a new run is possible.
  t.Kill(1);
  EXPECT_EQ(1u, t.m_killCodes.size());
  never.Raise();
  t.Create();
  t.Start();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(1, t.GetExitCode());
  AwaitCounts(2, 2);
}

TEST(TThreadLife, FailedCreateLeavesNoThread) {
  FnThread t([](FnThread&) { return 4; });
  // A stack below the platform's minimum is refused.
  ExpectThreadExp([&] { t.Create(false, 1); }, 1,
                  synctest::SysMsg("CThread_Imp::Create - failed set stack size attribute", EINVAL,
                                   "invalid attr obj"));
  EXPECT_EQ(0, t.GetState());
  EXPECT_FALSE(t.HasImpl());
  t.Create(false, 256 * 1024);
  t.Start();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(4, t.GetExitCode());
}

TEST(TThreadLife, KillASuspendedThread) {
#if defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer loses track of a thread cancelled inside sem_wait";
#endif
  ReleaseRecorder rec;
  std::atomic<int> loops{0};
  FnThread t([&](FnThread& self) {
    Track();
    while (!self.ShouldStop()) {
      ++loops;
      SleepMilliseconds(1);
    }
    return 0;
  });
  t.Create();
  t.Start();
  while (loops.load() < 2) SleepMilliseconds(1);
  t.Suspend();
  SleepMilliseconds(20);   // paused in ShouldStop
  t.Kill(7);
  EXPECT_EQ(5, t.GetState());
  EXPECT_EQ(1007, t.GetExitCode());
  AwaitCounts(1, 1);
}

TEST(TThreadLife, KillBeforeTheStart) {
  FnThread t([&](FnThread&) { return 1; });
  t.Create();
  t.Kill(0);
  EXPECT_EQ(5, t.GetState());
  EXPECT_EQ(1000, t.GetExitCode());
  EXPECT_FALSE(t.HasImpl());
  EXPECT_TRUE(t.Wait(0));
}

namespace {
CEvent* g_blockForever = nullptr;
std::atomic<int> g_cancelledBodies{0};
class BlockedThread : public TThread {
 public:
  explicit BlockedThread(CEvent& entered) : m_entered(entered) {}
  int Run() override {
    struct Unwound {
      ~Unwound() { ++g_cancelledBodies; }
    } unwound;
    m_entered.Raise();
    g_blockForever->Wait();
    return 0;
  }
  CEvent& m_entered;
};
}  // namespace

TEST(TThreadLife, DestroyingCancelsARunningThread) {
  CEvent never(false), entered(false);
  g_blockForever = &never;
  g_cancelledBodies = 0;
  {
    BlockedThread t(entered);
    t.Create();
    t.Start();
    entered.Wait();
  }
  // The destructor returned only after the thread left the object.
  EXPECT_EQ(1, g_cancelledBodies.load());
  {
    BlockedThread t(entered);
    t.Create();   // at the gate
  }
  EXPECT_EQ(1, g_cancelledBodies.load());
}

namespace {
std::atomic<int> g_autoDeleted{0};
CEvent* g_autoGone = nullptr;
class SelfDeleting : public TThread {
 public:
  ~SelfDeleting() override {
    ++g_autoDeleted;
    g_autoGone->Raise();
  }
  int Run() override { return 5; }
};
}  // namespace

TEST(TThreadLife, AutoDeleteObjectDeletesItself) {
  CEvent gone(false);
  g_autoGone = &gone;
  g_autoDeleted = 0;
  SelfDeleting* t = new SelfDeleting;
  t->Create(true);
  EXPECT_TRUE(t->IsAutoDelete());
  t->Start();
  EXPECT_TRUE(gone.Wait(10000));
  EXPECT_EQ(1, g_autoDeleted.load());
}

TEST(TThreadLife, KillDeletesAnAutoDeleteObject) {
  CEvent gone(false), entered(false), never(false);
  g_autoGone = &gone;
  g_autoDeleted = 0;
  struct Blocked : SelfDeleting {
    CEvent* entered;
    CEvent* never;
    int Run() override {
      entered->Raise();
      never->Wait();
      return 0;
    }
  };
  Blocked* t = new Blocked;
  t->entered = &entered;
  t->never = &never;
  t->Create(true);
  t->Start();
  entered.Wait();
  t->Kill(1);
  EXPECT_TRUE(gone.IsRaised());
  EXPECT_EQ(1, g_autoDeleted.load());
}

// The kill lands while the body runs without a cancellation point: the
// object's derived part must outlive the body.
TEST(TThreadLife, KillOfAnAutoDeleteObjectWaitsForTheBodyToLeave) {
  CEvent gone(false), entered(false), never(false);
  g_autoGone = &gone;
  g_autoDeleted = 0;
  std::atomic<bool> sawDestroyed{false};
  struct Busy : SelfDeleting {
    CEvent* entered;
    CEvent* never;
    std::atomic<bool>* saw;
    std::atomic<bool> alive{true};
    ~Busy() override { alive = false; }
    int Run() override {
      entered->Raise();
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (std::chrono::steady_clock::now() < end)
        if (!alive.load()) *saw = true;
      never->Wait();
      return 0;
    }
  };
  Busy* t = new Busy;
  t->entered = &entered;
  t->never = &never;
  t->saw = &sawDestroyed;
  t->Create(true);
  t->Start();
  entered.Wait();
  t->Kill(1);
  EXPECT_FALSE(sawDestroyed.load());
  EXPECT_TRUE(gone.IsRaised());
  EXPECT_EQ(1, g_autoDeleted.load());
}

// A waiter inside Wait is woken when an auto-delete body ends, instead of
// holding the ending thread (and itself) until its time runs out.
TEST(TThreadLife, WaitOnAnAutoDeleteObjectReturnsWhenTheBodyEnds) {
  CEvent gone(false);
  g_autoGone = &gone;
  g_autoDeleted = 0;
  // The body ends only once the test is inside Wait.
  struct Slow : SelfDeleting {
    int Run() override {
      while (IMPL::ThreadWaiterCount(*this) == 0) SleepMilliseconds(1);
      return 3;
    }
  };
  for (const bool timed : {true, false}) {
    gone.Reset();
    Slow* t = new Slow;
    t->Create(true);
    t->Start();
    const int64_t t0 = synctest::NowUs();
    EXPECT_TRUE(timed ? t->Wait(30000) : t->Wait());
    const int64_t ms = (synctest::NowUs() - t0) / 1000;
    ASSERT_LT(ms, 15000) << (timed ? "Wait(30000)" : "Wait()") << " outlived the body";
    EXPECT_TRUE(gone.Wait(10000));
  }
  EXPECT_EQ(2, g_autoDeleted.load());
}

namespace {
// Bodies that reach no cancellation point until told to stop.
std::atomic<bool> g_spinStop{false};
std::atomic<int> g_spinning{0};
int Spin() {
  ++g_spinning;
  volatile uint64_t n = 0;
  while (!g_spinStop.load(std::memory_order_relaxed)) n = n + 1;
  --g_spinning;
  return 0;
}
void AwaitSpinnersGone() {
  g_spinStop = true;
  for (int i = 0; i < 20000 && g_spinning.load() != 0; ++i) SleepMilliseconds(1);
  EXPECT_EQ(0, g_spinning.load());
}
const int64_t kGiveUpBoundMs = TThread::kCancelWaitMs + 20000;
}  // namespace

// Kill of an auto-delete object whose body never reaches a cancellation
// point: the wait is bounded, the failure is the kill failure, and the
// object is deleted by its thread once the body ends after all.
TEST(TThreadLife, KillOfAnAutoDeleteSpinnerGivesUp) {
  CEvent gone(false), entered(false);
  g_autoGone = &gone;
  g_autoDeleted = 0;
  g_spinStop = false;
  struct Spinner : SelfDeleting {
    CEvent* entered;
    int Run() override {
      entered->Raise();
      return Spin();
    }
  };
  Spinner* t = new Spinner;
  t->entered = &entered;
  t->Create(true);
  t->Start();
  entered.Wait();
  const int64_t t0 = synctest::NowUs();
  const synctest::Caught c = synctest::CatchAs<threadExp>([&] { t->Kill(1); });
  EXPECT_LT((synctest::NowUs() - t0) / 1000, kGiveUpBoundMs);
  EXPECT_GE((synctest::NowUs() - t0) / 1000, int64_t(TThread::kCancelWaitMs) - 1);
  EXPECT_EQ(8u, c.code);
  // the member that gave up, and why
  EXPECT_EQ(0u, c.msg.find("TThread::Kill - the thread did not end within its wait bound\n")) << c.msg;
  EXPECT_NE(std::string::npos, c.msg.find(std::to_string(TThread::kCancelWaitMs))) << c.msg;
  EXPECT_EQ(0, g_autoDeleted.load());
  AwaitSpinnersGone();
  EXPECT_TRUE(gone.Wait(20000));
  EXPECT_EQ(1, g_autoDeleted.load());
}

// The destructor of an object whose body never reaches a cancellation
// point gives up after the bound and reports the kill failure; the thread
// no longer touches the object when it ends.
TEST(TThreadLife, DestroyingASpinnerGivesUp) {
  ReleaseRecorder rec;
  CEvent entered(false);
  g_spinStop = false;
  FnThread* t = new FnThread([&](FnThread&) {
    Track();
    entered.Raise();
    return Spin();
  });
  t->Create();
  t->Start();
  entered.Wait();
  const int64_t t0 = synctest::NowUs();
  const synctest::Caught c = synctest::CatchAs<threadExp>([&] { delete t; });
  EXPECT_LT((synctest::NowUs() - t0) / 1000, kGiveUpBoundMs);
  EXPECT_EQ(8u, c.code);
  EXPECT_EQ(0u, c.msg.find("TThread::~TThread - the thread did not end within its wait bound\n")) << c.msg;
  EXPECT_NE(std::string::npos, c.msg.find(std::to_string(TThread::kCancelWaitMs))) << c.msg;
  AwaitSpinnersGone();
  // The abandoned thread still releases its caches at its end.
  AwaitCounts(1, 1);
}

// Every thread keeps the system's guard page below its stack, so an
// overflow faults instead of writing into the next mapping.
TEST(TThreadLife, StacksKeepAGuardPage) {
  for (const size_t stack : {size_t(0), size_t(1) << 20}) {
    FnThread t([](FnThread&) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
      size_t guard = 0;
      pthread_attr_getguardsize(&attr, &guard);
      pthread_attr_destroy(&attr);
      return int(guard);
    });
    t.Create(false, stack);
    t.Start();
    ASSERT_TRUE(t.Wait(30000));
    EXPECT_GE(t.GetExitCode(), int(sysconf(_SC_PAGESIZE))) << "stack size " << stack;
  }
}

// ---- start routine ----------------------------------------------------------------

namespace {
std::atomic<int> g_handlerCalls{0};
void CountingHandler() { ++g_handlerCalls; }
void ThrowingHandler() { throw 1; }
}  // namespace

TEST(ThreadEntry, ExceptionHandlerPolicy) {
  ReleaseRecorder rec;
  g_handlerCalls = 0;
  const ThreadExceptionHandler before = SetThreadExceptionHandler(&CountingHandler);
  EXPECT_EQ(&CountingHandler, SetThreadExceptionHandler(&CountingHandler));

  FnThread t([](FnThread&) -> int {
    Track();
    throw std::string("body failed");
  });
  t.Create();
  t.Start();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(1, g_handlerCalls.load());
  EXPECT_EQ(0, t.GetExitCode());
  EXPECT_EQ(4, t.GetState());
  // Released before the policy and once more at the end.
  AwaitCounts(2, 2);
  EXPECT_EQ("nwcnwc", rec.Order());

  // An object that handles it: no handler.
  t.m_handled = true;
  t.Create();
  t.Start();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(1, g_handlerCalls.load());
  EXPECT_EQ(0, t.GetExitCode());
  AwaitCounts(4, 4);

  EXPECT_EQ(&CountingHandler, SetThreadExceptionHandler(before));
}

TEST(ThreadEntry, FailingNarrowReleaseEndsThePass) {
  ReleaseRecorder rec;
  g_narrowThrows = true;
  FnThread t([](FnThread&) {
    Track();
    return 0;
  });
  t.Create();
  t.Start();
  EXPECT_TRUE(t.Wait());
  AwaitCounts(1, 0);
  EXPECT_EQ("n", rec.Order());
}

TEST(ThreadEntryDeathTest, UnhandledExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](ThreadExceptionHandler handler) {
    SetThreadExceptionHandler(handler);
    FnThread t([](FnThread&) -> int { throw 3; });
    t.Create();
    t.Start();
    t.Wait();
    _exit(0);
  };
  EXPECT_EXIT(run(nullptr), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(run(&ThrowingHandler), testing::ExitedWithCode(255), "");
}

TEST(ThreadEntry, RealReleasesFindNothingToFree) {
  // The library's own releases on a thread that used no cache.
  FnThread t([](FnThread&) { return 9; });
  t.Create();
  t.Start();
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(9, t.GetExitCode());
  // And on one that did.
  FnThread u([](FnThread&) {
    stringEx s("abc");
    wstringEx w(L"abc");
    // Whatever they answer, both caches now hold a pattern.
    s.RegExIsMatch(stringEx("b"), 0, 0, false, false, 0, 0, false, false, false);
    w.RegExIsMatch(wstringEx(L"c"), 0, 0, false, false, 0, 0, false, false, false);
    return 3;
  });
  u.Create();
  u.Start();
  EXPECT_TRUE(u.Wait());
  EXPECT_EQ(3, u.GetExitCode());
}

// ---- queries --------------------------------------------------------------------------

TEST(TThreadQueries, IdentityTimesAndFixedAnswers) {
  std::atomic<pthread_t> inside{pthread_t()};
  CEvent seen(false), go(false);
  FnThread t([&](FnThread&) {
    inside = GetCurrentThreadId();
    seen.Raise();
    go.Wait();
    return 0;
  });
  t.Create();
  t.Start();
  seen.Wait();
  EXPECT_TRUE(pthread_equal(inside.load(), t.GetId()));
  EXPECT_TRUE(pthread_equal(inside.load(), *static_cast<pthread_t*>(t.ToSysHandle())));
  EXPECT_EQ(2, t.HasPendingIo());
  EXPECT_EQ(1, t.ShouldBoostPriority());
  EXPECT_EQ(0, t.SetIdealCpu(3));
  t.SetPriorityBoost(true);
  CTimeSpan user(12345);
  t.GetTimes(nullptr, nullptr, &user);
  EXPECT_EQ(CTimeSpan(0), user);
  CTime created;
  t.GetTimes(&created, nullptr, nullptr);
  CTime expected;
  expected.SetDateTime(1900, 1, 1, 0, 0, 0, 0, CTime::kLocalZone);
  EXPECT_EQ(expected, created);
  go.Raise();
  EXPECT_TRUE(t.Wait());
}
