// Synchronisation core.
//
// Families, in the order of this header:
//   exceptions         semExp, mutexExp, eventExp (under syncExp), tlsExp,
//                      threadExp
//   cancellation       RethrowIfCancel: keeps a thread cancellation going
//                      through catch (...); CCancelHold: holds it off for
//                      a scope
//   interrupted calls  RetryInterrupted (bounded, for calls that do not
//                      wait on another party), RetryInterruptedWait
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
//   TThread            worker thread base class: create held at a start gate,
//                      start, suspend, resume, stop, kill, wait; CThread_Imp,
//                      SetThreadExceptionHandler, ThreadEntry
//   scheduling         policy and 0..6 priority levels of a thread object or
//                      of the calling thread; CpuMask, ParseCpuList, affinity
//   CRWLock            reader/writer lock over CMutex and CSem; CAutoRWLock
//   FAST_RWLOCK        reader/writer lock over the fast locks;
//                      CAutoSpinRWLock
//   IMPL               the platform layer (clock, deadlines, processor count,
//                      process affinity, thread-exit releases)
//
// The named objects shared between processes are in ipc/ipc.h.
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
#include <sys/types.h>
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
VN_DECLARE_EXP(semExp, syncExp);
enum : uint32_t {
  kSemErrCreate = 1,
  kSemErrOpen = 2,        // a named semaphore
  kSemErrClose = 3,       // destroy or close
  kSemErrWait = 4         // wait or post
};
VN_DECLARE_EXP(mutexExp, syncExp);
enum : uint32_t { kMutexErrCreate = 1, kMutexErrClose = 3, kMutexErrLock = 4, kMutexErrUnlock = 5 };
VN_DECLARE_EXP(eventExp, syncExp);
enum : uint32_t { kEventErrCreate = 1, kEventErrClose = 3, kEventErrWait = 4, kEventErrRaise = 7 };
VN_DECLARE_EXP(tlsExp, syssrvExp);
enum : uint32_t { kTlsErrCreate = 1, kTlsErrSetValue = 3, kTlsErrDelete = 4 };
VN_DECLARE_EXP(threadExp, syssrvExp);
enum : uint32_t {
  kThreadErrCreate = 1,
  kThreadErrCreated = 2,       // Create on an object that has a thread
  kThreadErrState = 3,         // not allowed in the thread's state
  kThreadErrNoThread = 4,      // no platform part
  kThreadErrCancel = 8,
  kThreadErrGetPriRange = 10,  // reading: no priority range for the policy
  kThreadErrGetSched = 12,
  kThreadErrSetSched = 13,
  kThreadErrSetPriRange = 15,  // setting: no priority range for the policy
  kThreadErrAffinity = 18      // fitting a mask: the process query failed
};

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------
// Call first thing inside a catch (...) that may see a thread cancellation:
// a cancellation unwind (abi::__forced_unwind) is re-thrown, anything else
// returns and stays the handler's current exception.
void RethrowIfCancel();

// Holds off the calling thread's cancellation for its scope; a cancellation
// that arrives meanwhile is acted on at the first cancellation point after
// it. For services that declare they throw nothing but wait on locks, and
// for bookkeeping that must not be left half done.
class CCancelHold {
 public:
  CCancelHold() VN_NOTHROW { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_old); }
  ~CCancelHold() VN_NOTHROW { pthread_setcancelstate(m_old, nullptr); }

 private:
  CCancelHold(const CCancelHold&) = delete;
  CCancelHold& operator=(const CCancelHold&) = delete;
  int m_old;
};

// ---------------------------------------------------------------------------
// Interrupted system calls
// ---------------------------------------------------------------------------
// How often a system call interrupted is made again by RetryInterrupted. The
// bound is for calls that do not wait on another party: read, write and open
// of a regular file, ftruncate, fallocate, fsync, fstat, stat, statvfs,
// chmod, unlink, dup, fcntl and ioctl that take no lock, shm_open, sem_open,
// and the non-waiting flock and F_SETLK. Only a fault keeps interrupting
// those, and a retry without end would then hang the caller. The open of a
// regular file that another process holds under a lease waits for the lease
// to be broken and still keeps this bound.
const int kInterruptedRetries = 100;
// call() made again while it fails with EINTR, at most kInterruptedRetries
// times; its last result, with its errno (EINTR past the bound). A call that
// reports failure otherwise than by a negative result says so in failed.
template <class Call, class Failed>
auto RetryInterrupted(Call call, Failed failed) -> decltype(call()) {
  auto rc = call();
  for (int n = 0; failed(rc) && errno == EINTR && n < kInterruptedRetries; ++n) rc = call();
  return rc;
}
template <class Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  return RetryInterrupted(call, [](decltype(call()) rc) { return rc < 0; });
}
// call() made again while it fails with EINTR, without bound: for a wait
// that lasts as long as another party decides (F_SETLKW, a waiting flock,
// read or write of a pipe, FIFO, socket or terminal, open of a FIFO, poll),
// which a handled signal must not end.
template <class Call>
auto RetryInterruptedWait(Call call) -> decltype(call()) {
  auto rc = call();
  while (rc < 0 && errno == EINTR) rc = call();
  return rc;
}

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
  // A held mutex cannot be destroyed (kMutexErrClose).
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
  // Takes the lock again after Unlock.
  void Lock() {
    if (!m_bLocked) {
      CLockOps<L>::Lock(*m_pLock);
      m_bLocked = true;
    }
  }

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
// TThread: worker thread base class
// ---------------------------------------------------------------------------
// A subclass supplies Run. Create makes a detached thread held at its start
// gate; Start (or Resume) lets it run. Suspend and TryStop are requests that
// the body sees at its next ShouldStop; Kill and the destructor cancel the
// thread (one still at its start gate is let through and skips its body).
// The end is observed through the state and Wait; the thread's per-thread
// caches are released before its end is recorded. Wait on an auto-delete
// object returns when its body ends; the object is gone by then.
//
// Bounded waits: the destructor, and Kill of an auto-delete object, wait
// until the cancelled body has left the object, but not longer than
// kCancelWaitMs once the body runs (a body with no cancellation point never
// leaves). When the bound passes they report kThreadErrCancel, naming the
// member that gave up. Kill then leaves the object to its thread, which
// deletes it when the body ends after all; the destructor frees the object
// and the thread records nothing in it when its body ends.
//
// States: 0 none, 1 created or suspended, 2 running, 3 stop requested,
// 4 ended, 5 killed. Requests: 0 none, 1 stop, -1 suspend.
//
// Operations that may block on the object's lock are cancellation points and
// declare abi::__forced_unwind next to threadExp.
class TThread;

namespace IMPL {
// The number of threads inside t.Wait (for tests).
uint32_t ThreadWaiterCount(TThread& t);
}  // namespace IMPL

// A set of 1024 processors: processor n is bit n % 64 of word n / 64.
struct CpuMask {
  uint64_t m_bits[16] = {};   // a new mask is empty

  void Clear() VN_NOTHROW {
    for (uint64_t& w : m_bits) w = 0;
  }
  void SetAll() VN_NOTHROW {
    for (uint64_t& w : m_bits) w = ~uint64_t(0);
  }
  void Set(uint32_t n) VN_NOTHROW {
    if (n < 1024) m_bits[n / 64] |= uint64_t(1) << (n % 64);
  }
  bool Test(uint32_t n) const VN_NOTHROW {
    return n < 1024 && (m_bits[n / 64] >> (n % 64) & 1) != 0;
  }
  bool IsEmpty() const VN_NOTHROW {
    for (uint64_t w : m_bits)
      if (w) return false;
    return true;
  }
  uint32_t Count() const VN_NOTHROW {
    uint32_t n = 0;
    for (uint64_t w : m_bits) n += uint32_t(__builtin_popcountll(w));
    return n;
  }
};

// Platform part of a thread object. It is shared by the object and by its
// running thread, so a thread that is cancelled or ends after its object let
// the part go still finds its start semaphore and end event.
class CThread_Imp {
 public:
  CThread_Imp() VN_THROWS(semExp, eventExp);
  ~CThread_Imp() VN_NOTHROW;

  // Starts the detached thread on ThreadEntry with this part as argument.
  void Create(TThread* owner, size_t stackSize);

  // Scheduling of a thread given by its handle.
  static void _GetThreadShcdParam(pthread_t thread, int32_t& policy, uint32_t& level)
      VN_THROWS(threadExp);
  static void _SetThreadShcdParam(pthread_t thread, const int32_t& policy, const uint32_t& level)
      VN_THROWS(threadExp);
  // adjust: an empty mask becomes the process mask, any other one is cut to
  // the system's processors. The thread is then bound to the processors of
  // the mask that it may use; when there are none, nothing is bound. The
  // binding never fails the call.
  static void _SetCpuAffinity(pthread_t thread, CpuMask& mask, bool adjust) VN_THROWS(threadExp);

  // Shares: the object's and the running thread's; the last one deletes.
  void AddRef() VN_NOTHROW { __atomic_add_fetch(&m_nRefs, 1, __ATOMIC_ACQ_REL); }
  void Release() VN_NOTHROW;

  pthread_t m_thread;
  CSem* m_pStartSem;
  CEvent m_evEnd;
  // The thread object; the start routine's argument is this part, which the
  // thread shares, so a thread killed before it ran still finds its own.
  TThread* m_pOwner;
  int32_t m_nRefs;
  // Set once the thread touches its object no more (ended or cancelled).
  uint32_t m_bGone;
  // Where the thread is (kPhase*): an owner that gives up waiting for a body
  // hands the object over through this field.
  uint32_t m_nPhase;
  enum : uint32_t {
    kPhaseGate,        // before the body: the owner waits for it unbounded
    kPhaseBody,        // running the body
    kPhaseLeaving,     // the body is over; the end is being recorded
    kPhaseAbandoned,   // the object was freed under the body: never touch it
    kPhaseDeleteOnEnd  // Kill gave up on an auto-delete object: delete it at the end
  };

 private:
  CThread_Imp(const CThread_Imp&) = delete;
  CThread_Imp& operator=(const CThread_Imp&) = delete;
};

class TThread {
 public:
  TThread() VN_NOTHROW
      : m_pImpl(nullptr),
        m_nState(0),
        m_nExitCode(0),
        m_nRequest(0),
        m_bAutoDelete(0),
        m_nWaiters(0),
        m_pSuspendSem(nullptr),
        m_pPrevImpl(nullptr) {}
  // Cancels a live thread, waits until waiters have left and the thread no
  // longer uses the object (bounded, see above), and frees everything.
  virtual ~TThread() VN_DTOR_THROWS;

  virtual int32_t Reserved1() VN_NOTHROW { return 0; }
  virtual int32_t Reserved2() VN_NOTHROW { return 0; }
  // The body; its result is the exit code.
  virtual int Run() = 0;
  // Asked after the body let an exception out; true: handled.
  virtual bool OnUnhandledException() VN_NOTHROW { return false; }
  // Called by Kill with the lock held, before the cancellation.
  virtual void OnKill(int32_t /*code*/) VN_NOTHROW {}
  // The exit code that Kill stores.
  virtual int32_t GetKillExitCode(int32_t code) VN_NOTHROW { return code; }
  // Asks the body to stop; true when there is nothing to stop.
  virtual bool TryStop();

  // How long Kill (of an auto-delete object) and the destructor wait for a
  // cancelled body to leave the object.
  enum : uint32_t { kCancelWaitMs = 3000 };

  void Create(bool autoDelete = false, size_t stackSize = 0)
      VN_THROWS(threadExp, abi::__forced_unwind&);
  void Resume() VN_THROWS(threadExp, abi::__forced_unwind&);
  void Start() VN_THROWS(threadExp, abi::__forced_unwind&) { Resume(); }
  void Suspend() VN_THROWS(threadExp, abi::__forced_unwind&);
  // For the body, on its own thread: pauses while a suspension is asked
  // for; true once a stop is asked for. Also a cancellation point.
  bool ShouldStop();
  void Kill(int32_t code) VN_THROWS(threadExp, abi::__forced_unwind&);
  // True when the thread has ended or was killed, false on timeout.
  bool Wait(uint32_t ms);
  bool Wait() { return Wait(0xFFFFFFFFu); }
  bool IsFinished() const VN_NOTHROW {
    const int32_t s = GetState();
    return s == 0 || s == 4 || s == 5;
  }
  // For the start routine: lets the platform part go.
  void _DestroyImpl() VN_NOTHROW;

  // Snapshots.
  int32_t GetState() const VN_NOTHROW { return __atomic_load_n(&m_nState, __ATOMIC_SEQ_CST); }
  int32_t GetExitCode() const VN_NOTHROW {
    return __atomic_load_n(&m_nExitCode, __ATOMIC_SEQ_CST);
  }
  int32_t GetRequest() const VN_NOTHROW { return __atomic_load_n(&m_nRequest, __ATOMIC_SEQ_CST); }
  bool IsAutoDelete() const VN_NOTHROW {
    return __atomic_load_n(&m_bAutoDelete, __ATOMIC_SEQ_CST) != 0;
  }
  bool HasImpl() const VN_NOTHROW { return __atomic_load_n(&m_pImpl, __ATOMIC_SEQ_CST) != nullptr; }

  // ---- scheduling and processor affinity ----
  // SCHED_OTHER when the policy cannot be read.
  int32_t GetSchdPolicy() VN_THROWS(threadExp, abi::__forced_unwind&);
  uint32_t GetPriority() VN_THROWS(threadExp, abi::__forced_unwind&);
  // -1000: false, nothing done. False on any failure of the platform.
  bool SetSchdPolicy(int32_t policy) VN_THROWS(threadExp, abi::__forced_unwind&);
  void SetPriority(uint32_t level) VN_THROWS(threadExp, abi::__forced_unwind&);
  void SetCpuAffinity(CpuMask& mask, bool adjust) VN_THROWS(threadExp, abi::__forced_unwind&);

  // ---- queries and fixed answers ----
  // The address of the thread's pthread_t inside the platform part.
  void* ToSysHandle() VN_THROWS(threadExp, abi::__forced_unwind&);
  pthread_t GetId() VN_THROWS(threadExp, abi::__forced_unwind&);
  void GetTimes(CTime* pCreation, CTimeSpan* pKernel, CTimeSpan* pUser)
      VN_THROWS(threadExp, abi::__forced_unwind&);
  int32_t HasPendingIo() VN_THROWS(threadExp, abi::__forced_unwind&);
  int32_t ShouldBoostPriority() VN_THROWS(threadExp, abi::__forced_unwind&);
  int32_t SetIdealCpu(uint32_t cpu = 0) VN_THROWS(threadExp, abi::__forced_unwind&);
  void SetPriorityBoost(bool boost = false) VN_THROWS(threadExp, abi::__forced_unwind&);

 private:
  friend void* ThreadEntry(void* arg);
  friend uint32_t IMPL::ThreadWaiterCount(TThread& t);
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  void _SetState(int32_t v) VN_NOTHROW { __atomic_exchange_n(&m_nState, v, __ATOMIC_SEQ_CST); }
  void _SetExitCode(int32_t v) VN_NOTHROW {
    __atomic_exchange_n(&m_nExitCode, v, __ATOMIC_SEQ_CST);
  }
  void _SetRequest(int32_t v) VN_NOTHROW { __atomic_exchange_n(&m_nRequest, v, __ATOMIC_SEQ_CST); }
  void _SetAutoDelete(uint32_t v) VN_NOTHROW {
    __atomic_exchange_n(&m_bAutoDelete, v, __ATOMIC_SEQ_CST);
  }
  CThread_Imp* _Impl() const VN_NOTHROW { return __atomic_load_n(&m_pImpl, __ATOMIC_SEQ_CST); }
  CThread_Imp* _RequireImpl(const char* where) VN_THROWS(threadExp);
  void _SleepUnlocked(CAutoLock<FAST_PCLOCK>& guard);

  CThread_Imp* m_pImpl;
  int32_t m_nState;
  int32_t m_nExitCode;
  int32_t m_nRequest;
  uint32_t m_bAutoDelete;
  FAST_PCLOCK m_lock;
  uint32_t m_nWaiters;
  CSem* m_pSuspendSem;
  // The part of a killed thread that has not reached its end yet; the
  // destructor waits for that thread before the object goes.
  CThread_Imp* m_pPrevImpl;
};

// Installs the process-wide handler called when a body lets an exception
// out and OnUnhandledException answers false; returns the previous one.
typedef void (*ThreadExceptionHandler)();
ThreadExceptionHandler SetThreadExceptionHandler(ThreadExceptionHandler handler) VN_NOTHROW;

// The start routine of every thread object and its cancellation clean-up.
void* ThreadEntry(void* arg);
void ThreadCancelCleanup(void* arg) VN_NOTHROW;

// ---------------------------------------------------------------------------
// Scheduling of the calling thread; processor lists
// ---------------------------------------------------------------------------
// Levels 0..6 map onto the policy's priority range (6 is its maximum).
int32_t GetCurrentThreadSchdPolicy() VN_NOTHROW;
uint32_t GetCurrentThreadPriority() VN_THROWS(threadExp);
bool SetCurrentThreadSchdPolicy(int32_t policy) VN_NOTHROW;
void SetCurrentThreadPriority(uint32_t level) VN_THROWS(threadExp);
void SetCurrentThreadCpuAffinity(CpuMask& mask, bool adjust) VN_THROWS(threadExp);
// "0,2-4,9": false, with every bit set, when the text is empty or names no
// processor below 1024.
bool ParseCpuList(CpuMask& mask, const stringEx& list);

// ---------------------------------------------------------------------------
// Reader/writer locks
// ---------------------------------------------------------------------------
// Any number of read holds, or one writing thread, which may take further
// read or write holds inside its write hold. Every acquisition goes through
// a guard (one guard per hold); ending the guard gives the hold back. After
// a timed acquisition test IsLocked() (m_bLocked) before using the data.
template <class L>
class CAutoRWLock {
 public:
  explicit CAutoRWLock(L& lock) VN_NOTHROW : m_pLock(&lock), m_bLocked(false), m_nPid(0) {}
  // A failed release is dropped while another exception propagates.
  ~CAutoRWLock() VN_DTOR_THROWS { m_pLock->Unlock(*this); }
  bool IsLocked() const VN_NOTHROW { return m_bLocked; }

  L* m_pLock;
  bool m_bLocked;
  // The process that took the hold, for a lock between processes: a copy
  // of the guard in a forked child gives back nothing there.
  pid_t m_nPid;

 private:
  CAutoRWLock(const CAutoRWLock&) = delete;
  CAutoRWLock& operator=(const CAutoRWLock&) = delete;
};

// In-process lock over two CMutex and a CSem token.
class CRWLock {
 public:
  CRWLock() VN_THROWS(mutexExp, semExp);
  ~CRWLock() VN_DTOR_THROWS;

  void ReadLock(CAutoRWLock<CRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void WriteLock(CAutoRWLock<CRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void TimedReadLock(CAutoRWLock<CRWLock>& g, uint32_t ms)
      VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void TimedWriteLock(CAutoRWLock<CRWLock>& g, uint32_t ms)
      VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void Unlock(CAutoRWLock<CRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&);

  int64_t GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&);

  CMutex m_lockState;
  CMutex m_lockEntry;
  int64_t m_nCount;
  pthread_t m_writer;
  CSem m_lockToken;

 private:
  CRWLock(const CRWLock&) = delete;
  CRWLock& operator=(const CRWLock&) = delete;
};

// In-process lock over the fast locks; the spinning forms retry up to
// m_nSpinCount times per step (0: without limit) on a multi-processor
// machine before they block.
class FAST_RWLOCK;
template <class L>
class CAutoSpinRWLock {
 public:
  explicit CAutoSpinRWLock(L& lock) VN_NOTHROW : m_pLock(&lock), m_bLocked(false) {}
  ~CAutoSpinRWLock() VN_DTOR_THROWS { m_pLock->SpinUnlock(*this); }
  bool IsLocked() const VN_NOTHROW { return m_bLocked; }

  L* m_pLock;
  bool m_bLocked;

 private:
  CAutoSpinRWLock(const CAutoSpinRWLock&) = delete;
  CAutoSpinRWLock& operator=(const CAutoSpinRWLock&) = delete;
};

class FAST_RWLOCK {
 public:
  explicit FAST_RWLOCK(uint32_t spinCount = 4000) VN_NOTHROW
      : m_nCount(0), m_writer(0), m_nSpinCount(spinCount) {}

  void ReadLock(CAutoRWLock<FAST_RWLOCK>& g);
  void WriteLock(CAutoRWLock<FAST_RWLOCK>& g);
  void TimedReadLock(CAutoRWLock<FAST_RWLOCK>& g, uint32_t ms);
  void TimedWriteLock(CAutoRWLock<FAST_RWLOCK>& g, uint32_t ms);
  void SpinReadLock(CAutoSpinRWLock<FAST_RWLOCK>& g);
  void SpinWriteLock(CAutoSpinRWLock<FAST_RWLOCK>& g);
  void Unlock(CAutoRWLock<FAST_RWLOCK>& g) VN_THROWS(syncExp, abi::__forced_unwind&);
  void SpinUnlock(CAutoSpinRWLock<FAST_RWLOCK>& g) VN_THROWS(syncExp, abi::__forced_unwind&);

  int64_t GetCount();

  FAST_PCLOCK m_lockState;
  FAST_PCLOCK m_lockEntry;
  int64_t m_nCount;
  pthread_t m_writer;
  FAST_LOCK m_lockToken;
  uint32_t m_nSpinCount;

 private:
  FAST_RWLOCK(const FAST_RWLOCK&) = delete;
  FAST_RWLOCK& operator=(const FAST_RWLOCK&) = delete;
};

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

// The process's processors as the process query reports them: both masks
// hold processors 0 to n - 1, n being GetCpuCount (at most 1024).
void GetProcessCpuAffinity(CpuMask& process, CpuMask& system) VN_THROWS(threadExp);
// Level <-> priority over a policy's range [min, max] (step (max - min) / 6).
int32_t LevelToPriority(uint32_t level, int32_t min, int32_t max) VN_NOTHROW;
uint32_t PriorityToLevel(int32_t priority, int32_t min, int32_t max) VN_NOTHROW;

// What an ending thread started by TThread releases, in this order: the
// narrow and the wide regular-expression caches, then the converters. A
// failing cache release ends that pass. The modules that own the caches
// register them at start-up (under g_lockGlobalInit, as they read, change
// and write back); tests may swap the functions.
struct ThreadReleasers {
  void (*narrowRegEx)();
  void (*wideRegEx)();
  void (*converters)();
};
ThreadReleasers GetThreadCacheReleasers() VN_NOTHROW;
// Swapped atomically: threads that are ending may be reading them.
void SetThreadCacheReleasers(const ThreadReleasers& r) VN_NOTHROW;
void ReleaseThreadCaches() VN_THROWS(abi::__forced_unwind&);

}  // namespace IMPL

}  // namespace Vorn

#endif
