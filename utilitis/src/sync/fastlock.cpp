// Fast user-space locks and the library-wide lock.
#include "sync/sync.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

namespace Vorn {

uint64_t FAST_PCLOCK::s_bMultiCpu = 0;
uint64_t FAST_LOCK::s_bMultiCpu = 0;

namespace {

// Makes a waiting semaphore and publishes it; the thread that loses the
// race deletes its own (its memory is freed even when that fails).
CSem* PublishSem(CSem** slot) {
  CSem* sem = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (sem) return sem;
  CSem* made = new CSem(0, 1);
  CSem* expected = nullptr;
  if (__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST))
    return made;
  delete made;  // a delete-expression frees the memory even when ~CSem throws
  return expected;
}

// The processor flags follow the system information's more-than-one-
// processor flag, which is GetCpuCount() > 1. Taken from the same source
// here so the lock module does not depend on the system-information one.
struct FastLockInit {
  FastLockInit() {
    const uint64_t multi = GetCpuCount() > 1 ? 1 : 0;
    FAST_PCLOCK::s_bMultiCpu = multi;
    FAST_LOCK::s_bMultiCpu = multi;
  }
} s_fastLockInit;

// The timed take of both fast locks: 0 is one attempt, a count from
// 0x7FFFFFFF on blocks. Else a timed taker never queues on the semaphore:
// it polls (a burst of attempts on a multiprocessor) and sleeps 10 ms, for
// at least 10 ms in all.
template <class Try, class Block>
bool TimedTake(const uint64_t* multiCpu, uint32_t ms, Try tryTake, Block block) {
  if (ms == 0) return tryTake();
  if (ms >= 0x7FFFFFFFu) {
    block();
    return true;
  }
  int64_t budget = ms < 10 ? 10 : ms;
  do {
    const uint32_t attempts = __atomic_load_n(multiCpu, __ATOMIC_RELAXED) ? 1000 : 1;
    for (uint32_t i = 0; i < attempts; ++i) {
      if (tryTake()) return true;
    }
    SleepMilliseconds(10);
    budget -= 10;
  } while (budget > 0);
  return false;
}

// The spin take of both fast locks: on a multiprocessor spinCount attempts
// (0: without end) before blocking.
template <class Try, class Block>
void SpinTake(const uint64_t* multiCpu, uint32_t spinCount, Try tryTake, Block block) {
  if (__atomic_load_n(multiCpu, __ATOMIC_RELAXED)) {
    if (spinCount == 0) {
      for (;;) {
        if (tryTake()) return;
      }
    }
    for (uint32_t i = 0; i < spinCount; ++i) {
      if (tryTake()) return;
    }
  }
  block();
}

}  // namespace

// ---- FAST_PCLOCK ----------------------------------------------------------

FAST_PCLOCK::~FAST_PCLOCK() VN_DTOR_THROWS {
  CSem* sem = m_pSem;
  m_pSem = nullptr;
  delete sem;  // ~CSem drops its failure while another exception propagates
}

CSem* FAST_PCLOCK::GetSem() VN_THROWS(syncExp) { return PublishSem(&m_pSem); }

void FAST_PCLOCK::_WaitHandOver(pthread_t self) VN_THROWS(syncExp) {
  GetSem()->P();
  __atomic_store_n(&m_owner, self, __ATOMIC_RELAXED);
  m_nRecursion = 1;
}

bool FAST_PCLOCK::_TryTake(pthread_t self) VN_NOTHROW {
  int64_t expected = -1;
  if (__atomic_compare_exchange_n(&m_nLock, &expected, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST)) {
    __atomic_store_n(&m_owner, self, __ATOMIC_RELAXED);
    m_nRecursion = 1;
    return true;
  }
  if (__atomic_load_n(&m_owner, __ATOMIC_RELAXED) == self) {
    __atomic_fetch_add(&m_nLock, 1, __ATOMIC_SEQ_CST);
    ++m_nRecursion;
    return true;
  }
  return false;
}

bool FAST_PCLOCK::TimedLock(uint32_t ms) VN_THROWS(syncExp) {
  const pthread_t self = GetCurrentThreadId();
  return TimedTake(
      &s_bMultiCpu, ms, [this, self] { return _TryTake(self); }, [this] { Lock(); });
}

void FAST_PCLOCK::SpinLock(uint32_t spinCount) VN_THROWS(syncExp) {
  const pthread_t self = GetCurrentThreadId();
  SpinTake(
      &s_bMultiCpu, spinCount, [this, self] { return _TryTake(self); }, [this] { Lock(); });
}

// ---- FAST_LOCK ------------------------------------------------------------

FAST_LOCK::~FAST_LOCK() VN_DTOR_THROWS {
  CSem* sem = m_pSem;
  m_pSem = nullptr;
  delete sem;
}

CSem* FAST_LOCK::GetSem() VN_THROWS(semExp) { return PublishSem(&m_pSem); }

// One attempt: a taken lock is polled with plain reads.
bool FAST_LOCK::_TryTake() VN_NOTHROW {
  int64_t seen = __atomic_load_n(&m_nLock, __ATOMIC_SEQ_CST);
  if (seen >= 0) return false;
  return __atomic_compare_exchange_n(&m_nLock, &seen, seen + 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

bool FAST_LOCK::TimedLock(uint32_t ms) VN_THROWS(semExp) {
  return TimedTake(
      &s_bMultiCpu, ms, [this] { return _TryTake(); }, [this] { Lock(); });
}

void FAST_LOCK::SpinLock(uint32_t spinCount) VN_THROWS(semExp) {
  SpinTake(
      &s_bMultiCpu, spinCount, [this] { return _TryTake(); }, [this] { Lock(); });
}

// ---- library-wide lock ----------------------------------------------------

FAST_PCLOCK& g_lockGlobalInit() {
  static FAST_PCLOCK s_lock;
  return s_lock;
}

}  // namespace Vorn
