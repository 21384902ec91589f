// Helpers shared by the synchronisation tests.
#ifndef VORN_TESTS_SYNC_UTIL_H
#define VORN_TESTS_SYNC_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string.h>
#include <thread>

#include "sync/sync.h"
#include "time/time.h"

namespace synctest {

inline int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The real-time clock, which deadlines are set on: a wait is checked to
// last until its deadline on that clock. On the steady clock it may end
// early by whatever the real-time clock was adjusted meanwhile (hundreds of
// microseconds were seen on a virtual machine).
inline int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Deadlines are set at microsecond precision: a wait may end up to a
// microsecond or so before a deadline taken at a finer one.
constexpr int64_t kSkewUs = 200;

// The library's layout of a failed system call.
inline std::string SysMsg(const char* head, int err, const char* desc) {
  return std::string(head) + "\n  error code = " + std::to_string(err) + "\n  error desc = " + desc;
}

inline std::string Msg(const Vorn::vnExp& e) { return std::string(e.m_strMsg.c_str()); }

inline Vorn::CTime PastTime() { return Vorn::CTime::GetCurrentTime() + Vorn::CTimeSpan(-1000000); }
inline timespec PastDeadline() { return Vorn::IMPL::TimeToTimespec(PastTime()); }
inline Vorn::CTime TimeIn(int64_t ms) {
  return Vorn::CTime::GetCurrentTime() + Vorn::CTimeSpan(0, 0, 0, 0, ms, 0);
}

// Timed attempts that must fail: at once for 0 and for a passed deadline,
// after at least ms for a count of ms. attempt takes a count or a timespec.
template <class F>
void ExpectTimedAttemptsFail(F attempt, uint32_t ms) {
  EXPECT_FALSE(attempt(0u));
  EXPECT_FALSE(attempt(PastDeadline()));
  const int64_t t0 = WallUs();
  EXPECT_FALSE(attempt(ms));
  EXPECT_GE(WallUs() - t0, int64_t(ms) * 1000 - kSkewUs);
}

// What f threw as E: its code and message. Nothing thrown is a test
// failure (code 0, empty message).
struct Caught {
  uint32_t code;
  std::string msg;
};
template <class E, class F>
Caught CatchAs(F f) {
  try {
    f();
  } catch (E& e) {
    return Caught{e.m_nCode, Msg(e)};
  }
  ADD_FAILURE() << "nothing was thrown";
  return Caught{0, std::string()};
}

// f must throw E with code and the library's layout of a failed system
// call.
template <class E, class F>
void ExpectSysFailure(F f, uint32_t code, const char* head, int err, const char* desc) {
  const Caught c = CatchAs<E>(f);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(SysMsg(head, err, desc), c.msg);
}

// Whether another thread gets the lock at once: take() runs on a thread of
// its own, which gives the lock back when it got it.
template <class Take, class Give>
bool TakenElsewhere(Take take, Give give) {
  bool got = false;
  std::thread t([&] {
    got = take();
    if (got) give();
  });
  t.join();
  return got;
}

inline bool OtherThreadTryLock(Vorn::CMutex& m) {
  return TakenElsewhere([&] { return m.TryLock(); }, [&] { m.UnLock(); });
}

inline bool OtherThreadTimedLock(Vorn::FAST_PCLOCK& l) {
  return TakenElsewhere([&] { return l.TimedLock(0); }, [&] { l.Unlock(); });
}

// Misuse that the thread sanitizer reports as a bug on purpose (unlocking
// a mutex one does not hold, destroying a held mutex).
#if defined(VN_SANITIZE_THREAD)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "deliberate mutex misuse is reported by ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

}  // namespace synctest

#endif
