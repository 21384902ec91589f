// The reader/writer lock between processes: the protocol of the in-process
// lock (sync_impl.h) over named mutexes, a named semaphore and a shared
// block for the count, the writer and each process's holds.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the protocol of the in-process lock

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace Vorn {

namespace {

// A process's start time (field 22 of /proc/<pid>/stat, clock ticks after
// boot) and whether it is a zombie; false when /proc does not show it.
bool ReadStart(pid_t pid, uint64_t& start, bool& zombie) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold any character: the fields follow its last ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  char state = 0;
  unsigned long long ticks = 0;
  if (sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &state, &ticks) != 2)
    return false;
  start = ticks;
  zombie = state == 'Z' || state == 'X';
  return true;
}

// This process's start time, read again after a fork.
uint64_t SelfStart() {
  static thread_local pid_t s_pid = 0;
  static thread_local uint64_t s_start = 0;
  const pid_t pid = getpid();
  if (s_pid != pid) {
    bool zombie;
    if (!ReadStart(pid, s_start, zombie)) s_start = 0;
    s_pid = pid;
  }
  return s_start;
}

// Whether the process recorded as (pid, start) still runs. One that /proc
// hides from us counts as running.
bool Alive(int32_t pid, uint64_t start) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t now = 0;
  bool zombie = false;
  if (!ReadStart(pid, now, zombie)) return true;
  return !zombie && (start == 0 || now == start);
}

int64_t Magnitude(int64_t v) { return v < 0 ? -v : v; }

// The steps over the named parts. Every change of the count is made under
// the state mutex and noted in the caller's process record before the
// mutex is given back; a wait for the token looks for dead holders.
struct ProcOps : IMPL::MutexSteps<CProcRWLock> {
  CProcRWLock::Shared* s;
  int64_t before = 0;   // the count when the state mutex was taken
  bool stateHeld = false;
  ProcOps(CProcRWLock& lock, CProcRWLock::Shared* shared)
      : IMPL::MutexSteps<CProcRWLock>(lock), s(shared) {}
  int64_t& Count() { return s->m_nCount; }
  bool IsWriter() {
    return pthread_equal(s->m_writer, GetCurrentThreadId()) != 0 && s->m_writerPid == getpid() &&
           s->m_writerStart == SelfStart();
  }
  void SetWriter() {
    s->m_writer = GetCurrentThreadId();
    s->m_writerPid = getpid();
    s->m_writerStart = SelfStart();
  }
  void LockState() {
    l.m_lockState.Lock();
    stateHeld = true;
    before = s->m_nCount;
  }
  void UnlockState() {
    Note(Magnitude(s->m_nCount) - Magnitude(before));
    before = s->m_nCount;
    stateHeld = false;
    l.m_lockState.UnLock();
  }
  // Adds delta holds to this process's record.
  void Note(int64_t delta) {
    if (delta == 0) return;
    const int32_t pid = getpid();
    const uint64_t start = SelfStart();
    CProcRWLock::Holder* free = nullptr;
    for (CProcRWLock::Holder& h : s->m_holders) {
      if (h.m_nHolds != 0 && h.m_pid == pid && h.m_start == start) {
        h.m_nHolds += delta;
        if (h.m_nHolds <= 0) h = CProcRWLock::Holder();
        return;
      }
      if (!free && h.m_nHolds == 0) free = &h;
    }
    // No record: a first hold, or a release of a hold nobody recorded.
    if (delta > 0 && free) *free = CProcRWLock::Holder{pid, start, delta};
  }
  // Under the state mutex: takes the holds of dead processes off the count,
  // and gives the token back when that frees the lock.
  void TakeBackFromDead() {
    int64_t& count = s->m_nCount;
    for (CProcRWLock::Holder& h : s->m_holders) {
      if (h.m_nHolds == 0 || Alive(h.m_pid, h.m_start)) continue;
      const int64_t gone = std::min(h.m_nHolds, Magnitude(count));
      h = CProcRWLock::Holder();
      if (gone == 0) continue;
      count = count > 0 ? count - gone : count + gone;
      if (count == 0) l.m_lockToken.V(1);
    }
    before = count;
  }
  void Recover() {
    LockState();
    auto state = IMPL::Guard([this] { UnlockState(); });
    TakeBackFromDead();
  }
  // With the state mutex held the count is 0 and the token is free to the
  // holder of the entry mutex; a holder that died between its count and its
  // token may have kept it, which the count overrules. Without, the wait.
  void TakeToken() {
    if (stateHeld) {
      l.m_lockToken.TryP();
      return;
    }
    TimedTakeToken(0xFFFFFFFFu);
  }
  bool TimedTakeToken(uint32_t ms) {
    if (l.m_lockToken.TryP()) return true;
    const bool bounded = ms != 0xFFFFFFFFu;
    const timespec deadline = IMPL::DeadlineAfterMs(bounded ? ms : 0);
    for (;;) {
      Recover();
      if (!bounded) {
        if (l.m_lockToken.TimedWait(uint32_t(CProcRWLock::kRecoverSliceMs))) return true;
        continue;
      }
      const timespec slice = IMPL::DeadlineAfterMs(CProcRWLock::kRecoverSliceMs);
      const bool last = slice.tv_sec > deadline.tv_sec ||
                        (slice.tv_sec == deadline.tv_sec && slice.tv_nsec >= deadline.tv_nsec);
      if (l.m_lockToken.TimedWait(last ? deadline : slice)) return true;
      if (last) return false;
    }
  }
};

}  // namespace

// ---- CProcRWLock ------------------------------------------------------------------

CProcRWLock::CProcRWLock(const char* name)
    VN_THROWS(mutexExp, semExp, shmemExp, abi::__forced_unwind&)
    : m_lockState(false, (stringEx(name) + ".state").c_str()),
      m_lockEntry(false, (stringEx(name) + ".entry").c_str()),
      m_lockToken(1, 1, (stringEx(name) + ".token").c_str()),
      m_shared((stringEx(name) + ".holders").c_str(), sizeof(Shared), 3, nullptr) {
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
                   kMutexErrCreate);
}

CProcRWLock::~CProcRWLock() VN_DTOR_THROWS {}

void CProcRWLock::ReadLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  IMPL::Acquire(ops, g.m_bLocked, false, false, 0);
}

void CProcRWLock::WriteLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  IMPL::Acquire(ops, g.m_bLocked, true, false, 0);
}

void CProcRWLock::TimedReadLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  IMPL::Acquire(ops, g.m_bLocked, false, true, ms);
}

void CProcRWLock::TimedWriteLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  IMPL::Acquire(ops, g.m_bLocked, true, true, ms);
}

void CProcRWLock::Unlock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock, g.m_pLock->_Shared()};
  IMPL::ReleaseHold(ops, g.m_bLocked);
}

int64_t CProcRWLock::GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return IMPL::CountOf(ProcOps{*this, _Shared()});
}

}  // namespace Vorn
