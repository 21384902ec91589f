// Logging and fatal-error handling.
//
//   CErrHandlerInit    counting initialiser, one per unit, constructed first
//                      (strings/errhandler_init.h, through strings.h); the
//                      first sets the signal dispositions and installs the
//                      fatal handlers defined here (InstallFatalErrorHandlers:
//                      fatal signals, unexpected exceptions, exhausted
//                      memory, terminate)
//   FatalExit          the common end: flush the log, _exit(-1)
//   logExp             under auxExp (1 pop on empty stack, 5 empty handle)
//   ILogger            Write / Flush of one record
//   CStreamLogger      records to a std::ostream (three-line layout)
//   CFileLogger<F>     records to a file, one line each; its one instance,
//                      CSysFileLogger over CSysFile, is built by the files
//                      module (include files/files.h to make one)
//   ILogFilter         a program's record filter
//   CLog               front end: threshold, loggers, filter, core write;
//                      the current instance and its configuration; the
//                      formatted (...F) and plain log functions, static
//                      (through the current instance) and per instance;
//                      asynchronous logging (SetAsync)
//
// log_impl.h holds the module's internals: LOG_RECORD, CMessageQueue,
// CLoggingThread (over TThread), signal descriptions and the watchdog of
// the fatal paths.
//
// Levels: 0 debug, 1 info, 2 warning, 3 error, 4 note, 5 fatal; a threshold
// of 6 disables logging. Logging is silent until a program makes a CLog
// current with CLog::SetInstance.
#ifndef VORN_LOG_LOG_H
#define VORN_LOG_LOG_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <iosfwd>
#include <vector>

#include "strings/strings.h"
#include "sync/sync.h"
#include "time/time.h"

namespace Vorn {

class CSysFile;   // files/files.h; include it to make a CSysFileLogger

// ---------------------------------------------------------------------------
// Fatal ends
// ---------------------------------------------------------------------------
// Flushes the current log when flushLog is true, then _exit(-1).
void FatalExit(bool flushLog) VN_NOTHROW __attribute__((noreturn));
// Whether sa is the fatal-signal handler installed here: a signal that
// reaches it ends the process as its default action would.
bool IsFatalSignalAction(const struct sigaction& sa) VN_NOTHROW;

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------
VN_DECLARE_EXP(logExp, auxExp);
enum : uint32_t {
  kLogErrPopEmpty = 1,     // CLog::PopLogger on an empty list
  kLogErrNoLogger = 5      // CLog::PushLogger given an empty handle
};

// ---------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------
// The end of the pipeline. CLog never calls two members of one logger at the
// same time and drops whatever they throw.
class ILogger {
 public:
  virtual ~ILogger() VN_DTOR_THROWS {}
  virtual void Write(const CTime& time, uint32_t level, const stringEx& category,
                     const stringEx& text) = 0;
  virtual void Flush() {}

  // "Debug]   " ... "Fatal]   ", "Unknown] " above 5: nine characters.
  static const char* LevelTag(uint32_t level) VN_NOTHROW;
  // The record time as both loggers print it, in the local zone:
  // "%Y-%M-%d %H:%T:%S.%us UTC%Z" (2024-03-07 09:05:02.004211 UTC+0100).
  static void FormatTime(stringEx& out, const CTime& time);
  static stringEx TimeText(const CTime& time);
};

// The last release of a logger drops what its destructor throws (a file
// logger whose close fails); the memory is freed either way.
template <>
struct CRefPtrRelease<ILogger> {
  static void Release(ILogger* p) {
    try {
      delete p;
    } catch (...) {
    }
  }
};

// Records to a narrow output stream that the caller keeps alive:
//   "[" time "][" tag "(" category ")" LF text LF LF
// Each piece is one formatted insertion; failures stay in the stream's
// state (or leave Write when the stream throws).
class CStreamLogger : public ILogger {
 public:
  explicit CStreamLogger(std::ostream& stream) VN_NOTHROW : m_pStream(&stream) {}
  explicit CStreamLogger(std::ostream* stream) VN_NOTHROW : m_pStream(stream) {}

  void Write(const CTime& time, uint32_t level, const stringEx& category,
             const stringEx& text) override;
  // Flushes the stream; drops what that throws.
  void Flush() override;

 private:
  std::ostream* m_pStream;
};

// Records to a file, one line each:
//   "[" time "][" tag "(" category ") " text LF
// A record is built whole and written with one call, so a failed write never
// leaves half a line for the next record to continue (when the system wrote
// part of a record and then failed, the next record starts on a new line).
// The logger holds a second handle on the caller's open file.
template <class F>
class CFileLogger : public ILogger {
 public:
  explicit CFileLogger(const F& file) VN_NOTHROW : m_file(file), m_bBrokenLine(false) {}

  // Throws the file's exception when the write fails.
  void Write(const CTime& time, uint32_t level, const stringEx& category,
             const stringEx& text) override;
  // Forces the data to the device; drops what that throws.
  void Flush() override;

 private:
  F m_file;
  bool m_bBrokenLine;   // the last record was cut inside its line
};

// Instantiated for CSysFile only, in files/sysfile_logger.cpp.
typedef CFileLogger<CSysFile> CSysFileLogger;

// ---------------------------------------------------------------------------
// Record filter
// ---------------------------------------------------------------------------
// Programs supply filters; false drops the record before any logger sees it.
class ILogFilter {
 public:
  virtual ~ILogFilter() {}
  virtual bool Accept(const CTime& time, uint32_t level, const stringEx& category,
                      const stringEx& text) VN_NOTHROW = 0;
};

// ---------------------------------------------------------------------------
// CLog
// ---------------------------------------------------------------------------
namespace IMPL {
class CLoggingThread;
}

class CLog {
 public:
  enum {
    kLevelDebug = 0,
    kLevelInfo = 1,
    kLevelWarning = 2,
    kLevelError = 3,
    kLevelNote = 4,
    kLevelFatal = 5,
    kLevelDisabled = 6   // as a threshold
  };

  // Synchronous, no logger, no filter.
  CLog(uint32_t threshold, uint32_t maxMsgLen) VN_NOTHROW;
  // Stops asynchronous logging, flushes, releases the loggers and filter.
  ~CLog() VN_DTOR_THROWS;

  // ---- levels ----
  // "debug only", "info", "warning", "error", "important notes", "fatal
  // error", "disabled"; "unknown" for anything else.
  static stringEx LevelToString(uint32_t level);

  // ---- core write ----
  // Stamps the time and hands the record through the filter to every
  // logger in installation order; a logger's failure is dropped. Makes no
  // threshold test.
  void _Write(uint32_t level, const stringEx& category, const stringEx& text);
  // The attached logging thread's logger-list lock; no-ops while
  // synchronous.
  void _LockLoggerList();
  void _UnlockLoggerList();

  // ---- the current instance ----
  // An empty handle leaves none current; the same instance changes nothing.
  static void SetInstance(const CRefPtr<CLog>& log);
  static CRefPtr<CLog> GetInstance();
  // Saves the current instance's threshold and sets it to 6.
  static void Disable();
  // Gives the current instance the saved threshold (unless that is 6).
  static void Enable();
  // Flush of the current instance, if any.
  static void FlushDefault();
  // atexit handler: releases the current instance; static log calls made
  // after it return at once.
  static void ReleaseInstanceAtExit();

  // ---- asynchronous logging ----
  // True: records go through a queue of capacity records (0 counts as 1) to
  // a logging thread; false: back to writing on the caller's thread, after
  // the thread has written everything queued. True when the log is in the
  // asked state on return; false when switching on failed (the log stays
  // synchronous).
  bool SetAsync(bool async, uint32_t capacity);

  // ---- configuration (instance lock; list changes also the list lock) ----
  // Waits for an attached logging thread to drain, then flushes every
  // logger; drops their failures.
  void Flush();
  void PushLogger(const CRefPtr<ILogger>& logger) VN_THROWS(logExp);
  CRefPtr<ILogger> PopLogger() VN_THROWS(logExp);
  // Removes the front-most matching entry.
  bool RemoveLogger(const CRefPtr<ILogger>& logger);
  bool HasLogger(const CRefPtr<ILogger>& logger);
  void SetLoggers(const std::vector<CRefPtr<ILogger> >& loggers);
  void GetLoggers(std::vector<CRefPtr<ILogger> >& loggers);
  uint32_t GetLoggerCount();
  bool HasLoggers();
  void SetFilter(const CRefPtr<ILogFilter>& filter);
  const CRefPtr<ILogFilter>& GetFilter();
  bool HasFilter();
  bool IsAsync();

  uint32_t GetThreshold() const VN_NOTHROW {
    return __atomic_load_n(&m_nThreshold, __ATOMIC_ACQUIRE);
  }
  uint32_t GetMaxMsgLen() const VN_NOTHROW { return m_nMaxMsgLen; }

  // ---- formatted log functions ----
  // The message is cut to (maximum message length - 1) bytes; a level-5
  // record is followed by a flush of the receiving instance. The static
  // family writes through the current instance under the static lock and
  // never throws to its caller (a failure inside is dropped; a thread
  // cancellation goes on).
  static void WriteF(int32_t level, const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 3, 4)));
  static void DebugF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));
  static void InfoF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));
  static void WarningF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));
  static void ErrorF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));
  static void NoteF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));
  static void FatalF(const char* category, const char* format, ...)
      VN_THROWS(abi::__forced_unwind&) __attribute__((format(printf, 2, 3)));

  // The instance family lets failures through to its caller.
  void LogF(int32_t level, const char* category, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void LogDebugF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogInfoF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogWarningF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogErrorF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogNoteF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogFatalF(const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // ---- plain log functions (the text is passed on whole) ----
  static void Write(uint32_t level, const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Debug(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Info(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Warning(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Error(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Note(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  static void Fatal(const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);

  void Log(uint32_t level, const stringEx& category, const stringEx& text);
  void LogDebug(const stringEx& category, const stringEx& text);
  void LogInfo(const stringEx& category, const stringEx& text);
  void LogWarning(const stringEx& category, const stringEx& text);
  void LogError(const stringEx& category, const stringEx& text);
  void LogNote(const stringEx& category, const stringEx& text);
  void LogFatal(const stringEx& category, const stringEx& text);

  // ---- fatal-signal record ----
  // The level-5 record of the fatal-signal handler, bounded: each log lock
  // is tried for at most lockMs (a lock the calling thread holds already
  // is re-entered); when one cannot be had, nothing is written. Returns
  // whether the record was handed to the loggers.
  static bool _FatalRecordBounded(const char* category, const char* text, uint32_t lockMs);

 private:
  friend class IMPL::CLoggingThread;
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Threshold and logger tests, formatting, core write, flush at level 5.
  void _LogV(int32_t level, const char* category, const char* format, va_list args);
  void _Log(uint32_t level, const stringEx& category, const stringEx& text);
  bool _Passes(uint32_t level) const VN_NOTHROW {
    return static_cast<int32_t>(GetThreshold()) <= static_cast<int32_t>(level);
  }
  static void _StaticLogV(int32_t level, const char* category, const char* format,
                          va_list args) VN_THROWS(abi::__forced_unwind&);
  static void _StaticLog(uint32_t level, const stringEx& category, const stringEx& text)
      VN_THROWS(abi::__forced_unwind&);
  // Waits for a retired logging thread to end and deletes it.
  void _DeleteRetired();

  std::vector<CRefPtr<ILogger> > m_vecLoggers;
  uint32_t m_nMaxMsgLen;
  uint32_t m_nThreshold;   // atomic accesses only
  CRefPtr<ILogFilter> m_pFilter;
  IMPL::CLoggingThread* m_pThread;
  FAST_PCLOCK m_lock;
  // A logging thread that failed and detached itself; deleted once it has
  // ended, by the next SetAsync (true) or by the destructor.
  IMPL::CLoggingThread* m_pRetired;
};

}  // namespace Vorn

#endif
