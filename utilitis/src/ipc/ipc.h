// Named objects shared between processes.
//
// Families, in the order of this header:
//   exceptions         shmemExp (under ioExp); the others throw the
//                      exceptions of their in-process forms (sync/sync.h)
//   CProcSem           named counting semaphore
//   CShMem             named shared-memory object mapped into the process,
//                      and the object functions beneath it
//   CProcMutex         named recursive mutex
//   CProcEvent         named manual-reset event
//   CProcRWLock        reader/writer lock over named mutexes, a named
//                      semaphore and a shared block; a dead holder's holds
//                      are given back
//
// Names are system text; a wide name is converted with WCToSys, which puts
// this module above text conversion. Timeouts and deadlines follow sync.h.
#ifndef VORN_IPC_IPC_H
#define VORN_IPC_IPC_H

#include "strings/exspec.h"
#include "strings/strings.h"
#include "sync/sync.h"

#include <cxxabi.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

namespace Vorn {

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------
VN_DECLARE_EXP(shmemExp, ioExp);
enum : uint32_t {
  kShMemErrCreate = 1,     // create or set the size
  kShMemErrOpen = 2,       // open or read the size
  kShMemErrMap = 3,
  kShMemErrClose = 4       // close, remove the name or unmap
};

// ---------------------------------------------------------------------------
// CProcSem: named counting semaphore
// ---------------------------------------------------------------------------
// Names get a leading "/" when they lack one. The object that created the
// semaphore removes the name when it is destroyed. The maximum count is not
// enforced.
class CProcSem {
 public:
  // Create or open.
  CProcSem(uint32_t nInitial, uint32_t nMaximum, const char* name) VN_THROWS(semExp);
  CProcSem(uint32_t nInitial, uint32_t nMaximum, const wchar_t* name) VN_THROWS(semExp);
  // Open only.
  explicit CProcSem(const char* name) VN_THROWS(semExp);
  explicit CProcSem(const wchar_t* name) VN_THROWS(semExp);
  ~CProcSem() VN_DTOR_THROWS;

  bool P() VN_THROWS(semExp, abi::__forced_unwind&);
  bool TryP() VN_THROWS(semExp);
  bool TimedWait(uint32_t ms) VN_THROWS(semExp, abi::__forced_unwind&);
  bool TimedWait(const timespec& deadline) VN_THROWS(semExp, abi::__forced_unwind&);
  void V(uint32_t n = 1) VN_THROWS(semExp);

  // The system name when this object created the semaphore, else empty.
  const stringEx& GetName() const VN_NOTHROW { return m_strName; }

 private:
  CProcSem(const CProcSem&) = delete;
  CProcSem& operator=(const CProcSem&) = delete;
  void _CreateOrOpen(const stringEx& name, uint32_t nInitial) VN_THROWS(semExp);

  sem_t* m_hSem;
  stringEx m_strName;
};

// ---------------------------------------------------------------------------
// CShMem: a view of a named shared-memory object
// ---------------------------------------------------------------------------
// Access: a mmap protection (1 read, 2 write, 4 execute; 3 read and write)
// or kShMemPrivate, a private copy-on-write view. The name field is set only
// in the view that created the object; that view removes the name at its
// end. Creation is exclusive: of several processes racing on one missing
// name exactly one becomes the creator. A view of an existing object may not
// reach past the object's end (it would fault there): that is refused as a
// map failure (kShMemErrMap, EINVAL); an object still of length 0 is given its
// creator's set-up time to be sized first.
enum : uint32_t { kShMemPrivate = 0x40000000u };

class CShMem {
 public:
  // Create or open; maps size bytes.
  CShMem(const char* name, uint64_t size, uint32_t access, void* hint) VN_THROWS(shmemExp);
  CShMem(const wchar_t* name, uint64_t size, uint32_t access, void* hint) VN_THROWS(shmemExp);
  // Open only; maps the whole object.
  CShMem(const char* name, uint32_t access, void* hint) VN_THROWS(shmemExp);
  CShMem(const wchar_t* name, uint32_t access, void* hint) VN_THROWS(shmemExp);
  ~CShMem() VN_DTOR_THROWS;

  void* GetAddress() const VN_NOTHROW { return m_pAddress; }
  uint64_t GetSize() const VN_NOTHROW { return m_nSize; }
  int GetDescriptor() const VN_NOTHROW { return m_fd; }
  const stringEx& GetName() const VN_NOTHROW { return m_strName; }
  bool IsCreator() const VN_NOTHROW { return !m_strName.empty(); }

 private:
  CShMem(const CShMem&) = delete;
  CShMem& operator=(const CShMem&) = delete;
  void _Create(stringEx name, uint64_t size, uint32_t access, void* hint) VN_THROWS(shmemExp);
  void _Open(stringEx name, uint32_t access, void* hint) VN_THROWS(shmemExp);

  int m_fd;
  void* m_pAddress;
  uint64_t m_nSize;
  stringEx m_strName;
};

// Returns true when this call created the object; name gains its "/".
bool CreateSharedMemoryObject(int& fd, stringEx& name, int32_t flags, int64_t size)
    VN_THROWS(shmemExp);
// Returns the object's size; name gains its "/".
uint64_t OpenSharedMemoryObject(int& fd, stringEx& name, int32_t flags) VN_THROWS(shmemExp);
// Closes fd and, for a non-empty name, removes the object's name.
void CloseAndRemoveSharedMemoryObject(int fd, const stringEx& name) VN_THROWS(shmemExp);

// ---------------------------------------------------------------------------
// CProcMutex: named recursive mutex
// ---------------------------------------------------------------------------
// The shared block holds a process-shared, recursive and robust mutex: when
// its holder dies, the next locker takes it over. Only the view that created
// the block sets the mutex up (and applies initiallyOwned); others wait
// until it is set up. The creator destroys it and removes the name.
class CProcMutex {
 public:
  CProcMutex(bool initiallyOwned, const char* name) VN_THROWS(mutexExp, abi::__forced_unwind&);
  CProcMutex(bool initiallyOwned, const wchar_t* name)
      VN_THROWS(mutexExp, abi::__forced_unwind&);
  explicit CProcMutex(const char* name) VN_THROWS(mutexExp, abi::__forced_unwind&);
  explicit CProcMutex(const wchar_t* name) VN_THROWS(mutexExp, abi::__forced_unwind&);
  ~CProcMutex() VN_DTOR_THROWS;

  bool Lock() VN_THROWS(mutexExp, abi::__forced_unwind&);
  bool TryLock() VN_THROWS(mutexExp);
  bool TimedLock(uint32_t ms) VN_THROWS(mutexExp, abi::__forced_unwind&);
  bool TimedLock(const timespec& deadline) VN_THROWS(mutexExp, abi::__forced_unwind&);
  void UnLock() VN_THROWS(mutexExp);

  bool IsCreator() const VN_NOTHROW { return m_shm.IsCreator(); }
  pthread_mutex_t* _Mutex() const VN_NOTHROW;

 private:
  CProcMutex(const CProcMutex&) = delete;
  CProcMutex& operator=(const CProcMutex&) = delete;
  void _SetUp(bool initiallyOwned) VN_THROWS(mutexExp, abi::__forced_unwind&);
  void _AwaitSetUp() VN_THROWS(mutexExp, abi::__forced_unwind&);

  CShMem m_shm;
};

template <>
struct CLockOps<CProcMutex> {
  static void Lock(CProcMutex& l) { l.Lock(); }
  static bool TimedLock(CProcMutex& l, uint32_t ms) { return l.TimedLock(ms); }
  static void Unlock(CProcMutex& l) { l.UnLock(); }
};

// ---------------------------------------------------------------------------
// CProcEvent: named manual-reset event
// ---------------------------------------------------------------------------
// The block "name" holds the raised flag and a count of raises; the
// companion named mutex "name.lock" guards them. Waiters sleep on the count
// itself (a futex word), not on a condition variable: a process-shared
// condition variable is left broken by a waiter that dies (the next raises
// block, timed waits of other processes never end), while a sleeper on a
// futex leaves nothing behind. Raises, resets and the values seen are as
// with a condition variable. The companion mutex is robust: a process that
// dies inside a raise leaves it to the next user, the flag perhaps set
// without its waiters woken (the next raise wakes them).
class CProcEvent {
 public:
  CProcEvent(bool initiallyRaised, const char* name) VN_THROWS(eventExp, abi::__forced_unwind&);
  CProcEvent(bool initiallyRaised, const wchar_t* name)
      VN_THROWS(eventExp, abi::__forced_unwind&);
  explicit CProcEvent(const char* name) VN_THROWS(eventExp, abi::__forced_unwind&);
  explicit CProcEvent(const wchar_t* name) VN_THROWS(eventExp, abi::__forced_unwind&);
  ~CProcEvent() VN_DTOR_THROWS;

  void Raise() VN_THROWS(eventExp, abi::__forced_unwind&);
  void Reset() VN_THROWS(eventExp, abi::__forced_unwind&);
  bool IsRaised() VN_THROWS(eventExp, abi::__forced_unwind&);
  bool IsRaised(CEvent::MutexErrs) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&);

  bool Wait() VN_THROWS(eventExp, abi::__forced_unwind&);
  bool Wait(uint32_t ms) VN_THROWS(eventExp, abi::__forced_unwind&);
  bool Wait(const timespec& deadline) VN_THROWS(eventExp, abi::__forced_unwind&);
  bool Wait(CProcMutex& lock) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&);
  bool Wait(CProcMutex& lock, uint32_t ms) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&);
  bool Wait(CProcMutex& lock, const timespec& deadline)
      VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&);

  bool IsCreator() const VN_NOTHROW { return m_shm.IsCreator(); }

 private:
  struct Block;
  CProcEvent(const CProcEvent&) = delete;
  CProcEvent& operator=(const CProcEvent&) = delete;
  Block* _Block() const VN_NOTHROW;
  void _SetUp(bool initiallyRaised) VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&);
  void _AwaitSetUp() VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&);
  bool _IsRaised();
  template <class Ext>
  bool _Wait(Ext& ext, bool timed, uint32_t ms, const timespec* deadline);

  CShMem m_shm;
  CProcMutex m_lock;
};

// ---------------------------------------------------------------------------
// CProcRWLock: reader/writer lock between processes (CAutoRWLock: sync.h)
// ---------------------------------------------------------------------------
// Between processes: the named mutexes "name.state" and "name.entry", the
// named semaphore "name.token" and the shared block "name.holders" that holds
// the count and the writer (thread and process), so that holds taken through
// the objects of several processes are counted together.
//
// A process that dies holding the lock gives it back: the block records, for
// each process, how many holds it has, and an acquisition that would wait
// (it looks again every kRecoverSliceMs while it waits) takes a dead
// process's holds off the count under the state mutex, giving the token back
// when nothing is left. A process is told by its id and its start time from
// /proc/<pid>/stat, so a reused id is no holder. Limits: the processes must
// share one pid namespace; a process that /proc hides is taken to be alive;
// past kHolders processes holding the lock at once, further ones are not
// recorded and their holds are not recovered; a process that dies inside
// the few steps under the state mutex may leave one hold unrecorded; a
// child that releases a hold its parent took through an inherited object
// lowers the count but not the parent's record.
class CProcRWLock {
 public:
  explicit CProcRWLock(const char* name)
      VN_THROWS(mutexExp, semExp, shmemExp, abi::__forced_unwind&);
  ~CProcRWLock() VN_DTOR_THROWS;

  void ReadLock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void WriteLock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void TimedReadLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
      VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void TimedWriteLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
      VN_THROWS(mutexExp, semExp, abi::__forced_unwind&);
  void Unlock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&);

  int64_t GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&);

  enum : uint32_t { kHolders = 64, kRecoverSliceMs = 200 };
  // A process with holds: its id, its start time (clock ticks after boot,
  // 0 when unknown) and the number of its holds.
  struct Holder {
    int32_t m_pid;
    uint64_t m_start;
    int64_t m_nHolds;
  };
  struct Shared {
    int64_t m_nCount;
    pthread_t m_writer;
    int32_t m_writerPid;
    uint64_t m_writerStart;
    Holder m_holders[kHolders];
  };

  CProcMutex m_lockState;
  CProcMutex m_lockEntry;
  CProcSem m_lockToken;
  CShMem m_shared;

 private:
  CProcRWLock(const CProcRWLock&) = delete;
  CProcRWLock& operator=(const CProcRWLock&) = delete;
  Shared* _Shared() const VN_NOTHROW { return static_cast<Shared*>(m_shared.GetAddress()); }
};

}  // namespace Vorn

#endif
