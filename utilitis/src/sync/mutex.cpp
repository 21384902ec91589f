// Recursive process-private mutex.
#include "sync/sync.h"
#include "time/time.h"

#include <errno.h>

namespace Vorn {

namespace {

const ErrText kInitErrs[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {EINVAL, "invalid attr object"},
    {0, nullptr}};
const ErrText kLockErrs[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EDEADLK, "deadlock detected"},
    {0, nullptr}};
const ErrText kUnlockErrs[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EPERM, "the current thread does not own the mutex"},
    {0, nullptr}};
const ErrText kDestroyErrs[] = {
    {EBUSY, "attempt to destroy a locked mutex"},
    {EINVAL, "the value specified by mutex is invalid"},
    {0, nullptr}};

[[noreturn]] void ThrowMutex(const char* where, const char* what, int err, const ErrText* table,
                             uint32_t code) {
  throw mutexExp(CExpMsg(where, what).AddSysError(err, table).Str(), code);
}

// Steps whose description does not depend on the number.
[[noreturn]] void ThrowMutexFixed(const char* what, int err, const char* desc) {
  throw mutexExp(
      CExpMsg("CMutex::CMutex", what).Add("error code", int64_t(err)).Add("error desc", desc).Str(),
      1);
}

bool TimedLockResult(int err) {
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  ThrowMutex("TimedLock", "failed lock mutex", err, kLockErrs, 4);
}

}  // namespace

CMutex::CMutex(bool initiallyOwned) VN_THROWS(mutexExp) {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0)
    ThrowMutexFixed("failed create mutex attribute", err,
                    "insufficient memory exists to initialize the attrs");
  err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (err != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowMutexFixed("failed create mutex (set type)", err, "attr's type value is invalid");
  }
  err = pthread_mutex_init(&m_mutex, &attr);
  if (err != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowMutex("CMutex::CMutex", "failed create mutex", err, kInitErrs, 1);
  }
  err = pthread_mutexattr_destroy(&attr);
  if (err != 0) {
    pthread_mutex_destroy(&m_mutex);
    ThrowMutexFixed("failed release mutex attribute", err,
                    "the value specified by attr is invalid");
  }
  if (initiallyOwned) Lock();
}

CMutex::~CMutex() VN_DTOR_THROWS {
  const int err = pthread_mutex_destroy(&m_mutex);
  if (err != 0 && !std::uncaught_exception())
    ThrowMutex("CMutex::~CMutex", "failed close mutex", err, kDestroyErrs, 3);
}

bool CMutex::Lock() VN_THROWS(mutexExp) {
  const int err = pthread_mutex_lock(&m_mutex);
  if (err != 0) ThrowMutex("CMutex::Lock", "failed lock mutex", err, kLockErrs, 4);
  return true;
}

bool CMutex::TryLock() VN_THROWS(mutexExp) {
  const int err = pthread_mutex_trylock(&m_mutex);
  if (err == 0) return true;
  if (err == EBUSY) return false;
  ThrowMutex("CMutex::TryLock", "failed lock mutex", err, kLockErrs, 4);
}

bool CMutex::TimedLock(uint32_t ms) VN_THROWS(mutexExp) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFFu) return Lock();
  const timespec deadline = IMPL::DeadlineAfterMs(ms);
  return TimedLockResult(pthread_mutex_timedlock(&m_mutex, &deadline));
}

bool CMutex::TimedLock(const timespec& deadline) VN_THROWS(mutexExp) {
  return TimedLockResult(pthread_mutex_timedlock(&m_mutex, &deadline));
}

bool CMutex::TimedLock(const CTime& deadline) VN_THROWS(mutexExp) {
  return TimedLock(IMPL::TimeToTimespec(deadline));
}

void CMutex::UnLock() VN_THROWS(mutexExp) {
  const int err = pthread_mutex_unlock(&m_mutex);
  if (err != 0) ThrowMutex("CMutex::UnLock", "failed unlock mutex", err, kUnlockErrs, 5);
}

}  // namespace Vorn
