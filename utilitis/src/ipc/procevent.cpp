// Named manual-reset event.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the steps the in-process forms share
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vorn {

// The shared block: a count of raises, which is also the word that waiters
// sleep on (a futex: the kernel keeps no record of a sleeper, so a waiter that
// dies leaves nothing behind); the mark its creator sets once the block is
// usable; and the raised flag.
struct CProcEvent::Block {
  uint32_t raises;
  uint32_t ready;
  uint8_t raised;
};

namespace {

// The mark of this layout and release; a block of the first layout, which
// kept a condition variable first, has another size, and the first mark of
// this one, 0x45564654, was "EVFT".
const uint32_t kReady = IMPL::ReleaseMark('E', 'V');

const ErrText kSleepErrs[] = {{EINVAL, "the value specified by event or timeout is invalid"},
                              {0, nullptr}};

[[noreturn]] void ThrowWrapped(const char* what, const stringEx& name, const vnExp& e) {
  throw eventExp(CExpMsg("CProcEvent::CProcEvent", what).Add("name", name).Nested(e).Str(),
                 kEventErrCreate);
}

// One sleep on word while it holds seen, until the real-time deadline when
// there is one. A point of cancellation, as the platform's waits are: the
// cancellation is let in only for the system call itself, in a frame that
// holds nothing to unwind (nor stack guards of a checking build, which an
// asynchronous unwind would leave behind).
__attribute__((noinline, no_sanitize_address)) long FutexSleep(uint32_t* word, uint32_t seen,
                                                              timespec until) {
  const timespec* deadline = &until;
  int type;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  const long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, seen, deadline,
                         nullptr, FUTEX_BITSET_MATCH_ANY);
  const int err = errno;
  pthread_setcanceltype(type, &type);
  errno = err;
  return r;
}

// How long one sleep lasts at most: a raiser killed between its count and
// its wake leaves its waiters asleep, and they find the raise in the count
// when the sleep ends.
enum : uint32_t { kSleepCapMs = 100 };

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps until word leaves seen; false when the deadline passed first. A
// cancellation unwinds through this frame too: no stack guards here either.
__attribute__((no_sanitize_address)) bool SleepWhile(uint32_t* word, uint32_t seen, const timespec* deadline) {
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == seen) {
    const timespec cap = IMPL::DeadlineAfterMs(kSleepCapMs);
    const bool last = deadline && !Before(cap, *deadline);
    if (FutexSleep(word, seen, last ? *deadline : cap) == 0) continue;
    const int err = errno;
    if (err == EAGAIN || err == EINTR) continue;
    if (err == ETIMEDOUT) {
      if (last) return __atomic_load_n(word, __ATOMIC_ACQUIRE) != seen;
      continue;
    }
    throw eventExp(CExpMsg(deadline ? "TimedWaitEvent" : "WaitEvent", "failed wait event")
                       .AddSysError(err, kSleepErrs)
                       .Str(),
                   kEventErrWait);
  }
  return true;
}

// Wakes every sleeper on word, in every process.
void WakeAll(uint32_t* word) {
  if (syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0) >= 0) return;
  throw eventExp(CExpMsg("RaiseEvent", "failed raise event")
                     .Add("error code", int64_t(errno))
                     .Add("error desc", "the value specified by event is invalid")
                     .Str(),
                 kEventErrRaise);
}

}  // namespace

CProcEvent::Block* CProcEvent::_Block() const VN_NOTHROW {
  return static_cast<Block*>(m_shm.GetAddress());
}

void CProcEvent::_SetUp(bool initiallyRaised) VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&) {
  Block* b = _Block();
  __atomic_store_n(&b->raised, uint8_t(initiallyRaised ? 1 : 0), __ATOMIC_RELAXED);
  __atomic_store_n(&b->ready, kReady, __ATOMIC_RELEASE);
}

void CProcEvent::_AwaitSetUp() VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&) {
  // A block of another size or with another mark is another layout's (an
  // earlier event kept a condition variable first): refused at once.
  const int fd = m_shm.GetDescriptor();
  struct stat st;
  const bool sized = IMPL::PollUntil(
      [fd, &st] { return fstat(fd, &st) == 0 && st.st_size != 0; }, IMPL::kSetUpWaitMs);
  if (sized && uint64_t(st.st_size) != sizeof(Block))
    throw eventExp(CExpMsg("CProcEvent::CProcEvent",
                           "the shared memory object holds a named event of another layout or no "
                           "named event")
                       .AddU("size", uint64_t(st.st_size))
                       .AddU("expected size", sizeof(Block))
                       .Str(),
                   kEventErrCreate);
  uint32_t mark = 0;
  const bool ready = sized && IMPL::PollUntil(
                                  [this, &mark] {
                                    mark = __atomic_load_n(&_Block()->ready, __ATOMIC_ACQUIRE);
                                    return mark != 0;
                                  },
                                  IMPL::kSetUpWaitMs);
  if (ready && mark != kReady)
    throw eventExp(CExpMsg("CProcEvent::CProcEvent",
                           "the shared memory object holds a named event of another layout")
                       .AddU("mark", mark)
                       .Str(),
                   kEventErrCreate);
  if (!ready)
    throw eventExp(
        CExpMsg("CProcEvent::CProcEvent", "the named event was never set up: its creator ended first")
            .Str(),
        kEventErrCreate);
}

CProcEvent::CProcEvent(bool initiallyRaised, const char* name)
    VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(Block), 3, nullptr) {
  IsCreator() ? _SetUp(initiallyRaised) : _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed create named event", stringEx(name), e);
}

CProcEvent::CProcEvent(bool initiallyRaised, const wchar_t* name)
    VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(Block), 3, nullptr) {
  IsCreator() ? _SetUp(initiallyRaised) : _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed create named event", WCToSys(wstringEx(name)), e);
}

CProcEvent::CProcEvent(const char* name) VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr) {
  _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed open named event", stringEx(name), e);
}

CProcEvent::CProcEvent(const wchar_t* name) VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr) {
  _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed open named event", WCToSys(wstringEx(name)), e);
}

// The block holds nothing to destroy; the view goes with its member.
CProcEvent::~CProcEvent() VN_DTOR_THROWS {}

// No lock: the flag and the count are single words changed atomically, so
// a party stopped or killed anywhere in a call holds nothing another waits
// for. A raise sets the flag before it counts; a waiter reads the count
// before the flag, so a raise it does not see in the flag has changed the
// count it sleeps on.
void CProcEvent::Raise() VN_THROWS(eventExp, abi::__forced_unwind&) {
  Block* b = _Block();
  __atomic_store_n(&b->raised, uint8_t(1), __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&b->raises, 1, __ATOMIC_SEQ_CST);
  WakeAll(&b->raises);
}

void CProcEvent::Reset() VN_THROWS(eventExp, abi::__forced_unwind&) {
  __atomic_store_n(&_Block()->raised, uint8_t(0), __ATOMIC_SEQ_CST);
}

bool CProcEvent::_IsRaised() { return __atomic_load_n(&_Block()->raised, __ATOMIC_SEQ_CST) != 0; }

bool CProcEvent::IsRaised() VN_THROWS(eventExp, abi::__forced_unwind&) { return _IsRaised(); }
bool CProcEvent::IsRaised(CEvent::MutexErrs) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&) {
  return _IsRaised();
}

// The wait of the in-process event (EventWait), on the count of raises,
// without a lock (see Raise).
template <class Ext>
bool CProcEvent::_Wait(Ext& ext, bool timed, uint32_t ms, const timespec* deadline) {
  Block* b = _Block();
  const uint32_t seen = __atomic_load_n(&b->raises, __ATOMIC_SEQ_CST);
  if (_IsRaised()) return true;
  if (timed && !deadline) {
    if (ms == 0) return false;
    if (ms == 0xFFFFFFFFu) timed = false;
  }
  timespec fromMs;
  if (timed && !deadline) {
    fromMs = IMPL::DeadlineAfterMs(ms);
    deadline = &fromMs;
  }
  ext.Release();
  bool result;
  try {
    result = SleepWhile(&b->raises, seen, timed ? deadline : nullptr);
  } catch (...) {
    // The caller gets its level back before the failure leaves.
    try {
      ext.Retake();
    } catch (...) {
      RethrowIfCancel();
    }
    throw;
  }
  ext.Retake();
  return result;
}

bool CProcEvent::Wait() VN_THROWS(eventExp, abi::__forced_unwind&) {
  IMPL::NoLockLevel ext;
  return _Wait(ext, false, 0, nullptr);
}

bool CProcEvent::Wait(uint32_t ms) VN_THROWS(eventExp, abi::__forced_unwind&) {
  IMPL::NoLockLevel ext;
  return _Wait(ext, true, ms, nullptr);
}

bool CProcEvent::Wait(const timespec& deadline) VN_THROWS(eventExp, abi::__forced_unwind&) {
  IMPL::NoLockLevel ext;
  return _Wait(ext, true, 0, &deadline);
}

bool CProcEvent::Wait(CProcMutex& lock) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&) {
  IMPL::LockLevel<CProcMutex> ext{lock};
  return _Wait(ext, false, 0, nullptr);
}

bool CProcEvent::Wait(CProcMutex& lock, uint32_t ms)
    VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&) {
  IMPL::LockLevel<CProcMutex> ext{lock};
  return _Wait(ext, true, ms, nullptr);
}

bool CProcEvent::Wait(CProcMutex& lock, const timespec& deadline)
    VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&) {
  IMPL::LockLevel<CProcMutex> ext{lock};
  return _Wait(ext, true, 0, &deadline);
}

}  // namespace Vorn
