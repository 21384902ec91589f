// Named recursive mutex.
#include "sync/sync.h"
#include "TextConv/TextConv.h"
#include "time/time.h"

#include <errno.h>
#include <sys/stat.h>

namespace Vorn {

namespace {

// The shared block: the mutex, then the mark its creator sets once the
// mutex is usable (openers wait for it).
struct MutexBlock {
  // Keeps a recursive, process-shared, robust mutex in a named shared-memory object, so that
  // processes can lock it by name. The process whose constructor created the object initialises
  // the mutex, optionally takes it, and only then stores kReady into ready with release order.
  // Every other opener checks the object's size and polls for that mark with acquire order before
  // touching the mutex. Only the creator destroys the mutex, and shared-memory failures are
  // wrapped with the name.
  pthread_mutex_t mutex;
  uint32_t ready;
};
// A block whose ready field holds any other value is treated as not set up yet.
const uint32_t kReady = 0x4D55544Cu;

// errno descriptions for AddSysError, one table per kind of step; the {0, nullptr} row closes
// each.
const ErrText kInitErrs[] = {
    {EBUSY, "attempt to reinitialize the mutex"}, {EINVAL, "invalid attr object"}, {0, nullptr}};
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

[[noreturn]] void ThrowSetUp(const char* what, int err, const char* desc) {
  throw mutexExp(CExpMsg("CreateNamedMutex", what)
                     .Add("error code", int64_t(err))
                     .Add("error desc", desc)
                     .Str(),
                 1);
}

[[noreturn]] void ThrowView(const char* what, const stringEx& name, const vnExp& e) {
  throw mutexExp(CExpMsg("CProcMutex::CProcMutex", what).Add("name", name).Nested(e).Str(), 1);
}

// A holder that died leaves the mutex to the next locker, which makes it
// consistent again and goes on as its holder.
int Acquired(pthread_mutex_t* m, int err) {
  // A failing pthread_mutex_consistent hands on its own error, so the caller throws instead of
  // going on as holder.
  if (err == EOWNERDEAD) return pthread_mutex_consistent(m);
  return err;
}

// Both TimedLock forms share this. ETIMEDOUT gives false; other failures throw with code 4, the
// kMutexErrLock value.
bool TimedResult(pthread_mutex_t* m, int err) {
  err = Acquired(m, err);
  if (err == 0) return true;
  if (err == ETIMEDOUT) return false;
  ThrowMutex("TimedLock", "failed lock mutex", err, kLockErrs, 4);
}

bool BlockReady(const CShMem& shm) {
  struct stat st;
  // The size comes from the descriptor, not the view. A failed fstat or an object still smaller
  // than the block counts as not ready, so polling goes on.
  if (fstat(shm.GetDescriptor(), &st) != 0 || uint64_t(st.st_size) < sizeof(MutexBlock))
    return false;
  const MutexBlock* b = static_cast<const MutexBlock*>(shm.GetAddress());
  // Acquire order pairs with the release store in _SetUp, so a reader that sees kReady also sees
  // the initialised mutex.
  return __atomic_load_n(&b->ready, __ATOMIC_ACQUIRE) == kReady;
}

}  // namespace

pthread_mutex_t* CProcMutex::_Mutex() const VN_NOTHROW {
  // The mutex sits at the start of the mapped view, so this is valid only once the view exists.
  return &static_cast<MutexBlock*>(m_shm.GetAddress())->mutex;
}

// Uses the same attribute steps as the private mutex, with all three attributes set and errors
// reported under CreateNamedMutex. On any failure the attribute object is released first.
void CProcMutex::_SetUp(bool initiallyOwned) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  pthread_mutexattr_t attr;
  int err = pthread_mutexattr_init(&attr);
  if (err != 0)
    ThrowSetUp("failed create mutex attribute", err,
               "insufficient memory exists to initialize the attrs");
  if ((err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE)) != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowSetUp("failed create mutex (set type)", err, "attr's type value is invalid");
  }
  if ((err = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowSetUp("failed create mutex (set shared)", err, "the process-shared attribute is invalid");
  }
  if ((err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST)) != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowSetUp("failed create mutex (set robust)", err, "the robustness attribute is invalid");
  }
  if ((err = pthread_mutex_init(_Mutex(), &attr)) != 0) {
    pthread_mutexattr_destroy(&attr);
    ThrowMutex("CreateNamedMutex", "failed create mutex", err, kInitErrs, 1);
  }
  if ((err = pthread_mutexattr_destroy(&attr)) != 0) {
    pthread_mutex_destroy(_Mutex());
    ThrowSetUp("failed release mutex attribute", err, "the value specified by attr is invalid");
  }
  // The initial hold comes before the mark, so an opener that sees kReady cannot take the mutex
  // ahead of the creator.
  if (initiallyOwned) Lock();
  __atomic_store_n(&static_cast<MutexBlock*>(m_shm.GetAddress())->ready, kReady, __ATOMIC_RELEASE);
}

void CProcMutex::_AwaitSetUp() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  // An object too small for the block is no named mutex: reading past the
  // view would fault.
  if (m_shm.GetSize() < sizeof(MutexBlock))
    throw mutexExp(CExpMsg("CProcMutex::CProcMutex", "the shared memory object is no named mutex")
                       .AddU("size", m_shm.GetSize())
                       .Str(),
                   1);
  const CShMem& shm = m_shm;
  // A false result from PollUntil, given BlockReady and kSetUpWaitMs, ends the open with a
  // mutexExp.
  if (!IMPL::PollUntil([&shm] { return BlockReady(shm); }, IMPL::kSetUpWaitMs))
    throw mutexExp(CExpMsg("CProcMutex::CProcMutex", "the named mutex was never set up").Str(), 1);
}

// IsCreator tells whether this construction made the shared object: the creator sets the mutex up,
// and any other caller waits for that. The handler converts only shmemExp; a mutexExp from set-up
// passes unchanged.
CProcMutex::CProcMutex(bool initiallyOwned, const char* name)
    VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(MutexBlock), 3, nullptr) {
  if (IsCreator()) {
    _SetUp(initiallyOwned);
  } else {
    _AwaitSetUp();
  }
} catch (shmemExp& e) {
  ThrowView("failed create shared memory", stringEx(name), e);
}

CProcMutex::CProcMutex(bool initiallyOwned, const wchar_t* name)
    VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(MutexBlock), 3, nullptr) {
  if (IsCreator()) {
    _SetUp(initiallyOwned);
  } else {
    _AwaitSetUp();
  }
} catch (shmemExp& e) {
  ThrowView("failed create shared memory", WCToSys(wstringEx(name)), e);
}

// In the open-only form no size is given, and it always waits for a creator's mark.
CProcMutex::CProcMutex(const char* name) VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr) {
  _AwaitSetUp();
} catch (shmemExp& e) {
  ThrowView("failed open shared memory", stringEx(name), e);
}

CProcMutex::CProcMutex(const wchar_t* name) VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr) {
  _AwaitSetUp();
} catch (shmemExp& e) {
  ThrowView("failed open shared memory", WCToSys(wstringEx(name)), e);
}

CProcMutex::~CProcMutex() VN_DTOR_THROWS {
  // Openers leave the mutex alone; only the creating object destroys it, and an error is dropped
  // while another exception unwinds.
  if (!IsCreator()) return;
  const int err = pthread_mutex_destroy(_Mutex());
  if (err != 0 && !std::uncaught_exception())
    ThrowMutex("CProcMutex::~CProcMutex", "failed close mutex", err, kDestroyErrs, 3);
}

bool CProcMutex::Lock() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  const int err = Acquired(_Mutex(), pthread_mutex_lock(_Mutex()));
  if (err != 0) ThrowMutex("CProcMutex::Lock", "failed lock mutex", err, kLockErrs, 4);
  return true;
}

bool CProcMutex::TryLock() VN_THROWS(mutexExp) {
  const int err = Acquired(_Mutex(), pthread_mutex_trylock(_Mutex()));
  if (err == 0) return true;
  if (err == EBUSY) return false;
  ThrowMutex("CProcMutex::TryLock", "failed lock mutex", err, kLockErrs, 4);
}

bool CProcMutex::TimedLock(uint32_t ms) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  // A count of 0 makes one attempt and 0xFFFFFFFF waits without limit; any other count, say 500,
  // waits until now plus 500 ms.
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFFu) return Lock();
  const timespec deadline = IMPL::DeadlineAfterMs(ms);
  return TimedResult(_Mutex(), pthread_mutex_timedlock(_Mutex(), &deadline));
}

bool CProcMutex::TimedLock(const timespec& deadline) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return TimedResult(_Mutex(), pthread_mutex_timedlock(_Mutex(), &deadline));
}

void CProcMutex::UnLock() VN_THROWS(mutexExp) {
  const int err = pthread_mutex_unlock(_Mutex());
  if (err != 0) ThrowMutex("CProcMutex::UnLock", "failed unlock mutex", err, kUnlockErrs, 5);
}

}  // namespace Vorn
