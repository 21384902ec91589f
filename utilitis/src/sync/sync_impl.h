// Internal: what the in-process and the named forms of a lock or an event
// share (error texts, set-up steps, the wait loop).
#ifndef VORN_SYNC_SYNC_IMPL_H
#define VORN_SYNC_SYNC_IMPL_H

#include "sync/sync.h"

namespace Vorn {
namespace IMPL {

// ---- mutexes ----------------------------------------------------------------
extern const ErrText kMutexInitErrs[];
extern const ErrText kMutexLockErrs[];
extern const ErrText kMutexUnlockErrs[];
extern const ErrText kMutexDestroyErrs[];

[[noreturn]] void ThrowMutex(const char* where, const char* what, int err, const ErrText* table,
                             uint32_t code);
// Initialises a recursive mutex; a shared one is also process-shared and
// robust. Failures are reported from where (kMutexErrCreate).
void InitRecursiveMutex(pthread_mutex_t* m, bool shared, const char* where) VN_THROWS(mutexExp);
// A holder that died leaves a robust mutex to the next locker, which makes
// it consistent again and goes on as its holder.
int MutexAcquired(pthread_mutex_t* m, int err) VN_NOTHROW;
void MutexLock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp, abi::__forced_unwind&);
bool MutexTryLock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp);
bool MutexTimedLock(pthread_mutex_t* m, const timespec& deadline)
    VN_THROWS(mutexExp, abi::__forced_unwind&);
void MutexUnlock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp);
// Destroys the mutex; a failure is thrown unless an exception is already
// propagating (destructors call this).
void MutexDestroy(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp);

// ---- semaphores -------------------------------------------------------------
// The semaphore steps: an interruption by a signal tries again (a timed wait
// on the same deadline, so it never extends the wait). Failures are semExp
// kSemErrWait from where.
bool SemP(sem_t* sem, const char* where) VN_THROWS(semExp, abi::__forced_unwind&);
bool SemTryP(sem_t* sem, const char* where) VN_THROWS(semExp);
bool SemTimedWait(sem_t* sem, const timespec& deadline) VN_THROWS(semExp, abi::__forced_unwind&);
void SemV(sem_t* sem, uint32_t n, const char* where, const char* what) VN_THROWS(semExp);

// ---- events -----------------------------------------------------------------
extern const ErrText kEventCreateErrs[];
extern const ErrText kEventDestroyErrs[];

// The caller's lock around an event wait: one level is given up while the
// wait sleeps and taken back afterwards.
struct NoLockLevel {
  void Release() {}
  void Retake() {}
};

template <class L>
struct LockLevel {
  L& lock;
  void Release() { lock.UnLock(); }
  void Retake() { lock.Lock(); }
};

// The wait of a manual-reset event. guard holds the event's mutex (a
// CAutoLock over it); raised and raises are the event's state under that
// mutex; the count of raises tells a raise from a wake-up no raise caused.
template <class Guard, class Flag, class Ext>
bool EventWait(Guard& guard, pthread_cond_t* cond, pthread_mutex_t* mutex, const Flag& raised,
               const uint32_t& raises, Ext& ext, bool timed, uint32_t ms,
               const timespec* deadline) {
  if (raised) return true;
  if (timed && !deadline) {
    if (ms == 0) return false;
    if (ms == 0xFFFFFFFFu) timed = false;
  }
  // The event's mutex is held from the test above into the platform wait,
  // so no raise slips in between.
  ext.Release();
  bool result = true;
  try {
    timespec fromMs;
    if (timed && !deadline) {
      fromMs = DeadlineAfterMs(ms);
      deadline = &fromMs;
    }
    const uint32_t seen = raises;
    while (!raised && raises == seen) {
      if (!timed) {
        WaitEvent(cond, mutex);
      } else if (!TimedWaitEvent(cond, mutex, *deadline)) {
        result = raised || raises != seen;
        break;
      }
    }
  } catch (...) {
    // Give the caller its level back before the failure leaves, taking it
    // only after the event's mutex is released; the wait's failure is the
    // one reported.
    try {
      guard.Unlock();
    } catch (...) {
      RethrowIfCancel();
    }
    try {
      ext.Retake();
    } catch (...) {
      RethrowIfCancel();
    }
    throw;
  }
  guard.Unlock();
  ext.Retake();
  return result;
}

// ---- reader/writer locks ---------------------------------------------------
// Gives a step back when the scope ends; a failure is dropped while another
// exception propagates.
template <class F>
class StepGuard {
 public:
  explicit StepGuard(F release, bool held = true) : m_release(release), m_held(held) {}
  StepGuard(StepGuard&& other) : m_release(other.m_release), m_held(other.m_held) {
    other.m_held = false;
  }
  ~StepGuard() VN_DTOR_THROWS {
    if (!m_held) return;
    if (std::uncaught_exception()) {
      try {
        m_release();
      } catch (...) {
      }
    } else {
      m_release();
    }
  }
  void Release() {
    if (m_held) {
      m_held = false;
      m_release();
    }
  }
  void Held() { m_held = true; }

 private:
  F m_release;
  bool m_held;
};

template <class F>
StepGuard<F> Guard(F r, bool held = true) {
  return StepGuard<F>(r, held);
}

// A timed call's count as one deadline for all its steps: each step is
// given what is left. 0 (one attempt) and 0xFFFFFFFF (no limit) stay as they
// are; a count that ran out leaves 0, so a later step makes one attempt and
// no step waits past the deadline (to the millisecond a count can say).
class Budget {
 public:
  explicit Budget(uint32_t ms) VN_NOTHROW;
  uint32_t Left() const VN_NOTHROW;

 private:
  uint32_t m_nMs;
  timespec m_start;   // CLOCK_MONOTONIC
};

// The acquisition protocol. Ops gives the steps: LockState, UnlockState,
// LockEntry, TimedLockEntry(ms), UnlockEntry, TakeToken, TimedTakeToken(ms),
// GiveToken, Count() (a reference), IsWriter(), SetWriter(). A timed
// acquisition's ms is one deadline: the token gets what the entry left.
template <class Ops>
void Acquire(Ops& ops, bool& locked, bool write, bool timed, uint32_t ms) {
  const Budget budget(timed ? ms : 0xFFFFFFFFu);
  // The writing thread nests without the entry lock: another acquisition
  // may be waiting there for this very writer's token.
  {
    ops.LockState();
    auto state = Guard([&ops] { ops.UnlockState(); });
    if (ops.Count() < 0 && ops.IsWriter()) {
      --ops.Count();
      locked = true;
      return;
    }
  }
  if (timed) {
    if (!ops.TimedLockEntry(budget.Left())) return;
  } else {
    ops.LockEntry();
  }
  auto entry = Guard([&ops] { ops.UnlockEntry(); });
  ops.LockState();
  auto state = Guard([&ops] { ops.UnlockState(); });
  int64_t& count = ops.Count();
  if (!write && count > 0) {
    ++count;
    locked = true;
    return;
  }
  // The token, with the state lock released: free to the holder of the
  // entry lock when the count is 0 (and no other acquisition can change a
  // count of 0 meanwhile), else awaited. A step that may wait for another
  // party is never made under the state lock, which releases need.
  state.Release();
  if (timed) {
    locked = ops.TimedTakeToken(budget.Left());
    if (!locked) return;
  } else {
    ops.TakeToken();
  }
  try {
    ops.LockState();
  } catch (...) {
    // Holding the token with the count unchanged would lock everybody out.
    try {
      ops.GiveToken();
    } catch (...) {
      RethrowIfCancel();
    }
    locked = false;
    throw;
  }
  state.Held();
  ops.Count() = write ? -1 : 1;
  if (write) ops.SetWriter();
  locked = true;
}

template <class Ops>
void ReleaseHold(Ops& ops, bool locked) {
  const bool unwinding = std::uncaught_exception();
  try {
    ops.LockState();
    auto state = Guard([&ops] { ops.UnlockState(); });
    if (!locked) return;
    int64_t& count = ops.Count();
    // No hold to give back here: a hold another process took (a guard a
    // child inherited) is not this process's to release.
    if (count == 0) return;
    count = count > 0 ? count - 1 : count + 1;
    if (count == 0) ops.GiveToken();
  } catch (...) {
    RethrowIfCancel();
    if (!unwinding) throw;
  }
}

// The steps over a state mutex, an entry mutex and a token semaphore; the
// in-process and the named lock differ only in where the count and the writer live.
template <class RW>
struct MutexSteps {
  RW& l;
  explicit MutexSteps(RW& lock) : l(lock) {}
  void LockState() { l.m_lockState.Lock(); }
  void UnlockState() { l.m_lockState.UnLock(); }
  void LockEntry() { l.m_lockEntry.Lock(); }
  bool TimedLockEntry(uint32_t ms) { return l.m_lockEntry.TimedLock(ms); }
  void UnlockEntry() { l.m_lockEntry.UnLock(); }
  void TakeToken() { l.m_lockToken.P(); }
  bool TimedTakeToken(uint32_t ms) { return l.m_lockToken.TimedWait(ms); }
  void GiveToken() { l.m_lockToken.V(1); }
};

template <class Ops>
int64_t CountOf(Ops ops) {
  ops.LockState();
  auto state = Guard([&ops] { ops.UnlockState(); });
  return ops.Count();
}


}  // namespace IMPL
}  // namespace Vorn

#endif
