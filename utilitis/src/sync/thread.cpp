// Thread objects: life cycle, start routine and thread-exit releases.
#include "sync/sync.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>
#include <unistd.h>

namespace Vorn {

namespace {

// The logging module sits above this one: its fatal record and fatal end
// are reached through weak references, so the lower modules also link and
// run without it (the end is then a plain _exit).
void LogFatalRef(const stringEx& category, const stringEx& text)
    __attribute__((weakref("_ZN4Vorn4CLog5FatalERKNS_8stringExES3_")));
void FatalExitRef(bool flushLog) __attribute__((weakref("_ZN4Vorn9FatalExitEb")));

// Null when the logging module is not linked in.
template <class F>
F* Resolved(F* weak) {
  F* volatile p = weak;
  return p;
}

[[noreturn]] void EndProcess() {
  if (auto fatalExit = Resolved(&FatalExitRef)) fatalExit(true);
  _exit(-1);
}

const ErrText kCancelErrs[] = {{ESRCH, "invalid thread id"}, {0, nullptr}};
const ErrText kAttrInitErrs[] = {
    {ENOMEM, "insufficient memory"}, {EBUSY, "already initialized"}, {0, nullptr}};
const ErrText kAttrErrs[] = {{EINVAL, "invalid attr obj"}, {0, nullptr}};
const ErrText kCreateErrs[] = {
    {EINVAL, "invalid attr obj"},
    {EAGAIN, "not enough system resource, or process limit has been exceeded"},
    {EPERM, "permission denied"},
    {0, nullptr}};

ThreadExceptionHandler g_threadExpHandler = nullptr;

// Every thread keeps a guard page below its stack, so an overflow faults
// instead of running into the next mapping.
size_t GuardSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? size_t(page) : 4096;
}

[[noreturn]] void ThrowState(const char* where, int32_t state) {
  stringEx what("invalid state : ");
  what.AppendInt(state, 10);
  throw threadExp(CExpMsg(where, what.c_str()).Str(), kThreadErrState);
}

stringEx CancelFailure(int err) {
  return CExpMsg("CThread_Imp::Kill", "failed kill the thread").AddSysError(err, kCancelErrs).Str();
}

// A bounded wait for a cancelled body that gave up; where is the member
// that waited.
stringEx GaveUpFailure(const char* where) {
  return CExpMsg(where, "the thread did not end within its wait bound")
      .AddU("bound (ms)", TThread::kCancelWaitMs)
      .Str();
}

// Ends a thread: one still at its start gate is let through and, finding
// the object killed, skips the body; any other is cancelled. Returns the
// cancellation's error number.
int EndThread(CThread_Imp* imp) {
  if (imp->m_pStartSem) {
    imp->m_pStartSem->V(1);
    return 0;
  }
  return pthread_cancel(imp->m_thread);
}

bool IsGone(const CThread_Imp* imp) { return __atomic_load_n(&imp->m_bGone, __ATOMIC_ACQUIRE) != 0; }

uint32_t Phase(const CThread_Imp* imp) { return __atomic_load_n(&imp->m_nPhase, __ATOMIC_ACQUIRE); }

// phase from -> to in one step; false when the phase was another.
bool MovePhase(CThread_Imp* imp, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&imp->m_nPhase, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// The thread claims the end of its body; false when its owner gave up on it
// first (the object is then not the thread's to touch, or to delete).
bool ClaimEnd(CThread_Imp* imp) {
  return MovePhase(imp, CThread_Imp::kPhaseBody, CThread_Imp::kPhaseLeaving) ||
         Phase(imp) == CThread_Imp::kPhaseLeaving;
}

// Monotonic milliseconds, for the bounded waits.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the thread of imp may still touch the object; self is the calling
// thread. With giveUp, a thread that is still in its body is handed the
// phase to and no longer counts (abandoned is then set).
bool StillUsing(CThread_Imp* imp, pthread_t self, bool giveUp, uint32_t to, bool& abandoned) {
  if (!imp || IsGone(imp) || pthread_equal(imp->m_thread, self)) return false;
  if (giveUp && MovePhase(imp, CThread_Imp::kPhaseBody, to)) {
    abandoned = true;
    return false;
  }
  return true;
}

// The running thread's share of its platform part; let go on every way out
// of the thread, cancellation included. An auto-delete object that Kill gave
// up on is deleted here, once its body is over.
class ThreadShare {
 public:
  explicit ThreadShare(CThread_Imp* imp) VN_NOTHROW : m_imp(imp) {}
  ~ThreadShare() {
    if (!ClaimEnd(m_imp) && Phase(m_imp) == CThread_Imp::kPhaseDeleteOnEnd) {
      CCancelHold off;
      try {
        delete m_imp->m_pOwner;
      } catch (...) {
      }
    }
    __atomic_store_n(&m_imp->m_bGone, 1u, __ATOMIC_RELEASE);
    m_imp->Release();
  }

 private:
  CThread_Imp* m_imp;
};

// A body's exception that the object did not handle: the process-wide
// handler, else the end of the process.
void UnhandledPolicy(TThread* t, bool askObject) {
  if (askObject && t->OnUnhandledException()) return;
  ThreadExceptionHandler handler = __atomic_load_n(&g_threadExpHandler, __ATOMIC_ACQUIRE);
  if (!handler) EndProcess();
  try {
    handler();
  } catch (...) {
    RethrowIfCancel();
    EndProcess();
  }
}

// Until text and TextConv register theirs, there is nothing to release.
void NoRelease() {}

}  // namespace

// ---- releases at the end of a thread ----------------------------------------

namespace IMPL {

uint32_t ThreadWaiterCount(TThread& t) {
  CAutoLock<FAST_PCLOCK> guard(t.m_lock);
  return t.m_nWaiters;
}

ThreadReleasers g_releasers = {&NoRelease, &NoRelease, &NoRelease};

ThreadReleasers GetThreadCacheReleasers() VN_NOTHROW {
  return {__atomic_load_n(&g_releasers.narrowRegEx, __ATOMIC_ACQUIRE),
          __atomic_load_n(&g_releasers.wideRegEx, __ATOMIC_ACQUIRE),
          __atomic_load_n(&g_releasers.converters, __ATOMIC_ACQUIRE)};
}

void SetThreadCacheReleasers(const ThreadReleasers& r) VN_NOTHROW {
  __atomic_store_n(&g_releasers.narrowRegEx, r.narrowRegEx, __ATOMIC_RELEASE);
  __atomic_store_n(&g_releasers.wideRegEx, r.wideRegEx, __ATOMIC_RELEASE);
  __atomic_store_n(&g_releasers.converters, r.converters, __ATOMIC_RELEASE);
}

void ReleaseThreadCaches() VN_THROWS(abi::__forced_unwind&) {
  const ThreadReleasers r = GetThreadCacheReleasers();
  try {
    r.narrowRegEx();
    r.wideRegEx();
  } catch (...) {
    // A failing cache release ends this pass; what it left stays for the
    // next pass, or with the thread.
    RethrowIfCancel();
    return;
  }
  r.converters();
}

}  // namespace IMPL

void ThreadCancelCleanup(void* /*arg*/) VN_NOTHROW {
  try {
    IMPL::ReleaseThreadCaches();
  } catch (...) {
  }
}

ThreadExceptionHandler SetThreadExceptionHandler(ThreadExceptionHandler handler) VN_NOTHROW {
  return __atomic_exchange_n(&g_threadExpHandler, handler, __ATOMIC_ACQ_REL);
}

// ---- platform part -----------------------------------------------------------

CThread_Imp::CThread_Imp() VN_THROWS(semExp, eventExp)
    : m_thread(), m_pStartSem(nullptr), m_evEnd(false), m_pOwner(nullptr), m_nRefs(1), m_bGone(0),
      m_nPhase(kPhaseGate) {
  m_pStartSem = new CSem(0, 1);
}

CThread_Imp::~CThread_Imp() VN_NOTHROW {
  // m_evEnd goes with the members, after the start semaphore.
  delete m_pStartSem;
}

void CThread_Imp::Release() VN_NOTHROW {
  if (__atomic_sub_fetch(&m_nRefs, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

void CThread_Imp::Create(TThread* owner, size_t stackSize) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0)
    throw threadExp(CExpMsg("CThread_Imp::Create", "failed create thread attribute obj")
                        .AddSysError(err, kAttrInitErrs)
                        .Str(),
                    kThreadErrCreate);
  const char* what = nullptr;
  const ErrText* table = kAttrErrs;
  if ((err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    what = "failed set detach attribute";
  } else if ((err = pthread_attr_setguardsize(&attr, GuardSize())) != 0) {
    what = "failed set guard area attribute";
  } else if (stackSize != 0 && (err = pthread_attr_setstacksize(&attr, stackSize)) != 0) {
    what = "failed set stack size attribute";
  } else {
    // The new thread holds its own share of this part.
    m_pOwner = owner;
    AddRef();
    err = pthread_create(&m_thread, &attr, &ThreadEntry, this);
    if (err != 0) {
      __atomic_sub_fetch(&m_nRefs, 1, __ATOMIC_ACQ_REL);
      what = "failed create thread";
      table = kCreateErrs;
    }
  }
  if (what) {
    pthread_attr_destroy(&attr);
    throw threadExp(CExpMsg("CThread_Imp::Create", what).AddSysError(err, table).Str(),
                    kThreadErrCreate);
  }
  // The thread exists and waits at its gate whatever the attribute object
  // does now, so a failure here is not reported as a failed creation.
  pthread_attr_destroy(&attr);
}

// ---- TThread -------------------------------------------------------------------

void TThread::_DestroyImpl() VN_NOTHROW {
  CThread_Imp* imp = _Impl();
  if (!imp) return;
  __atomic_store_n(&m_pImpl, static_cast<CThread_Imp*>(nullptr), __ATOMIC_SEQ_CST);
  _SetRequest(0);
  if (IsGone(imp)) {
    imp->Release();
  } else {
    // A cancelled thread still on its way out: kept so the destructor can
    // wait for it.
    if (m_pPrevImpl) m_pPrevImpl->Release();
    m_pPrevImpl = imp;
  }
}

void TThread::_SleepUnlocked(CAutoLock<FAST_PCLOCK>& guard) {
  guard.Unlock();
  const timespec ns = {0, 1};
  nanosleep(&ns, nullptr);
  guard.Lock();
}

CThread_Imp* TThread::_RequireImpl(const char* where) VN_THROWS(threadExp) {
  CThread_Imp* imp = _Impl();
  if (!imp) throw threadExp(CExpMsg(where, "invalid thread object").Str(), kThreadErrNoThread);
  return imp;
}

void TThread::Create(bool autoDelete, size_t stackSize)
    VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  while (m_nWaiters != 0 && IsFinished()) _SleepUnlocked(guard);
  if (_Impl())
    throw threadExp(CExpMsg("TThread::Create", "the thread was already created").Str(),
                    kThreadErrCreated);
  _SetAutoDelete(autoDelete ? 1 : 0);
  _SetExitCode(0);
  CThread_Imp* imp = nullptr;
  try {
    imp = new CThread_Imp();
    __atomic_store_n(&m_pImpl, imp, __ATOMIC_SEQ_CST);
    imp->Create(this, stackSize);
  } catch (...) {
    if (imp) {
      __atomic_store_n(&m_pImpl, static_cast<CThread_Imp*>(nullptr), __ATOMIC_SEQ_CST);
      _SetRequest(0);
      imp->Release();
    }
    _SetState(0);
    throw;
  }
  _SetState(1);
}

void TThread::Resume() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state == 2) return;
  if (state != 1) ThrowState("TThread::Resume", state);
  if (GetRequest() == -1) {
    _SetRequest(0);
    m_pSuspendSem->V(1);
  } else {
    CThread_Imp* imp = _Impl();
    if (imp->m_pStartSem) imp->m_pStartSem->V(1);
  }
  _SetState(2);
}

void TThread::Suspend() VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state == 1) return;
  if (state != 2) ThrowState("TThread::Suspend", state);
  CSem* sem = __atomic_load_n(&m_pSuspendSem, __ATOMIC_ACQUIRE);
  if (!sem) {
    __atomic_store_n(&m_pSuspendSem, new CSem(0, 1), __ATOMIC_RELEASE);
  } else {
    // A post left by an earlier resumption must not let the body through.
    sem->TryP();
  }
  _SetRequest(-1);
  _SetState(1);
}

bool TThread::ShouldStop() {
  pthread_testcancel();
  if (GetRequest() == -1) {
    __atomic_load_n(&m_pSuspendSem, __ATOMIC_ACQUIRE)->P();
    return false;
  }
  return GetRequest() != 0;
}

bool TThread::TryStop() {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state == 0 || state == 4 || state == 5) return true;
  if (state == 1) Resume();
  _SetState(3);
  _SetRequest(1);
  return false;
}

void TThread::Kill(int32_t code) VN_THROWS(threadExp, abi::__forced_unwind&) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state == 0 || state == 4 || state == 5) return;
  OnKill(code);
  CThread_Imp* imp = _Impl();
  const int err = EndThread(imp);
  if (err != 0) throw threadExp(CancelFailure(err), kThreadErrCancel);
  imp->m_evEnd.Raise();
  _SetState(5);
  _SetExitCode(GetKillExitCode(code));
  if (IsAutoDelete()) {
    // The deletion runs the derived destructors first: the cancelled body
    // may still use its members until its next cancellation point, so wait
    // until it has left (not when it is this thread).
    // A body that never reaches a cancellation point is waited for only so
    // long; its thread then deletes the object when the body ends.
    const pthread_t self = pthread_self();
    const int64_t deadline = NowMs() + kCancelWaitMs;
    bool abandoned = false;
    while (StillUsing(imp, self, NowMs() >= deadline, CThread_Imp::kPhaseDeleteOnEnd, abandoned))
      _SleepUnlocked(guard);
    if (abandoned) {
      const stringEx failure = GaveUpFailure("TThread::Kill");
      guard.Unlock();
      throw threadExp(failure, kThreadErrCancel);
    }
    guard.Unlock();
    try {
      delete this;
    } catch (threadExp&) {
      throw;
    } catch (vnExp& e) {
      throw threadExp(CExpMsg("TThread::Kill", "unexpected error on auto destroy").Nested(e).Str(),
                      kThreadErrCancel);
    } catch (...) {
      RethrowIfCancel();
      throw threadExp(stringEx("TThread::Kill - unexpected error on auto destroy\n@ unknown error"),
                      kThreadErrCancel);
    }
    return;
  }
  if (m_nWaiters == 0) _DestroyImpl();
}

bool TThread::Wait(uint32_t ms) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const int32_t state = GetState();
  if (state != 1 && state != 2 && state != 3) return true;
  ++m_nWaiters;
  CThread_Imp* imp = _Impl();
  guard.Unlock();
  bool raised = false;
  try {
    raised = imp->m_evEnd.Wait(ms);
  } catch (...) {
    // The waiter leaves also when the wait fails, or the object would wait
    // for it for ever.
    CAutoLock<FAST_PCLOCK> again(m_lock);
    if (--m_nWaiters == 0 && IsFinished()) _DestroyImpl();
    throw;
  }
  guard.Lock();
  if (--m_nWaiters == 0 && IsFinished()) {
    _DestroyImpl();
    return true;
  }
  return raised;
}

TThread::~TThread() VN_DTOR_THROWS {
  bool failed = false;
  stringEx failure;
  {
    CAutoLock<FAST_PCLOCK> guard(m_lock);
    for (;;) {
      const int32_t state = GetState();
      if (state == 1 || state == 2 || state == 3) {
        CThread_Imp* imp = _Impl();
        const int err = EndThread(imp);
        if (err != 0) {
          failed = true;
          failure = CancelFailure(err);
        }
        imp->m_evEnd.Raise();
        _SetState(5);
      }
      if (m_nWaiters == 0) break;
      _SleepUnlocked(guard);
    }
    // The memory stays until the cancelled thread no longer uses the
    // object (unless this is that thread, or it could not be cancelled),
    // but a body that never reaches a cancellation point is waited for only
    // so long.
    const pthread_t self = pthread_self();
    const int64_t deadline = NowMs() + kCancelWaitMs;
    bool abandoned = false;
    while (!failed) {
      const bool giveUp = NowMs() >= deadline;
      const uint32_t to = CThread_Imp::kPhaseAbandoned;
      const bool busyNow = StillUsing(_Impl(), self, giveUp, to, abandoned);
      const bool busyPrev = StillUsing(m_pPrevImpl, self, giveUp, to, abandoned);
      if (!busyNow && !busyPrev) break;
      _SleepUnlocked(guard);
    }
    if (abandoned) {
      failed = true;
      failure = GaveUpFailure("TThread::~TThread");
    }
    _DestroyImpl();
    if (m_pPrevImpl) {
      m_pPrevImpl->Release();
      m_pPrevImpl = nullptr;
    }
  }
  delete m_pSuspendSem;
  m_pSuspendSem = nullptr;
  if (failed && !std::uncaught_exception()) throw threadExp(failure, kThreadErrCancel);
}

// ---- start routine ---------------------------------------------------------------

void* ThreadEntry(void* arg) {
  CThread_Imp* imp = static_cast<CThread_Imp*>(arg);
  TThread* t = imp ? imp->m_pOwner : nullptr;
  if (!t) {
    try {
      stringEx category, text;
      category.assign_borrowed("util.trd");
      text.assign_borrowed("invalid thread handle, program aborted");
      if (auto logFatal = Resolved(&LogFatalRef)) logFatal(category, text);
    } catch (...) {
    }
    EndProcess();
  }
  ThreadShare share(imp);

  imp->m_pStartSem->P();
  bool run = true;
  {
    // the bookkeeping is never left half done by a cancellation
    CCancelHold off;
    CAutoLock<FAST_PCLOCK> guard(t->m_lock);
    delete imp->m_pStartSem;
    imp->m_pStartSem = nullptr;
    // Killed or destroyed between the start and here: the body is not run.
    run = t->_Impl() == imp && t->GetState() != 5;
    if (run) __atomic_store_n(&imp->m_nPhase, uint32_t(CThread_Imp::kPhaseBody), __ATOMIC_RELEASE);
  }

  int32_t code = 0;
  pthread_cleanup_push(&ThreadCancelCleanup, t);
  if (run) {
    try {
      code = t->Run();
    } catch (...) {
      RethrowIfCancel();
      IMPL::ReleaseThreadCaches();
      // An object given up on is not asked.
      UnhandledPolicy(t, ClaimEnd(imp));
      code = 0;
    }
  }
  pthread_cleanup_pop(0);

  // The caches go before the end is recorded, so whoever sees the end (a
  // waiter, the process on its way out) no longer races with them.
  CCancelHold off;
  IMPL::ReleaseThreadCaches();
  // Given up on by its owner: the object is freed, or is ThreadShare's to
  // delete.
  if (run && !ClaimEnd(imp)) return nullptr;
  bool deleting = false;
  try {
    CAutoLock<FAST_PCLOCK> guard(t->m_lock);
    __atomic_store_n(&imp->m_bGone, 1u, __ATOMIC_RELEASE);
    // A killed thread, or one whose object has moved on to a new thread,
    // records nothing: the killing operation did.
    if (t->_Impl() == imp && t->GetState() != 5) {
      t->_SetExitCode(code);
      t->_SetState(4);
      if (t->IsAutoDelete()) {
        // Waiters wake and leave; the destructor waits for them.
        if (t->m_nWaiters != 0) imp->m_evEnd.Raise();
        guard.Unlock();
        deleting = true;
        delete t;
        return nullptr;
      }
      if (t->m_nWaiters != 0) {
        imp->m_evEnd.Raise();
      } else {
        t->_DestroyImpl();
      }
    }
  } catch (...) {
    pthread_cleanup_push(&ThreadCancelCleanup, t);
    IMPL::ReleaseThreadCaches();
    if (!deleting) UnhandledPolicy(t, true);
    pthread_cleanup_pop(0);
    IMPL::ReleaseThreadCaches();
    return nullptr;
  }
  return reinterpret_cast<void*>(intptr_t(code));
}

}  // namespace Vorn
