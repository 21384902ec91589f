// Thread scheduling, processor affinity, and a thread object's queries.
#include "sync/sync.h"
#include "time/time.h"

#include <errno.h>
#include <sched.h>

namespace Vorn {

namespace {

// Each table pairs an errno value with the text AddSysError reports for it and ends with a {0,
// nullptr} entry. kRangeErrs serves the priority-range queries, kGetErrs the query of a thread's
// parameters and kSetErrs their change.
const ErrText kRangeErrs[] = {{EINVAL, "invalid scheduling policy"}, {0, nullptr}};
const ErrText kGetErrs[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
    {0, nullptr}};
const ErrText kSetErrs[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
    {EINVAL, "invalid scheduling policy"},
    {ENOTSUP, "unsupport scheduling policy or parameters"},
    {EPERM, "permission denied or modify one of the parameters is not allowed"},
    {0, nullptr}};
bool IsRealTime(int32_t policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Both range queries are always made; -1 from either means no range.
bool PriorityRange(int32_t policy, int32_t& min, int32_t& max, int& err) {
  // errno is cleared before each query, so a value left by an earlier call is not taken for this
  // one. When both queries fail, the maximum query's error wins; the minimum's is used only when
  // the maximum query left errno at zero.
  errno = 0;
  min = sched_get_priority_min(policy);
  const int errMin = errno;
  errno = 0;
  max = sched_get_priority_max(policy);
  err = errno ? errno : errMin;
  return min != -1 && max != -1;
}

// code is the caller's error number, kThreadErrGetPriRange or kThreadErrSetPriRange, so a failure
// while reading stays apart from one while setting. The message carries the policy and the system
// error.
[[noreturn]] void ThrowRange(const char* where, int32_t policy, int err, uint32_t code) {
  throw threadExp(CExpMsg(where, "failed retrive sched's pri range")
                      .Add("sched type", int64_t(policy))
                      .AddSysError(err, kRangeErrs)
                      .Str(),
                  code);
}

}  // namespace

// ---- level <-> priority ------------------------------------------------------

namespace IMPL {

// Levels run 0 to 6 in equal steps of (max - min) / 6 from min, truncated. Level 6 is pinned to
// max because the truncated steps fall short of it. Example: min 1 and max 99 give step 16, so
// level 3 is 49 and level 6 is 99 rather than 97.
int32_t LevelToPriority(uint32_t level, int32_t min, int32_t max) VN_NOTHROW {
  if (level == 6) return max;
  const int32_t step = (max - min) / 6;
  // Signed 32-bit arithmetic, wrapping as the platform's would.
  return int32_t(uint32_t(min) + level * uint32_t(step));
}

// With min 1 and max 99 (step 16), priority 49 is below 5 * 16 and 4 * 16 but passes 3 * 16 = 48,
// so it is level 3; level 3 from LevelToPriority comes back as 3. Priority 10 passes no threshold
// and is level 0. When min equals max the step is 0, and the only priority, max, is level 6.
uint32_t PriorityToLevel(int32_t priority, int32_t min, int32_t max) VN_NOTHROW {
  if (priority == max) return 6;
  const int64_t step = (int64_t(max) - min) / 6;
  // The thresholds are the multiples of the step, not min plus them.
  for (uint32_t level = 5; level >= 1; --level)
    if (priority >= int64_t(level) * step) return level;
  return 0;
}

// Neither mask is read from the system. system gets processors 0 to n-1 for the configured count
// n, capped at 1024, and process is a copy of it; for example, 8 processors set bits 0 to 7 in
// both.
void GetProcessCpuAffinity(CpuMask& process, CpuMask& system) VN_THROWS(threadExp) {
  process.Clear();
  system.Clear();
  uint32_t n = GetCpuCount();
  if (n > 1024) n = 1024;
  for (uint32_t i = 0; i < n; ++i) system.Set(i);
  process = system;
}

}  // namespace IMPL

// ---- platform layer ------------------------------------------------------------

void CThread_Imp::_GetThreadShcdParam(pthread_t thread, int32_t& policy, uint32_t& level)
    VN_THROWS(threadExp) {
  int pol = 0;
  sched_param param;
  const int r = pthread_getschedparam(thread, &pol, &param);
  // On failure, nothing is stored in policy or level.
  if (r != 0)
    throw threadExp(CExpMsg("CThread_Imp::_GetThreadShcdParam", "failed retrive thread's sched info")
                        .AddSysError(r, kGetErrs)
                        .Str(),
                    kThreadErrGetSched);
  policy = pol;
  int32_t min = 0, max = 0;
  int err = 0;
  // A policy without a priority range is an error only for SCHED_FIFO and SCHED_RR; for any other
  // policy, level 3 is reported.
  if (!PriorityRange(pol, min, max, err)) {
    if (IsRealTime(pol))
      ThrowRange("CThread_Imp::_GetThreadShcdParam", pol, err, kThreadErrGetPriRange);
    level = 3;
    return;
  }
  level = IMPL::PriorityToLevel(param.sched_priority, min, max);
}

void CThread_Imp::_SetThreadShcdParam(pthread_t thread, const int32_t& policy,
                                      const uint32_t& level) VN_THROWS(threadExp) {
  int32_t min = 0, max = 0;
  int err = 0;
  sched_param param = sched_param();
  // The level is mapped into the range of the policy being set, not the thread's current one, so a
  // level keeps its relative place across a change of policy. Without a range, a policy that is
  // not real-time gets priority 0.
  if (PriorityRange(policy, min, max, err)) {
    param.sched_priority = IMPL::LevelToPriority(level, min, max);
  } else {
    if (IsRealTime(policy))
      ThrowRange("CThread_Imp::_SetThreadShcdParam", policy, err, kThreadErrSetPriRange);
    param.sched_priority = 0;
  }
  const int r = pthread_setschedparam(thread, policy, &param);
  if (r != 0)
    throw threadExp(CExpMsg("CThread_Imp::_SetThreadShcdParam", "failed set thread's sched param")
                        .Add("sched type", int64_t(policy))
                        .AddSysError(r, kSetErrs)
                        .Str(),
                    kThreadErrSetSched);
}

void CThread_Imp::_SetCpuAffinity(pthread_t thread, CpuMask& mask, bool adjust)
    VN_THROWS(threadExp) {
  // With adjust, the caller's mask is rewritten in place: an empty one becomes the process mask,
  // and any other keeps only the processors in the system mask. The caller sees this result even
  // when the binding below does nothing.
  if (adjust) {
    CpuMask process, system;
    try {
      IMPL::GetProcessCpuAffinity(process, system);
    } catch (vnExp& e) {
      throw threadExp(CExpMsg("CThread_Imp::_SetCpuAffinity",
                              "failed retrive system' cpu affinity mask")
                          .Nested(e)
                          .Str(),
                      kThreadErrAffinity);
    }
    if (mask.IsEmpty()) {
      mask = process;
    } else {
      for (int i = 0; i < 16; ++i) mask.m_bits[i] &= system.m_bits[i];
    }
  }
  // The binding is an extra the callers do not rely on: it uses only the
  // processors of the mask that the process may run on, binds nothing when
  // there are none, and never fails the call.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // n stops at both 1024 and CPU_SETSIZE, so neither the mask nor the cpu_set_t is indexed past
  // that bound.
  for (uint32_t n = 0; n < 1024 && n < CPU_SETSIZE; ++n)
    if (mask.Test(n) && CPU_ISSET(n, &allowed)) CPU_SET(n, &set);
  if (CPU_COUNT(&set) == 0) return;
  pthread_setaffinity_np(thread, sizeof(set), &set);
}

// ---- thread object ------------------------------------------------------------

int32_t TThread::GetSchdPolicy() VN_THROWS(threadExp, abi::__forced_unwind&) {
  // The lock is held across the query. A missing thread still throws from _RequireImpl, outside
  // the try. Any failure of the query itself yields SCHED_OTHER, except a cancellation unwind,
  // which RethrowIfCancel passes on.
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  CThread_Imp* imp = _RequireImpl("TThread::GetSchdPolicy");
  try {
    int32_t policy = 0;
    uint32_t level = 0;
    CThread_Imp::_GetThreadShcdParam(imp->m_thread, policy, level);
    return policy;
  } catch (...) {
    RethrowIfCancel();
    return SCHED_OTHER;
  }
}

// Unlike GetSchdPolicy, query failures reach the caller as threadExp.
uint32_t TThread::GetPriority() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  CThread_Imp* imp = _RequireImpl("TThread::GetPriority");
  int32_t policy = 0;
  uint32_t level = 0;
  CThread_Imp::_GetThreadShcdParam(imp->m_thread, policy, level);
  return level;
}

// A policy of -1000 returns false before any query. Otherwise, the level is read under the old
// policy and reapplied under the new one, so a thread at level 3 stays at level 3; any failure
// returns false.
bool TThread::SetSchdPolicy(int32_t policy) VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  CThread_Imp* imp = _RequireImpl("TThread::SetSchdPolicy");
  if (policy == -1000) return false;
  try {
    int32_t old = 0;
    uint32_t level = 0;
    CThread_Imp::_GetThreadShcdParam(imp->m_thread, old, level);
    CThread_Imp::_SetThreadShcdParam(imp->m_thread, policy, level);
    return true;
  } catch (...) {
    RethrowIfCancel();
    return false;
  }
}

// Only states 1, 2 and 3 are accepted; any other is reported with its number appended to "invalid
// state : ". The policy is kept, only the level changes, and errors reach the caller.
void TThread::SetPriority(uint32_t level) VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state != 1 && state != 2 && state != 3) {
    stringEx what("invalid state : ");
    what.AppendInt(state, 10);
    throw threadExp(CExpMsg("TThread::SetPriority", what.c_str()).Str(), kThreadErrState);
  }
  CThread_Imp* imp = _Impl();
  int32_t policy = 0;
  uint32_t old = 0;
  CThread_Imp::_GetThreadShcdParam(imp->m_thread, policy, old);
  CThread_Imp::_SetThreadShcdParam(imp->m_thread, policy, level);
}

// mask is taken by reference because adjust may rewrite it.
void TThread::SetCpuAffinity(CpuMask& mask, bool adjust)
    VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  CThread_Imp* imp = _RequireImpl("TThread::SetCpuAffinity");
  CThread_Imp::_SetCpuAffinity(imp->m_thread, mask, adjust);
}

// Returns the address of the pthread_t held in the platform part, not a copy of it.
void* TThread::ToSysHandle() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  return &_RequireImpl("TThread::ToSysHandle")->m_thread;
}

pthread_t TThread::GetId() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  return _RequireImpl("TThread::GetId")->m_thread;
}

// Only checks that a thread exists; the values themselves come from GetCurrentThreadTimes.
void TThread::GetTimes(CTime* pCreation, CTimeSpan* pKernel, CTimeSpan* pUser)
    VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _RequireImpl("TThread::GetTimes");
  GetCurrentThreadTimes(pCreation, pKernel, pUser);
}

// This member and the three after it only check that a thread exists, then return a fixed value or
// do nothing; their arguments are not used.
int32_t TThread::HasPendingIo() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _RequireImpl("TThread::HasPendingIo");
  return 2;
}

int32_t TThread::ShouldBoostPriority() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _RequireImpl("TThread::ShouldBoostPriority");
  return 1;
}

int32_t TThread::SetIdealCpu(uint32_t /*cpu*/) VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _RequireImpl("TThread::SetIdealCpu");
  return 0;
}

void TThread::SetPriorityBoost(bool /*boost*/) VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _RequireImpl("TThread::SetPriorityBoost");
}

// ---- calling thread --------------------------------------------------------------

int32_t GetCurrentThreadSchdPolicy() VN_NOTHROW {
  // Never throws: any failure, whether of the query or of the range, yields SCHED_OTHER.
  try {
    int32_t policy = 0;
    uint32_t level = 0;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, level);
    return policy;
  } catch (...) {
    return SCHED_OTHER;
  }
}

// Failures reach the caller as threadExp, including a real-time policy that has no priority range.
uint32_t GetCurrentThreadPriority() VN_THROWS(threadExp) {
  int32_t policy = 0;
  uint32_t level = 0;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, level);
  return level;
}

// Keeps the calling thread's level while changing its policy; any failure returns false.
bool SetCurrentThreadSchdPolicy(int32_t policy) VN_NOTHROW {
  try {
    int32_t old = 0;
    uint32_t level = 0;
    CThread_Imp::_GetThreadShcdParam(pthread_self(), old, level);
    CThread_Imp::_SetThreadShcdParam(pthread_self(), policy, level);
    return true;
  } catch (...) {
    return false;
  }
}

void SetCurrentThreadPriority(uint32_t level) VN_THROWS(threadExp) {
  int32_t policy = 0;
  uint32_t old = 0;
  CThread_Imp::_GetThreadShcdParam(pthread_self(), policy, old);
  CThread_Imp::_SetThreadShcdParam(pthread_self(), policy, level);
}

// When adjust is set, mask may be rewritten in place.
void SetCurrentThreadCpuAffinity(CpuMask& mask, bool adjust) VN_THROWS(threadExp) {
  CThread_Imp::_SetCpuAffinity(pthread_self(), mask, adjust);
}

// ---- processor lists ----------------------------------------------------------------

bool ParseCpuList(CpuMask& mask, const stringEx& list) {
  // An empty list selects every processor but returns false, as does a list in which no item sets
  // a bit; true means at least one item was used.
  if (list.empty()) {
    mask.SetAll();
    return false;
  }
  mask.Clear();
  bool any = false;
  FieldSpans items;
  // Items are split on commas, and empty ones are skipped. Each item is a number or a range a-b,
  // read in base 10; for example, "0,2-4,9" sets 0, 2, 3, 4 and 9.
  list.Split(items, stringEx(","));
  const stringEx dash("-");
  for (const auto& span : items) {
    if (span.second == 0) continue;
    const stringEx item = list.substr(span.first, span.second);
    const stringEx first = item.Field(dash, 0);
    const stringEx second = item.Field(dash, 1);
    const uint32_t a = uint32_t(first.ToUInt64(0, npos, 10));
    if (second.empty()) {
      if (a <= 1023) {
        mask.Set(a);
        any = true;
      }
      continue;
    }
    const uint32_t b = uint32_t(second.ToUInt64(0, npos, 10));
    // A reversed range is accepted: "5-3" sets 3, 4 and 5. A range starting above 1023 is dropped,
    // and one ending above 1023 is cut there, so "1000-5000" sets 1000 to 1023. The cut also keeps
    // the n <= hi loop finite when hi is 4294967295.
    const uint32_t lo = a < b ? a : b;
    uint32_t hi = a < b ? b : a;
    if (lo > 1023) continue;
    if (hi > 1023) hi = 1023;
    for (uint32_t n = lo; n <= hi; ++n) mask.Set(n);
    any = true;
  }
  if (!any) mask.SetAll();
  return any;
}

}  // namespace Vorn
