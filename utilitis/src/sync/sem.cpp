// Unnamed semaphore.
#include "sync/sync.h"
#include "time/time.h"

#include <errno.h>

namespace Vorn {

namespace {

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

void CSem::__Init(uint32_t nInitial, uint32_t /*nMaximum: not enforced*/) VN_THROWS(semExp) {
  if (sem_init(&m_sem, 0, nInitial) != 0)
    ThrowSem("CSem::__Init", "failed create semaphore", errno, kInitErrs, 1);
}

CSem::~CSem() VN_DTOR_THROWS {
  if (sem_destroy(&m_sem) != 0 && !std::uncaught_exception())
    ThrowSem("CSem::~CSem", "failed destroy semaphore", errno, kDestroyErrs, 3);
}

bool CSem::P() VN_THROWS(semExp) {
  while (sem_wait(&m_sem) != 0) {
    if (errno != EINTR) ThrowSem("CSem::P", "failed P a semaphore", errno, kWaitErrs, 4);
  }
  return true;
}

bool CSem::TryP() VN_THROWS(semExp) {
  while (sem_trywait(&m_sem) != 0) {
    const int err = errno;
    if (err == EAGAIN) return false;
    if (err != EINTR) ThrowSem("CSem::P", "failed P a semaphore", err, kWaitErrs, 4);
  }
  return true;
}

bool CSem::TimedWait(uint32_t ms) VN_THROWS(semExp) {
  if (ms == 0) return TryP();
  if (ms == 0xFFFFFFFFu) return P();
  return _TimedWait(IMPL::DeadlineAfterMs(ms));
}

bool CSem::TimedWait(const timespec& deadline) VN_THROWS(semExp) { return _TimedWait(deadline); }

bool CSem::TimedWait(const CTime& deadline) VN_THROWS(semExp) {
  return _TimedWait(IMPL::TimeToTimespec(deadline));
}

bool CSem::_TimedWait(const timespec& deadline) VN_THROWS(semExp) {
  // An interruption waits again on the same deadline, so it never extends
  // the wait.
  while (sem_timedwait(&m_sem, &deadline) != 0) {
    const int err = errno;
    if (err == ETIMEDOUT) return false;
    if (err != EINTR) ThrowSem("TimedWait", "failed P a semaphore", err, kTimedWaitErrs, 4);
  }
  return true;
}

void CSem::V(uint32_t n) VN_THROWS(semExp) {
  for (uint32_t i = 0; i < n; ++i) {
    if (sem_post(&m_sem) != 0) {
      const int err = errno;
      throw semExp(CExpMsg("CSem::V", "failed post semaphore")
                       .Add("error code", int64_t(err))
                       .Add("error desc", "current object is not a valid semaphore")
                       .Str(),
                   4);
    }
  }
}

}  // namespace Vorn
