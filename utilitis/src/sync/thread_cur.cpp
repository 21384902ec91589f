// Services of the calling thread, and the platform layer of the module.
#include "sync/sync.h"
#include "sync/sync_impl.h"
#include "time/time.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace Vorn {

// A cancellation unwind has no exception object: the handler's reference
// binds to null, which the undefined-behaviour checker would report.
__attribute__((no_sanitize_undefined)) void RethrowIfCancel() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

int32_t GetDefaultSchdPolicy() VN_NOTHROW { return SCHED_OTHER; }

void GetCurrentThreadTimes(CTime* pCreation, CTimeSpan* pKernel, CTimeSpan* pUser) VN_NOTHROW {
  if (pCreation) pCreation->SetDateTime(1900, 1, 1, 0, 0, 0, 0, CTime::kLocalZone);
  if (pKernel) *pKernel = CTimeSpan(0);
  if (pUser) *pUser = CTimeSpan(0);
}

uint32_t GetOnlineCpuCount() VN_NOTHROW {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n == -1 ? GetCpuCount() : uint32_t(n);
}

uint32_t GetCpuCount() VN_NOTHROW { return IMPL::CpuCountFrom(sysconf(_SC_NPROCESSORS_CONF)); }

bool SleepMilliseconds(uint32_t ms) VN_THROWS(abi::__forced_unwind&) {
  const timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  return nanosleep(&ts, nullptr) == 0;
}

bool SleepTimeSpan(const CTimeSpan& span) VN_THROWS(abi::__forced_unwind&) {
  timespec ts;
  span.ToTimespec(ts);
  return nanosleep(&ts, nullptr) == 0;
}

bool YieldTimeSlice() VN_THROWS(abi::__forced_unwind&) {
  const timespec ts = {0, 1};
  nanosleep(&ts, nullptr);
  return true;
}

int YieldCpu() VN_NOTHROW { return sched_yield(); }

uint32_t ThreadStubOne() VN_NOTHROW { return 1; }
void ThreadStubNoOp() VN_NOTHROW {}
uint32_t ThreadStub2048() VN_NOTHROW { return 2048; }
uint32_t ThreadStubZeroA() VN_NOTHROW { return 0; }
uint32_t ThreadStubZeroB() VN_NOTHROW { return 0; }

namespace IMPL {

timespec TimeToTimespec(const CTime& t) VN_NOTHROW {
  timespec ts;
  ts.tv_sec = time_t(t.GetTime() / 1000000);
  ts.tv_nsec = long(t.GetMicrosecond()) * 1000;
  return ts;
}

timespec DeadlineAfterMs(uint32_t ms) VN_NOTHROW {
  return TimeToTimespec(CTime::GetCurrentTime() + CTimeSpan(0, 0, 0, 0, int64_t(ms), 0));
}

Budget::Budget(uint32_t ms) VN_NOTHROW : m_nMs(ms), m_start() {
  clock_gettime(CLOCK_MONOTONIC, &m_start);
}

uint32_t Budget::Left() const VN_NOTHROW {
  if (m_nMs == 0 || m_nMs == 0xFFFFFFFFu) return m_nMs;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds passed: a step ends within the millisecond of the
  // deadline, as a count of milliseconds can say.
  const int64_t passedNs =
      int64_t(now.tv_sec - m_start.tv_sec) * 1000000000 + (now.tv_nsec - m_start.tv_nsec);
  const int64_t passedMs = passedNs / 1000000;
  return passedMs >= int64_t(m_nMs) ? 0 : uint32_t(int64_t(m_nMs) - passedMs);
}

// glibc has no sysctl: the affinity mask stands in for the kernel's count.
uint32_t CpuCountFrom(long confAnswer) VN_NOTHROW {
  if (confAnswer != -1) return uint32_t(confAnswer);
  const uint32_t n = AffinityCpuCount();
  return n != 0 ? n : 1;
}

uint32_t AffinityCpuCount() VN_NOTHROW {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return uint32_t(CPU_COUNT(&set));
}

}  // namespace IMPL

}  // namespace Vorn
