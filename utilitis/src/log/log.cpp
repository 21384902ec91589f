// CLog: the front end, the current instance, configuration and the two
// families of log functions.
#include "log/log.h"
#include "log/log_impl.h"
#include "log/log_init.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace Vorn {

namespace {

// The static state of the current instance. Built in place on first use and
// never destroyed by a static destructor: CLog::ReleaseInstanceAtExit ends
// it, and static log calls made after that (from later exit code) return at
// once instead of reaching a destroyed lock.
struct LogStatics {
  // The current instance; replaced, read and released only under lockLogInstance.
  CRefPtr<CLog> pLogInstance;
  // The threshold Disable saved, restored by Enable. It starts at 0, so Enable without an earlier
  // Disable sets the current threshold to 0 and lets every level through.
  uint32_t nSavedThreshold;
  FAST_PCLOCK lockLogInstance;
  LogStatics() : nSavedThreshold(0) {}
};

// Published with a release store only after construction, so _FatalRecordBounded, which loads it
// and never calls Statics, sees null or a whole object and builds nothing inside a signal handler.
LogStatics* g_pStatics;   // set once built; read by the fatal-signal path
// Set once by ReleaseInstanceAtExit; every static entry point tests it before touching the
// statics.
bool g_bReleased;         // atomic accesses

// Builds the statics in place in static storage, so no destructor is registered for them; the
// function-local static makes the lambda run once, and that store publishes the finished object
// through g_pStatics.
LogStatics& Statics() {
  alignas(LogStatics) static unsigned char s_storage[sizeof(LogStatics)];
  static LogStatics* s_p = [] {
    LogStatics* p = new (s_storage) LogStatics();
    __atomic_store_n(&g_pStatics, p, __ATOMIC_RELEASE);
    return p;
  }();
  return *s_p;
}

bool Released() { return __atomic_load_n(&g_bReleased, __ATOMIC_ACQUIRE); }

// Runs LogStartUp during this unit's static initialisation, so the statics exist and the exit
// handler is registered before main.
struct LogUnitInit {
  LogUnitInit() { IMPL::LogStartUp(); }
};
LogUnitInit s_logUnitInit;

// Indexed by level 0 to 6; LevelToString guards the index.
const char* const kLevelWords[] = {"debug only", "info",        "warning", "error",
                                   "important notes", "fatal error", "disabled"};

// Scoped hold of the logger-list lock.
class ListLock {
 public:
  explicit ListLock(CLog& log) : m_log(log) { m_log._LockLoggerList(); }
  ~ListLock() VN_DTOR_THROWS {
    // While an exception unwinds, a throw from the unlock would end the process, so it is dropped;
    // otherwise it reaches the caller.
    if (std::uncaught_exception()) {
      try {
        m_log._UnlockLoggerList();
      } catch (...) {
      }
    } else {
      m_log._UnlockLoggerList();
    }
  }

 private:
  CLog& m_log;
};

// A lock that the calling thread holds already is re-entered; any other is
// tried for at most ms.
bool LockBounded(FAST_PCLOCK& lock, uint32_t ms) {
  // Re-entered rather than waited for, e.g. a fatal signal raised on a thread that is already
  // inside _Write holding m_lock would otherwise wait on itself until the timeout.
  if (lock.GetOwner() == GetCurrentThreadId() && lock.GetRecursion() > 0) {
    lock.Lock();
    return true;
  }
  return lock.TimedLock(ms);
}

}  // namespace

// Static initialisers run one after another on the starting thread.
void IMPL::LogStartUp() VN_NOTHROW {
  static bool s_bDone;
  if (s_bDone) return;
  s_bDone = true;
  // Built here so that g_pStatics is set early, before a fatal signal could need it.
  Statics();
  // Registered after the statics exist, so the handler always finds them built.
  atexit(&CLog::ReleaseInstanceAtExit);
}

// ---- front end ----------------------------------------------------------------

CLog::CLog(uint32_t threshold, uint32_t maxMsgLen) VN_NOTHROW
    : m_nMaxMsgLen(maxMsgLen), m_nThreshold(threshold), m_pThread(nullptr), m_pRetired(nullptr) {}

CLog::~CLog() VN_DTOR_THROWS {
  // Held through every step; SetAsync and Flush take the same recursive lock again.
  CAutoLock<> guard(m_lock);
  // the logging thread writes what was queued before, ends and goes
  SetAsync(false, 0xFFFFFFFFu);
  _DeleteRetired();
  // The thread is gone by now, so this flushes the loggers directly.
  Flush();
  for (size_t i = 0; i < m_vecLoggers.size(); ++i) m_vecLoggers[i].reset();
}

stringEx CLog::LevelToString(uint32_t level) {
  // Any level from 7 up gives "unknown".
  return stringEx(level <= 6 ? kLevelWords[level] : "unknown");
}

void CLog::_Write(uint32_t level, const stringEx& category, const stringEx& text) {
  CAutoLock<> guard(m_lock);
  // Stamped on the calling thread, so a queued record carries the time of the call, not of its
  // writing.
  const CTime now = CTime::GetCurrentTime();
  // asynchronous: the logging thread filters and writes (a failed thread
  // hands the record back to be written here)
  if (m_pThread && !m_pThread->IsCurrent() && m_pThread->_Queue(now, level, category, text))
    return;
  // The filter runs here only on the direct path; the logging thread applies it itself.
  if (m_pFilter && !m_pFilter->Accept(now, level, category, text)) return;
  // By index and through a copy of the handle: a logger may change the list
  // (the lock is recursive) without pulling the walk's ground away.
  for (size_t i = 0; i < m_vecLoggers.size(); ++i) {
    CRefPtr<ILogger> logger = m_vecLoggers[i];
    if (!logger) continue;
    try {
      logger->Write(now, level, category, text);
    } catch (...) {
      RethrowIfCancel();
    }
  }
}

void CLog::_LockLoggerList() {
  // Run walks the list holding m_lockLoggers and not m_lock, so list changes also take this lock
  // to keep the vector still under that walk.
  if (m_pThread) m_pThread->m_lockLoggers.Lock();
}

void CLog::_UnlockLoggerList() {
  if (m_pThread) m_pThread->m_lockLoggers.Unlock();
}

// ---- current instance ---------------------------------------------------------

void CLog::SetInstance(const CRefPtr<CLog>& log) {
  if (Released()) return;
  LogStatics& s = Statics();
  CAutoLock<> guard(s.lockLogInstance);
  // Same instance: nothing is released or reassigned.
  if (s.pLogInstance == log) return;
  // the previous instance may die here, under the static lock
  s.pLogInstance.reset();
  s.pLogInstance = log;
}

CRefPtr<CLog> CLog::GetInstance() {
  if (Released()) return CRefPtr<CLog>();
  LogStatics& s = Statics();
  CAutoLock<> guard(s.lockLogInstance);
  return s.pLogInstance;
}

void CLog::Disable() {
  if (Released()) return;
  LogStatics& s = Statics();
  CAutoLock<> guard(s.lockLogInstance);
  if (CLog* log = s.pLogInstance.get()) {
    // Disable twice saves 6: with threshold 2, the first call saves 2 and sets 6, the second saves
    // 6, and Enable then leaves 6.
    s.nSavedThreshold = log->GetThreshold();
    __atomic_exchange_n(&log->m_nThreshold, uint32_t(kLevelDisabled), __ATOMIC_ACQ_REL);
  }
}

void CLog::Enable() {
  if (Released()) return;
  LogStatics& s = Statics();
  CAutoLock<> guard(s.lockLogInstance);
  CLog* log = s.pLogInstance.get();
  if (s.nSavedThreshold != kLevelDisabled && log)
    __atomic_exchange_n(&log->m_nThreshold, s.nSavedThreshold, __ATOMIC_ACQ_REL);
}

void CLog::FlushDefault() {
  if (Released()) return;
  LogStatics& s = Statics();
  CAutoLock<> guard(s.lockLogInstance);
  // Under the static lock, so SetInstance cannot swap or release the instance during the flush.
  if (CLog* log = s.pLogInstance.get()) log->Flush();
}

void CLog::ReleaseInstanceAtExit() {
  // The exchange makes any later call return at once.
  if (__atomic_exchange_n(&g_bReleased, true, __ATOMIC_ACQ_REL)) return;
  LogStatics& s = Statics();
  try {
    // Destroyed explicitly because the storage was built by placement new and is never deleted;
    // static callers already see the released flag.
    s.lockLogInstance.~FAST_PCLOCK();
  } catch (...) {
  }
  try {
    s.pLogInstance.reset();
  } catch (...) {
  }
}

// ---- configuration --------------------------------------------------------------

void CLog::Flush() {
  CAutoLock<> guard(m_lock);
  // On the logging thread itself the wait would be for its own record, so that thread flushes
  // without waiting.
  if (m_pThread && !m_pThread->IsCurrent()) {
    // nothing can be queued meanwhile: the queue only shrinks
    try {
      // The event is raised when the pending count reaches zero and also when the thread fails, so
      // the wait ends either way.
      m_pThread->m_evDrained.Wait();
    } catch (...) {
      RethrowIfCancel();
    }
  }
  for (size_t i = 0; i < m_vecLoggers.size(); ++i) {
    CRefPtr<ILogger> logger = m_vecLoggers[i];
    if (!logger) continue;
    try {
      logger->Flush();
    } catch (...) {
      RethrowIfCancel();
    }
  }
}

void CLog::PushLogger(const CRefPtr<ILogger>& logger) VN_THROWS(logExp) {
  CAutoLock<> guard(m_lock);
  // Rejected before the list is touched.
  if (!logger)
    throw logExp(CExpMsg("CLog::PushLogger", "invalid logger handle").Str(), kLogErrNoLogger);
  ListLock list(*this);
  m_vecLoggers.push_back(logger);
}

CRefPtr<ILogger> CLog::PopLogger() VN_THROWS(logExp) {
  CAutoLock<> guard(m_lock);
  if (m_vecLoggers.empty())
    throw logExp(CExpMsg("CLog::PopLogger", "nothing to pop").Str(), kLogErrPopEmpty);
  ListLock list(*this);
  // Copied before pop_back so the logger survives its removal and is returned.
  CRefPtr<ILogger> top = m_vecLoggers.back();
  m_vecLoggers.pop_back();
  return top;
}

bool CLog::RemoveLogger(const CRefPtr<ILogger>& logger) {
  CAutoLock<> guard(m_lock);
  ListLock list(*this);
  for (size_t i = 0; i < m_vecLoggers.size(); ++i) {
    // Handles compare equal for the same logger; only the first match goes.
    if (m_vecLoggers[i] == logger) {
      m_vecLoggers.erase(m_vecLoggers.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

bool CLog::HasLogger(const CRefPtr<ILogger>& logger) {
  CAutoLock<> guard(m_lock);
  for (size_t i = 0; i < m_vecLoggers.size(); ++i)
    if (m_vecLoggers[i] == logger) return true;
  return false;
}

void CLog::SetLoggers(const std::vector<CRefPtr<ILogger> >& loggers) {
  CAutoLock<> guard(m_lock);
  ListLock list(*this);
  m_vecLoggers = loggers;
}

void CLog::GetLoggers(std::vector<CRefPtr<ILogger> >& loggers) {
  CAutoLock<> guard(m_lock);
  loggers = m_vecLoggers;
}

uint32_t CLog::GetLoggerCount() {
  CAutoLock<> guard(m_lock);
  return static_cast<uint32_t>(m_vecLoggers.size());
}

bool CLog::HasLoggers() {
  CAutoLock<> guard(m_lock);
  return !m_vecLoggers.empty();
}

void CLog::SetFilter(const CRefPtr<ILogFilter>& filter) {
  CAutoLock<> guard(m_lock);
  ListLock list(*this);
  // The same filter: nothing is released or reassigned.
  if (m_pFilter == filter) return;
  m_pFilter.reset();
  m_pFilter = filter;
}

const CRefPtr<ILogFilter>& CLog::GetFilter() {
  CAutoLock<> guard(m_lock);
  return m_pFilter;
}

bool CLog::HasFilter() {
  CAutoLock<> guard(m_lock);
  return static_cast<bool>(m_pFilter);
}

bool CLog::IsAsync() {
  CAutoLock<> guard(m_lock);
  return m_pThread != nullptr;
}

// ---- the write paths -------------------------------------------------------------

void CLog::_LogV(int32_t level, const char* category, const char* format, va_list args) {
  // A signed comparison: with threshold 3, level 5 passes, while a negative level such as -1 stays
  // -1 after both casts and never passes.
  if (!_Passes(static_cast<uint32_t>(level))) return;
  // No logger: the formatting cost is skipped.
  if (!HasLoggers()) return;
  stringEx text;
  const uint32_t maxLen = m_nMaxMsgLen;
  if (maxLen <= 0x7FFFFFFFu) {
    // one buffer of the full size, one pass (a length of 0 fits nothing)
    text.FormatV(maxLen == 0 ? 1 : maxLen, format, args);
  } else {
    // no practical limit: size the buffer by the message, not by the limit
    va_list probe;
    va_copy(probe, args);
    // A copy is probed because args is still needed for the real pass; a null buffer makes
    // vsnprintf return the length without terminator. A result of 0 or below leaves text empty,
    // and the empty record is still written.
    const int need = vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (need > 0) text.FormatV(static_cast<size_t>(need) + 1, format, args);
  }
  const stringEx cat(category);
  _Write(static_cast<uint32_t>(level), cat, text);
  // Level 5 also waits for an attached logging thread to drain before the loggers flush.
  if (level == kLevelFatal) Flush();
}

void CLog::_Log(uint32_t level, const stringEx& category, const stringEx& text) {
  if (!_Passes(level)) return;
  if (!HasLoggers()) return;
  _Write(level, category, text);
  if (level == kLevelFatal) Flush();
}

void CLog::_StaticLogV(int32_t level, const char* category, const char* format, va_list args)
    VN_THROWS(abi::__forced_unwind&) {
  if (Released()) return;
  try {
    LogStatics& s = Statics();
    // The static lock keeps the current instance alive for the whole call.
    CAutoLock<> guard(s.lockLogInstance);
    if (CLog* log = s.pLogInstance.get()) log->_LogV(level, category, format, args);
  } catch (...) {
    RethrowIfCancel();
  }
}

void CLog::_StaticLog(uint32_t level, const stringEx& category, const stringEx& text)
    VN_THROWS(abi::__forced_unwind&) {
  if (Released()) return;
  try {
    LogStatics& s = Statics();
    CAutoLock<> guard(s.lockLogInstance);
    if (CLog* log = s.pLogInstance.get()) log->_Log(level, category, text);
  } catch (...) {
    RethrowIfCancel();
  }
}

bool CLog::_FatalRecordBounded(const char* category, const char* text, uint32_t lockMs) {
  // Statics is not called, so nothing is constructed in a signal handler.
  LogStatics* s = __atomic_load_n(&g_pStatics, __ATOMIC_ACQUIRE);
  if (!s || Released()) return false;
  if (!LockBounded(s->lockLogInstance, lockMs)) return false;
  bool written = false;
  try {
    CLog* log = s->pLogInstance.get();
    // The threshold is tested before m_lock is tried.
    if (log && log->_Passes(kLevelFatal) && LockBounded(log->m_lock, lockMs)) {
      try {
        // No logger: written stays false.
        if (!log->m_vecLoggers.empty()) {
          // the buffer no larger than the message: this runs in a signal
          // handler, where every allocation is a risk
          static const char kFormat[] = "unrecoverable underlaying error ocurred: %s";
          // sizeof counts the terminator and the two characters of "%s", so need is the formatted
          // length plus 3.
          const size_t need = sizeof(kFormat) + strlen(text);
          const uint32_t maxLen = log->m_nMaxMsgLen;
          stringEx msg;
          // The smaller of the limit and need; a limit of 0 becomes 1.
          msg.Format(maxLen == 0 ? 1 : (maxLen < need ? maxLen : need), kFormat, text);
          log->_Write(kLevelFatal, stringEx(category), msg);
          // Set before Flush, so a failing flush still reports the record as handed on.
          written = true;
          log->Flush();
        }
      } catch (...) {
      }
      // Released in the reverse order of taking.
      log->m_lock.Unlock();
    }
  } catch (...) {
  }
  s->lockLogInstance.Unlock();
  return written;
}

// ---- formatted functions ------------------------------------------------------------

// Calls call with the variable arguments after format in ap, ended also
// when call throws.
#define VN_LOG_WITH_ARGS(call) \
  va_list ap;                  \
  va_start(ap, format);        \
  try {                        \
    call;                      \
  } catch (...) {              \
    va_end(ap);                \
    throw;                     \
  }                            \
  va_end(ap)

// Static variants: the current instance under the static lock, failures dropped.
#define VN_LOG_STATIC_F(name, level)                              \
  void CLog::name(const char* category, const char* format, ...) \
      VN_THROWS(abi::__forced_unwind&) {                         \
    VN_LOG_WITH_ARGS(_StaticLogV(level, category, format, ap));  \
  }

// Instance variants: this log directly, failures passed to the caller.
#define VN_LOG_INSTANCE_F(name, level)                            \
  void CLog::name(const char* category, const char* format, ...) { \
    VN_LOG_WITH_ARGS(_LogV(level, category, format, ap));          \
  }

// The level is signed, as in LogF; a negative level never passes the threshold.
void CLog::WriteF(int32_t level, const char* category, const char* format, ...)
    VN_THROWS(abi::__forced_unwind&) {
  VN_LOG_WITH_ARGS(_StaticLogV(level, category, format, ap));
}

VN_LOG_STATIC_F(DebugF, kLevelDebug)
VN_LOG_STATIC_F(InfoF, kLevelInfo)
VN_LOG_STATIC_F(WarningF, kLevelWarning)
VN_LOG_STATIC_F(ErrorF, kLevelError)
VN_LOG_STATIC_F(NoteF, kLevelNote)
VN_LOG_STATIC_F(FatalF, kLevelFatal)

void CLog::LogF(int32_t level, const char* category, const char* format, ...) {
  VN_LOG_WITH_ARGS(_LogV(level, category, format, ap));
}

VN_LOG_INSTANCE_F(LogDebugF, kLevelDebug)
VN_LOG_INSTANCE_F(LogInfoF, kLevelInfo)
VN_LOG_INSTANCE_F(LogWarningF, kLevelWarning)
VN_LOG_INSTANCE_F(LogErrorF, kLevelError)
VN_LOG_INSTANCE_F(LogNoteF, kLevelNote)
VN_LOG_INSTANCE_F(LogFatalF, kLevelFatal)

#undef VN_LOG_STATIC_F
#undef VN_LOG_INSTANCE_F
#undef VN_LOG_WITH_ARGS

// ---- plain functions ------------------------------------------------------------------

void CLog::Write(uint32_t level, const stringEx& category, const stringEx& text)
    VN_THROWS(abi::__forced_unwind&) {
  // Unlike the formatted family, the text is not cut to the maximum message length.
  _StaticLog(level, category, text);
}
void CLog::Debug(const stringEx& category, const stringEx& text) VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelDebug, category, text);
}
void CLog::Info(const stringEx& category, const stringEx& text) VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelInfo, category, text);
}
void CLog::Warning(const stringEx& category, const stringEx& text)
    VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelWarning, category, text);
}
void CLog::Error(const stringEx& category, const stringEx& text) VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelError, category, text);
}
void CLog::Note(const stringEx& category, const stringEx& text) VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelNote, category, text);
}
void CLog::Fatal(const stringEx& category, const stringEx& text) VN_THROWS(abi::__forced_unwind&) {
  _StaticLog(kLevelFatal, category, text);
}

void CLog::Log(uint32_t level, const stringEx& category, const stringEx& text) {
  // Same threshold, logger and level-5 flush rules as _LogV, without formatting or cutting.
  _Log(level, category, text);
}
void CLog::LogDebug(const stringEx& category, const stringEx& text) {
  _Log(kLevelDebug, category, text);
}
void CLog::LogInfo(const stringEx& category, const stringEx& text) {
  _Log(kLevelInfo, category, text);
}
void CLog::LogWarning(const stringEx& category, const stringEx& text) {
  _Log(kLevelWarning, category, text);
}
void CLog::LogError(const stringEx& category, const stringEx& text) {
  _Log(kLevelError, category, text);
}
void CLog::LogNote(const stringEx& category, const stringEx& text) {
  _Log(kLevelNote, category, text);
}
void CLog::LogFatal(const stringEx& category, const stringEx& text) {
  _Log(kLevelFatal, category, text);
}

}  // namespace Vorn
