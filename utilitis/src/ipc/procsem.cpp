// Named counting semaphore.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the steps the in-process forms share
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <fcntl.h>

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

sem_t* OpenExisting(const stringEx& name) {
  return RetryInterrupted([&] { return sem_open(name.c_str(), 0); }, SemFailed);
}

// Opens the semaphore or creates it with the initial count; true when the
// creating call opened it.
bool CreateNamedSemaphore(sem_t*& handle, stringEx& name, uint32_t nInitial) {
  IMPL::PrepareSysName(name);
  sem_t* h = OpenExisting(name);
  if (h != SEM_FAILED) {
    handle = h;
    return false;
  }
  h = RetryInterrupted([&] { return sem_open(name.c_str(), O_CREAT, 0666, nInitial); }, SemFailed);
  if (h == SEM_FAILED) ThrowNamed("CreateNamedSemaphore", name, errno, kSemErrCreate);
  handle = h;
  return true;
}

void OpenNamedSemaphore(sem_t*& handle, stringEx& name) {
  IMPL::PrepareSysName(name);
  sem_t* h = OpenExisting(name);
  if (h == SEM_FAILED) ThrowNamed("OpenNamedSemaphore", name, errno, kSemErrOpen);
  handle = h;
}

}  // namespace

namespace IMPL {

void PrepareSysName(stringEx& name) VN_NOTHROW {
  if (name.empty() || name[0] != '/') name.insert(size_t(0), "/");
}

}  // namespace IMPL

void CProcSem::_CreateOrOpen(const stringEx& name, uint32_t nInitial) VN_THROWS(semExp) {
  stringEx sysName(name.c_str());
  if (CreateNamedSemaphore(m_hSem, sysName, nInitial)) m_strName = sysName;
}

CProcSem::CProcSem(uint32_t nInitial, uint32_t /*nMaximum: not enforced*/, const char* name)
    VN_THROWS(semExp)
    : m_hSem(SEM_FAILED) {
  _CreateOrOpen(stringEx(name), nInitial);
}

CProcSem::CProcSem(uint32_t nInitial, uint32_t /*nMaximum*/, const wchar_t* name)
    VN_THROWS(semExp)
    : m_hSem(SEM_FAILED) {
  _CreateOrOpen(WCToSys(wstringEx(name)), nInitial);
}

CProcSem::CProcSem(const char* name) VN_THROWS(semExp) : m_hSem(SEM_FAILED) {
  stringEx sysName(name);
  OpenNamedSemaphore(m_hSem, sysName);
}

CProcSem::CProcSem(const wchar_t* name) VN_THROWS(semExp) : m_hSem(SEM_FAILED) {
  stringEx sysName = WCToSys(wstringEx(name));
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
  if (m_strName.empty()) return;
  // A name that is already gone (another creator removed it) is no failure.
  if (sem_unlink(m_strName.c_str()) != 0 && errno != ENOENT && !std::uncaught_exception()) {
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
