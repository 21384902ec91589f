// Named recursive mutex.
#include "ipc/ipc.h"
#include "ipc/ipc_impl.h"
#include "sync/sync_impl.h"  // the steps the in-process forms share
#include "TextConv/TextConv.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <sys/stat.h>

namespace Vorn {

namespace {

// The shared block: the mutex, then the mark its creator sets once the
// mutex is usable (openers wait for it). The mark names the layout and the
// release; the first one's, 0x4D55544C, was "MUTL".
struct MutexBlock {
  pthread_mutex_t mutex;
  uint32_t ready;
};
const uint32_t kReady = IMPL::ReleaseMark('M', 'U');

[[noreturn]] void ThrowView(const char* what, const stringEx& name, const vnExp& e) {
  throw mutexExp(CExpMsg("CProcMutex::CProcMutex", what).Add("name", name).Nested(e).Str(),
                 kMutexErrCreate);
}

// The block's mark once its creator set it; 0 while it is being set up.
uint32_t BlockMark(const CShMem& shm) {
  struct stat st;
  if (fstat(shm.GetDescriptor(), &st) != 0 || uint64_t(st.st_size) < sizeof(MutexBlock))
    return 0;
  const MutexBlock* b = static_cast<const MutexBlock*>(shm.GetAddress());
  return __atomic_load_n(&b->ready, __ATOMIC_ACQUIRE);
}

}  // namespace

pthread_mutex_t* CProcMutex::_Mutex() const VN_NOTHROW {
  return &static_cast<MutexBlock*>(m_shm.GetAddress())->mutex;
}

void CProcMutex::_SetUp(bool initiallyOwned) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  IMPL::InitRecursiveMutex(_Mutex(), true, "CreateNamedMutex");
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
                   kMutexErrCreate);
  // A block of another size or with another mark is another layout's, or
  // another release's: refused at once.
  const CShMem& shm = m_shm;
  uint32_t mark = 0;
  const bool marked =
      IMPL::PollUntil([&shm, &mark] { return (mark = BlockMark(shm)) != 0; }, IMPL::kSetUpWaitMs);
  struct stat st;
  if (marked && (mark != kReady || fstat(m_shm.GetDescriptor(), &st) != 0 ||
                 uint64_t(st.st_size) != sizeof(MutexBlock)))
    throw mutexExp(CExpMsg("CProcMutex::CProcMutex",
                           "the shared memory object holds a named mutex of another layout")
                       .AddU("mark", mark)
                       .Str(),
                   kMutexErrCreate);
  if (!marked)
    throw mutexExp(CExpMsg("CProcMutex::CProcMutex", "the named mutex was never set up").Str(),
                   kMutexErrCreate);
}

CProcMutex::CProcMutex(bool initiallyOwned, const char* name)
    VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(MutexBlock), 3, nullptr) {
  IsCreator() ? _SetUp(initiallyOwned) : _AwaitSetUp();
} catch (shmemExp& e) {
  ThrowView("failed create shared memory", stringEx(name), e);
}

CProcMutex::CProcMutex(bool initiallyOwned, const wchar_t* name)
    VN_THROWS(mutexExp, abi::__forced_unwind&) try
    : m_shm(name, sizeof(MutexBlock), 3, nullptr) {
  IsCreator() ? _SetUp(initiallyOwned) : _AwaitSetUp();
} catch (shmemExp& e) {
  ThrowView("failed create shared memory", WCToSys(wstringEx(name)), e);
}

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
  if (IsCreator()) IMPL::MutexDestroy(_Mutex(), "CProcMutex::~CProcMutex");
}

bool CProcMutex::Lock() VN_THROWS(mutexExp, abi::__forced_unwind&) {
  IMPL::MutexLock(_Mutex(), "CProcMutex::Lock");
  return true;
}

bool CProcMutex::TryLock() VN_THROWS(mutexExp) {
  return IMPL::MutexTryLock(_Mutex(), "CProcMutex::TryLock");
}

bool CProcMutex::TimedLock(uint32_t ms) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  if (ms == 0) return TryLock();
  if (ms == 0xFFFFFFFFu) return Lock();
  return IMPL::MutexTimedLock(_Mutex(), IMPL::DeadlineAfterMs(ms));
}

bool CProcMutex::TimedLock(const timespec& deadline) VN_THROWS(mutexExp, abi::__forced_unwind&) {
  return IMPL::MutexTimedLock(_Mutex(), deadline);
}

void CProcMutex::UnLock() VN_THROWS(mutexExp) { IMPL::MutexUnlock(_Mutex(), "CProcMutex::UnLock"); }

}  // namespace Vorn
