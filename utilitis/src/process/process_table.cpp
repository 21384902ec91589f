// The exit table, its SIGCHLD handler, the process handle and PosixKill.
#include "process/process.h"
#include "process/process_impl.h"
#include "misc/misc.h"
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Vorn {

FAST_PCLOCK g_lockProcess;

// ---------------------------------------------------------------------------
// Reap slots: what the SIGCHLD handler may touch
// ---------------------------------------------------------------------------
// The handler runs in signal context, where neither the table's lock nor
// its map may be used. Every registered child therefore also owns a slot,
// one 64-bit word changed only atomically: 0 free, else the pid in the low
// 32 bits, the state above it and, once reaped, the exit code. Slots live in
// chunks that are never freed, so a handler that runs at any moment, also
// during exit, reads valid memory.
namespace IMPL {

struct CReapSlot {
  uint64_t m_word;
  int m_fd;        // pidfd to reap through; -1: by pid
  int m_fdReport;  // the child's failure report; closed at its end when empty
  int m_nPins;     // members acting on the pid: the child is not reaped meanwhile
  int m_bKeep;     // by pid and referenced: an ended child is kept as a zombie
};

namespace {

// Running: nobody reaped yet. Reaping: one reaper (handler or waiter) is in
// its waitid; the others leave the slot alone. Reaped: code stored, child
// gone. Held: code stored, child kept as a zombie (no pidfds) so that its
// pid is not given to another process while handles name it. Gone: reaped
// by other code, code unknown. A pinned slot (m_nPins) is not reaped: a
// member is acting on the child by pid.
enum { kSlotRunning = 1, kSlotReaped = 2, kSlotReaping = 3, kSlotGone = 4, kSlotHeld = 5 };
const size_t kChunkSlots = 64;

struct CReapChunk {
  CReapSlot m_slots[kChunkSlots];
  CReapChunk* m_pNext;
};

CReapChunk* g_pReapChunks = nullptr;

uint64_t SlotWord(int32_t pid, int state, int32_t code) {
  return uint64_t(uint32_t(pid)) | (uint64_t(state) << 32) | (uint64_t(uint8_t(code)) << 40);
}
int32_t SlotPid(uint64_t w) { return int32_t(uint32_t(w)); }
int SlotState(uint64_t w) { return int((w >> 32) & 0xFF); }
int32_t SlotCode(uint64_t w) { return int32_t((w >> 40) & 0xFF); }

int32_t CodeOfInfo(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status & 0xFF;
  return 128 + si.si_status;
}

void CloseSlotFd(int& fd) {
  const int f = __atomic_exchange_n(&fd, -1, __ATOMIC_ACQ_REL);
  if (f >= 0) ::close(f);
}

// The child has ended: its pidfd goes, and its report unless it holds one.
void EndSlot(CReapSlot& s) {
  CloseSlotFd(s.m_fd);
  const int rep = __atomic_load_n(&s.m_fdReport, __ATOMIC_ACQUIRE);
  int n = 0;
  if (rep >= 0 && ::ioctl(rep, FIONREAD, &n) == 0 && n == 0) CloseSlotFd(s.m_fdReport);
}

// Async-signal-safe: waitid, ioctl, close and atomics only.
void ReapSlot(CReapSlot& s) {
  uint64_t w = __atomic_load_n(&s.m_word, __ATOMIC_SEQ_CST);
  if (SlotState(w) != kSlotRunning) return;
  if (!__atomic_compare_exchange_n(&s.m_word, &w, SlotWord(SlotPid(w), kSlotReaping, 0), false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return;
  // Read after the claim, as PinSlot reads the state after its pin: one of
  // the two sees the other.
  if (__atomic_load_n(&s.m_nPins, __ATOMIC_SEQ_CST) > 0) {
    __atomic_store_n(&s.m_word, w, __ATOMIC_SEQ_CST);  // the last unpin looks again
    return;
  }
  const int saved = errno;
  const int32_t pid = SlotPid(w);
  const int fd = __atomic_load_n(&s.m_fd, __ATOMIC_ACQUIRE);
  const bool keep = fd < 0 && __atomic_load_n(&s.m_bKeep, __ATOMIC_SEQ_CST);
  siginfo_t si;
  const int r = RetryInterrupted([&] {
    std::memset(&si, 0, sizeof si);
    return fd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(fd), &si, WEXITED | WNOHANG)
                   : ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | (keep ? WNOWAIT : 0));
  });
  uint64_t next = w;  // still running, or a failure that a later look may clear
  if (r == 0 && si.si_pid != 0) {
    next = SlotWord(pid, keep ? kSlotHeld : kSlotReaped, CodeOfInfo(si));
    EndSlot(s);
  } else if (r < 0 && errno == ECHILD) {
    next = SlotWord(pid, kSlotGone, 0);
    EndSlot(s);
  }
  __atomic_store_n(&s.m_word, next, __ATOMIC_SEQ_CST);
  errno = saved;
}

// true: the child has not been reaped and will not be until UnpinSlot.
bool PinSlot(CReapSlot& s) {
  __atomic_add_fetch(&s.m_nPins, 1, __ATOMIC_SEQ_CST);
  int st;
  while ((st = SlotState(__atomic_load_n(&s.m_word, __ATOMIC_SEQ_CST))) == kSlotReaping)
    sched_yield();  // a reaper that did not see the pin, inside one waitid
  if (st == kSlotRunning) return true;
  __atomic_sub_fetch(&s.m_nPins, 1, __ATOMIC_SEQ_CST);
  return false;
}

void UnpinSlot(CReapSlot& s) {
  __atomic_sub_fetch(&s.m_nPins, 1, __ATOMIC_SEQ_CST);
  ReapSlot(s);  // an end that a reaper left alone meanwhile
}

void ReapAll() {
  for (CReapChunk* c = __atomic_load_n(&g_pReapChunks, __ATOMIC_ACQUIRE); c;
       c = __atomic_load_n(&c->m_pNext, __ATOMIC_ACQUIRE))
    for (size_t i = 0; i < kChunkSlots; ++i) ReapSlot(c->m_slots[i]);
}

void FillSlot(CReapSlot& s, uint64_t word, int fd, int reportFd) {
  __atomic_store_n(&s.m_fd, fd, __ATOMIC_RELEASE);
  __atomic_store_n(&s.m_fdReport, reportFd, __ATOMIC_RELEASE);
  __atomic_store_n(&s.m_nPins, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&s.m_bKeep, 1, __ATOMIC_RELEASE);  // registered with one reference
  __atomic_store_n(&s.m_word, word, __ATOMIC_SEQ_CST);
}

// TakeSlot and FreeSlot run under the table's lock only, one at a time.
CReapSlot* TakeSlot(int32_t pid, int fd, int reportFd) {
  const uint64_t word = SlotWord(pid, kSlotRunning, 0);
  for (CReapChunk* c = __atomic_load_n(&g_pReapChunks, __ATOMIC_ACQUIRE); c; c = c->m_pNext)
    for (size_t i = 0; i < kChunkSlots; ++i)
      if (__atomic_load_n(&c->m_slots[i].m_word, __ATOMIC_ACQUIRE) == 0) {
        FillSlot(c->m_slots[i], word, fd, reportFd);
        return &c->m_slots[i];
      }
  CReapChunk* c = static_cast<CReapChunk*>(std::calloc(1, sizeof(CReapChunk)));
  if (!c) throw std::bad_alloc();
  for (size_t i = 0; i < kChunkSlots; ++i) c->m_slots[i].m_fd = c->m_slots[i].m_fdReport = -1;
  FillSlot(c->m_slots[0], word, fd, reportFd);
  c->m_pNext = g_pReapChunks;
  __atomic_store_n(&g_pReapChunks, c, __ATOMIC_RELEASE);
  return &c->m_slots[0];
}

// Frees the slot once no reaper is inside it; a held zombie is reaped now.
void FreeSlot(CReapSlot& s) {
  uint64_t w;
  for (;;) {
    w = __atomic_load_n(&s.m_word, __ATOMIC_ACQUIRE);
    if (SlotState(w) == kSlotReaping) {
      sched_yield();  // a reaper on another thread, inside one waitid
      continue;
    }
    if (__atomic_compare_exchange_n(&s.m_word, &w, uint64_t(0), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      break;
  }
  if (SlotState(w) == kSlotHeld) {
    int status;
    (void)RetryInterrupted([&] { return ::waitpid(SlotPid(w), &status, WNOHANG); });
  }
  CloseSlotFd(s.m_fd);
  CloseSlotFd(s.m_fdReport);
}

// The child's failure report: what it wrote before it ended ("E" and the
// message), read without waiting.
stringEx DrainReport(int fd) {
  stringEx msg;
  char buf[512];
  for (;;) {
    const ssize_t n = RetryInterrupted([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    msg.append(buf, size_t(n));
  }
  ::close(fd);
  if (msg.empty() || msg[0] != 'E') return stringEx();
  return msg.substr(1);
}

// 0 unknown, 1 available, 2 not available (or not allowed).
int g_nPidFds = 0;
bool g_bPidFdsAllowed = true;

int RawPidFdOpen(int32_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u)); }

}  // namespace

bool PidFdsAvailable() VN_NOTHROW {
  if (!__atomic_load_n(&g_bPidFdsAllowed, __ATOMIC_ACQUIRE)) return false;
  int state = __atomic_load_n(&g_nPidFds, __ATOMIC_ACQUIRE);
  if (state == 0) {
    // pidfd_open came with Linux 5.3, waitid on a pidfd with 5.4.
    state = 2;
    const int fd = RawPidFdOpen(::getpid());
    if (fd >= 0) {
      siginfo_t si;
      std::memset(&si, 0, sizeof si);
      if (::waitid(idtype_t(P_PIDFD), id_t(fd), &si, WEXITED | WNOHANG) == 0 || errno == ECHILD)
        state = 1;
      ::close(fd);
    }
    __atomic_store_n(&g_nPidFds, state, __ATOMIC_RELEASE);
  }
  return state == 1;
}

void SetPidfdsAllowed(bool allowed) VN_NOTHROW {
  __atomic_store_n(&g_bPidFdsAllowed, allowed, __ATOMIC_RELEASE);
}

int OpenPidFd(int32_t pid) VN_NOTHROW {
  if (pid <= 0 || !PidFdsAvailable()) return -1;
  const int fd = RawPidFdOpen(pid);
  if (fd >= 0) return fd;
  return errno == ESRCH ? kPidGone : -1;
}

int32_t ExitCodeOfStatus(int status) VN_NOTHROW {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace IMPL

void ChildTerminateHandler(int) {
  const int saved = errno;
  IMPL::ReapAll();
  errno = saved;
}

// ---------------------------------------------------------------------------
// CExitTbl
// ---------------------------------------------------------------------------

// Writes the reports that an operation read, once its lock is released.
struct CExitTblReports {
  explicit CExitTblReports(CExitTbl& t) : m_t(t) {}
  ~CExitTblReports() { m_t._LogReports(); }
  CExitTbl& m_t;
};

CExitTbl::CExitTbl() VN_THROWS(procExp) : m_nNextSerial(1) { SetupChildTerminateHandler(); }

CExitTbl::~CExitTbl() VN_DTOR_THROWS {
  for (auto& e : m_entries)
    if (e.second.m_pSlot) __atomic_store_n(&e.second.m_pSlot->m_word, uint64_t(0), __ATOMIC_RELEASE);
}

void CExitTbl::SetupChildTerminateHandler() VN_THROWS(procExp) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = ChildTerminateHandler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: the program's own slow calls are not cut short by the end
  // of a child they never asked about.
  sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  if (sigaction(SIGCHLD, &sa, nullptr) == -1) {
    static const ErrText kErrs[] = {{EINVAL, "unsupport signal number"}, {0, nullptr}};
    const int err = errno;
    throw procExp(CExpMsg("CExitTbl::CExitTbl", "failed setup the child terminate handler")
                      .AddSysError(err, kErrs)
                      .Str(),
                  kProcErrChildHandler);
  }
}

CExitTbl::EntryMap::iterator CExitTbl::_Newest(int32_t pid) VN_NOTHROW {
  auto it = m_entries.upper_bound(std::make_pair(pid, ~uint64_t(0)));
  if (it == m_entries.begin()) return m_entries.end();
  --it;
  return it->first.first == pid ? it : m_entries.end();
}

void CExitTbl::_Sync(Entry& e) VN_NOTHROW {
  if (!e.m_bEnded && e.m_pSlot) {
    const uint64_t w = __atomic_load_n(&e.m_pSlot->m_word, __ATOMIC_ACQUIRE);
    const int st = IMPL::SlotState(w);
    if (st == IMPL::kSlotReaped || st == IMPL::kSlotHeld) {
      e.m_rec.m_nExitCode = IMPL::SlotCode(w);
      e.m_bEnded = true;
    } else if (st == IMPL::kSlotGone) {
      e.m_bEnded = true;
    }
  }
  const int rep = e.m_bEnded && e.m_pSlot
                      ? __atomic_exchange_n(&e.m_pSlot->m_fdReport, -1, __ATOMIC_ACQ_REL)
                      : -1;
  if (rep >= 0) {
    const stringEx report = IMPL::DrainReport(rep);
    if (!report.empty()) {
      try {
        m_reports.push_back(report);
      } catch (...) {
        // no memory for the record: the child's end is what matters
      }
    }
  }
}

void CExitTbl::_Erase(EntryMap::iterator it) VN_NOTHROW {
  _Sync(it->second);
  if (it->second.m_pSlot) IMPL::FreeSlot(*it->second.m_pSlot);
  m_entries.erase(it);
}

void CExitTbl::_ReleaseAt(EntryMap::iterator it) VN_NOTHROW {
  Entry& e = it->second;
  _Sync(e);
  if (--e.m_rec.m_nRefs > 0) return;
  e.m_rec.m_nRefs = 0;
  if (!e.m_bEnded && e.m_pSlot) {
    // Nobody names the child any more: it is reaped as soon as it ends, and
    // one kept as a zombie meanwhile (a reaper that had not seen this) goes now.
    __atomic_store_n(&e.m_pSlot->m_bKeep, 0, __ATOMIC_SEQ_CST);
    _ReapNow(e);
  }
  if (e.m_bEnded) _Erase(it);
}

void CExitTbl::_ReapNow(Entry& e) VN_NOTHROW {
  _Sync(e);
  if (e.m_bEnded || !e.m_pSlot) return;
  // Another reaper inside its waitid is done within that one call.
  for (;;) {
    IMPL::ReapSlot(*e.m_pSlot);
    if (IMPL::SlotState(__atomic_load_n(&e.m_pSlot->m_word, __ATOMIC_SEQ_CST)) !=
        IMPL::kSlotReaping)
      break;
    sched_yield();
  }
  _Sync(e);
}

void CExitTbl::_Keep(Entry& e) VN_NOTHROW {
  if (e.m_rec.m_nRefs++ == 0 && e.m_pSlot)
    __atomic_store_n(&e.m_pSlot->m_bKeep, 1, __ATOMIC_SEQ_CST);
}

void CExitTbl::_LogReports() VN_NOTHROW {
  std::vector<stringEx> reports;
  {
    CAutoLock<> guard(m_lock);
    if (m_reports.empty()) return;
    reports.swap(m_reports);
  }
  for (const stringEx& r : reports) {
    try {
      CLog::DebugF("util.process", "failed create child process\n@ %s", r.c_str());
    } catch (...) {
      // a log that fails does not fail the wait that found the report
    }
  }
}

void CExitTbl::Register(int32_t pid) VN_THROWS(syncExp) { Register(pid, -1, -1); }

uint64_t CExitTbl::Register(int32_t pid, int pidFd, int reportFd) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  Entry e;
  e.m_rec.m_nRefs = 1;
  e.m_rec.m_nExitCode = -1;
  e.m_pSlot = nullptr;
  e.m_bEnded = false;
  const uint64_t serial = m_nNextSerial++;
  // An older entry of the pid belongs to an ended child whose pid the
  // system gave again: it stays for the handles that name that child.
  auto it = m_entries.insert(std::make_pair(std::make_pair(pid, serial), e)).first;
  it->second.m_pSlot = IMPL::TakeSlot(pid, pidFd, reportFd);
  // A child that ended before its slot existed raised its SIGCHLD already.
  IMPL::ReapSlot(*it->second.m_pSlot);
  return serial;
}

void CExitTbl::AddRef(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = _Newest(pid);
  if (it != m_entries.end()) _Keep(it->second);
}

bool CExitTbl::Hold(int32_t pid, uint64_t serial, bool addRef) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(std::make_pair(pid, serial));
  if (it == m_entries.end()) return false;
  _Sync(it->second);
  if (it->second.m_bEnded) return false;
  if (addRef) _Keep(it->second);
  return true;
}

bool CExitTbl::Pin(int32_t pid, uint64_t serial) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(std::make_pair(pid, serial));
  if (it == m_entries.end()) return false;
  Entry& e = it->second;
  _Sync(e);
  if (e.m_bEnded || !e.m_pSlot) return false;
  if (IMPL::PinSlot(*e.m_pSlot)) return true;
  _Sync(e);
  return false;
}

void CExitTbl::Unpin(int32_t pid, uint64_t serial) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(std::make_pair(pid, serial));
  // a pinned entry is not erased: its child cannot have ended for the table
  if (it == m_entries.end() || !it->second.m_pSlot) return;
  IMPL::UnpinSlot(*it->second.m_pSlot);
}

void CExitTbl::Release(int32_t pid) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = _Newest(pid);
  if (it != m_entries.end()) _ReleaseAt(it);
}

void CExitTbl::Release(int32_t pid, uint64_t serial) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(std::make_pair(pid, serial));
  if (it != m_entries.end()) _ReleaseAt(it);
}

void CExitTbl::SetExitCode(int32_t pid, int32_t code) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = _Newest(pid);
  if (it == m_entries.end()) return;
  Entry& e = it->second;
  _Sync(e);
  if (e.m_bEnded) return;  // its code, or its end, is known already
  if (IMPL::CReapSlot* s = e.m_pSlot) {
    // a pinned child is being acted on by pid: it has not been reaped
    if (__atomic_load_n(&s->m_nPins, __ATOMIC_SEQ_CST) > 0) return;
    uint64_t w = __atomic_load_n(&s->m_word, __ATOMIC_ACQUIRE);
    if (IMPL::SlotState(w) == IMPL::kSlotRunning &&
        !__atomic_compare_exchange_n(&s->m_word, &w, IMPL::SlotWord(pid, IMPL::kSlotGone, 0),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return;  // a reaper got there first and stores the code itself
  }
  e.m_rec.m_nExitCode = code;
  e.m_bEnded = true;
  _Sync(e);
}

bool CExitTbl::HasExitCode(int32_t pid) VN_THROWS(syncExp) {
  int32_t code;
  return FindExitCode(pid, 0, code);
}

int32_t CExitTbl::GetExitCode(int32_t pid) VN_THROWS(syncExp) {
  int32_t code = 0;
  return FindExitCode(pid, 0, code) ? code : (GetRefCount(pid) < 0 ? 0 : -1);
}

bool CExitTbl::FindExitCode(int32_t pid, uint64_t serial, int32_t& code) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = serial ? m_entries.find(std::make_pair(pid, serial)) : _Newest(pid);
  if (it == m_entries.end()) return false;
  _Sync(it->second);
  if (it->second.m_rec.m_nExitCode == -1) return false;
  code = it->second.m_rec.m_nExitCode;
  return true;
}

IMPL::ChildState CExitTbl::Reap(int32_t pid, uint64_t serial) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(std::make_pair(pid, serial));
  if (it == m_entries.end()) return IMPL::kChildEnded;
  Entry& e = it->second;
  _ReapNow(e);
  return e.m_bEnded ? IMPL::kChildEnded : IMPL::kChildRunning;
}

uint64_t CExitTbl::RunningSerial(int32_t pid) VN_THROWS(syncExp) {
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  auto it = _Newest(pid);
  if (it == m_entries.end()) return 0;
  _Sync(it->second);
  return it->second.m_bEnded ? 0 : it->first.second;
}

void CExitTbl::Purge() VN_THROWS(syncExp) {
  // Also when no thread lets SIGCHLD in: ended children are reaped here at
  // the latest.
  IMPL::ReapAll();
  CExitTblReports reports(*this);
  CAutoLock<> guard(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    _Sync(it->second);
    auto next = std::next(it);
    if (it->second.m_rec.m_nRefs == 0 && it->second.m_bEnded) _Erase(it);
    it = next;
  }
}

int32_t CExitTbl::GetRefCount(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = _Newest(pid);
  return it == m_entries.end() ? -1 : it->second.m_rec.m_nRefs;
}

namespace {
CExitTbl* g_pExitTbl = nullptr;
}

namespace IMPL {
// The table when it has been built, else null (nothing to release then).
CExitTbl* PeekExitTbl() VN_NOTHROW { return __atomic_load_n(&g_pExitTbl, __ATOMIC_ACQUIRE); }
}  // namespace IMPL

CExitTbl& GetExitTbl() {
  if (CExitTbl* t = IMPL::PeekExitTbl()) return *t;
  CAutoLock<> guard(g_lockProcess);
  if (!g_pExitTbl) {
    CExitTbl* t = new CExitTbl();
    __atomic_store_n(&g_pExitTbl, t, __ATOMIC_RELEASE);
  }
  return *g_pExitTbl;
}

// ---------------------------------------------------------------------------
// PosixKill
// ---------------------------------------------------------------------------

namespace {

procExp KillError(int32_t pid, int sig, int err, int code) {
  static const ErrText kErrs[] = {
      {ESRCH, "no process or process group can be found corresponding to the specified pid"},
      {EINVAL, "unsupported signal number"},
      {EPERM, "permission denied"},
      {0, nullptr}};
  return procExp(CExpMsg("PosixKill", "failed send signal")
                     .Add("process id", int64_t(pid))
                     .Add("signal no", int64_t(sig))
                     .AddSysError(err, kErrs)
                     .Str(),
                 code);
}

}  // namespace

namespace IMPL {
procExp ProcessGone(int32_t pid, int code) { return KillError(pid, 0, ESRCH, code); }
}  // namespace IMPL

bool PosixKill(int32_t pid, int sig, int code) VN_THROWS(procExp) {
  // 0 and negative numbers name process groups or every process, never one
  // process: a handle must not turn into a group signal.
  int err;
  if (pid <= 0) {
    err = ESRCH;
    errno = ESRCH;
  } else {
    if (::kill(pid, sig) == 0) return true;
    err = errno;
  }
  if (err == ESRCH && sig == 0) return false;
  throw KillError(pid, sig, err, code);
}

bool PosixProcessExists(int32_t pid) VN_NOTHROW {
  try {
    return PosixKill(pid, 0, kProcErrProbe);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// CProcess: the handle
// ---------------------------------------------------------------------------

CProcess::CProcess() : m_pRec(nullptr), m_pnRefCount(nullptr) {
  _Bind(::getpid(), -1, 0, false);
}

CProcess::CProcess(const CProcess& other) VN_NOTHROW : m_pRec(other.m_pRec),
                                                        m_pnRefCount(other.m_pnRefCount) {
  if (m_pnRefCount) __atomic_add_fetch(m_pnRefCount, 1, __ATOMIC_RELAXED);
}

CProcess& CProcess::operator=(const CProcess& other) VN_THROWS(procExp) {
  if (m_pnRefCount == other.m_pnRefCount) return *this;
  if (other.m_pnRefCount) __atomic_add_fetch(other.m_pnRefCount, 1, __ATOMIC_RELAXED);
  IMPL::CProcRecord* rec = other.m_pRec;
  int64_t* count = other.m_pnRefCount;
  try {
    _Release();
  } catch (...) {
    m_pRec = rec;
    m_pnRefCount = count;
    throw;
  }
  m_pRec = rec;
  m_pnRefCount = count;
  return *this;
}

CProcess::~CProcess() VN_DTOR_THROWS {
  try {
    _Release();
  } catch (const procExp&) {
    if (!std::uncaught_exception()) throw;
  }
}

void CProcess::_Bind(int32_t pid, int pidFd, uint64_t entry, bool ref) {
  std::unique_ptr<IMPL::CProcRecord> rec;
  try {
    rec.reset(new IMPL::CProcRecord);
    m_pnRefCount = new int64_t(1);
  } catch (...) {
    if (pidFd >= 0) ::close(pidFd);
    if (entry && ref)
      if (CExitTbl* t = IMPL::PeekExitTbl()) t->Release(pid, entry);
    throw;
  }
  rec->m_nPid = pid;
  rec->m_fdPid = pidFd;
  rec->m_nEntry = entry;
  rec->m_bRef = ref;
  rec->m_bStart = false;
  rec->m_nStart = 0;
  m_pRec = rec.release();
}

void CProcess::_Release() {
  if (!m_pnRefCount) return;
  IMPL::CProcRecord* rec = m_pRec;
  int64_t* count = m_pnRefCount;
  m_pRec = nullptr;
  m_pnRefCount = nullptr;
  if (__atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) == 0) {
    delete count;
    __CloseProcess(rec);
  }
}

const IMPL::CProcRecord& CProcess::_Rec(const char* member) const VN_THROWS(procExp) {
  if (!m_pRec) {
    stringEx where("CProcess::");
    where.append(member);
    throw procExp(CExpMsg(where.c_str(), "invalid object").Str(), kProcErrInvalid);
  }
  return *m_pRec;
}

int32_t CProcess::_Pid(const char* member) const VN_THROWS(procExp) {
  return _Rec(member).m_nPid;
}

bool CProcess::_Signal(const char* member, int sig, int code) VN_THROWS(procExp) {
  const IMPL::CProcRecord& rec = _Rec(member);
  int err = ESRCH;  // ended, or bound to a pid that named no process
  if (rec.m_fdPid >= 0) {
    // A child known to have ended is gone for its handles, also while it is
    // kept as a zombie.
    if (!IMPL::RecordEnded(rec)) {
      if (::syscall(SYS_pidfd_send_signal, rec.m_fdPid, sig, nullptr, 0u) == 0) return true;
      err = errno;
    }
  } else {
    IMPL::COwnPid own(rec);
    if (own.Own()) return PosixKill(rec.m_nPid, sig, code);
  }
  if (err == ESRCH && sig == 0) return false;
  throw KillError(rec.m_nPid, sig, err, code);
}

void CProcess::Attach(int32_t pid) VN_THROWS(procExp) {
  _Release();
  // The process that has the pid now; one that ends later keeps the handle
  // from whoever gets the pid next. Its table entry, when it is a running
  // child: looked up before the pidfd is opened and confirmed after, so the
  // pidfd names that child.
  CExitTbl* t = IMPL::PeekExitTbl();
  const uint64_t before = t ? t->RunningSerial(pid) : 0;
  int fd = pid == ::getpid() ? -1 : IMPL::OpenPidFd(pid);
  // Without a pidfd the process is known by its start time, taken before
  // anything else: a pid without a process is gone for the handle.
  uint64_t start = 0;
  const bool byStart = fd == -1 && pid != ::getpid();
  if (byStart && !IMPL::StartTimeOf(pid, start)) fd = IMPL::kPidGone;
  uint64_t entry = 0;
  try {
    if (before && fd != IMPL::kPidGone && t->Hold(pid, before, false)) entry = before;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
  _Bind(pid, fd, entry, false);
  if (byStart && fd != IMPL::kPidGone) {
    m_pRec->m_bStart = true;
    m_pRec->m_nStart = start;
  }
}

void CProcess::Open(int32_t pid) VN_THROWS(procExp) {
  _Release();
  CExitTbl* t = IMPL::PeekExitTbl();
  const uint64_t before = t ? t->RunningSerial(pid) : 0;
  const int fd = pid == ::getpid() ? -1 : IMPL::OpenPidFd(pid);
  uint64_t start = 0;
  const bool byStart = fd == -1 && pid != ::getpid();
  if (fd == IMPL::kPidGone || !PosixProcessExists(pid) ||
      (byStart && !IMPL::StartTimeOf(pid, start))) {
    const int err = fd == IMPL::kPidGone || byStart ? ESRCH : errno;
    if (fd >= 0) ::close(fd);
    throw procExp(CExpMsg("CProcess::Open", "failed opening process")
                      .Add("process id", int64_t(pid))
                      .Add("system error", int64_t(err))
                      .Add("error desc", "the specified process dose not exist")
                      .Str(),
                  kProcErrOpen);
  }
  uint64_t entry = 0;
  try {
    // A reference only to a child that ran before the pidfd was opened and
    // still runs: an entry of an ended child describes a process that may
    // no longer have this pid.
    if (before && t->Hold(pid, before, true)) entry = before;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
  _Bind(pid, fd, entry, entry != 0);
  if (byStart) {
    m_pRec->m_bStart = true;
    m_pRec->m_nStart = start;
  }
}

void CProcess::__CloseProcess(IMPL::CProcRecord* record) VN_THROWS(procExp) {
  if (!record) return;
  std::unique_ptr<IMPL::CProcRecord> owned(record);
  const int32_t pid = record->m_nPid;
  if (record->m_fdPid >= 0) ::close(record->m_fdPid);
  record->m_fdPid = -1;
  // Only a record that took a table reference gives one back.
  if (!record->m_nEntry || !record->m_bRef) return;
  try {
    if (CExitTbl* t = IMPL::PeekExitTbl()) t->Release(pid, record->m_nEntry);
  } catch (const vnExp&) {
    if (std::uncaught_exception()) return;
    const int err = errno;
    throw procExp(CExpMsg("CProcess::__CloseProcess", "error close process")
                      .Add("pid", int64_t(pid))
                      .AddU("system error no", uint64_t(uint32_t(err)))
                      .Add("system error desc", GetSysErrorDesc(err))
                      .Str(),
                  kProcErrClose);
  }
}

namespace IMPL {

bool RecordEnded(const CProcRecord& rec) VN_THROWS(syncExp) {
  CExitTbl* t = PeekExitTbl();
  return rec.m_nEntry && t && t->Reap(rec.m_nPid, rec.m_nEntry) == kChildEnded;
}

COwnPid::COwnPid(const CProcRecord& rec) VN_THROWS(syncExp)
    : m_rec(rec), m_bPinned(false), m_bOwn(rec.m_fdPid != kPidGone) {
  if (m_bOwn && rec.m_nEntry) {
    CExitTbl* t = PeekExitTbl();
    m_bPinned = t && t->Pin(rec.m_nPid, rec.m_nEntry);
    m_bOwn = m_bPinned;
  }
}

COwnPid::~COwnPid() VN_NOTHROW {
  if (!m_bPinned) return;
  try {
    PeekExitTbl()->Unpin(m_rec.m_nPid, m_rec.m_nEntry);
  } catch (...) {
    // a lock that fails here cannot be reported; the next reaper looks again
  }
}

bool StartTimeOf(int32_t pid, uint64_t& start) VN_NOTHROW {
  if (pid <= 0) return false;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  size_t got = 0;
  for (;;) {
    const ssize_t n = RetryInterrupted([&] { return ::read(fd, buf + got, sizeof buf - 1 - got); });
    if (n <= 0) break;
    got += size_t(n);
    if (got == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[got] = 0;
  // the name (field 2) is in parentheses and may hold any character: the
  // fields are counted from its last ')'
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  for (int field = 2; field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(p + 1, &end, 10);
  if (end == p + 1 || errno != 0) return false;
  start = uint64_t(v);
  return true;
}

bool SameStart(const CProcRecord& rec) VN_NOTHROW {
  if (!rec.m_bStart) return true;
  uint64_t now = 0;
  return StartTimeOf(rec.m_nPid, now) && now == rec.m_nStart;
}

bool COwnPid::Own() const VN_NOTHROW {
  if (!m_bOwn) return false;
  // the caller itself, or a process known by its start time
  if (m_rec.m_fdPid < 0) return SameStart(m_rec);
  // A zombie still has its pid; a process reaped by anyone has not.
  return ::syscall(SYS_pidfd_send_signal, m_rec.m_fdPid, 0, nullptr, 0u) == 0 || errno == EPERM;
}

void WaitUntilEnded(const CProcRecord& rec) VN_NOTHROW {
  if (rec.m_fdPid == kPidGone) return;
  if (rec.m_fdPid >= 0) {
    // Readable once the process has ended, whoever reaps it.
    pollfd p;
    p.fd = rec.m_fdPid;
    p.events = POLLIN;
    p.revents = 0;
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Without a pidfd: until it can be reaped, leaving that to the reapers.
  siginfo_t si;
  while (::waitid(P_PID, id_t(rec.m_nPid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void WaitUntilStopped(int32_t pid, int pidFd) VN_NOTHROW {
  siginfo_t si;
  for (;;) {
    std::memset(&si, 0, sizeof si);
    const int r = pidFd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidFd), &si,
                                        WSTOPPED | WEXITED | WNOWAIT)
                             : ::waitid(P_PID, id_t(pid), &si, WSTOPPED | WEXITED | WNOWAIT);
    if (r == 0 || errno != EINTR) return;
  }
}

}  // namespace IMPL

}  // namespace Vorn
