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
//   CProcRWLock        reader/writer lock over the kernel's locks of a
//                      named object; a dead holder's holds go with it
//
// Names are system text, handed to the system as an owned copy terminated
// at the name's length (a slice is cut there). A name holding a NUL, where
// the system would end it, is refused (EINVAL), never cut. A wide name is converted to
// the system encoding exactly or refused (in the C locale "caf\u00e9" and
// "caf\u00e8" would both become "caf?", one object): this puts the module
// above text conversion. Timeouts and deadlines follow sync.h.
//
// What a named object trusts: only a regular object of the caller's own
// effective user under that one name. An object under the name that
// another user owns, that is no regular object, that has a second name (a
// hard link), or a symbolic link under the name, is refused when it is
// opened, with the cause in the message (its owner could truncate it under
// the caller's mapping, which faults, or write what the caller keeps
// there). No open waits before that check: a FIFO under the name, whose
// open for reading or writing alone would wait for its other end, is
// refused at once. New objects are their owner's only (0600, whatever the
// umask), so no other user reads what a program keeps in them. Programs
// that share named objects run as one user; to share with another user's
// processes, run those parts under a common user id. A name of the caller's
// own user stays the caller's: no other user can remove or replace it in
// the system's shared-memory folder.
//
// What a kill, a stop or a fork can still do, per family: a semaphore has
// no owner, so a count taken by a process that dies is not given back; a
// robust mutex goes to the next locker when its holder dies; the event and
// the reader/writer lock hold nothing a killed party leaves held (see
// each). A stopped party keeps what it holds: blocking calls wait for it,
// timed calls end by their deadline. A creator killed before it set up a
// mutex or an event leaves its name unusable to openers (refused after the
// set-up wait, measured by the clock) until the name is removed; a killed
// creator leaves its name in the system. A forked child's copy of an
// object is no creator: its end never removes the name its parent made.
#ifndef VORN_IPC_IPC_H
#define VORN_IPC_IPC_H

#include "strings/exspec.h"
#include "strings/strings.h"
#include "sync/sync.h"

#include <cxxabi.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>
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
// enforced. The C library keeps the semaphore in the file "sem." + name of
// the system's shared-memory folder (/dev/shm); its owner is checked through
// that file, before and after the open.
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

  // The system name when this object created the semaphore, else empty
  // (also in a child that inherited the object).
  const stringEx& GetName() const VN_NOTHROW;

 private:
  CProcSem(const CProcSem&) = delete;
  CProcSem& operator=(const CProcSem&) = delete;
  void _CreateOrOpen(const stringEx& name, uint32_t nInitial) VN_THROWS(semExp);

  sem_t* m_hSem;
  stringEx m_strName;
  pid_t m_creatorPid;   // the process that created it, which alone removes the name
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
  const stringEx& GetName() const VN_NOTHROW;
  bool IsCreator() const VN_NOTHROW;

 private:
  CShMem(const CShMem&) = delete;
  CShMem& operator=(const CShMem&) = delete;
  void _Create(stringEx name, uint64_t size, uint32_t access, void* hint) VN_THROWS(shmemExp);
  void _Open(stringEx name, uint32_t access, void* hint) VN_THROWS(shmemExp);

  int m_fd;
  void* m_pAddress;
  uint64_t m_nSize;
  stringEx m_strName;
  pid_t m_creatorPid;   // the process that created it, which alone removes the name
};

// Returns true when this call created the object; name gains its "/". The
// descriptor has the caller's flags (never waiting at the open is the
// call's own).
bool CreateSharedMemoryObject(int& fd, stringEx& name, int32_t flags, int64_t size)
    VN_THROWS(shmemExp);
// Returns the object's size; name gains its "/".
uint64_t OpenSharedMemoryObject(int& fd, stringEx& name, int32_t flags) VN_THROWS(shmemExp);
// Closes fd and, for a non-empty name, removes the object's name. A name
// refused (a NUL) leaves fd open: nothing is done.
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
// The block "name" holds the raised flag and a count of raises, each a word
// changed atomically; no lock guards them. Waiters sleep on the count
// itself (a futex word), not on a condition variable: a process-shared
// condition variable is left broken by a waiter that dies, while a sleeper
// on a futex leaves nothing behind. Raises, resets and the values seen are
// as with a condition variable. A party stopped (SIGSTOP, a debugger) or
// killed anywhere inside a call holds nothing that another party waits
// for: a timed wait ends by its deadline; a raise cut short by a kill
// before its wake reaches its waiters all the same, within 100 ms (no
// sleep lasts longer before the count is looked at again). A block of
// another layout (size or mark) is refused at once.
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
};

// ---------------------------------------------------------------------------
// CProcRWLock: reader/writer lock between processes (CAutoRWLock: sync.h)
// ---------------------------------------------------------------------------
// Between processes: locks the kernel keeps on the object "name.rwlock"
// (open-file-description locks, one open description per object): a
// shared lock while the object's process has read holds, an exclusive one
// while it has the write hold, and an exclusive entry lock that an
// acquisition holds until it is done, so that a writer that waits for
// readers stops new readers of every process. Within the process the
// object counts its holds as CRWLock does (sync.h), and takes or gives back
// the kernel's lock when its count leaves or returns to 0.
//
// What a kill or a stop does: the kernel drops a process's locks when it
// ends, so a holder or an acquirer killed at any point, however many,
// leaves nothing held. A stopped holder keeps its hold: blocking
// acquisitions wait for it, timed ones end by their deadline (they poll
// the kernel's lock, so a blocking waiter may come first). GetCount counts
// the holds taken through this object only. A forked child gets an open
// description of its own for every such object at the fork, so its parent's
// holds go when the parent ends, whatever the child does; the child starts
// with none of them, and a guard it inherited gives back nothing there
// (the guard records the process that took its hold).
//
// What it trusts: the object of the caller's own user (others are
// refused), made its owner's only (0600); a block of another layout is
// refused at once. Programs that share a lock run as one user; a program
// that must share with another user's processes runs those parts under a
// common user id. Every object open on the name counts as its user (a
// shared kernel lock of its description); the last one to end removes the
// name, and an object made while the name was being removed opens the new
// one, so no two locks are ever in use under one name. A user killed leaves
// the name, which the next user takes up again.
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

  struct Local;

 private:
  CProcRWLock(const CProcRWLock&) = delete;
  CProcRWLock& operator=(const CProcRWLock&) = delete;
  Local* _Local() VN_THROWS(mutexExp, semExp);

  Local* m_pLocal;
  pid_t m_pid;   // the process m_pLocal serves
  stringEx m_strName;   // the system name when this object created it
};

}  // namespace Vorn

#endif
