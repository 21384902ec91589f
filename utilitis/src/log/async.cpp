// Asynchronous logging: the logging thread and the switch between the two
// ways of writing.
#include "log/log.h"
#include "log/log_impl.h"

namespace Vorn {

namespace IMPL {

namespace {

// How often a writer that waits for room in the queue, and a failing
// logging thread that waits for its log, look whether to stop waiting.
const uint32_t kPollMs = 50;

// Level of the logging thread among the library's levels 0 to 6.
const uint32_t kLoggingPriority = 5;

}  // namespace

CLoggingThread::CLoggingThread(CLog* log, uint32_t capacity)
    : m_queue(capacity),
      m_pLog(log),
      m_evDrained(true),
      m_nPending(0),
      m_self(),
      m_bRunning(false),
      m_bFailed(false),
      m_bStopping(false) {}

CLoggingThread::~CLoggingThread() VN_DTOR_THROWS {
  if (!IsFinished()) {
    try {
      Kill(0);
    } catch (...) {
      RethrowIfCancel();
    }
  }
}

bool CLoggingThread::IsCurrent() const VN_NOTHROW {
  return __atomic_load_n(&m_bRunning, __ATOMIC_ACQUIRE) && pthread_equal(m_self, pthread_self());
}

int CLoggingThread::Run() {
  m_self = pthread_self();
  __atomic_store_n(&m_bRunning, true, __ATOMIC_RELEASE);
  for (;;) {
    LOG_RECORD rec;
    m_queue.Pop(rec);
    if (rec.nKind != 0) return 0;
    {
      CAutoLock<> guard(m_lockLoggers);
      CLog& log = *m_pLog;
      if (!log.m_pFilter ||
          log.m_pFilter->Accept(rec.time, rec.nLevel, rec.strCategory, rec.strText)) {
        for (size_t i = 0; i < log.m_vecLoggers.size(); ++i) {
          CRefPtr<ILogger> logger = log.m_vecLoggers[i];
          if (!logger) continue;
          try {
            logger->Write(rec.time, rec.nLevel, rec.strCategory, rec.strText);
          } catch (...) {
            RethrowIfCancel();
          }
        }
      }
    }
    // also after a record that the filter refused
    _Done();
  }
}

void CLoggingThread::_Done() {
  CAutoLock<> drained(m_lockDrained);
  if (--m_nPending == 0) m_evDrained.Raise();
}

bool CLoggingThread::OnUnhandledException() VN_NOTHROW {
  __atomic_store_n(&m_bFailed, true, __ATOMIC_RELEASE);
  try {
    m_evDrained.Raise();
  } catch (...) {
  }
  // A writer may hold the log's lock while it waits for room in the queue:
  // it sees the failure and writes the record itself, then lets the lock
  // go. An owner stopping this thread holds the lock until the thread has
  // ended, and then clears its pointer and deletes the object itself.
  try {
    for (;;) {
      if (__atomic_load_n(&m_bStopping, __ATOMIC_ACQUIRE)) return true;
      if (m_pLog->m_lock.TimedLock(kPollMs)) break;
    }
    if (m_pLog->m_pThread == this) {
      m_pLog->m_pThread = nullptr;
      m_pLog->m_pRetired = this;
    }
    m_pLog->m_lock.Unlock();
  } catch (...) {
  }
  return true;
}

bool CLoggingThread::TryStop() {
  __atomic_store_n(&m_bStopping, true, __ATOMIC_RELEASE);
  TThread::TryStop();
  LOG_RECORD stop = LOG_RECORD();
  stop.nKind = 1;
  // a failed thread takes nothing more from its queue
  m_queue.PushUnless(stop, [this] { return Failed(); }, kPollMs, nullptr);
  return false;
}

bool CLoggingThread::_Queue(const CTime& time, uint32_t level, const stringEx& category,
                            const stringEx& text) {
  if (Failed()) return false;
  LOG_RECORD rec;
  rec.nKind = 0;
  rec.time = time;
  rec.nLevel = level;
  rec.strCategory = category;
  rec.strText = text;
  // Counted before it is queued, so that the count covers the record from
  // the moment it can be taken until the thread has written it: the event
  // cannot be left raised while the thread still holds a record (testing
  // the queue after the append would miss a record taken at once).
  {
    CAutoLock<> drained(m_lockDrained);
    if (m_nPending++ == 0) m_evDrained.Reset();
  }
  bool queued;
  try {
    queued = m_queue.PushUnless(rec, [this] { return Failed(); }, kPollMs, nullptr);
  } catch (...) {
    _Done();
    throw;
  }
  if (!queued) _Done();
  return queued;
}

}  // namespace IMPL

// ---- the switch ----------------------------------------------------------------------

namespace {

// Runs one step of taking a thread down; its failure, unless a
// cancellation, is dropped so the remaining steps still run.
template <class F>
void Quietly(F step) {
  try {
    step();
  } catch (...) {
    RethrowIfCancel();
  }
}

}  // namespace

void CLog::_DeleteRetired() {
  IMPL::CLoggingThread* retired = m_pRetired;
  if (!retired) return;
  m_pRetired = nullptr;
  Quietly([retired] { retired->Wait(); });
  Quietly([retired] { delete retired; });
}

bool CLog::SetAsync(bool async, uint32_t capacity) {
  CAutoLock<> guard(m_lock);
  _DeleteRetired();
  if (async == (m_pThread != nullptr)) return true;
  if (async) {
    IMPL::CLoggingThread* thread = nullptr;
    try {
      // a queue without a place would hold its first writer for ever
      thread = new IMPL::CLoggingThread(this, capacity == 0 ? 1 : capacity);
      thread->Create(false, 0);
      thread->SetPriority(IMPL::kLoggingPriority);
      m_pThread = thread;
      thread->Start();
      return true;
    } catch (...) {
      RethrowIfCancel();
      m_pThread = nullptr;
      Quietly([thread] { delete thread; });
      return false;
    }
  }
  IMPL::CLoggingThread* thread = m_pThread;
  bool stopped = true;
  Quietly([thread, &stopped] { stopped = thread->TryStop(); });
  if (!stopped) Quietly([thread] { thread->Wait(); });
  m_pThread = nullptr;
  Quietly([thread] { delete thread; });
  return true;
}

}  // namespace Vorn
