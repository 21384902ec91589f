// Recursive process-private mutex, and the mutex steps the named mutex
// shares with it.
#include "sync/sync.h"
#include "sync/sync_impl.h"
#include "time/time.h"

#include <errno.h>

namespace Vorn {

namespace IMPL {

// Sets up and drives pthread mutexes for CMutex and for the named mutex. InitRecursiveMutex builds
// a recursive mutex, adding the process-shared and robust attributes only when asked. The lock
// helpers pass every result through MutexAcquired, which takes over a mutex whose holder died, and
// turn any other failure into a mutexExp whose text comes from the matching errno table. CMutex
// calls them with shared set to false. The mutex must be initialised before any other call and
// free when destroyed.
const ErrText kMutexInitErrs[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {EINVAL, "invalid attr object"},
    {0, nullptr}};
// Each table maps errno values to descriptions for AddSysError; the {0, nullptr} row closes it.
const ErrText kMutexLockErrs[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EDEADLK, "deadlock detected"},
    {0, nullptr}};
const ErrText kMutexUnlockErrs[] = {
    {EINVAL, "mutex object does not correctly initialized"},
    {EAGAIN, "maximum number of recursive locks has been exceeded"},
    {EPERM, "the current thread does not own the mutex"},
    {0, nullptr}};
const ErrText kMutexDestroyErrs[] = {
    {EBUSY, "attempt to destroy a locked mutex"},
    {EINVAL, "the value specified by mutex is invalid"},
    {0, nullptr}};

void ThrowMutex(const char* where, const char* what, int err, const ErrText* table, uint32_t code) {
  throw mutexExp(CExpMsg(where, what).AddSysError(err, table).Str(), code);
}

namespace {

// Steps whose description does not depend on the number.
[[noreturn]] void ThrowSetUp(const char* where, const char* what, int err, const char* desc) {
  // For set-up steps with a fixed description, the raw errno and that text go into the message
  // instead of a table lookup.
  throw mutexExp(CExpMsg(where, what).Add("error code", int64_t(err)).Add("error desc", desc).Str(),
                 kMutexErrCreate);
}

// One attribute step: on failure the attribute object is released first.
struct AttrStep {
  // Setter called as set(&attr, value); what and desc are thrown when it returns non-zero.
  int (*set)(pthread_mutexattr_t*, int);
  int value;
  const char* what;
  const char* desc;
};

}  // namespace

void InitRecursiveMutex(pthread_mutex_t* m, bool shared, const char* where) VN_THROWS(mutexExp) {
  // The type step must stay first, because a private mutex runs only the first entry.
  static const AttrStep kSteps[] = {
      {pthread_mutexattr_settype, PTHREAD_MUTEX_RECURSIVE, "failed create mutex (set type)",
       "attr's type value is invalid"},
      {pthread_mutexattr_setpshared, PTHREAD_PROCESS_SHARED, "failed create mutex (set shared)",
       "the process-shared attribute is invalid"},
      {pthread_mutexattr_setrobust, PTHREAD_MUTEX_ROBUST, "failed create mutex (set robust)",
       "the robustness attribute is invalid"}};
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0)
    ThrowSetUp(where, "failed create mutex attribute", err,
               "insufficient memory exists to initialize the attrs");
  // A private mutex takes the type only.
  const size_t steps = shared ? sizeof(kSteps) / sizeof(kSteps[0]) : 1;
  for (size_t i = 0; i < steps; ++i) {
    if ((err = kSteps[i].set(&attr, kSteps[i].value)) != 0) {
      pthread_mutexattr_destroy(&attr);
      ThrowSetUp(where, kSteps[i].what, err, kSteps[i].desc);
    }
  }
  if ((err = pthread_mutex_init(m, &attr)) != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowMutex(where, "failed create mutex", err, kMutexInitErrs, kMutexErrCreate);
  }
  // If releasing the attribute fails, the mutex just made is destroyed again, so a throw never
  // leaves an initialised mutex behind.
  if ((err = pthread_mutexattr_destroy(&attr)) != 0) {
    pthread_mutex_destroy(m);
    ThrowSetUp(where, "failed release mutex attribute", err,
               "the value specified by attr is invalid");
  }
}

// On a robust mutex EOWNERDEAD means the caller now holds it but its last holder died; the result
// of pthread_mutex_consistent replaces the error, so 0 lets the caller go on as holder.
int MutexAcquired(pthread_mutex_t* m, int err) VN_NOTHROW {
  if (err == EOWNERDEAD) return pthread_mutex_consistent(m);
  return err;
}

void MutexLock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  const int err = MutexAcquired(m, pthread_mutex_lock(m));
  if (err != 0) ThrowMutex(where, "failed lock mutex", err, kMutexLockErrs, kMutexErrLock);
}

bool MutexTryLock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp) {
  const int err = MutexAcquired(m, pthread_mutex_trylock(m));
  if (err == 0) return true;
  // EBUSY means another thread holds it; a thread that already holds it succeeds again, since the
  // mutex is recursive.
  if (err == EBUSY) return false;
  ThrowMutex(where, "failed lock mutex", err, kMutexLockErrs, kMutexErrLock);
}

bool MutexTimedLock(pthread_mutex_t* m, const timespec& deadline)
    VN_THROWS(mutexExp, abi::__forced_unwind&) {
  // ETIMEDOUT gives false; other failures throw under the fixed name TimedLock.
  const int err = MutexAcquired(m, pthread_mutex_timedlock(m, &deadline));
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  ThrowMutex("TimedLock", "failed lock mutex", err, kMutexLockErrs, kMutexErrLock);
}

void MutexUnlock(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp) {
  const int err = pthread_mutex_unlock(m);
  if (err != 0) ThrowMutex(where, "failed unlock mutex", err, kMutexUnlockErrs, kMutexErrUnlock);
}

void MutexDestroy(pthread_mutex_t* m, const char* where) VN_THROWS(mutexExp) {
  const int err = pthread_mutex_destroy(m);
  // The failure is dropped while another exception unwinds, because throwing from a destructor
  // then would end the program.
  if (err != 0 && !std::uncaught_exception())
    ThrowMutex(where, "failed close mutex", err, kMutexDestroyErrs, kMutexErrClose);
}

}  // namespace IMPL

CMutex::CMutex(bool initiallyOwned) VN_THROWS(mutexExp) {
  IMPL::InitRecursiveMutex(&m_mutex, false, "CMutex::CMutex");
  // With initiallyOwned set, the constructing thread holds one level and must UnLock it before the
  // mutex can be destroyed.
  if (initiallyOwned) Lock();
}

CMutex::~CMutex() VN_DTOR_THROWS { IMPL::MutexDestroy(&m_mutex, "CMutex::~CMutex"); }

bool CMutex::Lock() VN_THROWS(mutexExp) {
  IMPL::MutexLock(&m_mutex, "CMutex::Lock");
  return true;
}

bool CMutex::TryLock() VN_THROWS(mutexExp) {
  return IMPL::MutexTryLock(&m_mutex, "CMutex::TryLock");
}

bool CMutex::TimedLock(uint32_t ms) VN_THROWS(mutexExp) {
  // A count of 0 becomes TryLock and 0xFFFFFFFF becomes Lock; any other count, say 250, becomes a
  // deadline of now plus 250 ms.
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFFu) return Lock();
  return IMPL::MutexTimedLock(&m_mutex, IMPL::DeadlineAfterMs(ms));
}

bool CMutex::TimedLock(const timespec& deadline) VN_THROWS(mutexExp) {
  return IMPL::MutexTimedLock(&m_mutex, deadline);
}

bool CMutex::TimedLock(const CTime& deadline) VN_THROWS(mutexExp) {
  return TimedLock(IMPL::TimeToTimespec(deadline));
}

void CMutex::UnLock() VN_THROWS(mutexExp) { IMPL::MutexUnlock(&m_mutex, "CMutex::UnLock"); }

}  // namespace Vorn
