// Reader/writer locks over CMutex and CSem and over the fast locks. One
// protocol (sync_impl.h, shared with the named lock of ipc/); each lock
// supplies its steps.
#include "sync/sync.h"
#include "sync/sync_impl.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

namespace Vorn {

using IMPL::Acquire;
using IMPL::CountOf;
using IMPL::ReleaseHold;

namespace {

// ---- CRWLock ----------------------------------------------------------------------
struct MutexOps : IMPL::MutexSteps<CRWLock> {
  // Fits CRWLock and FAST_RWLOCK to one reader/writer protocol in IMPL. Each public member wraps
  // the guard's lock in an ops object and hands it, with the guard's m_bLocked flag, to Acquire,
  // ReleaseHold or CountOf. The arguments after the flag say write or read, timed or not, and the
  // timeout in ms. An ops object gives the protocol the lock's count, its writer's identity and
  // its state, entry and token locks. MutexOps takes its lock steps from IMPL::MutexSteps, while
  // FastOps maps them onto FAST_PCLOCK and FAST_LOCK calls, spinning or plainly blocking by its
  // spin flag.
  explicit MutexOps(CRWLock& lock) : IMPL::MutexSteps<CRWLock>(lock) {}
  int64_t& Count() { return l.m_nCount; }
  // The thread holding the write lock is recognised here, which lets it take further holds inside
  // that write hold.
  bool IsWriter() { return pthread_equal(l.m_writer, GetCurrentThreadId()) != 0; }
  void SetWriter() { l.m_writer = GetCurrentThreadId(); }
};

// ---- FAST_RWLOCK ----------------------------------------------------------------
struct FastOps {
  FAST_RWLOCK& l;
  // True only on the SpinReadLock, SpinWriteLock and SpinUnlock paths.
  bool spin;
  // Every blocking take spins first in the spin forms.
  template <class L>
  void Take(L& lock) {
    if (spin) {
      // Spins up to m_nSpinCount times before blocking; the timed steps below never spin.
      lock.SpinLock(l.m_nSpinCount);
    } else {
      lock.Lock();
    }
  }
  void LockState() { Take(l.m_lockState); }
  void UnlockState() { l.m_lockState.Unlock(); }
  void LockEntry() { Take(l.m_lockEntry); }
  bool TimedLockEntry(uint32_t ms) { return l.m_lockEntry.TimedLock(ms); }
  void UnlockEntry() { l.m_lockEntry.Unlock(); }
  void TakeToken() { Take(l.m_lockToken); }
  bool TimedTakeToken(uint32_t ms) { return l.m_lockToken.TimedLock(ms); }
  // The token is a FAST_LOCK, which has no owner, so the thread that gives it back need not be the
  // one that took it.
  void GiveToken() { l.m_lockToken.Unlock(); }
  int64_t& Count() { return l.m_nCount; }
  bool IsWriter() { return pthread_equal(l.m_writer, GetCurrentThreadId()) != 0; }
  void SetWriter() { l.m_writer = GetCurrentThreadId(); }
};

}  // namespace

// ---- CRWLock ----------------------------------------------------------------------

CRWLock::CRWLock() VN_THROWS(mutexExp, semExp)
    : m_lockState(false), m_lockEntry(false), m_nCount(0), m_writer(), m_lockToken(1, 1) {}

CRWLock::~CRWLock() VN_DTOR_THROWS {}

void CRWLock::ReadLock(CAutoRWLock<CRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  // The guard's lock is used, not this object.
  MutexOps ops{*g.m_pLock};
  Acquire(ops, g.m_bLocked, false, false, 0);
}

void CRWLock::WriteLock(CAutoRWLock<CRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  MutexOps ops{*g.m_pLock};
  Acquire(ops, g.m_bLocked, true, false, 0);
}

void CRWLock::TimedReadLock(CAutoRWLock<CRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  MutexOps ops{*g.m_pLock};
  Acquire(ops, g.m_bLocked, false, true, ms);
}

void CRWLock::TimedWriteLock(CAutoRWLock<CRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  MutexOps ops{*g.m_pLock};
  Acquire(ops, g.m_bLocked, true, true, ms);
}

void CRWLock::Unlock(CAutoRWLock<CRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&) {
  MutexOps ops{*g.m_pLock};
  ReleaseHold(ops, g.m_bLocked);
}

int64_t CRWLock::GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return CountOf(MutexOps{*this});
}

// ---- FAST_RWLOCK ------------------------------------------------------------------

void FAST_RWLOCK::ReadLock(CAutoRWLock<FAST_RWLOCK>& g) {
  FastOps ops{*g.m_pLock, false};
  Acquire(ops, g.m_bLocked, false, false, 0);
}

void FAST_RWLOCK::WriteLock(CAutoRWLock<FAST_RWLOCK>& g) {
  FastOps ops{*g.m_pLock, false};
  Acquire(ops, g.m_bLocked, true, false, 0);
}

void FAST_RWLOCK::TimedReadLock(CAutoRWLock<FAST_RWLOCK>& g, uint32_t ms) {
  FastOps ops{*g.m_pLock, false};
  Acquire(ops, g.m_bLocked, false, true, ms);
}

void FAST_RWLOCK::TimedWriteLock(CAutoRWLock<FAST_RWLOCK>& g, uint32_t ms) {
  FastOps ops{*g.m_pLock, false};
  Acquire(ops, g.m_bLocked, true, true, ms);
}

void FAST_RWLOCK::SpinReadLock(CAutoSpinRWLock<FAST_RWLOCK>& g) {
  FastOps ops{*g.m_pLock, true};
  Acquire(ops, g.m_bLocked, false, false, 0);
}

void FAST_RWLOCK::SpinWriteLock(CAutoSpinRWLock<FAST_RWLOCK>& g) {
  FastOps ops{*g.m_pLock, true};
  Acquire(ops, g.m_bLocked, true, false, 0);
}

void FAST_RWLOCK::Unlock(CAutoRWLock<FAST_RWLOCK>& g) VN_THROWS(syncExp, abi::__forced_unwind&) {
  // Plain release; SpinUnlock differs only in spinning on the locks the release takes.
  FastOps ops{*g.m_pLock, false};
  ReleaseHold(ops, g.m_bLocked);
}

void FAST_RWLOCK::SpinUnlock(CAutoSpinRWLock<FAST_RWLOCK>& g)
    VN_THROWS(syncExp, abi::__forced_unwind&) {
  FastOps ops{*g.m_pLock, true};
  ReleaseHold(ops, g.m_bLocked);
}

int64_t FAST_RWLOCK::GetCount() { return CountOf(FastOps{*this, false}); }

}  // namespace Vorn
