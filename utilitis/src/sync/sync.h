// Synchronisation core.
//
// Families, in the order of this header:
//   exceptions         semExp, mutexExp, eventExp (under syncExp), tlsExp
//   cancellation       RethrowIfCancel: keeps a thread cancellation going
//                      through catch (...)
//   current thread     identity, processor counts, sleeping and yielding
//   CSem               unnamed counting semaphore: P, TryP, timed waits, V
//   CTlsSlot           thread-local slot over a thread-specific key
//   FAST_PCLOCK        recursive user-space lock, semaphore on contention
//   FAST_LOCK          non-recursive user-space lock without owner
//   g_lockGlobalInit   the library-wide FAST_PCLOCK
//   CMutex             recursive process-private mutex
//   CAutoLock          scoped guard over FAST_PCLOCK, FAST_LOCK and CMutex
//   CEvent             manual-reset event, waits alone or around a caller's
//                      lock; WaitEvent, TimedWaitEvent, RaiseEvent
//   IMPL               the platform layer (clock, deadlines, processor count)
//
// Timeouts are 32-bit millisecond counts: 0 is one attempt and 0xFFFFFFFF
// waits without limit; a count becomes an absolute deadline of now plus the
// count. Absolute deadlines are timespec values on the real-time clock,
// handed to the system unchanged, or CTime points (time/time.h). Timed
// operations report a timeout by returning false.
//
// On glibc a thread cancellation unwinds the stack as an exception. Whatever
// contains a cancellation point (waits, sleeps) therefore never declares
// that it throws nothing; where the library means "nothing but a
// cancellation" it declares VN_THROWS(abi::__forced_unwind&).
#ifndef VORN_SYNC_SYNC_H
#define VORN_SYNC_SYNC_H

#include "strings/exspec.h"
#include "strings/strings.h"

#include <cxxabi.h>
#include <exception>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

namespace Vorn {

class CTime;
class CTimeSpan;
class CEvent;
namespace IMPL {
void WakeWithoutRaise(CEvent& ev);
}

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------
// semExp codes: 1 create, 2 open (named), 3 destroy/close, 4 wait or post.
VN_DECLARE_EXP(semExp, syncExp);
// mutexExp codes: 1 create, 3 destroy, 4 lock, 5 unlock.
VN_DECLARE_EXP(mutexExp, syncExp);
// eventExp codes: 1 create, 3 destroy, 4 wait, 7 raise.
VN_DECLARE_EXP(eventExp, syncExp);
// tlsExp codes: 1 create the key, 3 set the value, 4 delete the key.
VN_DECLARE_EXP(tlsExp, syssrvExp);

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------
// Call first thing inside a catch (...) that may see a thread cancellation:
// a cancellation unwind (abi::__forced_unwind) is re-thrown, anything else
// returns and stays the handler's current exception.
void RethrowIfCancel();

// ---------------------------------------------------------------------------
// Current thread
// ---------------------------------------------------------------------------
// The calling thread's handle; compare it with == only.
inline pthread_t GetCurrentThreadId() VN_NOTHROW { return pthread_self(); }
// Always SCHED_OTHER.
int32_t GetDefaultSchdPolicy() VN_NOTHROW;
// The platform keeps no per-thread times: creation 1900-01-01 00:00:00
// local time, kernel and user time zero. Null pointers are skipped.
void GetCurrentThreadTimes(CTime* pCreation, CTimeSpan* pKernel, CTimeSpan* pUser) VN_NOTHROW;
// Processors online (falls back on GetCpuCount when the system cannot say).
uint32_t GetOnlineCpuCount() VN_NOTHROW;
// Processors configured: the system's answer (an answer of 0 gives 0), else
// the processors of the process's affinity mask, else 1.
uint32_t GetCpuCount() VN_NOTHROW;
// One nanosleep of ms; false when a signal or error cut it short (never
// resumed).
bool SleepMilliseconds(uint32_t ms) VN_THROWS(abi::__forced_unwind&);
// One nanosleep of the span (a negative span does not sleep); false when
// cut short or refused.
bool SleepTimeSpan(const CTimeSpan& span) VN_THROWS(abi::__forced_unwind&);
// Sleeps one nanosecond; always true.
bool YieldTimeSlice() VN_THROWS(abi::__forced_unwind&);
// sched_yield's result.
int YieldCpu() VN_NOTHROW;
// Fixed-value queries kept for programs built on the library.
uint32_t ThreadStubOne() VN_NOTHROW;
void ThreadStubNoOp() VN_NOTHROW;
uint32_t ThreadStub2048() VN_NOTHROW;
uint32_t ThreadStubZeroA() VN_NOTHROW;
uint32_t ThreadStubZeroB() VN_NOTHROW;

// ---------------------------------------------------------------------------
// CSem: unnamed, process-private counting semaphore
// ---------------------------------------------------------------------------
// The maximum count is not enforced. Interrupted waits are repeated (a
// timed wait keeps its first deadline).
class CSem {
 public:
  CSem(uint32_t nInitial, uint32_t nMaximum) VN_THROWS(semExp);
  ~CSem() VN_DTOR_THROWS;

  // Waits until the count is positive and takes one; always true.
  bool P() VN_THROWS(semExp);
  // Takes one when the count is positive; false at once otherwise.
  bool TryP() VN_THROWS(semExp);
  // 0: TryP; 0xFFFFFFFF: P; else waits at most ms milliseconds.
  bool TimedWait(uint32_t ms) VN_THROWS(semExp);
  // Waits until the absolute real-time deadline at the latest.
  bool TimedWait(const timespec& deadline) VN_THROWS(semExp);
  bool TimedWait(const CTime& deadline) VN_THROWS(semExp);
  // Posts n times; the first failing post ends the loop.
  void V(uint32_t n = 1) VN_THROWS(semExp);

 private:
  CSem(const CSem&) = delete;
  CSem& operator=(const CSem&) = delete;
  void __Init(uint32_t nInitial, uint32_t nMaximum) VN_THROWS(semExp);
  bool _TimedWait(const timespec& deadline) VN_THROWS(semExp);

  sem_t m_sem;
};

// ---------------------------------------------------------------------------
// CTlsSlot: one pointer per thread under a process-wide key
// ---------------------------------------------------------------------------
// The key has no destructor function: the values belong to the slot's user.
class CTlsSlot {
 public:
  CTlsSlot() VN_THROWS(tlsExp);
  ~CTlsSlot() VN_DTOR_THROWS;

  // The previous value is not freed.
  void SetValue(void* p) VN_THROWS(tlsExp);
  // Null when the calling thread stored none.
  void* GetValue() const VN_NOTHROW { return pthread_getspecific(m_key); }

 private:
  CTlsSlot(const CTlsSlot&) = delete;
  CTlsSlot& operator=(const CTlsSlot&) = delete;

  pthread_key_t m_key;
};

// ---------------------------------------------------------------------------
// FAST_PCLOCK: recursive lock with owner
// ---------------------------------------------------------------------------
// Counter: -1 when free; every hold of the owner and every waiter adds one.
// A blocked acquirer waits on the semaphore, made on first contention, and
// the releasing thread hands the lock over by posting it. Timed and spinning
// acquires poll with compare-and-swap and take the lock only while the
// counter is -1 (nobody holds it, nobody waits).
class FAST_PCLOCK {
 public:
  constexpr FAST_PCLOCK() VN_NOTHROW : m_nLock(-1), m_nRecursion(0), m_owner(0), m_pSem(nullptr) {}
  // Deletes the waiting semaphore; the lock must be free.
  ~FAST_PCLOCK() VN_DTOR_THROWS;

  inline void Lock() VN_THROWS(syncExp);
  // Releases one hold; only the holder calls it.
  inline void Unlock() VN_THROWS(syncExp);
  // 0: one attempt; from 0x7FFFFFFF up: Lock; else passes of attempts with
  // 10 ms sleeps on a budget of max(ms, 10).
  bool TimedLock(uint32_t ms) VN_THROWS(syncExp);
  // Spins (spinCount 0: without limit) on a multi-processor machine, then
  // blocks.
  void SpinLock(uint32_t spinCount) VN_THROWS(syncExp);
  // The waiting semaphore, made and published on first call.
  CSem* GetSem() VN_THROWS(syncExp);

  // Snapshots for diagnostics and tests.
  int64_t GetLockCount() const VN_NOTHROW { return __atomic_load_n(&m_nLock, __ATOMIC_SEQ_CST); }
  uint64_t GetRecursion() const VN_NOTHROW { return m_nRecursion; }
  pthread_t GetOwner() const VN_NOTHROW { return __atomic_load_n(&m_owner, __ATOMIC_RELAXED); }

  int64_t m_nLock;
  uint64_t m_nRecursion;
  pthread_t m_owner;
  CSem* m_pSem;

  // 1 on a machine with more than one processor; set at start-up.
  static uint64_t s_bMultiCpu;

 private:
  FAST_PCLOCK(const FAST_PCLOCK&) = delete;
  FAST_PCLOCK& operator=(const FAST_PCLOCK&) = delete;
  bool _TryTake(pthread_t self) VN_NOTHROW;
  void _WaitHandOver(pthread_t self) VN_THROWS(syncExp);
};

inline void FAST_PCLOCK::Lock() VN_THROWS(syncExp) {
  const pthread_t self = GetCurrentThreadId();
  if (__atomic_fetch_add(&m_nLock, 1, __ATOMIC_SEQ_CST) == -1) {
    __atomic_store_n(&m_owner, self, __ATOMIC_RELAXED);
    m_nRecursion = 1;
  } else if (__atomic_load_n(&m_owner, __ATOMIC_RELAXED) == self) {
    ++m_nRecursion;
  } else {
    _WaitHandOver(self);
  }
}

inline void FAST_PCLOCK::Unlock() VN_THROWS(syncExp) {
  if (--m_nRecursion > 0) {
    __atomic_fetch_add(&m_nLock, -1, __ATOMIC_SEQ_CST);
    return;
  }
  __atomic_store_n(&m_owner, pthread_t(0), __ATOMIC_RELAXED);
  if (__atomic_add_fetch(&m_nLock, -1, __ATOMIC_SEQ_CST) >= 0) GetSem()->V(1);
}

// ---------------------------------------------------------------------------
// FAST_LOCK: non-recursive lock without owner; any thread may release it
// ---------------------------------------------------------------------------
class FAST_LOCK {
 public:
  constexpr FAST_LOCK() VN_NOTHROW : m_nLock(-1), m_pSem(nullptr) {}
  ~FAST_LOCK() VN_DTOR_THROWS;

  inline void Lock() VN_THROWS(semExp);
  inline void Unlock() VN_THROWS(semExp);
  bool TimedLock(uint32_t ms) VN_THROWS(semExp);
  void SpinLock(uint32_t spinCount) VN_THROWS(semExp);
  CSem* GetSem() VN_THROWS(semExp);

  int64_t GetLockCount() const VN_NOTHROW { return __atomic_load_n(&m_nLock, __ATOMIC_SEQ_CST); }

  int64_t m_nLock;
  CSem* m_pSem;

  static uint64_t s_bMultiCpu;

 private:
  FAST_LOCK(const FAST_LOCK&) = delete;
  FAST_LOCK& operator=(const FAST_LOCK&) = delete;
  bool _TryTake() VN_NOTHROW;
};

inline void FAST_LOCK::Lock() VN_THROWS(semExp) {
  if (__atomic_add_fetch(&m_nLock, 1, __ATOMIC_SEQ_CST) > 0) GetSem()->P();
}

inline void FAST_LOCK::Unlock() VN_THROWS(semExp) {
  if (__atomic_add_fetch(&m_nLock, -1, __ATOMIC_SEQ_CST) >= 0) GetSem()->V(1);
}

// The library-wide recursive lock, built on first use, destroyed at exit.
FAST_PCLOCK& g_lockGlobalInit();

// ---------------------------------------------------------------------------
// CMutex: recursive, process-private
// ---------------------------------------------------------------------------
class CMutex {
 public:
  explicit CMutex(bool initiallyOwned = false) VN_THROWS(mutexExp);
  // A held mutex cannot be destroyed (code 3).
  ~CMutex() VN_DTOR_THROWS;

  // Always true.
  bool Lock() VN_THROWS(mutexExp);
  // False when another thread holds it.
  bool TryLock() VN_THROWS(mutexExp);
  // 0: TryLock; 0xFFFFFFFF: Lock; else false after ms milliseconds.
  bool TimedLock(uint32_t ms) VN_THROWS(mutexExp);
  // False when the absolute real-time deadline passed.
  bool TimedLock(const timespec& deadline) VN_THROWS(mutexExp);
  bool TimedLock(const CTime& deadline) VN_THROWS(mutexExp);
  void UnLock() VN_THROWS(mutexExp);

 private:
  friend class CEvent;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  pthread_mutex_t m_mutex;
};

// ---------------------------------------------------------------------------
// CAutoLock: scoped guard
// ---------------------------------------------------------------------------
// How the guard reaches each lock type's acquire, timed acquire and release;
// specialise it for a lock whose names differ.
template <class L>
struct CLockOps {
  static void Lock(L& l) { l.Lock(); }
  static bool TimedLock(L& l, uint32_t ms) { return l.TimedLock(ms); }
  static void Unlock(L& l) { l.Unlock(); }
};

template <>
struct CLockOps<CMutex> {
  static void Lock(CMutex& l) { l.Lock(); }
  static bool TimedLock(CMutex& l, uint32_t ms) { return l.TimedLock(ms); }
  static void Unlock(CMutex& l) { l.UnLock(); }
};

template <class L = FAST_PCLOCK>
class CAutoLock {
 public:
  // Blocking acquire; when it throws the guard holds nothing.
  explicit CAutoLock(L& lock) : m_pLock(&lock), m_bLocked(true) { CLockOps<L>::Lock(lock); }
  // Timed acquire; IsLocked tells whether it succeeded.
  CAutoLock(L& lock, uint32_t ms) : m_pLock(&lock), m_bLocked(false) {
    m_bLocked = CLockOps<L>::TimedLock(lock, ms);
  }
  // A failed release is dropped while another exception propagates.
  ~CAutoLock() VN_DTOR_THROWS {
    if (!m_bLocked) return;
    if (std::uncaught_exception()) {
      try {
        CLockOps<L>::Unlock(*m_pLock);
      } catch (...) {
      }
    } else {
      CLockOps<L>::Unlock(*m_pLock);
    }
  }

  // Releases early; the guard then does nothing more at its end.
  void Unlock() {
    if (m_bLocked) {
      m_bLocked = false;
      CLockOps<L>::Unlock(*m_pLock);
    }
  }
  bool IsLocked() const VN_NOTHROW { return m_bLocked; }

 private:
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

  L* m_pLock;
  bool m_bLocked;
};

// ---------------------------------------------------------------------------
// CEvent: in-process manual-reset event
// ---------------------------------------------------------------------------
// Raise sets the flag and wakes every waiter; it stays set until Reset. The
// waits around a caller's lock give up one level of that lock while they
// sleep (after taking the event's own mutex) and take it back after
// releasing the event's mutex, also when the wait fails.
class CEvent {
 public:
  // Tags telling the IsRaised forms apart by the failures they let through.
  struct MutexErrs {};
  struct SyncErrs {};

  explicit CEvent(bool initiallyRaised = false) VN_THROWS(eventExp);
  ~CEvent() VN_DTOR_THROWS;

  void Raise() VN_THROWS(eventExp);
  void Reset() VN_THROWS(eventExp);
  bool IsRaised() VN_THROWS(eventExp);
  bool IsRaised(MutexErrs) VN_THROWS(mutexExp, eventExp);
  bool IsRaised(SyncErrs) VN_THROWS(syncExp);

  // Results: true when raised at entry or raised while waiting; false when a
  // count of 0 found it not raised or the time ran out.
  bool Wait() VN_THROWS(eventExp);
  bool Wait(uint32_t ms) VN_THROWS(eventExp);
  bool Wait(const timespec& deadline) VN_THROWS(eventExp);
  bool Wait(const CTime& deadline) VN_THROWS(eventExp);
  bool Wait(CMutex& lock) VN_THROWS(mutexExp, eventExp);
  bool Wait(CMutex& lock, uint32_t ms) VN_THROWS(mutexExp, eventExp);
  bool Wait(CMutex& lock, const timespec& deadline) VN_THROWS(mutexExp, eventExp);
  bool Wait(CMutex& lock, const CTime& deadline) VN_THROWS(mutexExp, eventExp);
  // The caller must hold the FAST_PCLOCK.
  bool Wait(FAST_PCLOCK& lock) VN_THROWS(syncExp);
  bool Wait(FAST_PCLOCK& lock, uint32_t ms) VN_THROWS(syncExp);
  bool Wait(FAST_PCLOCK& lock, const timespec& deadline) VN_THROWS(syncExp);
  bool Wait(FAST_PCLOCK& lock, const CTime& deadline) VN_THROWS(syncExp);

 private:
  friend void IMPL::WakeWithoutRaise(CEvent& ev);
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  bool _IsRaised();
  template <class Ext>
  bool _Wait(Ext& ext, bool timed, uint32_t ms, const timespec* deadline);

  pthread_cond_t m_cond;
  uint8_t m_bRaised;
  // Counts raises, so a waiter tells a raise from a spurious wake-up even
  // when a Reset came before it ran.
  uint32_t m_nRaises;
  CMutex m_mutex;
};

// Condition-variable wrappers; the caller holds the mutex.
void WaitEvent(pthread_cond_t* cond, pthread_mutex_t* mutex) VN_THROWS(eventExp);
// True when woken, false on timeout.
bool TimedWaitEvent(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
    VN_THROWS(eventExp);
void RaiseEvent(pthread_cond_t* cond) VN_THROWS(eventExp);

// ---------------------------------------------------------------------------
// Platform layer
// ---------------------------------------------------------------------------
namespace IMPL {
// A point in time as a timespec deadline: whole seconds and the
// microsecond of the second in nanoseconds.
timespec TimeToTimespec(const CTime& t) VN_NOTHROW;
// CTime::GetCurrentTime() plus ms milliseconds, as the timed waits compute
// it from a count.
timespec DeadlineAfterMs(uint32_t ms) VN_NOTHROW;
// The processor count from the system's answer for configured processors:
// the answer itself unless -1, else the affinity mask's count, else 1.
uint32_t CpuCountFrom(long confAnswer) VN_NOTHROW;
// Processors in the calling process's affinity mask; 0 when unknown.
uint32_t AffinityCpuCount() VN_NOTHROW;
// Wakes an event's waiters without raising it, as a spurious wake-up of the
// platform would (for tests).
void WakeWithoutRaise(CEvent& ev);
}  // namespace IMPL

}  // namespace Vorn

#endif
