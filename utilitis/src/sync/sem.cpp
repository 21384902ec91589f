// Unnamed semaphore, and the semaphore steps the named one shares.
#include "sync/sync.h"
#include "sync/sync_impl.h"
#include "time/time.h"

#include <errno.h>

namespace Vorn {

namespace {

// Wraps an unnamed, process-private POSIX semaphore in CSem and supplies the waiting and posting
// steps, which take a raw sem_t and are shared with the named semaphore. Waits repeat on EINTR. An
// empty count in TryP and a passed deadline in the timed wait return false. Every other failure
// becomes a semExp whose text comes from the matching errno table.
const ErrText kInitErrs[] = {
    {EPERM, "permission denied"},
    {EINVAL, "the init value exceeds max limited"},
    {ENOSPC, "the max semaphores limit has been reached"},
    {0, nullptr}};
const ErrText kWaitErrs[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "current object is not a valid semaphore"},
    {0, nullptr}};
const ErrText kTimedWaitErrs[] = {
    {EDEADLK, "deadlock detected"},
    {EINVAL, "invalid semaphore obj or invalid timeout argument"},
    {0, nullptr}};
const ErrText kDestroyErrs[] = {
    {EBUSY, "there are currently processes blocked on the semaphore"},
    {EINVAL, "current object is not a valid semaphore"},
    {0, nullptr}};

[[noreturn]] void ThrowSem(const char* where, const char* what, int err, const ErrText* table,
                           uint32_t code) {
  throw semExp(CExpMsg(where, what).AddSysError(err, table).Str(), code);
}

}  // namespace

CSem::CSem(uint32_t nInitial, uint32_t nMaximum) VN_THROWS(semExp) { __Init(nInitial, nMaximum); }

// A pshared value of 0 keeps the semaphore to this process; the maximum is taken but not checked.
void CSem::__Init(uint32_t nInitial, uint32_t /*nMaximum: not enforced*/) VN_THROWS(semExp) {
  if (sem_init(&m_sem, 0, nInitial) != 0)
    ThrowSem("CSem::__Init", "failed create semaphore", errno, kInitErrs, kSemErrCreate);
}

CSem::~CSem() VN_DTOR_THROWS {
  // The failure is dropped while another exception unwinds.
  if (sem_destroy(&m_sem) != 0 && !std::uncaught_exception())
    ThrowSem("CSem::~CSem", "failed destroy semaphore", errno, kDestroyErrs, kSemErrClose);
}

bool CSem::P() VN_THROWS(semExp) { return IMPL::SemP(&m_sem, "CSem::P"); }

bool CSem::TryP() VN_THROWS(semExp) { return IMPL::SemTryP(&m_sem, "CSem::P"); }

bool CSem::TimedWait(uint32_t ms) VN_THROWS(semExp) {
  // A count of 0 makes one attempt and 0xFFFFFFFF waits without limit; 300 waits until now plus
  // 300 ms.
  if (ms == 0) return TryP();
  if (ms == 0xFFFFFFFFu) return P();
  return _TimedWait(IMPL::DeadlineAfterMs(ms));
}

bool CSem::TimedWait(const timespec& deadline) VN_THROWS(semExp) { return _TimedWait(deadline); }

bool CSem::TimedWait(const CTime& deadline) VN_THROWS(semExp) {
  return _TimedWait(IMPL::TimeToTimespec(deadline));
}

bool CSem::_TimedWait(const timespec& deadline) VN_THROWS(semExp) {
  return IMPL::SemTimedWait(&m_sem, deadline);
}

void CSem::V(uint32_t n) VN_THROWS(semExp) {
  IMPL::SemV(&m_sem, n, "CSem::V", "failed post semaphore");
}

namespace IMPL {

bool SemP(sem_t* sem, const char* where) VN_THROWS(semExp, abi::__forced_unwind&) {
  // An interruption by a signal handler restarts the wait; any other errno throws.
  while (sem_wait(sem) != 0) {
    if (errno != EINTR) ThrowSem(where, "failed P a semaphore", errno, kWaitErrs, kSemErrWait);
  }
  return true;
}

bool SemTryP(sem_t* sem, const char* where) VN_THROWS(semExp) {
  while (sem_trywait(sem) != 0) {
    // errno is read once, before anything else can change it.
    const int err = errno;
    if (err == EAGAIN) return false;
    if (err != EINTR) ThrowSem(where, "failed P a semaphore", err, kWaitErrs, kSemErrWait);
  }
  return true;
}

bool SemTimedWait(sem_t* sem, const timespec& deadline) VN_THROWS(semExp, abi::__forced_unwind&) {
  // The same absolute deadline is passed on every retry, so interruptions do not lengthen the
  // wait.
  while (sem_timedwait(sem, &deadline) != 0) {
    const int err = errno;
    if (err == ETIMEDOUT) return false;
    if (err != EINTR)
      ThrowSem("TimedWait", "failed P a semaphore", err, kTimedWaitErrs, kSemErrWait);
  }
  return true;
}

void SemV(sem_t* sem, uint32_t n, const char* where, const char* what) VN_THROWS(semExp) {
  // n is the number of posts, and 0 posts nothing. A failure after k posts leaves those k in the
  // count and throws kSemErrWait.
  for (uint32_t i = 0; i < n; ++i) {
    if (sem_post(sem) != 0) {
      const int err = errno;
      throw semExp(CExpMsg(where, what)
                       .Add("error code", int64_t(err))
                       .Add("error desc", "current object is not a valid semaphore")
                       .Str(),
                   kSemErrWait);
    }
  }
}

}  // namespace IMPL

}  // namespace Vorn
