// The exit table, its SIGCHLD handler, the process handle and PosixKill.
#include "process/process.h"
#include "misc/misc.h"

#include <signal.h>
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
};

namespace {

enum { kSlotRunning = 1, kSlotReaped = 2 };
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

// Async-signal-safe: waitpid and atomics only.
void ReapSlot(CReapSlot& s) {
  uint64_t w = __atomic_load_n(&s.m_word, __ATOMIC_ACQUIRE);
  if (SlotState(w) != kSlotRunning) return;
  const int32_t pid = SlotPid(w);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return;
  __atomic_compare_exchange_n(&s.m_word, &w, SlotWord(pid, kSlotReaped, ExitCodeOfStatus(status)),
                              false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void ReapAll() {
  for (CReapChunk* c = __atomic_load_n(&g_pReapChunks, __ATOMIC_ACQUIRE); c;
       c = __atomic_load_n(&c->m_pNext, __ATOMIC_ACQUIRE))
    for (size_t i = 0; i < kChunkSlots; ++i) ReapSlot(c->m_slots[i]);
}

// Called under the table's lock only, so slots are taken one at a time.
CReapSlot* TakeSlot(int32_t pid) {
  const uint64_t word = SlotWord(pid, kSlotRunning, 0);
  for (CReapChunk* c = __atomic_load_n(&g_pReapChunks, __ATOMIC_ACQUIRE); c; c = c->m_pNext)
    for (size_t i = 0; i < kChunkSlots; ++i)
      if (__atomic_load_n(&c->m_slots[i].m_word, __ATOMIC_ACQUIRE) == 0) {
        __atomic_store_n(&c->m_slots[i].m_word, word, __ATOMIC_RELEASE);
        return &c->m_slots[i];
      }
  CReapChunk* c = static_cast<CReapChunk*>(std::calloc(1, sizeof(CReapChunk)));
  if (!c) throw std::bad_alloc();
  c->m_slots[0].m_word = word;
  c->m_pNext = g_pReapChunks;
  __atomic_store_n(&g_pReapChunks, c, __ATOMIC_RELEASE);
  return &c->m_slots[0];
}

}  // namespace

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

CExitTbl::CExitTbl() VN_THROWS(procExp) { SetupChildTerminateHandler(); }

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
                  34);
  }
}

void CExitTbl::_Sync(Entry& e) VN_NOTHROW {
  if (e.m_rec.m_nExitCode != -1 || !e.m_pSlot) return;
  const uint64_t w = __atomic_load_n(&e.m_pSlot->m_word, __ATOMIC_ACQUIRE);
  if (IMPL::SlotState(w) == IMPL::kSlotReaped) e.m_rec.m_nExitCode = IMPL::SlotCode(w);
}

void CExitTbl::_Erase(std::map<int32_t, Entry>::iterator it) VN_NOTHROW {
  if (it->second.m_pSlot)
    __atomic_store_n(&it->second.m_pSlot->m_word, uint64_t(0), __ATOMIC_RELEASE);
  m_entries.erase(it);
}

void CExitTbl::Register(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it != m_entries.end()) {
    _Sync(it->second);
    if (it->second.m_rec.m_nExitCode == -1) {
      ++it->second.m_rec.m_nRefs;
      return;
    }
    // The system gave an ended child's pid to a new one: the recorded code
    // belongs to the old child, not to the running one.
    if (it->second.m_pSlot)
      __atomic_store_n(&it->second.m_pSlot->m_word, uint64_t(0), __ATOMIC_RELEASE);
    it->second.m_pSlot = nullptr;
    it->second.m_rec.m_nExitCode = -1;
  } else {
    Entry e;
    e.m_rec.m_nRefs = 0;
    e.m_rec.m_nExitCode = -1;
    e.m_pSlot = nullptr;
    it = m_entries.insert(std::make_pair(pid, e)).first;
  }
  ++it->second.m_rec.m_nRefs;
  it->second.m_pSlot = IMPL::TakeSlot(pid);
  // A child that ended before its slot existed raised its SIGCHLD already.
  IMPL::ReapSlot(*it->second.m_pSlot);
}

void CExitTbl::AddRef(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it != m_entries.end()) ++it->second.m_rec.m_nRefs;
}

void CExitTbl::Release(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it == m_entries.end()) return;
  _Sync(it->second);
  if (--it->second.m_rec.m_nRefs <= 0) {
    it->second.m_rec.m_nRefs = 0;
    if (it->second.m_rec.m_nExitCode != -1) _Erase(it);
  }
}

void CExitTbl::SetExitCode(int32_t pid, int32_t code) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it == m_entries.end()) return;
  it->second.m_rec.m_nExitCode = code;
  if (IMPL::CReapSlot* s = it->second.m_pSlot) {
    uint64_t w = __atomic_load_n(&s->m_word, __ATOMIC_ACQUIRE);
    if (IMPL::SlotState(w) == IMPL::kSlotRunning)
      __atomic_compare_exchange_n(&s->m_word, &w, IMPL::SlotWord(pid, IMPL::kSlotReaped, code),
                                  false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
}

bool CExitTbl::HasExitCode(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it == m_entries.end()) return false;
  _Sync(it->second);
  return it->second.m_rec.m_nExitCode != -1;
}

int32_t CExitTbl::GetExitCode(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
  if (it == m_entries.end()) return 0;
  _Sync(it->second);
  return it->second.m_rec.m_nExitCode;
}

void CExitTbl::Purge() VN_THROWS(syncExp) {
  // Also when no thread lets SIGCHLD in: ended children are reaped here at
  // the latest.
  IMPL::ReapAll();
  CAutoLock<> guard(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    _Sync(it->second);
    auto next = std::next(it);
    if (it->second.m_rec.m_nRefs == 0 && it->second.m_rec.m_nExitCode != -1) _Erase(it);
    it = next;
  }
}

int32_t CExitTbl::GetRefCount(int32_t pid) VN_THROWS(syncExp) {
  CAutoLock<> guard(m_lock);
  auto it = m_entries.find(pid);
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
  static const ErrText kErrs[] = {
      {ESRCH, "no process or process group can be found corresponding to the specified pid"},
      {EINVAL, "unsupported signal number"},
      {EPERM, "permission denied"},
      {0, nullptr}};
  throw procExp(CExpMsg("PosixKill", "failed send signal")
                    .Add("process id", int64_t(pid))
                    .Add("signal no", int64_t(sig))
                    .AddSysError(err, kErrs)
                    .Str(),
                code);
}

bool PosixProcessExists(int32_t pid) VN_NOTHROW {
  try {
    return PosixKill(pid, 0, 0);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// CProcess: the handle
// ---------------------------------------------------------------------------

CProcess::CProcess() : m_pnPid(nullptr), m_pnRefCount(nullptr) { _Bind(::getpid()); }

CProcess::CProcess(const CProcess& other) VN_NOTHROW : m_pnPid(other.m_pnPid),
                                                        m_pnRefCount(other.m_pnRefCount) {
  if (m_pnRefCount) __atomic_add_fetch(m_pnRefCount, 1, __ATOMIC_RELAXED);
}

CProcess& CProcess::operator=(const CProcess& other) VN_THROWS(procExp) {
  if (m_pnRefCount == other.m_pnRefCount) return *this;
  if (other.m_pnRefCount) __atomic_add_fetch(other.m_pnRefCount, 1, __ATOMIC_RELAXED);
  int32_t* pid = other.m_pnPid;
  int64_t* count = other.m_pnRefCount;
  try {
    _Release();
  } catch (...) {
    m_pnPid = pid;
    m_pnRefCount = count;
    throw;
  }
  m_pnPid = pid;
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

void CProcess::_Bind(int32_t pid) {
  std::unique_ptr<int32_t> rec(new int32_t(pid));
  m_pnRefCount = new int64_t(1);
  m_pnPid = rec.release();
}

void CProcess::_Release() {
  if (!m_pnRefCount) return;
  int32_t* rec = m_pnPid;
  int64_t* count = m_pnRefCount;
  m_pnPid = nullptr;
  m_pnRefCount = nullptr;
  if (__atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) == 0) {
    delete count;
    __CloseProcess(rec);
  }
}

int32_t CProcess::_Pid(const char* member) const VN_THROWS(procExp) {
  if (!m_pnPid) {
    stringEx where("CProcess::");
    where.append(member);
    throw procExp(CExpMsg(where.c_str(), "invalid object").Str(), 1);
  }
  return *m_pnPid;
}

void CProcess::Attach(int32_t pid) VN_THROWS(procExp) {
  _Release();
  _Bind(pid);
}

void CProcess::Open(int32_t pid) VN_THROWS(procExp) {
  _Release();
  if (!PosixProcessExists(pid)) {
    const int err = errno;
    throw procExp(CExpMsg("CProcess::Open", "failed opening process")
                      .Add("process id", int64_t(pid))
                      .Add("system error", int64_t(err))
                      .Add("error desc", "the specified process dose not exist")
                      .Str(),
                  3);
  }
  _Bind(pid);
  if (CExitTbl* t = IMPL::PeekExitTbl()) t->AddRef(pid);
}

void CProcess::__CloseProcess(int32_t* record) VN_THROWS(procExp) {
  if (!record) return;
  const int32_t pid = *record;
  try {
    // Without a table no child was ever registered: nothing to release, and
    // no reason to install the SIGCHLD handler.
    if (CExitTbl* t = IMPL::PeekExitTbl()) t->Release(pid);
  } catch (const vnExp&) {
    delete record;
    if (std::uncaught_exception()) return;
    const int err = errno;
    throw procExp(CExpMsg("CProcess::__CloseProcess", "error close process")
                      .Add("pid", int64_t(pid))
                      .AddU("system error no", uint64_t(uint32_t(err)))
                      .Add("system error desc", GetSysErrorDesc(err))
                      .Str(),
                  4);
  }
  delete record;
}

}  // namespace Vorn
