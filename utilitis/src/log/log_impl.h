// Internal: the logging thread and its queue, and the platform layer of the
// fatal-error handlers.
#ifndef VORN_LOG_LOG_IMPL_H
#define VORN_LOG_LOG_IMPL_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <exception>

#include "log/log.h"

namespace Vorn {

// ---------------------------------------------------------------------------
// Asynchronous logging
// ---------------------------------------------------------------------------
namespace IMPL {

// One queued record; kind 0 a message, anything else stops the thread.
struct LOG_RECORD {
  uint8_t nKind;
  CTime time;
  uint32_t nLevel;
  stringEx strCategory;
  stringEx strText;
};

// Bounded blocking queue: m_semFree counts the free places, m_semItems the
// queued elements, m_lock guards the container.
template <class T, class C = std::deque<T>, class L = FAST_PCLOCK>
class CMessageQueue {
 public:
  explicit CMessageQueue(uint32_t capacity)
      : m_nCapacity(capacity), m_semFree(capacity, capacity), m_semItems(0, capacity) {}
  virtual ~CMessageQueue() {}

  // Waits for a free place; returns the number queued after the append.
  size_t Push(const T& item) {
    m_semFree.P();
    return _Append(item);
  }
  // As Push, but gives up when giveUp() turns true while the queue is full
  // (looked at every pollMs); false then, and nothing was queued.
  template <class G>
  bool PushUnless(const T& item, G giveUp, uint32_t pollMs, size_t* queued) {
    while (!m_semFree.TimedWait(pollMs))
      if (giveUp()) return false;
    const size_t n = _Append(item);
    if (queued) *queued = n;
    return true;
  }
  // Waits for an element; returns the number left after the removal.
  size_t Pop(T& item) {
    m_semItems.P();
    size_t left;
    {
      CAutoLock<L> guard(m_lock);
      item = m_deque.front();
      m_deque.pop_front();
      left = m_deque.size();
    }
    _Post(m_semFree);
    return left;
  }
  bool IsEmpty() {
    CAutoLock<L> guard(m_lock);
    return m_deque.empty();
  }

  C m_deque;
  uint32_t m_nCapacity;
  CSem m_semFree;
  CSem m_semItems;
  L m_lock;

 private:
  size_t _Append(const T& item) {
    size_t n;
    try {
      CAutoLock<L> guard(m_lock);
      m_deque.push_back(item);
      n = m_deque.size();
    } catch (...) {
      // not queued: the place goes back, no element is counted
      try {
        m_semFree.V(1);
      } catch (...) {
      }
      throw;
    }
    _Post(m_semItems);
    return n;
  }
  static void _Post(CSem& sem) {
    if (std::uncaught_exception()) {
      try {
        sem.V(1);
      } catch (...) {
      }
    } else {
      sem.V(1);
    }
  }
};

// The logging thread of one CLog: takes queued records and hands them
// through the log's filter to its loggers, in the order of writing.
// Created without auto-delete: its CLog deletes it after its end.
class CLoggingThread : public TThread {
 public:
  CLoggingThread(CLog* log, uint32_t capacity);
  // Ends a thread that still runs before the queue and locks go.
  ~CLoggingThread() VN_DTOR_THROWS;

  int Run() override;
  // Turns the log synchronous again (unless its owner is stopping the
  // thread, and will delete it); true: handled.
  bool OnUnhandledException() VN_NOTHROW override;
  // Queues a stop record behind the records queued so far; always false.
  bool TryStop() override;

  // The writer's hand-over (the caller holds the log's lock); false when the
  // thread has failed and the record is to be written synchronously.
  bool _Queue(const CTime& time, uint32_t level, const stringEx& category,
              const stringEx& text);
  bool Failed() const VN_NOTHROW { return __atomic_load_n(&m_bFailed, __ATOMIC_ACQUIRE); }
  // True on the logging thread itself (a fatal handler reached from a
  // logger): its records go to the loggers directly, and a flush does not
  // wait for the thread's own drain.
  bool IsCurrent() const VN_NOTHROW;

  CMessageQueue<LOG_RECORD> m_queue;
  CLog* m_pLog;
  FAST_PCLOCK m_lockLoggers;
  CEvent m_evDrained;     // raised while no record is queued or in hand
  FAST_PCLOCK m_lockDrained;

 private:
  // One record written (or given up): the last one raises the event.
  void _Done();

  uint64_t m_nPending;    // records queued or in hand; under m_lockDrained
  pthread_t m_self;       // the thread, once Run has begun
  bool m_bRunning;
  bool m_bFailed;     // the body has failed: nothing more is taken
  bool m_bStopping;   // the owner is stopping the thread
};

}  // namespace IMPL

// ---------------------------------------------------------------------------
// Platform layer of the fatal-error handlers
// ---------------------------------------------------------------------------
namespace IMPL {

// The six-line description of a fatal signal, written into buf (always
// terminated, cut at size - 1) without allocating, so that the fatal-signal
// handler can use it. Returns the length written.
size_t DescribeSignal(const siginfo_t* info, void* context, char* buf, size_t size) VN_NOTHROW;
// The same as a string.
stringEx DescribeSignal(const siginfo_t* info, void* context);
// The reason text of a signal's si_code ("Unknown Reason" when the code has
// no row; "none" for SIGTRAP, "" for SIGSYS, "unknown" for other signals).
const char* SignalReason(int signo, int code) VN_NOTHROW;
// "invalid memory reference"... ; "unknown system error" for other signals.
const char* SignalDescription(int signo) VN_NOTHROW;

// Seconds after which a fatal path that is stuck (in the allocator, on a
// lock, in a logger) is ended by SIGALRM's default action; 0 arms nothing.
uint32_t GetFatalWatchdogSeconds() VN_NOTHROW;
void SetFatalWatchdogSeconds(uint32_t seconds) VN_NOTHROW;
// How long the fatal-signal handler tries each log lock.
const uint32_t kFatalLockMs = 1000;

}  // namespace IMPL

}  // namespace Vorn

#endif
