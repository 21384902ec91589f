// Millisecond tick counter.
#include "sysinfo/sysinfo.h"
#include "time/time.h"

#include <sys/times.h>
#include <time.h>
#include <unistd.h>

namespace Vorn {

namespace {

// Constant-initialised, so a static initialiser of another unit may call
// GetTickCount64 before this unit's initialisation has run.
FAST_PCLOCK g_lockTickCount;
// The last widened value, shared by every GetTickCount64 caller under g_lockTickCount. Starting at
// 0, the first WidenTickCount(0, m) simply returns m.
uint64_t g_nLastTickCount = 0;

}  // namespace

int64_t GetClockTicksPerSec() VN_NOTHROW {
  // sysconf is called once. Its answer may be -1 or 0, and ReadTickMs then uses the monotonic
  // clock.
  static const int64_t s_rate = sysconf(_SC_CLK_TCK);
  return s_rate;
}

uint64_t UpdateTickCount64(uint64_t* pCounter) VN_NOTHROW {
  *pCounter = IMPL::WidenTickCount(*pCounter, IMPL::ReadTickMs());
  return *pCounter;
}

uint64_t GetTickCount64() VN_THROWS(abi::__forced_unwind&) {
  // The lock makes read, widen and store one step. Without it, two callers could widen from the
  // same old value and store out of order.
  CAutoLock<FAST_PCLOCK> guard(g_lockTickCount);
  return UpdateTickCount64(&g_nLastTickCount);
}

namespace IMPL {

uint32_t ReadTickMs() VN_NOTHROW {
  const int64_t rate = GetClockTicksPerSec();
  tms scratch;
  const clock_t ticks = times(&scratch);
  // Ticks are cut to 32 bits before scaling. With rate 100, 250 ticks give 2500 ms.
  if (rate > 0 && ticks != clock_t(-1)) return uint32_t(int64_t(uint32_t(ticks)) * 1000 / rate);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

uint64_t WidenTickCount(uint64_t counter, uint32_t m) VN_NOTHROW {
  const uint32_t c = uint32_t(counter);
  // When the reading drops below the counter's low half, one wrap is assumed. For c = 0xFFFFFF00
  // and m = 0x100, the counter grows by 0x200.
  if (m >= c) return counter + (m - c);
  return counter + (uint64_t(1) << 32) - c + m;
}

}  // namespace IMPL

}  // namespace Vorn
