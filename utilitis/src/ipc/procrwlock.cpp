// The reader/writer lock between processes: the protocol of the in-process
// lock (sync_impl.h) within the process, over the kernel's locks of one
// named object between processes.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the protocol of the in-process lock
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {

// The process's part: the in-process lock (as CRWLock's) and the object's
// open description, whose kernel locks stand for the process's holds.
// Every part is on a list of the process, so that a forked child gets
// descriptions of its own at once (see ReopenInChild).
struct CProcRWLock::Local {
  int fd;
  pid_t own;      // the process whose own description fd is
  bool retired;   // a parent's part in a child: kept, never used
  Local* prev;
  Local* next;
  CMutex state;
  CMutex entry;
  CSem token;
  int64_t count;
  pthread_t writer;
  explicit Local(int f)
      : fd(f), own(getpid()), retired(false), prev(nullptr), next(nullptr), state(false),
        entry(false), token(1, 1), count(0), writer() {}
};

namespace {

// The bytes of the object that are locked (the object's contents are only
// its layout mark): the entry, the holds, its set-up, and its users (each
// open description holds it shared; the last one alone can take it
// exclusive, and only it removes the name).
enum : off_t { kEntryAt = 1024, kHoldAt = 1025, kSetUpAt = 1026, kUsersAt = 1027 };
// The layout mark, the object's only contents: the layout, then the
// release (the first one's ended "D1").
const char kMark[8] = {'V', 'N', 'R', 'W', 'O', 'F', char(IMPL::kReleaseMajor),
                       char(IMPL::kReleaseMinor)};
const char kSuffix[] = ".rwlock";

[[noreturn]] void ThrowSetUp(const char* what, const char* name, int err) {
  CExpMsg msg("CProcRWLock::CProcRWLock", what);
  msg.Add("name", stringEx(name));
  if (err) msg.AddSysError(err);
  throw mutexExp(msg.Str(), kMutexErrCreate);
}

// Under the set-up lock (which the kernel drops if its holder dies, so any
// opener may finish a set-up that a dead one began): an empty object gets
// the mark; one with other contents is another layout's and refused.
void SetUp(int fd, const char* name) {
  if (!IMPL::OfdLock(fd, kSetUpAt, F_WRLCK, IMPL::kSetUpWaitMs, "CProcRWLock::CProcRWLock"))
    ThrowSetUp("the lock's object was held in its set-up past the wait", name, 0);
  auto setUp = IMPL::Guard([fd] { IMPL::OfdUnlock(fd, kSetUpAt, "CProcRWLock::CProcRWLock"); });
  struct stat st;
  if (fstat(fd, &st) != 0) ThrowSetUp("failed read the lock's object", name, errno);
  if (st.st_size == 0) {
    if (RetryInterrupted([&] { return pwrite(fd, kMark, sizeof kMark, 0); }) != ssize_t(sizeof kMark))
      ThrowSetUp("failed write the lock's object", name, errno);
    return;
  }
  char mark[sizeof kMark] = {};
  if (st.st_size != off_t(sizeof kMark) ||
      RetryInterrupted([&] { return pread(fd, mark, sizeof mark, 0); }) != ssize_t(sizeof mark) ||
      memcmp(mark, kMark, sizeof mark) != 0)
    ThrowSetUp("the name holds a lock of another layout", name, 0);
}

[[noreturn]] void ThrowUse(const char* what, const char* name, int err) {
  CExpMsg msg("CProcRWLock::CProcRWLock", what);
  msg.Add("name", stringEx(name));
  if (err) msg.AddSysError(err);
  throw mutexExp(msg.Str(), kMutexErrCreate);
}

// Opens or creates the object and counts the description among its users.
// An object whose name its last user removed meanwhile is given up for the
// one now under the name.
int OpenAsUser(stringEx& sysName, const char* name) {
  for (;;) {
    int fd = -1;
    CreateSharedMemoryObject(fd, sysName, O_RDWR, 0);
    bool used = false;
    try {
      used = IMPL::OfdLock(fd, kUsersAt, F_RDLCK, IMPL::kSetUpWaitMs, "CProcRWLock::CProcRWLock");
    } catch (...) {
      close(fd);
      throw;
    }
    struct stat st;
    const int err = !used ? 0 : fstat(fd, &st) != 0 ? errno : 0;
    if (used && err == 0 && st.st_nlink != 0) return fd;
    close(fd);
    if (!used) ThrowUse("the lock's object was held by its remover past the wait", name, 0);
    if (err != 0) ThrowUse("failed read the lock's object", name, err);
  }
}

// Closes the description; the last user first removes the name (while it
// holds the users' byte no one can have opened the object and be left on it
// unnamed: an opener waits and then finds it unlinked).
void CloseAsUser(int fd, const stringEx& sysName) {
  struct stat st;
  bool last = false;
  try {
    last = IMPL::OfdLock(fd, kUsersAt, F_WRLCK, 0, "CProcRWLock::~CProcRWLock");
  } catch (...) {
  }
  if (last && fstat(fd, &st) == 0 && st.st_nlink != 0 && shm_unlink(sysName.c_str()) != 0 &&
      errno != ENOENT) {
    const int err = errno;
    close(fd);
    throw mutexExp(CExpMsg("CProcRWLock::~CProcRWLock", "failed remove the lock's object")
                       .Add("name", sysName)
                       .AddSysError(err)
                       .Str(),
                   kMutexErrClose);
  }
  CloseAndRemoveSharedMemoryObject(fd, g_emptyStringEx);
}

// The steps of the protocol: the entry and the token are the in-process
// ones followed by the kernel's lock of the process, so one thread of a
// process deals with the kernel's lock at a time.
struct ProcOps {
  CProcRWLock::Local& l;
  short type;   // the kernel's lock that a hold of this acquisition needs
  static const char* Where() { return "CProcRWLock"; }
  void LockState() { l.state.Lock(); }
  void UnlockState() { l.state.UnLock(); }
  // The in-process step is taken; the kernel's step follows within what
  // is left of ms, or the in-process one is given back.
  template <class Back>
  bool Then(off_t at, short t, uint32_t ms, Back back) {
    bool taken = false;
    try {
      taken = IMPL::OfdLock(l.fd, at, t, ms, Where());
    } catch (...) {
      back();
      throw;
    }
    if (!taken) back();
    return taken;
  }
  void LockEntry() {
    l.entry.Lock();
    Then(kEntryAt, F_WRLCK, 0xFFFFFFFFu, [this] { l.entry.UnLock(); });
  }
  bool TimedLockEntry(uint32_t ms) {
    const IMPL::Budget budget(ms);
    if (!l.entry.TimedLock(ms)) return false;
    return Then(kEntryAt, F_WRLCK, budget.Left(), [this] { l.entry.UnLock(); });
  }
  void UnlockEntry() {
    auto entry = IMPL::Guard([this] { l.entry.UnLock(); });
    IMPL::OfdUnlock(l.fd, kEntryAt, Where());
  }
  void TakeToken() {
    l.token.P();
    Then(kHoldAt, type, 0xFFFFFFFFu, [this] { l.token.V(1); });
  }
  bool TimedTakeToken(uint32_t ms) {
    const IMPL::Budget budget(ms);
    if (!l.token.TimedWait(ms)) return false;
    return Then(kHoldAt, type, budget.Left(), [this] { l.token.V(1); });
  }
  // The kernel's lock goes first: once the token is back another thread
  // may take the kernel's lock again, which a later unlock would drop.
  void GiveToken() {
    auto token = IMPL::Guard([this] { l.token.V(1); });
    IMPL::OfdUnlock(l.fd, kHoldAt, Where());
  }
  int64_t& Count() { return l.count; }
  bool IsWriter() { return pthread_equal(l.writer, GetCurrentThreadId()) != 0; }
  void SetWriter() { l.writer = GetCurrentThreadId(); }
};

// The list of the process's parts, and the lock of the list and of the
// renewal of an inherited object's part. fork() takes it (prepare) so that
// the child finds the list whole.
pthread_mutex_t g_renewLock = PTHREAD_MUTEX_INITIALIZER;
CProcRWLock::Local* g_parts = nullptr;

void Link(CProcRWLock::Local* l) {
  l->next = g_parts;
  if (g_parts) g_parts->prev = l;
  g_parts = l;
}

void Unlink(CProcRWLock::Local* l) {
  (l->prev ? l->prev->next : g_parts) = l->next;
  if (l->next) l->next->prev = l->prev;
  l->prev = l->next = nullptr;
}

// "/proc/self/fd/N": the descriptor's link leads to the very object, not
// to a name. Written without the formatted output, which a child of a
// threaded parent may not call.
void FdPath(int fd, char (&path)[32]) {
  static const char kHead[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  do {
    digits[n++] = char('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  size_t at = sizeof kHead - 1;
  memcpy(path, kHead, at);
  while (n > 0) path[at++] = digits[--n];
  path[at] = 0;
}

// A new open description of the object that fd reaches, counted among its
// users; -1 with errno.
int Reopen(int fd) {
  char path[32];
  FdPath(fd, path);
  const int f = RetryInterrupted([&] { return open(path, O_RDWR | O_CLOEXEC); });
  if (f == -1) return -1;
  // The users' byte is held shared by the description reopened, so no one
  // holds it exclusive: the attempt fails only on an error.
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kUsersAt;
  fl.l_len = 1;
  if (fcntl(f, F_OFD_SETLK, &fl) == 0) return f;
  const int err = errno;
  close(f);
  errno = err;
  return -1;
}

// In a forked child (one thread, async-signal-safe calls only): every part
// gets a description of its own under the same descriptor, so that the
// parent's kernel locks never live on in a child that keeps its copy of
// the object and ends with the parent. A part whose reopening fails is
// reopened, or refused, when the child uses it.
void ReopenInChild() {
  const pid_t self = getpid();
  for (CProcRWLock::Local* l = g_parts; l; l = l->next) {
    if (l->retired) continue;
    const int fd = Reopen(l->fd);
    if (fd == -1) continue;
    if (dup3(fd, l->fd, O_CLOEXEC) == l->fd) l->own = self;
    close(fd);
  }
  pthread_mutex_unlock(&g_renewLock);
}

void RegisterForkHandlers() {
  pthread_atfork([] { pthread_mutex_lock(&g_renewLock); },
                 [] { pthread_mutex_unlock(&g_renewLock); }, ReopenInChild);
}

pthread_once_t g_forkOnce = PTHREAD_ONCE_INIT;

}  // namespace

// ---- CProcRWLock ------------------------------------------------------------------

CProcRWLock::CProcRWLock(const char* name)
    VN_THROWS(mutexExp, semExp, shmemExp, abi::__forced_unwind&)
    : m_pLocal(nullptr), m_pid(getpid()) {
  stringEx sysName = stringEx(name) + kSuffix;
  const int fd = OpenAsUser(sysName, name);
  try {
    SetUp(fd, name);
    pthread_once(&g_forkOnce, RegisterForkHandlers);
    m_pLocal = new Local(fd);
    pthread_mutex_lock(&g_renewLock);
    Link(m_pLocal);
    pthread_mutex_unlock(&g_renewLock);
  } catch (...) {
    try {
      CloseAsUser(fd, sysName);
    } catch (...) {
    }
    throw;
  }
  m_strName = sysName;
}

CProcRWLock::~CProcRWLock() VN_DTOR_THROWS {
  // Closing the description gives its kernel locks back. A child's copy
  // that was never used keeps its parent's part (its mutexes may be held
  // by threads the child does not have) and leaves the name to its parent.
  pthread_mutex_lock(&g_renewLock);
  Local* const local = m_pLocal;
  const bool ours = m_pid == getpid();
  if (ours)
    Unlink(local);
  else
    local->retired = true;
  pthread_mutex_unlock(&g_renewLock);
  const int fd = local->fd;
  // A description still shared with the parent (its reopening failed) is
  // only closed: its users' lock is the parent's.
  const bool own = local->own == getpid();
  if (ours) delete local;
  if (!own) {
    close(fd);
  } else if (std::uncaught_exception()) {
    try {
      CloseAsUser(fd, m_strName);
    } catch (...) {
    }
  } else {
    CloseAsUser(fd, m_strName);
  }
}

// A child that inherited the object gets a new process part, holding
// nothing, over a description of its own (made at the fork, or here when
// that failed). The parent's part is kept as it is (its mutexes may have
// been held by threads the child does not have).
CProcRWLock::Local* CProcRWLock::_Local() VN_THROWS(mutexExp, semExp) {
  const pid_t self = getpid();
  if (__atomic_load_n(&m_pid, __ATOMIC_ACQUIRE) == self) return m_pLocal;
  pthread_mutex_lock(&g_renewLock);
  auto renew = IMPL::Guard([] { pthread_mutex_unlock(&g_renewLock); });
  if (__atomic_load_n(&m_pid, __ATOMIC_ACQUIRE) == self) return m_pLocal;
  Local* const old = m_pLocal;
  int fd = old->fd;
  if (old->own != self) {
    fd = Reopen(old->fd);
    const int err = fd == -1 ? errno : IMPL::ForeignObject(fd);
    if (err != 0) {
      if (fd != -1) close(fd);
      throw mutexExp(CExpMsg("CProcRWLock", "failed open the lock's object again in a child")
                         .AddSysError(err, IMPL::kForeignErrs)
                         .Str(),
                     kMutexErrCreate);
    }
  }
  Local* local = new Local(fd);
  if (fd != old->fd) close(old->fd);
  old->retired = true;
  Link(local);
  m_pLocal = local;
  __atomic_store_n(&m_pid, self, __ATOMIC_RELEASE);
  return local;
}

void CProcRWLock::ReadLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock->_Local(), F_RDLCK};
  IMPL::Acquire(ops, g.m_bLocked, false, false, 0);
  g.m_nPid = getpid();
}

void CProcRWLock::WriteLock(CAutoRWLock<CProcRWLock>& g)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock->_Local(), F_WRLCK};
  IMPL::Acquire(ops, g.m_bLocked, true, false, 0);
  g.m_nPid = getpid();
}

void CProcRWLock::TimedReadLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock->_Local(), F_RDLCK};
  IMPL::Acquire(ops, g.m_bLocked, false, true, ms);
  g.m_nPid = getpid();
}

void CProcRWLock::TimedWriteLock(CAutoRWLock<CProcRWLock>& g, uint32_t ms)
    VN_THROWS(mutexExp, semExp, abi::__forced_unwind&) {
  ProcOps ops{*g.m_pLock->_Local(), F_WRLCK};
  IMPL::Acquire(ops, g.m_bLocked, true, true, ms);
  g.m_nPid = getpid();
}

void CProcRWLock::Unlock(CAutoRWLock<CProcRWLock>& g) VN_THROWS(syncExp, abi::__forced_unwind&) {
  // A guard copied into a child by fork holds nothing there: the hold is
  // its parent's, and the child's count is the child's own holds.
  if (g.m_bLocked && g.m_nPid != getpid()) {
    g.m_bLocked = false;
    return;
  }
  Local* local = nullptr;
  try {
    local = g.m_pLock->_Local();
  } catch (...) {
    // A guard ending while another exception propagates drops its failure.
    RethrowIfCancel();
    if (std::uncaught_exception()) return;
    throw;
  }
  ProcOps ops{*local, F_UNLCK};
  IMPL::ReleaseHold(ops, g.m_bLocked);
}

int64_t CProcRWLock::GetCount() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return IMPL::CountOf(ProcOps{*_Local(), F_UNLCK});
}

}  // namespace Vorn
