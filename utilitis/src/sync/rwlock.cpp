// Reader/writer locks: over CMutex and CSem, over named mutexes and a named
// semaphore, and over the fast locks. One protocol, one template; each lock
// supplies its steps.
#include "sync/sync.h"
#include "time/time.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {

namespace {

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

// The acquisition protocol. Ops gives the steps: LockState, UnlockState,
// LockEntry, TimedLockEntry(ms), UnlockEntry, TakeToken, TimedTakeToken(ms),
// GiveToken, Count() (a reference), IsWriter(), SetWriter().
template <class Ops>
void Acquire(Ops& ops, bool& locked, bool write, bool timed, uint32_t ms) {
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
    if (!ops.TimedLockEntry(ms)) return;
  } else {
    ops.LockEntry();
  }
  auto entry = Guard([&ops] { ops.UnlockEntry(); });
  ops.LockState();
  auto state = Guard([&ops] { ops.UnlockState(); });
  int64_t& count = ops.Count();
  if (count == 0) {
    // Free: the token is free to the holder of the entry lock.
    ops.TakeToken();
    count = write ? -1 : 1;
    if (write) ops.SetWriter();
    locked = true;
    return;
  }
  if (!write && count > 0) {
    ++count;
    locked = true;
    return;
  }
  // Wait for the token with the state lock released.
  state.Release();
  if (timed) {
    locked = ops.TimedTakeToken(ms);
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
    count = count > 0 ? count - 1 : count + 1;
    if (count == 0) ops.GiveToken();
  } catch (...) {
    RethrowIfCancel();
    if (!unwinding) throw;
  }
}

// ---- CRWLock and CProcRWLock ------------------------------------------------------
// The steps over a state mutex, an entry mutex and a token semaphore; the
// two locks differ only in where the count and the writer live.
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

struct MutexOps : MutexSteps<CRWLock> {
  explicit MutexOps(CRWLock& lock) : MutexSteps<CRWLock>(lock) {}
  int64_t& Count() { return l.m_nCount; }
  bool IsWriter() { return pthread_equal(l.m_writer, GetCurrentThreadId()) != 0; }
  void SetWriter() { l.m_writer = GetCurrentThreadId(); }
};

struct ProcOps : MutexSteps<CProcRWLock> {
  CProcRWLock::Shared* s;
  ProcOps(CProcRWLock& lock, CProcRWLock::Shared* shared)
      : MutexSteps<CProcRWLock>(lock), s(shared) {}
  int64_t& Count() { return s->m_nCount; }
  bool IsWriter() {
    return pthread_equal(s->m_writer, GetCurrentThreadId()) != 0 && s->m_writerPid == getpid();
  }
  void SetWriter() {
    s->m_writer = GetCurrentThreadId();
    s->m_writerPid = getpid();
  }
};

// ---- FAST_RWLOCK ----------------------------------------------------------------
struct FastOps {
  FAST_RWLOCK& l;
  bool spin;
  // Every blocking take spins first in the spin forms.
  template <class L>
  void Take(L& lock) {
    if (spin) {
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
  void GiveToken() { l.m_lockToken.Unlock(); }
  int64_t& Count() { return l.m_nCount; }
  bool IsWriter() { return pthread_equal(l.m_writer, GetCurrentThreadId()) != 0; }
  void SetWriter() { l.m_writer = GetCurrentThreadId(); }
};

template <class Ops>
int64_t CountOf(Ops ops) {
  ops.LockState();
  auto state = Guard([&ops] { ops.UnlockState(); });
  return ops.Count();
}

}  // namespace

// ---- CRWLock ----------------------------------------------------------------------

CRWLock::CRWLock() VN_THROWS(mutexExp, semExp)
    : m_lockState(false), m_lockEntry(false), m_nCount(0), m_writer(), m_lockToken(1, 1) {}

CRWLock::~CRWLock() VN_DTOR_THROWS {}

void CRWLock::ReadLock(CAutoRWLock<CRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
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

// ---- CProcRWLock ------------------------------------------------------------------

CProcRWLock::CProcRWLock(const char* name)
    VN_THROWS(mutexExp, semExp, shmemExp, abi::__forced_unwind&)
    : m_lockState(false, (stringEx(name) + ".state").c_str()),
      m_lockEntry(false, (stringEx(name) + ".entry").c_str()),
      m_lockToken(1, 1, (stringEx(name) + ".token").c_str()),
      m_shared((stringEx(name) + ".rw").c_str(), sizeof(Shared), 3, nullptr) {
  // A new block reads as the free lock (count 0); an opener waits until its
  // creator has given it its size.
  const int fd = m_shared.GetDescriptor();
  const bool sized = IMPL::PollUntil(
      [fd] {
        struct stat st;
        return fstat(fd, &st) == 0 && uint64_t(st.st_size) >= sizeof(Shared);
      },
      IMPL::kSetUpWaitMs);
  if (!sized)
    throw mutexExp(CExpMsg("CProcRWLock::CProcRWLock", "the shared state was never set up")
                       .Add("name", name)
                       .Str(),
                   1);
}

CProcRWLock::~CProcRWLock() VN_DTOR_THROWS {}

void CProcRWLock::ReadLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  Acquire(ops, g.m_bLocked, false, false, 0);
}

void CProcRWLock::WriteLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  Acquire(ops, g.m_bLocked, true, false, 0);
}

void CProcRWLock::TimedReadLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  Acquire(ops, g.m_bLocked, false, true, ms);
}

void CProcRWLock::TimedWriteLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  Acquire(ops, g.m_bLocked, true, true, ms);
}

void CProcRWLock::Unlock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  ReleaseHold(ops, g.m_bLocked);
}

int64_t CProcRWLock::GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return CountOf(ProcOps{*this, _Shared()});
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
