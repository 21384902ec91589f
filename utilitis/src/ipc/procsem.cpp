// Named counting semaphore.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the steps the in-process forms share
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn {

namespace {

const ErrText kOpenErrs[] = {
    {ENOENT, "the named semaphore does not exist"},
    {EACCES, "access denied"},
    {EEXIST, "the named semaphore already exists"},
    {EINVAL, "unsupport name or value is too big"},
    {ENFILE, "too many semaphores are currently open in the system"},
    {EMFILE, "too many file descriptors are currently open in this process"},
    {ENOSPC, "there is insufficient space for the creation of the new named semaphore"},
    {ENAMETOOLONG, "semaphore name is too long"},
    {0, nullptr}};
const ErrText kCloseErrs[] = {{EINVAL, "current object is not a valid semaphore"}, {0, nullptr}};
const ErrText kUnlinkErrs[] = {
    {EACCES, "access denied"}, {ENAMETOOLONG, "semaphore name is too long"}, {0, nullptr}};
[[noreturn]] void ThrowNamed(const char* where, const stringEx& name, int err, uint32_t code) {
  throw semExp(CExpMsg(where, "failed create named semaphore")
                   .Add("semaphore name", name)
                   .AddSysError(err, kOpenErrs)
                   .Str(),
               code);
}

bool SemFailed(sem_t* h) { return h == SEM_FAILED; }

// Where the C library keeps a named semaphore "/x": the file "sem.x" of the
// shared-memory folder. Its owner is checked through a descriptor of that
// file, as the library gives no descriptor of its own.
const char kSemFilePrefix[] = "/dev/shm/sem.";

int OpenSemFile(const stringEx& sysName) {
  const stringEx path = stringEx(kSemFilePrefix) + stringEx(sysName.c_str() + 1);
  return RetryInterrupted(
      [&] { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
}

[[noreturn]] void ThrowForeign(const char* where, const stringEx& name, int err, uint32_t code) {
  throw semExp(CExpMsg(where, err == EPERM ? "the named semaphore belongs to another user"
                                          : "the named semaphore is refused")
                   .Add("semaphore name", name)
                   .AddSysError(err, IMPL::kForeignErrs)
                   .Str(),
               code);
}

// Whether the file under the name is the caller's, and which it is.
int CheckSemFile(const stringEx& sysName, struct stat& st) {
  const int fd = OpenSemFile(sysName);
  if (fd == -1) return errno;
  int err = IMPL::ForeignObject(fd);
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  close(fd);
  return err;
}

// Opens an existing semaphore of the caller's: its file is checked before
// and after the open; the same file both times is the one opened, as no
// other user can remove or replace the caller's file in the sticky folder.
// SEM_FAILED with errno ENOENT when there is none.
sem_t* OpenOwn(const stringEx& sysName, const char* where, uint32_t code) {
  struct stat before, after;
  int err = CheckSemFile(sysName, before);
  if (err == ENOENT) return SEM_FAILED;
  if (err != 0) ThrowForeign(where, sysName, err, code);
  sem_t* h = RetryInterrupted([&] { return sem_open(sysName.c_str(), 0); }, SemFailed);
  if (h == SEM_FAILED) return SEM_FAILED;
  err = CheckSemFile(sysName, after);
  if (err == 0 && (before.st_dev != after.st_dev || before.st_ino != after.st_ino)) err = ESTALE;
  if (err != 0) {
    sem_close(h);
    ThrowForeign(where, sysName, err, code);
  }
  return h;
}

// A name holding a NUL, which the system would cut there, is refused.
void PrepareName(stringEx& name, const char* where, uint32_t code) {
  if (IMPL::PrepareSysName(name)) return;
  throw semExp(CExpMsg(where, "the semaphore's name holds a NUL")
                   .Add("semaphore name", name)
                   .AddSysError(EINVAL, IMPL::kNulNameErrs)
                   .Str(),
               code);
}

// Opens the semaphore or creates it with the initial count; true when the
// creating call opened it. A new one is its owner's only.
bool CreateNamedSemaphore(sem_t*& handle, stringEx& name, uint32_t nInitial) {
  PrepareName(name, "CreateNamedSemaphore", kSemErrCreate);
  for (;;) {
    sem_t* h = OpenOwn(name, "CreateNamedSemaphore", kSemErrCreate);
    if (h != SEM_FAILED) {
      handle = h;
      return false;
    }
    if (errno != ENOENT) ThrowNamed("CreateNamedSemaphore", name, errno, kSemErrCreate);
    h = RetryInterrupted(
        [&] { return sem_open(name.c_str(), O_CREAT | O_EXCL, mode_t(IMPL::kNamedMode), nInitial); },
        SemFailed);
    if (h == SEM_FAILED) {
      if (errno == EEXIST) continue;   // another creator came first: open it
      ThrowNamed("CreateNamedSemaphore", name, errno, kSemErrCreate);
    }
    // Its owner's only, whatever the umask left of the mode.
    const int fd = OpenSemFile(name);
    int err = fd == -1 ? errno : IMPL::ForeignObject(fd);
    if (err == 0 && fchmod(fd, IMPL::kNamedMode) != 0) err = errno;
    if (fd != -1) close(fd);
    if (err != 0) {
      sem_close(h);
      sem_unlink(name.c_str());
      ThrowForeign("CreateNamedSemaphore", name, err, kSemErrCreate);
    }
    handle = h;
    return true;
  }
}

void OpenNamedSemaphore(sem_t*& handle, stringEx& name) {
  PrepareName(name, "OpenNamedSemaphore", kSemErrOpen);
  sem_t* h = OpenOwn(name, "OpenNamedSemaphore", kSemErrOpen);
  if (h == SEM_FAILED) ThrowNamed("OpenNamedSemaphore", name, errno, kSemErrOpen);
  handle = h;
}

[[noreturn]] void ThrowUnconvertible(const wchar_t* name) {
  throw semExp(CExpMsg("CProcSem::CProcSem", "the name does not convert exactly to the system encoding")
                   .Add("semaphore name", WCToSys(wstringEx(name)))
                   .Str(),
               kSemErrOpen);
}

stringEx SysName(const wchar_t* name) {
  stringEx sys;
  if (!IMPL::WideSysName(name, sys)) ThrowUnconvertible(name);
  return sys;
}

}  // namespace

void CProcSem::_CreateOrOpen(const stringEx& name, uint32_t nInitial) VN_THROWS(semExp) {
  stringEx sysName(name);
  if (CreateNamedSemaphore(m_hSem, sysName, nInitial)) {
    m_strName = sysName;
    m_creatorPid = getpid();
  }
}

// A child that inherited the object is no creator: the name is its parent's.
const stringEx& CProcSem::GetName() const VN_NOTHROW {
  return m_creatorPid == getpid() ? m_strName : g_emptyStringEx;
}

CProcSem::CProcSem(uint32_t nInitial, uint32_t /*nMaximum: not enforced*/, const char* name)
    VN_THROWS(semExp)
    : m_hSem(SEM_FAILED), m_creatorPid(0) {
  _CreateOrOpen(stringEx(name), nInitial);
}

CProcSem::CProcSem(uint32_t nInitial, uint32_t /*nMaximum*/, const wchar_t* name)
    VN_THROWS(semExp)
    : m_hSem(SEM_FAILED), m_creatorPid(0) {
  _CreateOrOpen(SysName(name), nInitial);
}

CProcSem::CProcSem(const char* name) VN_THROWS(semExp) : m_hSem(SEM_FAILED), m_creatorPid(0) {
  stringEx sysName(name);
  OpenNamedSemaphore(m_hSem, sysName);
}

CProcSem::CProcSem(const wchar_t* name) VN_THROWS(semExp) : m_hSem(SEM_FAILED), m_creatorPid(0) {
  stringEx sysName = SysName(name);
  OpenNamedSemaphore(m_hSem, sysName);
}

CProcSem::~CProcSem() VN_DTOR_THROWS {
  if (sem_close(m_hSem) != 0) {
    const int err = errno;
    if (std::uncaught_exception()) return;
    // The name stays in the system.
    throw semExp(CExpMsg("CProcSem::~CProcSem", "failed close named semaphore")
                     .AddSysError(err, kCloseErrs)
                     .Str(),
                 kSemErrClose);
  }
  const stringEx& name = GetName();
  if (name.empty()) return;
  // A name that is already gone (another creator removed it) is no failure.
  if (sem_unlink(name.c_str()) != 0 && errno != ENOENT && !std::uncaught_exception()) {
    const int err = errno;
    throw semExp(CExpMsg("CProcSem::~CProcSem", "failed unlink the named semaphore")
                     .Add("semaphore name", m_strName)
                     .AddSysError(err, kUnlinkErrs)
                     .Str(),
                 kSemErrClose);
  }
}

bool CProcSem::P() VN_THROWS(semExp, abi::__forced_unwind&) {
  return IMPL::SemP(m_hSem, "CProcSem::P");
}

bool CProcSem::TryP() VN_THROWS(semExp) { return IMPL::SemTryP(m_hSem, "CProcSem::P"); }

bool CProcSem::TimedWait(uint32_t ms) VN_THROWS(semExp, abi::__forced_unwind&) {
  if (ms == 0) return TryP();
  if (ms == 0xFFFFFFFFu) return P();
  return TimedWait(IMPL::DeadlineAfterMs(ms));
}

bool CProcSem::TimedWait(const timespec& deadline) VN_THROWS(semExp, abi::__forced_unwind&) {
  return IMPL::SemTimedWait(m_hSem, deadline);
}

void CProcSem::V(uint32_t n) VN_THROWS(semExp) {
  IMPL::SemV(m_hSem, n, "CProcSem::V", "failed post named semaphore");
}

}  // namespace Vorn
