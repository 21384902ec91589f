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
// robust. Failures are reported from where (mutexExp code 1).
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
// code 4 from where.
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

}  // namespace IMPL
}  // namespace Vorn

#endif
