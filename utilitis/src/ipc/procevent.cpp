// Named manual-reset event.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the steps the in-process forms share
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <sys/stat.h>

namespace Vorn {

// The shared block: the condition variable and the raised flag; then the
// mark its creator sets once the block is usable, and a count of raises
// that lets a waiter tell a raise from a wake-up that no raise caused.
struct CProcEvent::Block {
  pthread_cond_t cond;
  uint8_t raised;
  uint32_t ready;
  uint32_t raises;
};

namespace {

const uint32_t kReady = 0x45564E54u;

[[noreturn]] void ThrowSetUp(const char* where, const char* what, int err, const char* desc) {
  throw eventExp(CExpMsg(where, what).Add("error code", int64_t(err)).Add("error desc", desc).Str(),
                 kEventErrCreate);
}

[[noreturn]] void ThrowWrapped(const char* what, const stringEx& name, const vnExp& e) {
  throw eventExp(CExpMsg("CProcEvent::CProcEvent", what).Add("name", name).Nested(e).Str(),
                 kEventErrCreate);
}

}  // namespace

CProcEvent::Block* CProcEvent::_Block() const VN_NOTHROW {
  return static_cast<Block*>(m_shm.GetAddress());
}

void CProcEvent::_SetUp(bool initiallyRaised) VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&) {
  // Openers see the block only under the companion mutex.
  CAutoLock<CProcMutex> guard(m_lock);
  pthread_condattr_t attr;
  int err = pthread_condattr_init(&attr);
  if (err != 0)
    ThrowSetUp("CreateNamedEvent", "failed create event attribute", err,
               "insufficient memory exists to initialize the attrs");
  if ((err = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) != 0) {
    pthread_condattr_destroy(&attr);
    ThrowSetUp("CreateNamedEvent", "failed create event (set shared)", err,
               "the process-shared attribute is invalid");
  }
  Block* b = _Block();
  if ((err = pthread_cond_init(&b->cond, &attr)) != 0) {
    pthread_condattr_destroy(&attr);
    throw eventExp(CExpMsg("CEvent::CEvent", "failed create named event")
                       .AddSysError(err, IMPL::kEventCreateErrs)
                       .Str(),
                   kEventErrCreate);
  }
  if ((err = pthread_condattr_destroy(&attr)) != 0) {
    pthread_cond_destroy(&b->cond);
    ThrowSetUp("CreateNamedEvent", "failed release event attribute", err,
               "the value specified by attr is invalid");
  }
  b->raised = initiallyRaised ? 1 : 0;
  __atomic_store_n(&b->ready, kReady, __ATOMIC_RELEASE);
}

void CProcEvent::_AwaitSetUp() VN_THROWS(eventExp, mutexExp, abi::__forced_unwind&) {
  if (m_shm.GetSize() < sizeof(Block))
    throw eventExp(CExpMsg("CProcEvent::CProcEvent", "the shared memory object is no named event")
                       .AddU("size", m_shm.GetSize())
                       .Str(),
                   kEventErrCreate);
  // The creator sets the block up under the companion mutex; it is usable
  // once the mark is seen under that mutex.
  const bool ready = IMPL::PollUntil(
      [this] {
        struct stat st;
        if (fstat(m_shm.GetDescriptor(), &st) != 0 || uint64_t(st.st_size) < sizeof(Block))
          return false;
        CAutoLock<CProcMutex> guard(m_lock);
        return __atomic_load_n(&_Block()->ready, __ATOMIC_ACQUIRE) == kReady;
      },
      IMPL::kSetUpWaitMs);
  if (!ready)
    throw eventExp(CExpMsg("CProcEvent::CProcEvent", "the named event was never set up").Str(),
                   kEventErrCreate);
}

CProcEvent::CProcEvent(bool initiallyRaised, const char* name)
    VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(Block), 3, nullptr),
      m_lock(false, (stringEx(name) + ".lock").c_str()) {
  IsCreator() ? _SetUp(initiallyRaised) : _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed create named event", stringEx(name), e);
}

CProcEvent::CProcEvent(bool initiallyRaised, const wchar_t* name)
    VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(Block), 3, nullptr),
      m_lock(false, (wstringEx(name) + L".lock").c_str()) {
  IsCreator() ? _SetUp(initiallyRaised) : _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed create named event", WCToSys(wstringEx(name)), e);
}

CProcEvent::CProcEvent(const char* name) VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr),
      m_lock((stringEx(name) + ".lock").c_str()) {
  _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed open named event", stringEx(name), e);
}

CProcEvent::CProcEvent(const wchar_t* name) VN_THROWS(eventExp, abi::__forced_unwind&) try
    : m_shm(name, 3, nullptr),
      m_lock((wstringEx(name) + L".lock").c_str()) {
  _AwaitSetUp();
} catch (vnExp& e) {
  ThrowWrapped("failed open named event", WCToSys(wstringEx(name)), e);
}

CProcEvent::~CProcEvent() VN_DTOR_THROWS {
  if (!IsCreator()) return;
  CAutoLock<CProcMutex> guard(m_lock);
  const int err = pthread_cond_destroy(&_Block()->cond);
  if (err != 0 && !std::uncaught_exception())
    throw eventExp(CExpMsg("CProcEvent::~CProcEvent", "failed close named event")
                       .AddSysError(err, IMPL::kEventDestroyErrs)
                       .Str(),
                   kEventErrClose);
}

void CProcEvent::Raise() VN_THROWS(eventExp, abi::__forced_unwind&) {
  CAutoLock<CProcMutex> guard(m_lock);
  Block* b = _Block();
  b->raised = 1;
  ++b->raises;
  RaiseEvent(&b->cond);
}

void CProcEvent::Reset() VN_THROWS(eventExp, abi::__forced_unwind&) {
  CAutoLock<CProcMutex> guard(m_lock);
  _Block()->raised = 0;
}

bool CProcEvent::_IsRaised() {
  CAutoLock<CProcMutex> guard(m_lock);
  return _Block()->raised != 0;
}

bool CProcEvent::IsRaised() VN_THROWS(eventExp, abi::__forced_unwind&) { return _IsRaised(); }
bool CProcEvent::IsRaised(CEvent::MutexErrs) VN_THROWS(mutexExp, eventExp, abi::__forced_unwind&) {
  return _IsRaised();
}

template <class Ext>
bool CProcEvent::_Wait(Ext& ext, bool timed, uint32_t ms, const timespec* deadline) {
  CAutoLock<CProcMutex> guard(m_lock);
  Block* b = _Block();
  return IMPL::EventWait(guard, &b->cond, m_lock._Mutex(), b->raised, b->raises, ext, timed, ms,
                         deadline);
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
