// Manual-reset event and the condition-variable wrappers.
#include "sync/sync.h"
#include "sync/sync_impl.h"
#include "time/time.h"

#include <errno.h>

namespace Vorn {

namespace IMPL {

// Each table pairs an errno value with its text and ends with a {0, nullptr} row.
const ErrText kEventCreateErrs[] = {
    {EBUSY, "attempt to reinitialize the mutex"},
    {EINVAL, "invalid attr object"},
    {EAGAIN, "the system lacked the necessary resources"},
    {ENOMEM, "insufficient memory"},
    {0, nullptr}};
const ErrText kEventDestroyErrs[] = {
    {EBUSY, "attempt to destroy a waiting event"},
    {EINVAL, "the value specified by event is invalid"},
    {0, nullptr}};

}  // namespace IMPL

namespace {

const ErrText kWaitErrs[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond or mutex is invalid"},
    {0, nullptr}};
const ErrText kTimedWaitErrs[] = {
    {EPERM, "the mutex was not owned by the current thread at the time of the call"},
    {EINVAL, "the value specified by cond, mutex or timeout is invalid"},
    {0, nullptr}};

// Builds the message from where, what and the text that table gives for err, then throws eventExp
// carrying code; it never returns.
[[noreturn]] void ThrowEvent(const char* where, const char* what, int err, const ErrText* table,
                             uint32_t code) {
  throw eventExp(CExpMsg(where, what).AddSysError(err, table).Str(), code);
}

// Adapter passed as ext to _Wait for a FAST_PCLOCK: Release drops one level of the caller's lock
// and Retake takes one level again.
struct FastLockLevel {
  FAST_PCLOCK& lock;
  // Unlock checks nothing: releasing a level the caller does not hold would
  // corrupt the counter, so refuse it.
  void Release() {
    // The owner check turns a wait by a thread that does not hold the lock into a kEventErrWait
    // throw, before Unlock can change the counter.
    if (lock.GetOwner() != GetCurrentThreadId())
      throw eventExp(CExpMsg("CEvent::Wait", "the caller does not hold the lock").Str(),
                     kEventErrWait);
    lock.Unlock();
  }
  void Retake() { lock.Lock(); }
};

}  // namespace

// ---- wrappers ---------------------------------------------------------------

// A robust process-shared mutex whose holder died comes back with the wait
// as EOWNERDEAD, held: made consistent, the wait ended normally.
void WaitEvent(pthread_cond_t* cond, pthread_mutex_t* mutex) VN_THROWS(eventExp) {
  // The mutex must be held on entry. Any result still nonzero after MutexAcquired, such as EPERM
  // or EINVAL, throws.
  const int err = IMPL::MutexAcquired(mutex, pthread_cond_wait(cond, mutex));
  if (err != 0) ThrowEvent("WaitEvent", "failed wait event", err, kWaitErrs, kEventErrWait);
}

bool TimedWaitEvent(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline)
    VN_THROWS(eventExp) {
  // The deadline is absolute, as pthread_cond_timedwait requires. The result is true when woken,
  // false on ETIMEDOUT, and any other error throws.
  const int err = IMPL::MutexAcquired(mutex, pthread_cond_timedwait(cond, mutex, &deadline));
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  ThrowEvent("TimedWaitEvent", "failed wait event", err, kTimedWaitErrs, kEventErrWait);
}

void RaiseEvent(pthread_cond_t* cond) VN_THROWS(eventExp) {
  // A broadcast wakes every waiter at once, so one Raise releases all threads waiting on the
  // event.
  const int err = pthread_cond_broadcast(cond);
  if (err != 0) {
    // The error text here is fixed, not looked up in a table.
    throw eventExp(CExpMsg("RaiseEvent", "failed raise event")
                       .Add("error code", int64_t(err))
                       .Add("error desc", "the value specified by cond is invalid")
                       .Str(),
                   kEventErrRaise);
  }
}

// ---- CEvent ---------------------------------------------------------------

CEvent::CEvent(bool initiallyRaised) VN_THROWS(eventExp)
    : m_bRaised(0), m_nRaises(0), m_mutex(false) {
  // The condition is set up under m_mutex. m_bRaised takes its initial value only after init
  // succeeds, so a failed init throws with it still 0.
  CAutoLock<CMutex> guard(m_mutex);
  const int err = pthread_cond_init(&m_cond, nullptr);
  if (err != 0)
    ThrowEvent("CEvent::CEvent", "failed create event", err, IMPL::kEventCreateErrs,
               kEventErrCreate);
  m_bRaised = initiallyRaised ? 1 : 0;
}

CEvent::~CEvent() VN_DTOR_THROWS {
  CAutoLock<CMutex> guard(m_mutex);
  const int err = pthread_cond_destroy(&m_cond);
  // While another exception unwinds, a destroy failure is dropped; throwing then would call
  // std::terminate.
  if (err != 0 && !std::uncaught_exception())
    ThrowEvent("CEvent::~CEvent", "failed close event", err, IMPL::kEventDestroyErrs,
               kEventErrClose);
}

void CEvent::Raise() VN_THROWS(eventExp) {
  CAutoLock<CMutex> guard(m_mutex);
  // Both fields change under m_mutex before the broadcast, so a woken waiter sees them. m_nRaises
  // grows on every Raise and goes to EventWait with m_bRaised.
  m_bRaised = 1;
  ++m_nRaises;
  RaiseEvent(&m_cond);
}

void CEvent::Reset() VN_THROWS(eventExp) {
  CAutoLock<CMutex> guard(m_mutex);
  // Reset wakes no one; it only clears the flag for later waits.
  m_bRaised = 0;
}

bool CEvent::_IsRaised() {
  CAutoLock<CMutex> guard(m_mutex);
  return m_bRaised != 0;
}

// The three overloads do the same work; the tag argument only selects which exception set is
// declared.
bool CEvent::IsRaised() VN_THROWS(eventExp) { return _IsRaised(); }
bool CEvent::IsRaised(MutexErrs) VN_THROWS(mutexExp, eventExp) { return _IsRaised(); }
bool CEvent::IsRaised(SyncErrs) VN_THROWS(syncExp) { return _IsRaised(); }

template <class Ext>
bool CEvent::_Wait(Ext& ext, bool timed, uint32_t ms, const timespec* deadline) {
  // m_mutex stays held through the call. EventWait gets the guard, the condition, the pthread
  // mutex inside m_mutex, both state fields and ext. A timed wait uses deadline when it is
  // non-null and ms otherwise; an untimed one waits without limit.
  CAutoLock<CMutex> guard(m_mutex);
  return IMPL::EventWait(guard, &m_cond, &m_mutex.m_mutex, m_bRaised, m_nRaises, ext, timed, ms,
                         deadline);
}

bool CEvent::Wait() VN_THROWS(eventExp) {
  // NoLockLevel means there is no caller lock to release around the wait.
  IMPL::NoLockLevel ext;
  return _Wait(ext, false, 0, nullptr);
}

bool CEvent::Wait(uint32_t ms) VN_THROWS(eventExp) {
  IMPL::NoLockLevel ext;
  return _Wait(ext, true, ms, nullptr);
}

bool CEvent::Wait(const timespec& deadline) VN_THROWS(eventExp) {
  IMPL::NoLockLevel ext;
  return _Wait(ext, true, 0, &deadline);
}

// The CTime is converted to a timespec and handed to the timespec overload.
bool CEvent::Wait(const CTime& deadline) VN_THROWS(eventExp) {
  return Wait(IMPL::TimeToTimespec(deadline));
}

bool CEvent::Wait(CMutex& lock) VN_THROWS(mutexExp, eventExp) {
  // LockLevel wraps the caller's CMutex so the wait can release and retake it.
  IMPL::LockLevel<CMutex> ext{lock};
  return _Wait(ext, false, 0, nullptr);
}

bool CEvent::Wait(CMutex& lock, uint32_t ms) VN_THROWS(mutexExp, eventExp) {
  IMPL::LockLevel<CMutex> ext{lock};
  return _Wait(ext, true, ms, nullptr);
}

bool CEvent::Wait(CMutex& lock, const timespec& deadline) VN_THROWS(mutexExp, eventExp) {
  IMPL::LockLevel<CMutex> ext{lock};
  return _Wait(ext, true, 0, &deadline);
}

bool CEvent::Wait(CMutex& lock, const CTime& deadline) VN_THROWS(mutexExp, eventExp) {
  return Wait(lock, IMPL::TimeToTimespec(deadline));
}

bool CEvent::Wait(FAST_PCLOCK& lock) VN_THROWS(syncExp) {
  FastLockLevel ext{lock};
  return _Wait(ext, false, 0, nullptr);
}

bool CEvent::Wait(FAST_PCLOCK& lock, uint32_t ms) VN_THROWS(syncExp) {
  FastLockLevel ext{lock};
  return _Wait(ext, true, ms, nullptr);
}

bool CEvent::Wait(FAST_PCLOCK& lock, const timespec& deadline) VN_THROWS(syncExp) {
  FastLockLevel ext{lock};
  return _Wait(ext, true, 0, &deadline);
}

bool CEvent::Wait(FAST_PCLOCK& lock, const CTime& deadline) VN_THROWS(syncExp) {
  return Wait(lock, IMPL::TimeToTimespec(deadline));
}

namespace IMPL {

// Broadcasts under m_mutex, as Raise does, but leaves m_bRaised and m_nRaises unchanged.
void WakeWithoutRaise(CEvent& ev) {
  CAutoLock<CMutex> guard(ev.m_mutex);
  RaiseEvent(&ev.m_cond);
}

}  // namespace IMPL

}  // namespace Vorn
