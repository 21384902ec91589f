// The reader/writer lock between processes: the protocol of the in-process
// lock (sync_impl.h) over named mutexes, a named semaphore and a shared
// block for the count and the writer.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the protocol of the in-process lock

#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {

namespace {

struct ProcOps : IMPL::MutexSteps<CProcRWLock> {
  CProcRWLock::Shared* s;
  ProcOps(CProcRWLock& lock, CProcRWLock::Shared* shared)
      : IMPL::MutexSteps<CProcRWLock>(lock), s(shared) {}
  int64_t& Count() { return s->m_nCount; }
  bool IsWriter() {
    return pthread_equal(s->m_writer, GetCurrentThreadId()) != 0 && s->m_writerPid == getpid();
  }
  void SetWriter() {
    s->m_writer = GetCurrentThreadId();
    s->m_writerPid = getpid();
  }
};

}  // namespace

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
