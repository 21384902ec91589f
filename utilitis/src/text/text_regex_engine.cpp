// The engine's glue: compile and match over its 16-bit units, and each thread's engine state.
#include "text/text_regex_engine_impl.h"

#include "strings/strings.h"
#include "text/text_regex.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <errno.h>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// glibc's record of where the main thread's stack began (the first frame's top).
extern "C" void* __libc_stack_end;

namespace Vorn {
namespace IMPL {

static_assert(sizeof(Tcl_UniChar) == sizeof(uint16_t), "engine units are 16-bit");
static_assert(sizeof(RegExSlot) == sizeof(regmatch_t) &&
                  offsetof(RegExSlot, rm_so) == offsetof(regmatch_t, rm_so) &&
                  offsetof(RegExSlot, rm_eo) == offsetof(regmatch_t, rm_eo),
              "slot layout");
static_assert(kReExtended == REG_EXTENDED && kReQuote == REG_QUOTE &&
                  kReIcase == REG_ICASE && kReNewline == REG_NEWLINE,
              "compile flags");
static_assert(kReNotBol == REG_NOTBOL && kReNotEol == REG_NOTEOL &&
                  kReStartEnd == REG_STARTEND && kReNoMatch == REG_NOMATCH,
              "match flags");

namespace {

thread_local uint64_t t_splitMisses = 0;
thread_local bool t_ownSplit = true;

// Narrow bytes 0x80..0xFF land here, in order.
const uint16_t kNarrowHighBase = 0xF700;

const Tcl_UniChar kEmpty[1] = {0};

thread_local uint64_t t_compiles = 0;
// What every match call reads and counts, in one place: a thread's
// variable in a shared library costs a look-up each.
struct CExecState {
  uint64_t execs = 0;
  uint64_t units = 0;
  long failAfter = -1;
  bool sequence = true;
};
thread_local CExecState t_exec;
thread_local int t_windowUse = CRegExProgram::kWindowsLarge;
thread_local bool t_rewrite = true;

// The engine's other match flags are its debugging switches.
const uint32_t kReExecFlags = REG_NOTBOL | REG_NOTEOL;

// The engine keeps per-thread data (allocation caches, tables) that Tcl
// frees only when told that the thread ends; a thread other than the main
// one tells it on its way out, its search records going first. That runs
// as the destructor of a thread key that the thread's first use of the
// engine sets: key destructors run after every thread_local destructor,
// and a key destructor that matches after this one ran sets it again, so
// that it runs once more in the next round. (A thread ends after a fixed
// number of rounds: a use in the last one that comes after this
// destructor is not given back.) The main thread's data ends with the
// process.
thread_local bool t_held = false;  // the key holds a value in this thread

// The key, made once; after the library's static objects end (at exit or
// when the library is unloaded) a use is no longer given back.
std::atomic<int> g_releaseKeyState{0};  // 0 not made, 1 made, 2 gone or failed
pthread_key_t g_releaseKey;

// Tcl set up in the process: a thread whose every pattern was refused
// before reaching the engine may end before anyone set it up.
std::atomic<bool> g_engineUp{false};
// Tcl's setup ran out of memory: it stopped half done holding its locks, so
// Tcl is not called again in the process, and each compile and match raises
// std::bad_alloc.
std::atomic<bool> g_engineLost{false};

// Set while Tcl ends a thread, where it allocates under locks of its own
// (see OnEnginePanic).
thread_local bool t_panicEnds = false;

void ReleaseThread(void*) {
  t_held = false;
  ReleaseThreadRecords();
  FreeMatchAreas();
  if (syscall(SYS_gettid) != getpid() && g_engineUp.load(std::memory_order_acquire)) {
    t_panicEnds = true;
    Tcl_FinalizeThread();
    t_panicEnds = false;
  }
}

struct CReleaseKey {
  CReleaseKey() {
    g_releaseKeyState.store(pthread_key_create(&g_releaseKey, &ReleaseThread) == 0 ? 1 : 2,
                            std::memory_order_release);
  }
  ~CReleaseKey() {
    if (g_releaseKeyState.exchange(2) == 1) pthread_key_delete(g_releaseKey);
  }
};

// Made right before Tcl's first use, so that its number is below those of
// Tcl's own keys: a thread's end runs key destructors in the order of the
// keys' numbers and clears each key (Tcl's hold its thread data) as it
// goes, so this one must come first.
inline bool ReleaseKeyMade() {
  static CReleaseKey s_key;
  return g_releaseKeyState.load(std::memory_order_acquire) == 1;
}

inline void MarkUsed() {
  if (t_held) return;
  if (ReleaseKeyMade() && pthread_setspecific(g_releaseKey, &t_held) == 0) t_held = true;
}

// Tcl's texts for an allocation that failed where it cannot fail softly.
const char* const kTclNoMemory[] = {"unable to alloc ",        "unable to realloc ",
                                    "unable to allocate ",     "unable to reallocate ",
                                    "alloc: could not allocate ", "could not allocate lock",
                                    "list creation failed: unable to alloc "};

// Memory running out where it cannot be reported: the exception stops at
// the empty list and goes to the unexpected-exception handler, which ends
// the process saying so on stderr.
[[noreturn]] void EndForMemory() VN_NOTHROW { throw std::bad_alloc(); }

// Tcl's panic, which must not return. Memory running out there is the
// caller's std::bad_alloc where the engine's calls ask Tcl for memory (a
// thread's data, a buffer for the name of a class or collating element):
// Tcl holds no lock there and leaves nothing half made, and every frame of
// the engine's and Tcl's objects has unwind tables, so the exception passes
// them (the blocks the engine made in that call are lost). Tcl's setup of
// the process allocates under Tcl's locks: it ends there, and the engine is
// lost (see InitEngine). Its end of a thread does too (t_panicEnds): memory
// running out there ends the process. Any other panic ends as Tcl's own
// would.
[[noreturn]] void OnEnginePanic(const char* format, ...) {
  for (const char* text : kTclNoMemory) {
    if (std::strncmp(format, text, std::strlen(text)) != 0) continue;
    if (t_panicEnds) EndForMemory();
    throw std::bad_alloc();
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Tcl's first use in the process, and in each thread, makes its tables and
// thread data in allocations that cannot fail softly (see OnEnginePanic):
// measured, under 768 KiB of address space. A thread's first compile or
// match asks for kFirstUseRoom first, so that memory running out there
// seldom reaches Tcl's setup (which then loses the engine for the process),
// and then has the compiler and the matcher make their thread data at once,
// on a pattern of one unit; one thread at a time. (More would refuse
// programs that run well in a tight limit; another thread taking memory of
// its own at that moment can still leave too little.)
thread_local size_t t_firstUseRoom = CRegExProgram::kFirstUseRoom;
thread_local bool t_roomSeen = false;

void InitEngine() {
  if (t_roomSeen) return MarkUsed();
  // one thread's first use at a time: threads that start together would
  // all see the same free room
  static std::mutex firstUse;
  std::lock_guard<std::mutex> hold(firstUse);
  if (t_firstUseRoom && !HasRoom(t_firstUseRoom)) throw std::bad_alloc();
  static std::once_flag once;
  std::call_once(once, [] {
    ReleaseKeyMade();
    Tcl_SetPanicProc(&OnEnginePanic);
    try {
      Tcl_FindExecutable(nullptr);
    } catch (const std::bad_alloc&) {
      g_engineLost.store(true, std::memory_order_release);
      return;
    }
    g_engineUp.store(true, std::memory_order_release);
  });
  if (g_engineLost.load(std::memory_order_acquire)) throw std::bad_alloc();
  if (!t_roomSeen) {
    const Tcl_UniChar unit[1] = {'a'};
    regex_t re;
    std::memset(&re, 0, sizeof(regex_t));
    if (TclReComp(&re, unit, 1, REG_ADVANCED) != 0) throw std::bad_alloc();
    // freed also when the match raises std::bad_alloc (see OnEnginePanic)
    struct CFree {
      regex_t& re;
      ~CFree() { TclReFree(&re); }
    } done{re};
    if (TclReExec(&re, unit, 1, nullptr, 0, nullptr, 0) != 0) throw std::bad_alloc();
    t_roomSeen = true;
  }
  MarkUsed();
}

inline uint16_t MapNarrow(unsigned char b) {
  return b < 0x80 ? b : static_cast<uint16_t>(kNarrowHighBase + b);
}

}  // namespace

struct CRegExProgram::CWindow {
  enum { kSetUp = 1, kRuns = 2, kReach = 4 };
  CPatternScan scan;
  std::mutex lock;
  std::atomic<int> state{0};  // 0 not set up yet, else kSetUp and what is usable
  bool compiled = false;
  regex_t alphabet;  // the pattern's atoms, one of them per match
  // per engine unit: 0 not yet known, 1 outside the alphabet, 2 inside
  std::unique_ptr<std::atomic<uint8_t>[]> known;
  bool leadCompiled = false;
  regex_t lead;  // the atom every match starts with
  std::unique_ptr<std::atomic<uint8_t>[]> leadKnown;  // as known
  ~CWindow() {
    if (compiled) TclReFree(&alphabet);
    if (leadCompiled) TclReFree(&lead);
  }
};

// At compile time only the cheap scan of the pattern.
void CRegExProgram::_ScanWindows(const uint16_t* units, size_t n, uint32_t cflags) {
  const uint32_t kUnderstood = REG_ADVANCED | REG_ICASE | REG_NEWLINE;
  if ((cflags & ~kUnderstood) != 0 || !(cflags & REG_EXTENDED)) return;
  std::unique_ptr<CWindow> w(new CWindow);
  w->scan.runs = ScanPattern(units, n, cflags, w->scan);
  CPatternScan r;
  if (ScanReach(units, n, cflags, r, GroupCount())) {
    w->scan.reach = true;
    w->scan.maxLen = r.maxLen;
    w->scan.reachLen = r.reachLen;
    w->scan.boundedLen = r.boundedLen;
    w->scan.shortLen = r.shortLen;
    // the same atoms when both took it
    if (!w->scan.runs) w->scan.alphabet.swap(r.alphabet);
    w->scan.lead.swap(r.lead);
  }
  if (!w->scan.runs && !w->scan.reach) return;
  m_win = w.release();
}

struct CRegExProgram::CSequence {
  CSeqScan scan;
  std::mutex lock;
  std::atomic<int> state{0};  // 0 not set up yet, 1 usable, 2 refused
  std::vector<regex_t> atoms;  // one per kind
  size_t compiled = 0;
  // per engine unit: 0 not yet known, else 0x80 and a bit per kind it is of
  std::unique_ptr<std::atomic<uint8_t>[]> kinds;

  ~CSequence() {
    for (size_t k = 0; k < compiled; ++k) TclReFree(&atoms[k]);
  }

  bool Ready(uint32_t cflags, size_t nsub) {
    int s = state.load(std::memory_order_acquire);
    return s == 0 ? Setup(cflags, nsub) : s == 1;
  }

  bool Setup(uint32_t cflags, size_t nsub) {
    std::lock_guard<std::mutex> guard(lock);
    int s = state.load(std::memory_order_relaxed);
    if (s != 0) return s == 1;
    MarkUsed();
    bool ok = nsub == scan.groups.size();
    atoms.resize(scan.kinds.size());
    for (size_t k = 0; ok && k < scan.kinds.size(); ++k) {
      std::memset(&atoms[k], 0, sizeof(regex_t));
      const std::vector<uint16_t>& a = scan.kinds[k];
      ok = TclReComp(&atoms[k], reinterpret_cast<const Tcl_UniChar*>(a.data()), a.size(),
                     static_cast<int>(cflags)) == 0;
      if (ok) compiled = k + 1;
    }
    if (ok) kinds.reset(new std::atomic<uint8_t>[0x10000]());
    state.store(ok ? 1 : 2, std::memory_order_release);
    return ok;
  }

  // The kinds of atom that match this unit, a bit each. An engine failure
  // counts the unit in two kinds, which sends the match to the engine.
  uint8_t Kinds(uint16_t unit) const {
    std::atomic<uint8_t>& k = kinds[unit];
    uint8_t v = k.load(std::memory_order_relaxed);
    if (v == 0) {
      MarkUsed();
      v = 0x80;
      const Tcl_UniChar one[1] = {unit};
      for (size_t a = 0; a < compiled; ++a) {
        regmatch_t slot;
        int rc = TclReExec(const_cast<regex_t*>(&atoms[a]), one, 1, nullptr, 1, &slot, 0);
        if (rc == 0 && slot.rm_so == 0 && slot.rm_eo == 1) {
          v |= static_cast<uint8_t>(1u << a);
        } else if (rc != REG_NOMATCH && rc != 0) {
          v |= 3;
        }
      }
      k.store(v, std::memory_order_relaxed);
    }
    return static_cast<uint8_t>(v & 0x7F);
  }
};

void CRegExProgram::_ScanSequence(const uint16_t* units, size_t n, uint32_t cflags) {
  const uint32_t kUnderstood = REG_ADVANCED | REG_ICASE | REG_NEWLINE;
  if ((cflags & ~kUnderstood) != 0 || !(cflags & REG_EXTENDED)) return;
  std::unique_ptr<CSequence> q(new CSequence);
  if (!ScanSequence(units, n, cflags, q->scan)) return;
  m_seq = q.release();
}

// -1: a unit of several kinds was met; the engine decides.
int CRegExProgram::_ExecSequence(const uint16_t* t, size_t n, size_t nslots,
                                 RegExSlot* slots) const {
  const CSequence& q = *m_seq;
  const std::vector<CSeqScan::Elem>& el = q.scan.elems;
  const size_t ne = el.size();
  size_t ends[kSeqMaxElems];
  const uint8_t first = static_cast<uint8_t>(1u << el[0].kind);
  size_t s = 0;
  while (s < n) {
    uint8_t m = q.Kinds(t[s]);
    if (m & (m - 1)) return -1;
    if (!(m & first)) {
      ++s;
      continue;
    }
    // Each unit is of one kind and neighbours differ in kind: every
    // element but the last must take the whole run of its kind, and the
    // last takes its whole run as the longest match.
    size_t pos = s, e = 0;
    for (; e < ne; ++e) {
      const uint8_t want = static_cast<uint8_t>(1u << el[e].kind);
      if (pos >= n) break;
      m = q.Kinds(t[pos]);
      if (m & (m - 1)) return -1;
      if (!(m & want)) break;
      ++pos;
      if (el[e].plus) {
        while (pos < n) {
          m = q.Kinds(t[pos]);
          if (m & (m - 1)) return -1;
          if (!(m & want)) break;
          ++pos;
        }
      }
      ends[e] = pos;
    }
    if (e == ne) {
      for (size_t g = 0; g < nslots; ++g) {
        if (g == 0) {
          slots[0].rm_so = static_cast<long>(s);
          slots[0].rm_eo = static_cast<long>(pos);
        } else if (g - 1 < q.scan.groups.size()) {
          const std::pair<size_t, size_t>& r = q.scan.groups[g - 1];
          slots[g].rm_so = static_cast<long>(r.first == 0 ? s : ends[r.first - 1]);
          slots[g].rm_eo = static_cast<long>(ends[r.second]);
        } else {
          slots[g].rm_so = slots[g].rm_eo = -1;
        }
      }
      return 0;
    }
    // a start further inside the first element's run fails alike
    s = el[0].plus ? ends[0] : s + 1;
  }
  return REG_NOMATCH;
}

bool CRegExProgram::RunBound() const { return _Usable(CWindow::kRuns); }

bool CRegExProgram::Reach(size_t& maxLen, size_t& reach) const {
  CReach r;
  if (!Reach(r)) return false;
  maxLen = r.maxLen;
  reach = r.reach;
  return true;
}

bool CRegExProgram::Reach(CReach& r) const {
  if (!_Usable(CWindow::kReach)) return false;
  r.maxLen = m_win->scan.maxLen;
  r.reach = m_win->scan.reachLen;
  r.boundedLen = m_win->scan.boundedLen;
  r.shortLen = m_win->scan.shortLen;
  r.shortest = m_bShortest;
  return true;
}

bool CRegExProgram::_Usable(int what) const {
  if (!m_win) return false;
  int s = m_win->state.load(std::memory_order_acquire);
  return ((s == 0 ? _SetupWindows() : s) & what) != 0;
}

bool CRegExProgram::Windowed() const { return RunBound() && m_win->scan.required >= 0; }

int CRegExProgram::_SetupWindows() const {
  CWindow& w = *m_win;
  std::lock_guard<std::mutex> guard(w.lock);
  int s = w.state.load(std::memory_order_relaxed);
  if (s != 0) return s;
  MarkUsed();
  s = CWindow::kSetUp;
  const std::vector<uint16_t>& a = w.scan.alphabet;
  if (!a.empty()) {
    std::memset(&w.alphabet, 0, sizeof(w.alphabet));
    w.compiled = TclReComp(&w.alphabet, reinterpret_cast<const Tcl_UniChar*>(a.data()), a.size(),
                           static_cast<int>(m_cflags)) == 0;
    if (w.compiled) w.known.reset(new std::atomic<uint8_t>[0x10000]());
  }
  const std::vector<uint16_t>& l = w.scan.lead;
  if (!l.empty()) {
    std::memset(&w.lead, 0, sizeof(w.lead));
    w.leadCompiled = TclReComp(&w.lead, reinterpret_cast<const Tcl_UniChar*>(l.data()), l.size(),
                               static_cast<int>(m_cflags)) == 0;
    if (w.leadCompiled) w.leadKnown.reset(new std::atomic<uint8_t>[0x10000]());
  }
  // no atom: no unit is in the alphabet
  if (w.scan.reach && (w.compiled || a.empty())) s |= CWindow::kReach;
  // Without word bounds or lookahead, a pattern that can match empty
  // anywhere matches the empty text (where both anchors hold); such empty
  // matches fall outside every run.
  regmatch_t slot;
  if (w.scan.runs && w.compiled &&
      TclReExec(static_cast<regex_t*>(m_re), kEmpty, 0, nullptr, 1, &slot, 0) == REG_NOMATCH &&
      (w.scan.required < 0 || InAlphabet(static_cast<uint16_t>(w.scan.required))))
    s |= CWindow::kRuns;
  w.state.store(s, std::memory_order_release);
  return s;
}

namespace {
// Whether the one-atom program re matches the unit alone, asked of the
// engine once per unit and kept in known (0 not yet known, 1 no, 2 yes); an
// engine failure counts the unit in: a wider window is still right.
bool UnitMatches(regex_t& re, std::atomic<uint8_t>* known, uint16_t unit) {
  std::atomic<uint8_t>& k = known[unit];
  uint8_t v = k.load(std::memory_order_relaxed);
  if (v == 0) {
    MarkUsed();
    const Tcl_UniChar one[1] = {unit};
    regmatch_t slot;
    int rc = TclReExec(&re, one, 1, nullptr, 1, &slot, 0);
    v = rc == REG_NOMATCH || (rc == 0 && (slot.rm_so != 0 || slot.rm_eo != 1)) ? 1 : 2;
    k.store(v, std::memory_order_relaxed);
  }
  return v == 2;
}
}  // namespace

bool CRegExProgram::InAlphabet(uint16_t unit) const {
  return m_win->compiled && UnitMatches(m_win->alphabet, m_win->known.get(), unit);
}

bool CRegExProgram::MayLead(uint16_t unit) const {
  return !m_win || !m_win->leadCompiled || UnitMatches(m_win->lead, m_win->leadKnown.get(), unit);
}

bool CRegExProgram::WindowAnchored() const { return m_win && m_win->scan.runs && m_win->scan.anchored; }

bool CRegExProgram::RequiredSource(char& c) const {
  if (!m_win || !m_win->scan.runs || m_win->scan.required < 0) return false;
  uint16_t r = static_cast<uint16_t>(m_win->scan.required);
  if (r < 0x80) {
    c = static_cast<char>(r);
    return true;
  }
  if (r >= kNarrowHighBase + 0x80 && r <= kNarrowHighBase + 0xFF) {
    c = static_cast<char>(static_cast<unsigned char>(r - kNarrowHighBase));
    return true;
  }
  return false;
}

bool CRegExProgram::RequiredSource(uint16_t& c) const {
  if (!m_win || !m_win->scan.runs || m_win->scan.required < 0) return false;
  c = static_cast<uint16_t>(m_win->scan.required);
  return true;
}

bool CRegExProgram::RequiredSource(wchar_t& c) const {
  if (!m_win || !m_win->scan.runs || m_win->scan.required < 0) return false;
  c = static_cast<wchar_t>(m_win->scan.required);  // never a surrogate code
  return true;
}

void CRegExProgram::Release() {
  if (m_re) {
    regex_t* re = static_cast<regex_t*>(m_re);
    TclReFree(re);
    delete re;
    m_re = nullptr;
  }
  delete m_win;
  m_win = nullptr;
  delete m_seq;
  m_seq = nullptr;
  m_cflags = 0;
  m_bShortest = false;
  m_bOwnSplit = false;
  m_bWrapped = false;
  m_execStack = 0;
  m_wide.Clear();
}

size_t CRegExProgram::GroupCount() const {
  return m_re ? static_cast<const regex_t*>(m_re)->re_nsub - m_bWrapped : 0;
}

void HoldThreadRelease() { MarkUsed(); }

namespace {
thread_local uint64_t t_lastWork = 0;
thread_local uint64_t t_workBound = kRegExMaxCompileWork;
thread_local uint64_t t_syntaxChecks = 0;
thread_local bool t_backrefNeeds = true;
thread_local size_t t_needsTaken = 0;
// The calling thread's own stack: the lowest address it may reach, the
// lowest one its room is counted from, and its end.
thread_local uintptr_t t_stackBottom = 0, t_stackLow = 0, t_stackHigh = 0;

// The main thread's stack where glibc cannot tell it (it reads
// /proc/self/maps: no descriptor left, no /proc), from the stack limit
// below the stack's top. The top is found as the first page not mapped
// above where the stack began, and is taken no lower than the arguments
// and environment may reach under any limit they were placed with (the
// limit may have been lowered since): a top guessed too high only leaves
// less room. An unlimited stack counts 8 MiB.
bool MainStackByLimit(uintptr_t& bottom, uintptr_t& low, uintptr_t& high) {
  const uintptr_t begun = reinterpret_cast<uintptr_t>(__libc_stack_end);
  struct rlimit lim;
  if (syscall(SYS_gettid) != getpid() || !begun || getrlimit(RLIMIT_STACK, &lim) != 0)
    return false;
  const uintptr_t kMiB = uintptr_t(1) << 20, kKiB = uintptr_t(1) << 10;
  const uintptr_t limit =
      lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (kMiB << 20) ? 8 * kMiB : lim.rlim_cur;
  // the kernel's bound on the arguments and environment whatever the
  // limit, and what lies with them (auxiliary vector, the program's name)
  const uintptr_t most = begun + 6 * kMiB + 64 * kKiB;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t top = begun & ~(page - 1);
  unsigned char resident;
  while (top < most && mincore(reinterpret_cast<void*>(top), page, &resident) == 0) top += page;
  if (top < most && errno != ENOMEM) top = most;  // not told where the mapping ends
  top = std::min(top, most);
  const uintptr_t kReserve = 16 * kKiB;
  if (begun < limit || top - limit + kReserve >= begun) return false;
  bottom = begun - limit;  // the lowest the stack may reach below any top
  low = top - limit + kReserve;
  high = begun;  // every frame lies below where the stack began
  return true;
}

// The engine's compile of units into a new regex_t, or null and the error.
regex_t* EngineCompile(const uint16_t* units, size_t n, uint32_t cflags, int& rc) {
  std::unique_ptr<regex_t> re(new regex_t);
  std::memset(re.get(), 0, sizeof(regex_t));
  ++t_compiles;
  // Offsets are always needed: without them a match could not be stepped over.
  rc = TclReComp(re.get(), n ? reinterpret_cast<const Tcl_UniChar*>(units) : kEmpty, n,
                 static_cast<int>(cflags & ~static_cast<uint32_t>(REG_NOSUB)));
  // The engine's allocations fail softly, and it also stops, with the same
  // code, once its automata hold more than a fixed space: when that much can
  // still be had, it was the pattern.
  if (rc == REG_ESPACE) {
    void* room = std::malloc(EngineSpaceCap());
    if (!room) throw std::bad_alloc();
    std::free(room);
    rc = kReTooDeep;
  }
  return rc == 0 ? re.release() : nullptr;
}

// The engine's verdict on a pattern's syntax alone: its error, or 0. Its
// parse is run, with the progress output asked for, whose first line comes
// once the pattern is parsed; from then on its allocations fail (see
// VnEngineCompileAlloc), so it gives up before building its automata, the
// part whose cost the bounds keep.
int EngineSyntax(const uint16_t* units, size_t n, uint32_t cflags) {
  regex_t re;
  std::memset(&re, 0, sizeof(regex_t));
  ++t_syntaxChecks;
  t_parse = kParsing;
  const int rc = TclReComp(&re, n ? reinterpret_cast<const Tcl_UniChar*>(units) : kEmpty, n,
                           static_cast<int>((cflags & ~static_cast<uint32_t>(REG_NOSUB)) |
                                            REG_PROGRESS));
  const bool parsed = t_parse == kParsed;
  t_parse = kCompiling;
  if (rc == 0) TclReFree(&re);
  if (parsed || rc == 0) return 0;
  if (rc == REG_ESPACE) {
    // the parse itself ran out: the pattern, or memory (see EngineCompile)
    void* room = std::malloc(EngineSpaceCap());
    if (!room) throw std::bad_alloc();
    std::free(room);
    return 0;
  }
  return rc;
}

// The hidden group that follows a pattern with a back-reference to a group
// that may match empty: one more unit, or the text's end. The automaton then
// never takes an empty match before the text's end, where the engine's
// search stops (see kRegExMaxCompileWork). ("\Z" holds at the end also
// without end of line; a lookahead there doubles the engine's dissect.)
// ("." leaves out newlines in newline mode; class escapes that stand for
// several units are not taken inside brackets.)
const char kWrapTail[] = ")(.|\\n|\\Z)";
}  // namespace

uint64_t CRegExProgram::LastCompileWork() { return t_lastWork; }
void CRegExProgram::SetCompileWorkBound(uint64_t work) { t_workBound = work; }
uint64_t CRegExProgram::SyntaxChecks() { return t_syntaxChecks; }
void CRegExProgram::SetBackrefNeeds(bool on) { t_backrefNeeds = on; }
size_t CRegExProgram::LastNeedsTaken() { return t_needsTaken; }

size_t CRegExProgram::StackRoom() {
  if (!t_stackLow) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    // it allocates: short of memory, a room of 0 would pass for a pattern
    // too deep, and a match for none
    const int rc = pthread_getattr_np(pthread_self(), &attr);
    if (rc == ENOMEM) throw std::bad_alloc();
    if (rc != 0) {
      if (!MainStackByLimit(t_stackBottom, t_stackLow, t_stackHigh)) return 0;
    } else {
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        t_stackBottom = reinterpret_cast<uintptr_t>(addr);
        t_stackLow = t_stackBottom + guard;
        t_stackHigh = t_stackBottom + size;
      }
      pthread_attr_destroy(&attr);
      if (!t_stackLow) return 0;
    }
  }
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // on a stack the caller made (makecontext, sigaltstack) the room is not
  // known, and not bounded here
  if (sp < t_stackBottom || sp >= t_stackHigh) return SIZE_MAX;
  return sp > t_stackLow ? sp - t_stackLow : 0;
}

int CRegExProgram::_Compile(const uint16_t* units, size_t n, uint32_t cflags) {
  CPatternCost cost;
  ScanCost(units, n, cflags, cost);
  t_lastWork = cost.Work();
  t_needsTaken = 0;
  if (cost.nestedTooDeep || cost.path > kRegExMaxPathStates ||
      cost.Work() > t_workBound || cost.CompileStack() > StackRoom()) {
    m_wide.Clear();
    // an invalid pattern keeps the engine's reason, where its parse fits
    int rc = 0;
    if (cost.sets <= kRegExMaxCheckSets && cost.states <= kRegExMaxCheckStates &&
        cost.ParseStack() <= std::min(StackRoom(), kRegExMaxCheckStack)) {
      InitEngine();
      rc = EngineSyntax(units, n, cflags);
    }
    return rc ? rc : kReTooDeep;
  }
  if (cost.neverRef) {
    // as the engine says of a reference to "(a){0}" itself
    m_wide.Clear();
    return REG_ESUBREG;
  }
  InitEngine();
  int rc = 0;
  std::unique_ptr<regex_t> re(EngineCompile(units, n, cflags, rc));
  if (re && cost.emptyBackref) {
    // compiled as it is first, so that its errors stay its own
    TclReFree(re.get());
    re.reset();
    if (!cost.advanced) {
      rc = kReEmptyBackref;
    } else {
      // the quantifiers its back-references need taken are made so (see
      // CCostScan::Needs): the automaton then rarely takes a match the
      // references refuse, and often no longer an empty one
      CPatternCost need;
      if (t_backrefNeeds) ScanCost(units, n, cflags, need, true);
      t_needsTaken = need.needed.size();
      std::vector<uint16_t> r;
      size_t from = 0;
      for (const CPatternCost::Edit& e : need.needed) {
        r.insert(r.end(), units + from, units + e.from);
        r.insert(r.end(), e.text, e.text + std::strlen(e.text));
        from = e.to;
      }
      r.insert(r.end(), units + from, units + n);
      CPatternCost rcost;
      ScanCost(r.data(), r.size(), cflags, rcost);
      const bool wrap = rcost.emptyBackref;
      std::vector<uint16_t> w(r.begin(), r.begin() + rcost.body);
      if (wrap) {
        w.insert(w.end(), {'(', '?', ':'});
        w.insert(w.end(), r.begin() + rcost.body, r.end());
        if (rcost.expanded) w.push_back('\n');  // ends a comment
        if (rcost.openComment) w.push_back(')');
        w.insert(w.end(), kWrapTail, kWrapTail + sizeof(kWrapTail) - 1);
        CPatternCost wcost;
        ScanCost(w.data(), w.size(), cflags, wcost);
        cost = wcost;
      } else {
        w = std::move(r);
        cost = rcost;
      }
      t_lastWork = cost.Work();
      if (cost.Work() > t_workBound || cost.CompileStack() > StackRoom()) {
        rc = kReTooDeep;
      } else {
        re.reset(EngineCompile(w.data(), w.size(), cflags, rc));
        m_bWrapped = re != nullptr && wrap;
        if (re && m_bWrapped && re->re_nsub == 0) {
          TclReFree(re.get());
          re.reset();
          rc = kReTooDeep;
          m_bWrapped = false;
        }
      }
    }
  }
  if (!re) {
    m_wide.Clear();
    return rc;
  }
  m_re = re.release();
  m_cflags = cflags;
  m_execStack = cost.ExecStack();
  m_bShortest = PrefersShortest(static_cast<regex_t*>(m_re));
  m_bOwnSplit = OwnSplitFits(m_re);
  static std::atomic<uint64_t> s_programs(0);
  m_serial = ++s_programs;
  _ScanWindows(units, n, cflags);
  _ScanSequence(units, n, cflags);
  return 0;
}

int CRegExProgram::Compile(const char* pattern, size_t n, uint32_t cflags) {
  Release();
  std::vector<uint16_t> units;
  int rc = 0;
  if (t_rewrite) {
    rc = RewritePattern(pattern, n, cflags, units);
  } else {
    for (size_t i = 0; i < n; ++i) units.push_back(MapNarrow(static_cast<unsigned char>(pattern[i])));
  }
  return rc != 0 ? rc : _Compile(units.data(), units.size(), cflags);
}

int CRegExProgram::Compile(const wchar_t* pattern, size_t n, uint32_t cflags) {
  Release();
  std::vector<uint16_t> units;
  int rc = 0;
  if (t_rewrite) {
    rc = RewritePattern(pattern, n, cflags, units, m_wide);
  } else {
    for (size_t i = 0; i < n && rc == 0; ++i) {
      if (NeedsBlock(static_cast<uint32_t>(pattern[i]))) rc = REG_ECOLLATE;
      units.push_back(static_cast<uint16_t>(pattern[i]));
    }
  }
  if (rc != 0) {
    m_wide.Clear();
    return rc;
  }
  return _Compile(units.data(), units.size(), cflags);
}

bool CRegExProgram::Prepare(const char* text, size_t n, std::vector<uint16_t>& out) const {
  out.resize(n);
  uint16_t* d = out.data();
  for (size_t i = 0; i < n; ++i) d[i] = MapNarrow(static_cast<unsigned char>(text[i]));
  return true;
}

bool CRegExProgram::Prepare(const wchar_t* text, size_t n, std::vector<uint16_t>& out) const {
  CUnitState st;
  return Prepare(text, n, out, st);
}

bool CRegExProgram::Prepare(const wchar_t* text, size_t n, std::vector<uint16_t>& out,
                            CUnitState& st) const {
  out.resize(n);
  uint16_t* d = out.data();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    d[i] = NeedsBlock(c) ? m_wide.Unit(c, &st) : static_cast<uint16_t>(c);
  }
  return !st.overflow;
}

int CRegExProgram::Exec(const uint16_t* text, size_t n, size_t nslots, RegExSlot* slots,
                        uint32_t eflags) const {
  if (!m_re) return REG_INVARG;
  InitEngine();
  CExecState& ex = t_exec;
  ++ex.execs;
  ex.units += n;
  if (ex.failAfter >= 0 && ex.failAfter-- == 0) return REG_ASSERT;
  regex_t* re = static_cast<regex_t*>(m_re);
  if (m_seq && ex.sequence && m_seq->Ready(m_cflags, re->re_nsub)) {
    int rc = _ExecSequence(text, n, nslots, slots);
    if (rc >= 0) return rc;
  }
  if (m_execStack > StackRoom()) return kReTooDeep;
  const Tcl_UniChar* t = n ? reinterpret_cast<const Tcl_UniChar*>(text) : kEmpty;
  const int flags = static_cast<int>(eflags & kReExecFlags);
  int rc;
  if (m_bWrapped) {
    // the hidden last group starts where the pattern's match ends
    const size_t last = re->re_nsub;
    std::vector<regmatch_t> all(last + 1);
    rc = TclReExec(re, t, n, nullptr, all.size(), all.data(), flags);
    if (rc == 0) {
      all[0].rm_eo = all[last].rm_so;
      for (size_t g = 0; g < nslots; ++g) {
        slots[g].rm_so = g < last ? all[g].rm_so : -1;
        slots[g].rm_eo = g < last ? all[g].rm_eo : -1;
      }
    }
  } else {
    // groups the pattern has not are not asked of the engine: its dissect
    // costs where nothing is to be found
    const size_t want = std::min(nslots, re->re_nsub + 1);
    regmatch_t* all = reinterpret_cast<regmatch_t*>(slots);
    if (want > 1 && m_bOwnSplit && t_ownSplit) {
      rc = TclReExec(re, t, n, nullptr, 1, all, flags);
      if (rc == 0) {
        for (size_t g = 1; g < want; ++g) slots[g].rm_so = slots[g].rm_eo = -1;
        if (!OwnSplit(m_serial, re, reinterpret_cast<const uint16_t*>(t), n, flags, want, slots)) {
          ++t_splitMisses;
          rc = TclReExec(re, t, n, nullptr, want, all, flags);
        }
      }
    } else {
      rc = TclReExec(re, t, n, nullptr, want, all, flags);
    }
    if (rc == 0) {
      for (size_t g = want; g < nslots; ++g) slots[g].rm_so = slots[g].rm_eo = -1;
    }
  }
  // as in a compile: what ran out is memory, not the engine
  if (rc == REG_ESPACE) throw std::bad_alloc();
  return rc;
}

std::string CRegExProgram::ErrorText(int code) {
  if (code == kReTooManyAstral)
    return "too many kinds of characters above U+FFFF in the pattern";
  if (code == kReTooDeep) return ErrorText(REG_ETOOBIG);
  if (code == kReEmptyBackref)
    return "back-reference that may match empty, in a basic expression";
  if (code == kReTooManyInText)
    return "too many distinct characters above U+FFFF for the pattern's back-references";
  char buf[256];
  buf[0] = '\0';
  TclReError(code, buf, sizeof(buf));
  return buf;
}

uint64_t CRegExProgram::CompileCount() { return t_compiles; }

uint64_t CRegExProgram::ExecCount() { return t_exec.execs; }

uint64_t CRegExProgram::ExecUnits() { return t_exec.units; }


void CRegExProgram::FailExecAfter(long n) { t_exec.failAfter = n; }

void CRegExProgram::SetWindowUse(int use) { t_windowUse = use; }

int CRegExProgram::WindowUse() { return t_windowUse; }

void CRegExProgram::SetRewrite(bool on) { t_rewrite = on; }

void CRegExProgram::SetSequenceUse(bool on) { t_exec.sequence = on; }

void CRegExProgram::SetOwnSplit(bool on) { t_ownSplit = on; }


uint64_t CRegExProgram::SplitMisses() { return t_splitMisses; }

void CRegExProgram::SetFirstUseRoom(size_t bytes) { t_firstUseRoom = bytes; }

}  // namespace IMPL
}  // namespace Vorn
