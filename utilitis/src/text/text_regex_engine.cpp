// The one unit that sees Tcl's headers: compile, match and free over the
// engine's 16-bit units, and the mapping of narrow and wide text onto them.
#include "text/text_regex_engine.h"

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
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <tcl.h>
// The engine's interface header pulls in Tcl's whole internal header set,
// which needs Tcl's own build configuration; the interface itself needs only
// tcl.h, so that include is skipped.
#define _TCLINT 1
#ifndef MODULE_SCOPE
#define MODULE_SCOPE extern
#endif
#include "tcl-private/generic/regex.h"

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

bool PrefersShortest(const regex_t* re);
size_t EngineSpaceCap();
bool OwnSplitFits(const void* re);
bool OwnSplit(uint64_t program, const void* re, const uint16_t* text, size_t n, int eflags,
              size_t nslots, RegExSlot* slots);
thread_local uint64_t t_splitMisses = 0;
thread_local uint64_t t_splitSteps = 0;
thread_local bool t_ownSplit = true;

// Narrow bytes 0x80..0xFF land here, in order.
const uint16_t kNarrowHighBase = 0xF700;

const Tcl_UniChar kEmpty[1] = {0};

thread_local uint64_t t_compiles = 0;
// Where the calling thread's engine compile is: a syntax check's parse, or
// past its end (see EngineSyntax), or any other.
enum { kCompiling, kParsing, kParsed };
thread_local int t_parse = kCompiling;
inline void ParseSeenEnd() {
  if (t_parse == kParsing) t_parse = kParsed;
}
thread_local uint64_t t_execs = 0;
thread_local uint64_t t_execUnits = 0;
thread_local long t_failExecAfter = -1;
thread_local int t_windowUse = CRegExProgram::kWindowsLarge;
thread_local bool t_rewrite = true;
thread_local bool t_sequence = true;

// The engine's matcher (its exec, linked with its two allocation calls
// renamed to VnEngineMatchAlloc and VnEngineMatchFree) makes its automata's
// state caches afresh on every call, sized by the pattern: past a few
// hundred states, blocks of hundreds of KiB and more, which the C library
// maps and unmaps, or grows and trims the heap for, on each call, faulting
// their pages in again. A thread keeps its freed large blocks for its next
// calls instead, up to kAreaSlots of them and kAreaKeepMax bytes.
const size_t kAreaKeepMin = 16 << 10;   // smaller ones the allocator keeps well
const size_t kAreaSlots = 16;
const size_t kAreaKeepMax = size_t(256) << 20;
struct CAreaHead {
  size_t cap;
  size_t pad;  // keeps the area aligned as malloc's
};
thread_local void* t_areas[kAreaSlots];  // kept blocks, heads first
thread_local size_t t_areaCount = 0, t_areaBytes = 0;
thread_local uint64_t t_areasMade = 0;

void FreeMatchAreas() {
  while (t_areaCount) std::free(t_areas[--t_areaCount]);
  t_areaBytes = 0;
}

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

void ReleaseThread(void*) {
  t_held = false;
  ReleaseThreadRecords();
  FreeMatchAreas();
  if (syscall(SYS_gettid) != getpid() && g_engineUp.load(std::memory_order_acquire))
    Tcl_FinalizeThread();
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

// Tcl's panic, which must not return. Memory running out there cannot be
// the caller's std::bad_alloc: Tcl's state may be half made and its locks
// held, so nothing unwinds through it. The exception stops at this
// function's empty list and goes to the unexpected-exception handler,
// which ends the process as it does for memory running out in any other
// place that cannot report it, saying so on stderr. Any other panic ends
// as Tcl's own would.
[[noreturn]] void OnEnginePanic(const char* format, ...) VN_NOTHROW {
  for (const char* text : kTclNoMemory)
    if (std::strncmp(format, text, std::strlen(text)) == 0) throw std::bad_alloc();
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
// match asks for kFirstUseRoom first, so that memory running out there is
// mostly the caller's std::bad_alloc, and then has the compiler and the
// matcher make their thread data at once, on a pattern of one unit; one
// thread at a time. (More would refuse programs that run well in a tight
// limit; another thread taking memory of its own at that moment can still
// leave too little.)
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
    Tcl_FindExecutable(nullptr);
    g_engineUp.store(true, std::memory_order_release);
  });
  if (!t_roomSeen) {
    const Tcl_UniChar unit[1] = {'a'};
    regex_t re;
    std::memset(&re, 0, sizeof(regex_t));
    if (TclReComp(&re, unit, 1, REG_ADVANCED) != 0) throw std::bad_alloc();
    const int rc = TclReExec(&re, unit, 1, nullptr, 0, nullptr, 0);
    TclReFree(&re);
    if (rc != 0) throw std::bad_alloc();
    t_roomSeen = true;
  }
  MarkUsed();
}

inline uint16_t MapNarrow(unsigned char b) {
  return b < 0x80 ? b : static_cast<uint16_t>(kNarrowHighBase + b);
}

inline bool IsAsciiDigit(uint16_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(uint16_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether a pattern's unit is the start of a quantifier.
inline bool IsQuantifier(uint16_t c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// Past the bracket expression that starts at u[i]; 0 when it is a word
// bound ("[[:<:]]", "[[:>:]]") or not understood.
size_t BracketEnd(const uint16_t* u, size_t n, size_t i, bool adv) {
  if (i + 3 < n && u[i + 1] == '[' && u[i + 2] == ':' && (u[i + 3] == '<' || u[i + 3] == '>'))
    return 0;
  size_t j = i + 1;
  if (j < n && u[j] == '^') ++j;
  if (j < n && u[j] == ']') ++j;
  for (;;) {
    if (j >= n) return 0;
    if (u[j] == ']') break;
    if (u[j] == '[' && j + 1 < n && (u[j + 1] == ':' || u[j + 1] == '.' || u[j + 1] == '=')) {
      const uint16_t k = u[j + 1];
      size_t m = j + 2;
      while (m + 1 < n && !(u[m] == k && u[m + 1] == ']')) ++m;
      if (m + 1 >= n) return 0;
      j = m + 2;
      continue;
    }
    j += adv && u[j] == '\\' ? 2 : 1;
  }
  return j + 1;
}

// Past the escape at u[i] when it is one atom that matches one unit
// (a class escape or a character); 0 for constraints, back-references and
// escapes an ERE leaves unspecified.
size_t EscapeEnd(const uint16_t* u, size_t n, size_t i, bool adv) {
  if (i + 1 >= n) return 0;
  const uint16_t d = u[i + 1];
  if (d >= 0x80) return 0;
  if (IsAsciiDigit(d) || IsAsciiAlpha(d)) {
    if (!adv || !std::strchr("dswDSWabBefnrtv", static_cast<char>(d))) return 0;
  }
  return i + 2;
}

// What compiling and matching a pattern asks of the engine, read as the
// engine reads the syntax (where unsure, a unit counts as an opening). The
// engine recurses, with no bound of its own, once per level of nesting, once
// per "messy" item that follows in a branch (capturing group, back-reference,
// a quantifier whose preference differs from the one before, a group holding
// one of these) and once per branch of an alternation; its NFA traversals
// recurse once per state along a path. Compile work grows with the messy
// items times the square of the NFA's size (each messy item gets an NFA of
// its own over the rest of its branch, which is then optimised).
inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t SatMul(uint64_t a, uint64_t b) {
  return b && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

struct CPatternCost {
  bool nestedTooDeep = false;  // past kRegExMaxGroupNesting or kRegExMaxLookaheadNesting
  size_t treeStack = 0;        // bytes of stack of the recursion over the parse tree
  uint64_t path = 0;           // NFA states along the longest path a traversal walks
  // The longest path the parse copies or drops (an item given a quantifier,
  // a group a back-reference copies), walking it by recursion.
  uint64_t copyPath = 0;
  uint64_t states = 0;         // NFA states in all
  uint64_t messy = 0;          // items that get a node and an NFA of their own
  // Pairs of items that may match empty within one run of such items in a
  // branch: the engine's closure over empty transitions grows with them.
  uint64_t emptyPairs = 0;
  // The most word bounds ("\y", "\Y") in one such run: the engine tries
  // each bound's two sides against the others', 2^n ways.
  uint64_t boundRun = 0;
  // Classes by name ("[[:alpha:]]", "\\w", ...), copies counted: the engine
  // splits its colours over each one's many ranges.
  uint64_t classes = 0;
  size_t lookahead = 0;        // deepest nesting of lookahead
  bool backref = false;        // a back-reference
  // A back-reference, and the pattern may match empty as the automaton sees
  // it (each reference as a copy of its group, repeated as it is).
  bool emptyBackref = false;
  // A back-reference to a group inside an item repeated no time ("{0}"):
  // it never takes part, and the engine's dissect may loop on it.
  bool neverRef = false;
  // What splits the engine's colours (see CCostScan::Plain), copies
  // counted: its parse walks the arcs of each colour it splits, which costs
  // about the square of their number.
  uint64_t sets = 0;
  // Greedy "?" and "{0,1}" that a back-reference needs taken (see
  // CCostScan::Needs), each as units [from, to) and what they become; only
  // when asked for.
  struct Edit {
    size_t from, to;
    const char* text;
  };
  std::vector<Edit> needed;
  bool advanced = false;       // the body is read as an advanced expression
  bool expanded = false;       // ... in expanded syntax
  size_t body = 0;             // where the body starts, past the director and options

  uint64_t Work() const {
    const uint64_t s = SatAdd(states, 1);
    const uint64_t cap = UINT64_MAX / 2;
    if (messy && s > cap / messy / s) return cap;
    if (emptyPairs > cap / 4 / kEmptyPairWork || boundRun > 40 || classes > cap / 4 / kClassWork)
      return cap;
    return messy * s * s + s + emptyPairs * kEmptyPairWork + (kBoundWork << boundRun) -
           kBoundWork + classes * kClassWork;
  }
  // Measured: 500 items "a?" in a row, 1.25e5 pairs, take about a second
  // (see kRegExMaxCompileWork).
  static const uint64_t kEmptyPairWork = 400;
  // Measured: 14 "\y" in a row about 0.8 s, 14 "\Y" 1 s, 15 "a?\y" 1.9 s.
  static const uint64_t kBoundWork = 2500;
  // Measured: 6000 "[[:alpha:]]" in a row about 0.8 s, 6000 "\w" 0.9 s,
  // 3900 "(?:[[:alpha:]]|x)" 1.4 s.
  static const uint64_t kClassWork = 10000;

  // Bytes of stack a compile needs below its caller's frame (the tree's
  // recursion and, inside it, a walk along the automaton), and a match.
  size_t CompileStack() const {
    return kRegExStackMargin + treeStack +
           static_cast<size_t>(std::min<uint64_t>(path, uint64_t(1) << 32) * kRegExStackPerPathState);
  }
  // ... and the parse alone (see EngineSyntax).
  size_t ParseStack() const {
    return kRegExStackMargin + treeStack +
           static_cast<size_t>(std::min<uint64_t>(copyPath, uint64_t(1) << 32) *
                               kRegExStackPerPathState);
  }
  size_t ExecStack() const {
    return kRegExStackMargin + treeStack / 2 + lookahead * kRegExStackPerLookahead;
  }
};

// The engine's flags of a subexpression, as far as they decide recursion.
const uint32_t kFLonger = 1, kFShorter = 2, kFMixed = 4, kFCap = 8, kFBackr = 16;
inline uint32_t UpFlags(uint32_t f) {
  return (f & ~(kFLonger | kFShorter)) | ((f & kFLonger) && (f & kFShorter) ? kFMixed : 0u);
}
inline bool Messy(uint32_t f) { return (f & (kFMixed | kFCap | kFBackr)) != 0; }

class CCostScan {
 public:
  // needed: also find the quantifiers back-references need taken (see Needs)
  CCostScan(const uint16_t* u, size_t n, uint32_t cflags, CPatternCost& out, bool needed = false)
      : m_u(u), m_n(n), m_c(out), m_needed(needed) {
    m_ere = (cflags & REG_EXTENDED) != 0;
    m_adv = (cflags & REG_ADVF) != 0;
    m_expanded = (cflags & REG_EXPANDED) != 0;
    m_quote = (cflags & REG_QUOTE) != 0;
    m_icase = (cflags & REG_ICASE) != 0;
  }

  void Run() {
    size_t i = 0;
    if (m_quote) return Literal(i);
    if (m_n >= 4 && m_u[0] == '*' && m_u[1] == '*' && m_u[2] == '*') {
      if (m_u[3] == '=') return Literal(4);
      if (m_u[3] == ':') {
        m_ere = m_adv = true;
        i = 4;
      }
    }
    if (m_adv && i + 1 < m_n && m_u[i] == '(' && m_u[i + 1] == '?') {
      size_t k = i + 2;
      while (k < m_n && IsAsciiAlpha(m_u[k])) ++k;
      if (k < m_n && m_u[k] == ')') {
        for (size_t j = i + 2; j < k; ++j) {
          switch (m_u[j]) {
            case 'b': m_ere = m_adv = false; break;
            case 'e': m_ere = true; m_adv = false; break;
            case 'q': return Literal(k + 1);
            case 'x': m_expanded = true; break;
            case 't': m_expanded = false; break;
            case 'i': m_icase = true; break;
            case 'c': m_icase = false; break;
            default: break;
          }
        }
        i = k + 1;
      }
    }
    m_c.body = i;
    m_c.advanced = m_adv;
    m_c.expanded = m_expanded;
    m_levels.emplace_back();
    m_depth = Own(m_levels.back());
    for (; i < m_n; ++i) Unit(i);
    while (m_levels.size() > 1) Close();  // unbalanced: the engine refuses it
    Commit(m_levels.back());
    EndBranch(m_levels.back());
    Level& top = m_levels.back();
    if (top.alts > 1 && Messy(UpFlags(top.flags))) m_c.messy += top.alts;
    m_c.states = SatAdd(SatAdd(m_c.states, top.states), 2);
    m_c.classes = SatAdd(m_c.classes, top.classes);
    m_c.sets = SatAdd(m_c.sets, top.sets);
    m_c.path = std::max(m_c.path, SatAdd(top.path, 2));
    m_c.emptyBackref = m_c.backref && top.nullable;
    if (m_lookGroup) {
      m_c.needed.clear();
      m_c.neverRef = false;  // its numbers are not the engine's
    }
    std::sort(m_c.needed.begin(), m_c.needed.end(),
              [](const CPatternCost::Edit& a, const CPatternCost::Edit& b) { return a.from < b.from; });
    m_c.needed.erase(std::unique(m_c.needed.begin(), m_c.needed.end(),
                                 [](const CPatternCost::Edit& a, const CPatternCost::Edit& b) {
                                   return a.from == b.from;
                                 }),
                     m_c.needed.end());
  }

 private:
  // A capturing group that a back-reference later in the same branch
  // needs: a reference to a group that took no part never matches, not even
  // repeated no time, so every quantifier of least count 0 between the
  // branch and the group must be taken (those of the groups around it at
  // most once, else an earlier round could leave it out), and, where its
  // item cannot match empty, may be made to: only matches that fail are left
  // out, so the engine's automaton stops finding them everywhere.
  struct Needs {
    size_t group;
    std::vector<CPatternCost::Edit> edits;
  };
  struct Item {
    bool valid = false, capture = false, backref = false, group = false, nullable = false;
    size_t groupNo = 0;
    size_t firstGroup = 1, lastGroup = 0;  // the groups in it, by number
    std::vector<Needs> needs;  // groups in it, if asked for
    uint32_t flags = 0;
    uint64_t states = 0, path = 0;
    uint64_t bounds = 0;   // word bounds in it, where it may match empty
    uint64_t classes = 0;  // classes by name in it
    uint64_t sets = 0;     // bracket expressions and class escapes in it
  };
  struct Level {
    int kind = 0;          // 0 the whole, 1 capturing, 2 non-capturing, 3 lookahead
    size_t groupNo = 0;
    size_t firstGroup = 0;  // the first group opened in it, its own if capturing
    uint32_t flags = 0;    // all finished branches, and the current one
    uint32_t top = 0;      // the current branch's node since its last messy item
    uint64_t states = 0, path = 0, bStates = 0, bPath = 0;
    size_t chain = 0;      // stack bytes of the messy items so far in the branch
    size_t alts = 0;
    uint64_t bEmptyRun = 0;  // items that may match empty, last in the branch
    uint64_t bBoundRun = 0;  // word bounds in those items
    uint64_t bounds = 0;     // word bounds in the items that may match empty
    uint64_t classes = 0;    // of all its items
    uint64_t sets = 0;       // of all its items
    bool nullable = false, bNullable = true;
    Item pending;
    std::vector<Needs> needs, bNeeds;  // of finished branches, of the current one
  };
  struct Group {
    bool closed = false, nullable = false;
    bool never = false;  // inside an item repeated no time ("{0}")
    uint64_t states = 0, path = 0;
  };

  void Literal(size_t from) {
    m_c.states = m_c.path = SatAdd(m_n - from, 2);
  }

  // The stack of the levels open now: each level's nesting, messy items
  // and branches, kept as they change.
  size_t Depth() const { return m_depth; }
  static size_t Own(const Level& l) {
    return kRegExStackPerNesting + l.chain + l.alts * kRegExStackPerBranch;
  }

  void Commit(Level& l) {
    Item& it = l.pending;
    if (!it.valid) return;
    const uint32_t f = l.top | it.flags;
    if (it.capture || it.backref || Messy(UpFlags(f))) {
      const size_t add = it.group ? kRegExStackPerMessyGroup : kRegExStackPerMessyItem;
      l.chain += add;
      m_depth += add;
      l.top = 0;
      ++m_c.messy;
    } else {
      l.top = f;
    }
    l.flags |= it.flags;
    l.bStates = SatAdd(l.bStates, it.states);
    l.bPath = SatAdd(l.bPath, it.path);
    l.classes = SatAdd(l.classes, it.classes);
    l.sets = SatAdd(l.sets, it.sets);
    l.bNullable = l.bNullable && it.nullable;
    for (Needs& w : it.needs) l.bNeeds.push_back(std::move(w));
    if (it.nullable) {
      m_c.emptyPairs = SatAdd(m_c.emptyPairs, ++l.bEmptyRun);
      l.bBoundRun = SatAdd(l.bBoundRun, it.bounds);
      l.bounds = SatAdd(l.bounds, it.bounds);
      m_c.boundRun = std::max(m_c.boundRun, l.bBoundRun);
    } else {
      l.bEmptyRun = l.bBoundRun = 0;
    }
    it = Item();
    m_c.treeStack = std::max(m_c.treeStack, Depth());
  }

  void Atom(const Item& it) {
    Level& l = m_levels.back();
    Commit(l);
    l.pending = it;
    l.pending.valid = true;
  }

  void EndBranch(Level& l) {
    ++l.alts;
    m_depth += kRegExStackPerBranch;
    l.states = SatAdd(l.states, l.bStates);
    l.path = std::max(l.path, l.bPath);
    l.nullable = l.nullable || l.bNullable;
    l.bStates = l.bPath = 0;
    for (Needs& w : l.bNeeds) l.needs.push_back(std::move(w));
    l.bNeeds.clear();
    l.bNullable = true;
    l.bEmptyRun = l.bBoundRun = 0;
    m_depth -= l.chain;
    l.chain = 0;
    l.top = 0;
    m_c.treeStack = std::max(m_c.treeStack, Depth());
  }

  void Open(int kind) {
    Commit(m_levels.back());
    m_levels.emplace_back();
    Level& l = m_levels.back();
    l.kind = kind;
    l.firstGroup = m_groups.size() + 1;
    if (kind == 1) {
      l.groupNo = m_groups.size() + 1;
      m_groups.emplace_back();
      m_lookGroup = m_lookGroup || m_ahead;  // numbered apart by the engine
    }
    m_depth += Own(l);
    m_ahead += kind == 3;
    if (m_levels.size() - 1 > kRegExMaxGroupNesting || m_ahead > kRegExMaxLookaheadNesting)
      m_c.nestedTooDeep = true;
    m_c.lookahead = std::max(m_c.lookahead, m_ahead);
    m_c.treeStack = std::max(m_c.treeStack, Depth());
  }

  void Close() {
    if (m_levels.size() < 2) return;  // an unmatched ")" of an ERE is a character
    Level& l = m_levels.back();
    Commit(l);
    EndBranch(l);
    Item it;
    it.group = true;
    it.states = SatAdd(l.states, 2);
    it.path = SatAdd(l.path, 2);
    it.nullable = l.nullable;
    it.bounds = l.nullable ? l.bounds : 0;
    it.classes = l.classes;
    it.sets = l.sets;
    uint32_t f = UpFlags(l.flags);
    f |= l.alts > 1 ? kFLonger : (l.flags & (kFLonger | kFShorter));
    if (l.alts > 1 && Messy(f)) m_c.messy += l.alts;
    const int kind = l.kind;
    const size_t no = l.groupNo;
    if (m_needed && kind != 3) {
      it.needs = std::move(l.needs);
      if (kind == 1) it.needs.push_back(Needs{no, {}});
    }
    it.groupNo = kind == 1 ? no : 0;
    it.firstGroup = l.firstGroup;
    it.lastGroup = m_groups.size();
    m_depth -= Own(l);
    m_ahead -= kind == 3;
    m_levels.pop_back();
    if (kind == 3) {
      // its own NFA, and a constraint in the branch
      m_c.states = SatAdd(m_c.states, it.states);
      m_c.path = std::max(m_c.path, it.path);
      m_c.classes = SatAdd(m_c.classes, it.classes);
      m_c.sets = SatAdd(m_c.sets, it.sets);
      return Constraint(false);
    }
    if (kind == 1) {
      it.capture = true;
      f |= kFCap;
      Group& g = m_groups[no - 1];
      g.closed = true;
      g.nullable = it.nullable;
      g.states = it.states;
      g.path = it.path;
    }
    it.flags = f;
    Atom(it);
  }

  void Backref(size_t no) {
    Item it;
    it.backref = true;
    it.flags = kFBackr;
    m_c.backref = true;
    if (no >= 1 && no <= m_groups.size() && m_groups[no - 1].closed) {
      const Group& g = m_groups[no - 1];
      it.states = SatAdd(g.states, 2);
      it.path = SatAdd(g.path, 2);
      it.nullable = g.nullable;
      m_c.copyPath = std::max(m_c.copyPath, g.path);
      m_c.neverRef = m_c.neverRef || g.never;
    } else {
      it.states = it.path = 2;
    }
    Atom(it);
    for (const Needs& w : m_levels.back().bNeeds)
      if (w.group == no) m_c.needed.insert(m_c.needed.end(), w.edits.begin(), w.edits.end());
  }

  // One unit, a bracket expression or a class escape (set), by name or not.
  // What splits the engine's colours: a set, "." and a unit above ASCII (a
  // colour of its own), and, ignoring case, a letter; ignoring case, each
  // counts kIcaseSet.
  void Plain(bool isSet = false, bool isClass = false, uint16_t unit = 0) {
    Item it;
    it.states = it.path = 1;
    const bool colours = isSet || unit == '.' || unit >= 0x80 || (m_icase && IsAsciiAlpha(unit));
    it.sets = colours ? (m_icase ? kIcaseSet : 1) : 0;
    it.classes = isClass;
    Atom(it);
  }
  static const uint64_t kIcaseSet = 10;  // measured: 3999 "[a-z]" 9-12 s, 40 times 0.2 s

  // An anchor, word bound or lookahead: an arc of its own along the path,
  // which the engine then moves past its neighbours as it would an empty one.
  void Constraint(bool wordBound) {
    Item it;
    it.states = it.path = 1;
    it.nullable = true;
    it.bounds = wordBound;
    Atom(it);
  }

  // A quantifier on the pending item: m to n repeats (n 0: no bound).
  // raise: the greedy quantifier "?" or "{0,1}" made to take its item once.
  // never: repeated no time ("{0}", "{0,0}").
  void Quantify(uint64_t m, uint64_t n, bool pref, bool greedy,
                const CPatternCost::Edit* raise = nullptr, bool never = false) {
    Item& it = m_levels.back().pending;
    if (!it.valid) return;
    for (size_t g = it.firstGroup; never && g <= it.lastGroup; ++g) m_groups[g - 1].never = true;
    if (!it.needs.empty()) {
      // a group inside a repetition may be left out by an earlier round;
      // the item's own group keeps its last round
      const bool rounds = n != 1;
      std::vector<Needs> kept;
      for (Needs& w : it.needs) {
        if (rounds && w.group != it.groupNo) continue;
        // an item that may match empty is taken no time over an empty span,
        // and taken once there when made to; a repetition's rounds are cut
        // by its least count: only "?" of items that cannot
        if (m == 0 && (!raise || it.nullable || n != 1)) continue;
        if (m == 0) w.edits.push_back(*raise);
        kept.push_back(std::move(w));
      }
      it.needs = std::move(kept);
    }
    m_c.copyPath = std::max(m_c.copyPath, it.path);
    // The engine copies the body for a bound past 1 ("x{2,5}": 5 times,
    // "x{3,}": 3), once more where it captures or is messy; "?", "*" and
    // "+" add only empty arcs. A loop lets a walk pass through every state.
    const bool messy = it.capture || it.backref || Messy(UpFlags(it.flags));
    const uint64_t copies = (n >= 2 ? n : n == 0 && m >= 2 ? m : 1) + (messy ? 1 : 0);
    it.states = SatAdd(SatMul(it.states, copies), 2);
    it.path = copies > 1 || n == 0 ? it.states : SatAdd(it.path, 2);
    if (m == 0) it.nullable = true;
    it.bounds = it.nullable ? SatMul(it.bounds, copies) : 0;
    it.classes = SatMul(it.classes, copies);
    it.sets = SatMul(it.sets, copies);
    if (pref) it.flags |= greedy ? kFLonger : kFShorter;
  }

  // Reads "{m}", "{m,}" or "{m,n}" from u[i] ("\{...\}" of a BRE from the
  // backslash); false when it is not one. i ends on its last unit.
  bool Bound(size_t& i, uint64_t& m, uint64_t& n, bool& pref) {
    size_t j = i + (m_ere ? 1 : 2);
    auto num = [&](uint64_t& v) {
      const size_t s = j;
      v = 0;
      while (j < m_n && IsAsciiDigit(m_u[j])) v = std::min<uint64_t>(v * 10 + (m_u[j++] - '0'), 1000);
      return j > s;
    };
    if (!num(m)) return false;
    n = m;
    pref = false;
    if (j < m_n && m_u[j] == ',') {
      ++j;
      pref = true;
      if (!num(n)) n = 0;
    }
    if (!m_ere) {
      if (j + 1 >= m_n || m_u[j] != '\\' || m_u[j + 1] != '}') return false;
      i = j + 1;
    } else {
      if (j >= m_n || m_u[j] != '}') return false;
      i = j;
    }
    return true;
  }

  void Unit(size_t& i) {
    const uint16_t c = m_u[i];
    if (m_expanded && (c == ' ' || c == '\t' || c == '\n')) return;
    if (m_expanded && c == '#') {
      while (i + 1 < m_n && m_u[i + 1] != '\n') ++i;
      return;
    }
    if (c == '\\') {
      if (i + 1 >= m_n) return;
      const uint16_t d = m_u[++i];
      if (!m_ere) {
        if (d == '(') return Open(1);
        if (d == ')') return Close();
        if (d == '{') {
          uint64_t m, n;
          bool pref;
          size_t j = i - 1;
          if (Bound(j, m, n, pref)) {
            const size_t at = i;
            i = j;
            return Quantify(m, n, pref, true, nullptr, m == 0 && (!pref || ZeroMax(at, i)));
          }
          return Plain();
        }
      } else if (!m_adv) {
        return Plain(false, false, d);  // an extended expression has no escapes: the unit itself
      }
      if (d >= '1' && d <= '9') {
        size_t no = d - '0';
        if (m_adv) {
          // the engine takes the longest run of digits that names a group
          size_t j = i + 1, v = no;
          while (j < m_n && IsAsciiDigit(m_u[j]) && v < 1000) {
            v = v * 10 + (m_u[j] - '0');
            if (v <= m_groups.size()) {
              no = v;
              i = j;
            }
            ++j;
          }
        }
        return Backref(no);
      }
      if (m_adv && (d == 'A' || d == 'Z' || d == 'm' || d == 'M' || d == 'y' || d == 'Y'))
        return Constraint(d == 'y' || d == 'Y');
      if (m_adv && (d == 'x' || d == 'u' || d == 'U' || d == '0')) {
        while (i + 1 < m_n && IsHexDigit(m_u[i + 1])) ++i;
      }
      const bool cls = m_adv && d > 0 && d < 0x80 && std::strchr("dswDSW", static_cast<char>(d));
      return Plain(cls, cls);
    }
    if (c == '[') {
      const size_t e = BracketEnd(m_u, m_n, i, m_adv);
      if (e == 0 && i + 3 < m_n && m_u[i + 1] == '[' && m_u[i + 2] == ':') {
        i += 6;  // a word bound
        return Constraint(false);
      }
      bool named = false;  // a character class by name
      for (size_t k = i + 1; k + 1 < e; ++k) named = named || (m_u[k] == '[' && m_u[k + 1] == ':');
      if (e) i = e - 1;
      return Plain(true, named);
    }
    if (c == '^' || c == '$') return Constraint(false);
    const bool star = c == '*' && (m_ere || m_levels.back().pending.valid);
    if (star || (m_ere && (c == '+' || c == '?' || c == '{'))) {
      const size_t at = i;
      uint64_t m = 0, n = 0;
      bool pref = true;
      if (c == '+') m = 1;
      if (c == '?') n = 1;
      if (c == '{') {
        size_t j = i;
        if (!Bound(j, m, n, pref)) return Plain();
        i = j;
      }
      // what makes "?" or "{0,1}" take its item once: "{1,1}" (a "?" that
      // follows stays)
      CPatternCost::Edit raise{at, at + 1, "{1,1}"};
      if (c == '{') {
        size_t d = at + 1;
        while (m_u[d] == '0') ++d;
        raise = CPatternCost::Edit{at + 1, d, "1"};
      }
      const bool once = m == 0 && n == 1 && (c == '?' || c == '{');
      const bool never = c == '{' && m == 0 && (!pref || ZeroMax(at, i));
      bool greedy = true;
      if (m_adv && i + 1 < m_n && m_u[i + 1] == '?') {
        greedy = false;
        pref = true;
        ++i;
      }
      // (a lazy one would be dissected another way once taken)
      return Quantify(m, n, pref, greedy, once && greedy ? &raise : nullptr, never);
    }
    if (m_ere && c == '(') {
      if (m_adv && i + 2 < m_n && m_u[i + 1] == '?') {
        const uint16_t k = m_u[i + 2];
        i += 2;
        return Open(k == '=' || k == '!' ? 3 : 2);
      }
      return Open(1);
    }
    if (m_ere && c == ')') return m_levels.size() > 1 ? Close() : Plain();
    if (m_ere && c == '|') {
      Level& l = m_levels.back();
      Commit(l);
      EndBranch(l);
      return;
    }
    Plain(false, false, c);
  }

  // Whether the bound in u[at, end] names an upper count, of 0 ("{0,0}").
  bool ZeroMax(size_t at, size_t end) const {
    size_t j = at;
    while (j < end && m_u[j] != ',') ++j;
    bool digits = false;
    for (++j; j < end && IsAsciiDigit(m_u[j]); ++j) {
      if (m_u[j] != '0') return false;
      digits = true;
    }
    return digits;
  }

  static bool IsHexDigit(uint16_t c) { return IsAsciiDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

  const uint16_t* m_u;
  size_t m_n;
  CPatternCost& m_c;
  bool m_ere, m_adv, m_expanded, m_quote;
  std::vector<Level> m_levels;
  std::vector<Group> m_groups;
  size_t m_depth = 0;  // see Depth
  size_t m_ahead = 0;  // lookahead levels open
  bool m_needed;
  bool m_lookGroup = false;  // a capturing group inside lookahead
  bool m_icase = false;
};

const size_t kUnbounded = SIZE_MAX;
const size_t kOpen = kUnbounded - 1;  // a group not closed yet

// What window matching needs of a pattern: its atoms as one alternation (in
// the pattern's own syntax, so the engine judges each unit the way it does
// in the pattern) and a literal unit that every match holds, if there is
// one. Conservative: any construct not understood here refuses windows.
struct CPatternScan {
  std::vector<uint16_t> alphabet;
  int required = -1;
  bool anchored = false;
  bool runs = false;     // ScanPattern took it
  bool reach = false;    // ScanReach took it
  size_t maxLen = 0;     // longest match (kUnbounded: none)
  size_t reachLen = 0;   // units past a match end that its constraints may read
  // Longest match of the top-level branches of bounded length, when the
  // alphabet holds only the atoms of the others (else 0).
  size_t boundedLen = 0;
  // Where a match is, one at most this long starts at the same place (its
  // prefix up to the last part that cannot match empty, cut to that part's
  // least repeats); kUnbounded: no bound known.
  size_t shortLen = kUnbounded;
  // The atom that every match starts with, under the pattern's director
  // and options (empty: none known).
  std::vector<uint16_t> lead;
};


inline size_t AddLen(size_t a, size_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
inline size_t MulLen(size_t a, size_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kUnbounded / b ? kUnbounded : a * b;
}

bool ScanPattern(const uint16_t* u, size_t n, uint32_t cflags, CPatternScan& out) {
  const bool adv = (cflags & REG_ADVF) != 0;
  const bool icase = (cflags & REG_ICASE) != 0;
  if (n >= 3 && u[0] == '*' && u[1] == '*' && u[2] == '*') return false;
  std::vector<uint16_t>& a = out.alphabet;
  a.assign(1, '(');
  size_t natoms = 0;
  int depth = 0;
  bool topAlt = false, canQuant = false;
  int reqAny = -1, reqPunct = -1;
  size_t i = 0;
  while (i < n) {
    const uint16_t c = u[i];
    const size_t b = i;
    int lit = -1;       // the literal unit this atom is, if one
    bool atom = true;   // matches one unit (else a group mark or a back-reference)
    bool quantified = false;
    switch (c) {
      case '^':
      case '$':
        // line anchors: the matcher tells the engine whether each window
        // starts and ends a line; half a newline mode is not followed
        if ((cflags & REG_NEWLINE) != 0 && (cflags & REG_NEWLINE) != REG_NEWLINE) return false;
        out.anchored = true;
        ++i;
        canQuant = false;
        continue;
      case '*':
      case '+':
      case '?':
      case '{':
        if (!canQuant) return false;
        while (i < n && (u[i] == '*' || u[i] == '+' || u[i] == '?' || u[i] == '{')) {
          if (u[i] == '{') {
            if (i + 1 >= n || !IsAsciiDigit(u[i + 1])) return false;
            while (i < n && u[i] != '}') ++i;
            if (i >= n) return false;
          }
          ++i;
        }
        canQuant = false;
        continue;
      case '|':
        if (depth == 0) topAlt = true;
        ++i;
        canQuant = false;
        continue;
      case '(':
        if (i + 1 < n && u[i + 1] == '?') {
          if (!adv || i + 2 >= n || u[i + 2] != ':') return false;  // lookahead, options
          i += 3;
        } else {
          ++i;
        }
        ++depth;
        canQuant = false;
        continue;
      case ')':
        if (depth == 0) return false;
        --depth;
        ++i;
        canQuant = true;
        continue;
      case '[':
        i = BracketEnd(u, n, i, adv);
        if (i == 0) return false;
        break;
      case '\\': {
        if (i + 1 >= n) return false;
        const uint16_t d = u[i + 1];
        if (d >= 0x80) return false;
        const bool alnum = IsAsciiDigit(d) || IsAsciiAlpha(d);
        if (!alnum) {
          lit = d;
        } else if (!adv) {
          return false;  // an ERE leaves these unspecified
        } else if (d >= '1' && d <= '9') {
          // Ignoring case, a back-reference may match a case variant that
          // no atom matches (a Kelvin sign after a k).
          if (icase || (i + 2 < n && IsAsciiDigit(u[i + 2]))) return false;
          atom = false;  // back-reference: repeats units of a group
        } else if (!std::strchr("dswDSWabBefnrtv", static_cast<char>(d))) {
          return false;  // constraints, numbered and coded escapes
        }
        i += 2;
        break;
      }
      case '.':
        ++i;
        break;
      default:
        lit = c;
        ++i;
        break;
    }
    if (i < n && (u[i] == '*' || u[i] == '+' || u[i] == '?' || u[i] == '{')) quantified = true;
    canQuant = true;
    if (atom) {
      if (natoms++) a.push_back('|');
      a.insert(a.end(), u + b, u + i);
    }
    if (lit >= 0 && depth == 0 && !quantified && !(lit >= 0xD800 && lit <= 0xDFFF) &&
        !(icase && (lit >= 0x80 || IsAsciiAlpha(static_cast<uint16_t>(lit))))) {
      if (reqAny < 0) reqAny = lit;
      if (reqPunct < 0 && lit < 0x80 && !IsAsciiAlpha(static_cast<uint16_t>(lit)) &&
          !IsAsciiDigit(static_cast<uint16_t>(lit)))
        reqPunct = lit;
    }
  }
  if (depth != 0 || topAlt || natoms == 0) return false;
  a.push_back(')');
  out.required = reqPunct >= 0 ? reqPunct : reqAny;  // -1: none
  return true;
}


// What growing windows need of a pattern (see CRegExProgram::Reach): the
// longest match, how far past a match end its constraints (anchors, word
// bounds, lookahead) may read, and its atoms (those of lookahead too) as
// one alternation. With top-level branches, the atoms are those of the
// branches of no bound, and the others' longest match is kept apart: a
// match of a bounded branch is short, one of another consumes only its
// branch's atoms. Conservative: a construct not understood refuses.
class CReachScan {
 public:
  CReachScan(const uint16_t* u, size_t n, uint32_t cflags, CPatternScan& out)
      : m_u(u), m_n(n), m_bAdv((cflags & REG_ADVF) != 0), m_bIcase((cflags & REG_ICASE) != 0),
        m_out(out) {}

  bool Run(size_t groups) {
    if (!Head()) return false;
    const size_t head = m_i;
    size_t len = 0, bounded = 0, branches = 0, shortLen = 0;
    std::vector<bool> taken;  // per atom: in the alphabet
    std::pair<size_t, size_t> lead(0, 0);
    for (;;) {
      size_t k = 0;
      const size_t l = Seq(&k, &lead);
      shortLen = std::max(shortLen, k);
      ++branches;
      len = std::max(len, l);
      if (l != kUnbounded) bounded = std::max(bounded, l);
      taken.resize(m_atoms.size(), l == kUnbounded);
      if (m_bBad || m_i >= m_n || m_u[m_i] != '|') break;
      ++m_i;
    }
    if (m_bBad || m_i != m_n || m_groups.size() != groups) return false;
    // A back-reference may repeat another branch's group: then every atom.
    const bool apart = branches > 1 && !m_bBackRef;
    if (!apart) taken.assign(m_atoms.size(), true);
    // the atoms are judged under the pattern's own director and options
    std::vector<uint16_t>& a = m_out.alphabet;
    a.assign(m_u, m_u + head);
    a.push_back('(');
    size_t natoms = 0;
    for (size_t k = 0; k < m_atoms.size(); ++k) {
      if (!taken[k]) continue;
      if (natoms++) a.push_back('|');
      a.insert(a.end(), m_u + m_atoms[k].first, m_u + m_atoms[k].second);
    }
    if (natoms) {
      a.push_back(')');
    } else {
      a.clear();
    }
    m_out.maxLen = len;
    m_out.boundedLen = apart ? bounded : 0;
    m_out.reachLen = m_nReach;
    m_out.shortLen = shortLen;
    m_out.lead.clear();
    if (branches == 1 && lead.second > lead.first) {
      m_out.lead.assign(m_u, m_u + head);
      m_out.lead.insert(m_out.lead.end(), m_u + lead.first, m_u + lead.second);
    }
    return m_nReach != kUnbounded;
  }

 private:
  // The "***:" director and the embedded options of an advanced pattern:
  // those of case and newline are taken, others (syntax, literal, expanded)
  // refused, as is the "***=" director.
  bool Head() {
    if (m_n >= 3 && m_u[0] == '*' && m_u[1] == '*' && m_u[2] == '*') {
      if (m_n < 4 || m_u[3] != ':') return false;
      m_bAdv = true;
      m_i = 4;
    }
    if (!m_bAdv || m_i + 1 >= m_n || m_u[m_i] != '(' || m_u[m_i + 1] != '?') return true;
    size_t k = m_i + 2;
    bool icase = m_bIcase;
    for (; k < m_n && IsAsciiAlpha(m_u[k]); ++k) {
      switch (m_u[k]) {
        case 'i': icase = true; break;
        case 'c': icase = false; break;
        case 'm': case 'n': case 'p': case 's': case 't': case 'w': break;
        default: return false;
      }
    }
    if (k >= m_n || m_u[k] != ')') return k == m_i + 2;  // "(?:", "(?=", "(?!" are no options
    m_bIcase = icase;
    m_i = k + 1;
    return true;
  }

  size_t Alt() {
    size_t m = Seq();
    while (!m_bBad && m_i < m_n && m_u[m_i] == '|') {
      ++m_i;
      m = std::max(m, Seq());
    }
    return m;
  }

  // The most units the sequence matches; shortLen, when asked for, gets
  // the bound of CPatternScan::shortLen: a match's items up to the last
  // that cannot match empty, that one cut to its least repeats, are a
  // match (the items after it match empty). lead, when asked for, gets
  // the units of the atom that the first unit of every match is, when the
  // sequence starts with one (constraints before it aside), else (0, 0).
  size_t Seq(size_t* shortLen = nullptr, std::pair<size_t, size_t>* lead = nullptr) {
    size_t total = 0, prefix = 0;
    bool consumed = false;  // an item that may take units was met
    while (!m_bBad && m_i < m_n && m_u[m_i] != '|' && m_u[m_i] != ')') {
      bool quantifiable = true;
      const size_t b = m_i, atoms = m_atoms.size();
      const size_t one = Item(quantifiable);
      const bool atom = one == 1 && m_atoms.size() == atoms + 1 && m_atoms.back().first == b;
      const bool constraint = one == 0 && !quantifiable;
      size_t len = one, least = 1, quantifiers = 0;
      while (!m_bBad && m_i < m_n && IsQuantifier(m_u[m_i])) {
        if (!quantifiable) m_bBad = true;
        size_t lo = 0;
        len = Quantified(len, lo);
        least = MulLen(least, lo);
        ++quantifiers;
      }
      if (least != 0) {
        const size_t cut = len != kUnbounded ? len
                           : quantifiers == 1 ? MulLen(one, least) : kUnbounded;
        prefix = AddLen(total, cut);
      }
      if (lead && !consumed && !constraint) {
        *lead = atom && least != 0 ? m_atoms.back() : std::make_pair(size_t(0), size_t(0));
        consumed = true;
      }
      total = AddLen(total, len);
    }
    if (shortLen) *shortLen = prefix;
    return total;
  }

  // One quantifier (and the non-greedy mark after it) over an item of at
  // most len units; least gets its least count of repeats.
  size_t Quantified(size_t len, size_t& least) {
    const uint16_t q = m_u[m_i++];
    size_t r = len;
    least = q == '+' ? 1 : 0;
    if (q == '*' || q == '+') {
      r = len ? kUnbounded : 0;
    } else if (q == '{') {
      size_t lo = 0, hi = 0;
      bool comma = false, digits = false;
      while (m_i < m_n && IsAsciiDigit(m_u[m_i])) {
        lo = std::min<size_t>(lo * 10 + (m_u[m_i++] - '0'), 100000);
        digits = true;
      }
      hi = lo;
      if (m_i < m_n && m_u[m_i] == ',') {
        comma = true;
        ++m_i;
        bool hiDigits = false;
        hi = 0;
        while (m_i < m_n && IsAsciiDigit(m_u[m_i])) {
          hi = std::min<size_t>(hi * 10 + (m_u[m_i++] - '0'), 100000);
          hiDigits = true;
        }
        if (!hiDigits) hi = kUnbounded;
      }
      if (!digits || m_i >= m_n || m_u[m_i] != '}') {
        m_bBad = true;
        return 0;
      }
      ++m_i;
      (void)comma;
      least = lo;
      r = hi == kUnbounded ? (len ? kUnbounded : 0) : MulLen(len, hi);
    }
    if (m_bAdv && m_i < m_n && m_u[m_i] == '?') ++m_i;  // non-greedy
    return r;
  }

  void Constraint(size_t reach, bool& quantifiable) {
    m_nReach = std::max(m_nReach, reach);
    quantifiable = false;
  }

  void Atom(size_t b) { m_atoms.push_back(std::make_pair(b, m_i)); }

  // The item at m_i, moving past it: the most units it matches.
  size_t Item(bool& quantifiable) {
    const size_t b = m_i;
    const uint16_t c = m_u[m_i];
    switch (c) {
      case '(': {
        size_t num = SIZE_MAX;
        bool ahead = false;
        if (m_i + 1 < m_n && m_u[m_i + 1] == '?') {
          const uint16_t k = m_i + 2 < m_n ? m_u[m_i + 2] : 0;
          if (!m_bAdv || (k != ':' && k != '=' && k != '!')) {
            m_bBad = true;  // embedded options
            return 0;
          }
          ahead = k != ':';
          m_i += 3;
        } else {
          ++m_i;
          // parentheses inside lookahead capture nothing
          if (!m_nAhead) {
            num = m_groups.size();
            m_groups.push_back(kOpen);
          }
        }
        m_nAhead += ahead;
        const size_t len = Alt();
        m_nAhead -= ahead;
        if (m_bBad || m_i >= m_n || m_u[m_i] != ')') {
          m_bBad = true;
          return 0;
        }
        ++m_i;
        if (num != SIZE_MAX) m_groups[num] = len;
        if (ahead) {
          Constraint(AddLen(len, 1), quantifiable);
          return 0;
        }
        return len;
      }
      case '[': {
        static const char kBound[] = "[[:<:]]";
        if (m_i + 3 < m_n && m_u[m_i + 1] == '[' && m_u[m_i + 2] == ':' &&
            (m_u[m_i + 3] == '<' || m_u[m_i + 3] == '>')) {
          for (size_t k = 0; k < 7; ++k) {
            if (k == 3) continue;
            if (m_i + k >= m_n || m_u[m_i + k] != static_cast<uint16_t>(kBound[k])) {
              m_bBad = true;
              return 0;
            }
          }
          m_i += 7;
          Constraint(1, quantifiable);
          return 0;
        }
        m_i = BracketEnd(m_u, m_n, m_i, m_bAdv);
        if (m_i == 0) {
          m_bBad = true;
          return 0;
        }
        Atom(b);
        return 1;
      }
      case '\\': {
        if (m_i + 1 >= m_n || m_u[m_i + 1] >= 0x80) {
          m_bBad = true;
          return 0;
        }
        const uint16_t d = m_u[m_i + 1];
        m_i += 2;
        if (!IsAsciiDigit(d) && !IsAsciiAlpha(d)) {
          Atom(b);
          return 1;
        }
        if (!m_bAdv) {
          m_bBad = true;  // an ERE leaves these unspecified
          return 0;
        }
        if (d >= '1' && d <= '9') {
          // Ignoring case, a back-reference may match a case variant that
          // no atom matches (a Kelvin sign after a k).
          const size_t g = static_cast<size_t>(d - '1');
          m_bBackRef = true;
          if (m_bIcase || m_nAhead || (m_i < m_n && IsAsciiDigit(m_u[m_i])) ||
              g >= m_groups.size() || m_groups[g] == kOpen) {
            m_bBad = true;
            return 0;
          }
          return m_groups[g];
        }
        if (std::strchr("mMyYAZ", static_cast<char>(d))) {
          Constraint(1, quantifiable);
          return 0;
        }
        if (!std::strchr("dswDSWabBefnrtv", static_cast<char>(d))) {
          m_bBad = true;  // numbered and coded escapes
          return 0;
        }
        Atom(b);
        return 1;
      }
      case '^':
      case '$':
        ++m_i;
        Constraint(1, quantifiable);
        return 0;
      case '*':
      case '+':
      case '?':
      case '{':
        m_bBad = true;
        return 0;
      default:
        ++m_i;
        Atom(b);
        return 1;
    }
  }

  const uint16_t* m_u;
  size_t m_n;
  size_t m_i = 0;
  bool m_bAdv, m_bIcase;
  bool m_bBad = false;
  CPatternScan& m_out;
  std::vector<std::pair<size_t, size_t> > m_atoms;  // each atom's units in the pattern
  bool m_bBackRef = false;
  size_t m_nAhead = 0;  // lookahead depth
  size_t m_nReach = 0;
  std::vector<size_t> m_groups;  // most units of each group, by number
};

// The sequence matcher's view of a pattern (see CRegExProgram::Exec).
const size_t kSeqMaxElems = 32, kSeqMaxKinds = 7;

struct CSeqScan {
  struct Elem {
    uint8_t kind;
    bool plus;
  };
  std::vector<Elem> elems;
  std::vector<std::pair<size_t, size_t> > groups;  // first and last element, by number
  std::vector<std::vector<uint16_t> > kinds;       // one atom of each kind
};

bool ScanSequence(const uint16_t* u, size_t n, uint32_t cflags, CSeqScan& out) {
  const bool adv = (cflags & REG_ADVF) != 0;
  if (n >= 3 && u[0] == '*' && u[1] == '*' && u[2] == '*') return false;
  struct Open {
    size_t group;  // SIZE_MAX: not numbered
    size_t first;  // its first element
  };
  std::vector<Open> open;
  size_t i = 0;
  while (i < n) {
    const size_t b = i;
    switch (u[i]) {
      case '(':
        if (i + 1 < n && u[i + 1] == '?') {
          if (!adv || i + 2 >= n || u[i + 2] != ':') return false;
          open.push_back({SIZE_MAX, out.elems.size()});
          i += 3;
        } else {
          open.push_back({out.groups.size(), out.elems.size()});
          out.groups.push_back(std::make_pair(out.elems.size(), size_t(0)));
          ++i;
        }
        continue;
      case ')': {
        if (open.empty() || open.back().first == out.elems.size()) return false;
        if (open.back().group != SIZE_MAX) out.groups[open.back().group].second = out.elems.size() - 1;
        open.pop_back();
        ++i;
        if (i < n && IsQuantifier(u[i])) return false;
        continue;
      }
      case '[':
        i = BracketEnd(u, n, i, adv);
        if (i == 0) return false;
        break;
      case '\\':
        i = EscapeEnd(u, n, i, adv);
        if (i == 0) return false;
        break;
      case '.':
        ++i;
        break;
      case '*': case '+': case '?': case '{': case '}': case '|': case '^': case '$': case ']':
        return false;
      default:
        ++i;
        break;
    }
    bool plus = false;
    if (i < n && u[i] == '+') {
      plus = true;
      ++i;
    }
    if (i < n && IsQuantifier(u[i])) return false;
    const std::vector<uint16_t> atom(u + b, u + (plus ? i - 1 : i));
    size_t kind = std::find(out.kinds.begin(), out.kinds.end(), atom) - out.kinds.begin();
    if (kind == out.kinds.size()) {
      if (kind == kSeqMaxKinds) return false;
      out.kinds.push_back(atom);
    }
    if (!out.elems.empty() && out.elems.back().kind == kind) return false;
    if (out.elems.size() == kSeqMaxElems) return false;
    out.elems.push_back({static_cast<uint8_t>(kind), plus});
  }
  return open.empty() && !out.elems.empty();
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
  if (CReachScan(units, n, cflags, r).Run(GroupCount())) {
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
// The calling thread's own stack: its lowest usable address and its end.
thread_local uintptr_t t_stackLow = 0, t_stackHigh = 0;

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

size_t CRegExProgram::StackRoom() {
  if (!t_stackLow) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      pthread_attr_getguardsize(&attr, &guard);
      t_stackLow = reinterpret_cast<uintptr_t>(addr) + guard;
      t_stackHigh = reinterpret_cast<uintptr_t>(addr) + size;
    }
    pthread_attr_destroy(&attr);
    if (!t_stackLow) return 0;
  }
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // on a stack the caller made (makecontext, sigaltstack) the room is not
  // known, and not bounded here
  if (sp < t_stackLow || sp >= t_stackHigh) return SIZE_MAX;
  return sp - t_stackLow;
}

int CRegExProgram::_Compile(const uint16_t* units, size_t n, uint32_t cflags) {
  CPatternCost cost;
  CCostScan(units, n, cflags, cost).Run();
  t_lastWork = cost.Work();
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
      if (t_backrefNeeds) CCostScan(units, n, cflags, need, true).Run();
      std::vector<uint16_t> r;
      size_t from = 0;
      for (const CPatternCost::Edit& e : need.needed) {
        r.insert(r.end(), units + from, units + e.from);
        r.insert(r.end(), e.text, e.text + std::strlen(e.text));
        from = e.to;
      }
      r.insert(r.end(), units + from, units + n);
      CPatternCost rcost;
      CCostScan(r.data(), r.size(), cflags, rcost).Run();
      const bool wrap = rcost.emptyBackref;
      std::vector<uint16_t> w(r.begin(), r.begin() + rcost.body);
      if (wrap) {
        w.insert(w.end(), {'(', '?', ':'});
        w.insert(w.end(), r.begin() + rcost.body, r.end());
        if (rcost.expanded) w.push_back('\n');  // ends a comment
        w.insert(w.end(), kWrapTail, kWrapTail + sizeof(kWrapTail) - 1);
        CPatternCost wcost;
        CCostScan(w.data(), w.size(), cflags, wcost).Run();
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
  ++t_execs;
  t_execUnits += n;
  if (t_failExecAfter >= 0 && t_failExecAfter-- == 0) return REG_ASSERT;
  regex_t* re = static_cast<regex_t*>(m_re);
  if (m_seq && t_sequence && m_seq->Ready(m_cflags, re->re_nsub)) {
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

uint64_t CRegExProgram::ExecCount() { return t_execs; }

uint64_t CRegExProgram::ExecUnits() { return t_execUnits; }

uint64_t CRegExProgram::MatchAreasMade() { return t_areasMade; }

void CRegExProgram::FailExecAfter(long n) { t_failExecAfter = n; }

void CRegExProgram::SetWindowUse(int use) { t_windowUse = use; }

int CRegExProgram::WindowUse() { return t_windowUse; }

void CRegExProgram::SetRewrite(bool on) { t_rewrite = on; }

void CRegExProgram::SetSequenceUse(bool on) { t_sequence = on; }

void CRegExProgram::SetOwnSplit(bool on) { t_ownSplit = on; }

uint64_t CRegExProgram::SplitSteps() { return t_splitSteps; }

uint64_t CRegExProgram::SplitMisses() { return t_splitMisses; }

void CRegExProgram::SetFirstUseRoom(size_t bytes) { t_firstUseRoom = bytes; }

}  // namespace IMPL
}  // namespace Vorn

// The engine's internals, read at one place only: their macros stay out of
// the code above.
#include "tcl-private/generic/regguts.h"

namespace Vorn {
namespace IMPL {
namespace {

// Whether the engine takes, at the leftmost start, the shortest match (the
// preference of the whole pattern, that of its first quantifier with one).
bool PrefersShortest(const regex_t* re) {
  const guts* g = reinterpret_cast<const guts*>(re->re_guts);
  return g && g->magic == GUTSMAGIC && g->tree && (g->tree->flags & SHORTER) != 0;
}

size_t EngineSpaceCap() { return REG_MAX_COMPILE_SPACE; }

}  // namespace
}  // namespace IMPL
}  // namespace Vorn

// The engine matcher's allocations (see kAreaSlots): 0 when memory ran out,
// which the engine reports as such.
extern "C" __attribute__((visibility("hidden"))) char* VnEngineMatchAlloc(unsigned int n) {
  using namespace Vorn::IMPL;
  if (n >= kAreaKeepMin) {
    // the smallest kept block that holds n
    size_t best = kAreaSlots;
    for (size_t k = 0; k < t_areaCount; ++k) {
      const size_t cap = static_cast<CAreaHead*>(t_areas[k])->cap;
      if (cap >= n && (best == kAreaSlots || cap < static_cast<CAreaHead*>(t_areas[best])->cap))
        best = k;
    }
    if (best != kAreaSlots) {
      CAreaHead* h = static_cast<CAreaHead*>(t_areas[best]);
      t_areas[best] = t_areas[--t_areaCount];
      t_areaBytes -= h->cap;
      return reinterpret_cast<char*>(h + 1);
    }
    ++t_areasMade;
  }
  CAreaHead* h = static_cast<CAreaHead*>(std::malloc(sizeof(CAreaHead) + n));
  if (!h) return nullptr;
  h->cap = n;
  return reinterpret_cast<char*>(h + 1);
}

extern "C" __attribute__((visibility("hidden"))) void VnEngineMatchFree(char* p) {
  using namespace Vorn::IMPL;
  if (!p) return;
  CAreaHead* h = reinterpret_cast<CAreaHead*>(p) - 1;
  if (h->cap >= kAreaKeepMin && h->cap <= kAreaKeepMax) {
    // room made by giving back the smallest kept blocks
    while (t_areaCount && (t_areaCount == kAreaSlots || t_areaBytes + h->cap > kAreaKeepMax)) {
      size_t least = 0;
      for (size_t k = 1; k < t_areaCount; ++k)
        if (static_cast<CAreaHead*>(t_areas[k])->cap < static_cast<CAreaHead*>(t_areas[least])->cap)
          least = k;
      CAreaHead* l = static_cast<CAreaHead*>(t_areas[least]);
      t_areas[least] = t_areas[--t_areaCount];
      t_areaBytes -= l->cap;
      std::free(l);
    }
    t_areas[t_areaCount++] = h;
    t_areaBytes += h->cap;
    return;
  }
  std::free(h);
}

// The engine compiler's allocations, which fail once a syntax check has
// seen its parse end (see EngineSyntax), and its progress output, asked for
// only by a syntax check: its first line marks that end.
extern "C" __attribute__((visibility("hidden"))) char* VnEngineCompileAlloc(unsigned int n) {
  using namespace Vorn::IMPL;
  return t_parse == kParsed ? nullptr : static_cast<char*>(std::malloc(n));
}

extern "C" __attribute__((visibility("hidden"))) char* VnEngineCompileRealloc(char* p,
                                                                              unsigned int n) {
  using namespace Vorn::IMPL;
  return t_parse == kParsed ? nullptr : static_cast<char*>(std::realloc(p, n));
}

extern "C" __attribute__((visibility("hidden"))) void VnEngineCompileFree(char* p) {
  std::free(p);
}

extern "C" __attribute__((visibility("hidden"))) size_t VnEngineCompileWrite(const void*, size_t,
                                                                             size_t n, FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return n;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompilePutc(int c, FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return c;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompilePrintf(FILE*, int,
                                                                           const char*, ...) {
  Vorn::IMPL::ParseSeenEnd();
  return 0;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompileFlush(FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return 0;
}

// Where a match's groups lie, found from the match the engine chose as the
// engine's own dissection finds them, in time linear in the match: the
// engine tries each split of a concatenation in turn, reading from the
// part's start again for each, which costs the square of a long match. Here
// one pass forward finds where the left part may end and one pass backward
// where the right part may start, and the split taken is the first (left
// part prefers the shortest) or the last of both. An iteration's pieces go
// the same way, each ending where the rest can still be matched by the
// iteration, so only its last piece is dissected, as only its groups are
// kept. Patterns with back-references, or with a group inside a repetition
// of bounds other than 0, 1 and none, stay with the engine.
namespace Vorn {
namespace IMPL {
namespace {

// A step of the splitter's automata not found yet; the sets of states an
// automaton keeps, and the bytes a thread's automata keep together (past
// either, an automaton starts again).
const int kUnknown = -2;
const size_t kMaxSets = 2048;
const size_t kMaxSplitBytes = size_t(32) << 20;

typedef std::vector<uint64_t> CSet;

// One automaton read one way (forward, or backward from its end): the
// sets of states it was in, each made once, and their steps by colour as
// found, so that a unit costs a lookup as in the engine's own automata.
// With lookahead a step depends on the position too, and is not kept.
struct CWay {
  const cnfa* c = nullptr;
  bool back = false;
  std::vector<std::vector<std::pair<int, color> > > into;  // back: the arcs into each state
  std::vector<CSet> sets;
  std::unordered_map<std::string, int> index;
  std::vector<int> steps;  // per set and colour: kUnknown, the set reached, or -1 (none)
  int pre = -1;            // the set of the start state alone (backward: of the end state)
  uint64_t round = 0;      // the times the sets were given up
};
// The calling thread's automata of the last program it split for (a
// program's number is never reused), kept for its next matches.
struct CSplitWays {
  uint64_t program = 0;
  std::vector<std::unique_ptr<CWay> > ways;
};
thread_local CSplitWays t_splitWays;

class CSplitter {
 public:
  CSplitter(uint64_t program, const guts* g, const chr* text, size_t n, int eflags, size_t nslots,
            RegExSlot* slots)
      : m_g(g), m_cm(&g->cmap), m_text(text), m_n(n), m_notBol((eflags & REG_NOTBOL) != 0),
        m_notEol((eflags & REG_NOTEOL) != 0), m_nslots(nslots), m_slots(slots),
        m_lookahead(g->nlacons > 0 ? static_cast<size_t>(g->nlacons) : 0) {
    if (t_splitWays.program != program) {
      t_splitWays.ways.clear();
      t_splitWays.program = program;
    }
  }
  ~CSplitter() { t_splitSteps += m_steps; }
  CSplitter(const CSplitter&) = delete;
  CSplitter& operator=(const CSplitter&) = delete;

  // Whether the pattern is one this splitter reads as the engine does.
  static bool Fits(const guts* g) {
    // the engine numbers them from 1
    for (int k = 1; k < g->nlacons; ++k) {
      if (g->lacons[k].cnfa.nstates > 0 && (g->lacons[k].cnfa.flags & HASLACONS)) return false;
    }
    return Fits(g->tree);
  }

  // Fills the groups of t over [a, b); false where no split was found,
  // which a match of the engine's own never leaves.
  bool Split(const subre* t, size_t a, size_t b) {
    if (m_span == 0) {
      m_lo = a;
      m_span = b - a + 2;
    }
    while (t && (t->flags & CAP)) {
      switch (t->op) {
        case '(':
          if (static_cast<size_t>(t->subno) < m_nslots) {
            m_slots[t->subno].rm_so = static_cast<long>(a);
            m_slots[t->subno].rm_eo = static_cast<long>(b);
          }
          t = t->left;
          break;
        case '|':
          while (t && !Matches(t->left->cnfa, a, b)) t = t->right;
          if (!t) return false;
          t = t->left;
          break;
        case '.': {
          const size_t mid = Mid(t, a, b);
          if (mid == SIZE_MAX || !Split(t->left, a, mid)) return false;
          t = t->right;
          a = mid;
          break;
        }
        case '*':
          if (a == b && t->min == 0) return true;
          a = LastPiece(t, a, b);
          if (a == SIZE_MAX) return false;
          t = t->left;
          break;
        default:
          return false;
      }
    }
    return true;
  }

 private:

  static bool Fits(const subre* t) {
    for (; t; t = t->right) {
      switch (t->op) {
        case '=': case '(': case '.': case '|': break;
        case '*':
          if ((t->flags & CAP) && (t->min > 1 || (t->max != 1 && t->max != DUPINF))) return false;
          break;
        default: return false;
      }
      if (!Fits(t->left)) return false;
    }
    return true;
  }

  color Unit(size_t i) const {
    const chr c = m_text[i];
    return GETCOLOR(m_cm, c);
  }
  // The colour the automaton reads before its first unit, at a, and after
  // its last, at b.
  color Before(const cnfa& c, size_t a) const {
    return a == 0 ? c.bos[m_notBol ? 0 : 1] : Unit(a - 1);
  }
  color After(const cnfa& c, size_t b) const {
    return b == m_n ? c.eos[m_notEol ? 0 : 1] : Unit(b);
  }
  // Where the automaton is once it has read the colour at b.
  size_t Past(size_t b) const { return b == m_n ? b : b + 1; }

  static bool Has(const CSet& s, int k) { return (s[k >> 6] >> (k & 63)) & 1; }
  static void Add(CSet& s, int k) { s[k >> 6] |= uint64_t(1) << (k & 63); }
  static size_t Words(const cnfa& c) { return (static_cast<size_t>(c.nstates) + 63) / 64; }
  static bool Meet(const CSet& a, const CSet& b) {
    for (size_t w = 0; w < a.size(); ++w)
      if (a[w] & b[w]) return true;
    return false;
  }

  // Whether lookahead constraint co of c holds at p: its automaton matches
  // from p, or does not for a negative one, reading on to the text's end.
  bool Holds(const cnfa& c, color co, size_t p) {
    const size_t k = static_cast<size_t>(co - c.ncolors);
    const subre& sub = m_g->lacons[k];
    // asked at the positions of the match and the one past it
    const size_t i = p - m_lo;
    std::vector<int8_t>& memo = m_lookahead[k];
    if (p < m_lo || i >= m_span) return Ahead(sub, p);
    if (memo.empty()) memo.assign(m_span, -1);
    if (memo[i] < 0) memo[i] = Ahead(sub, p);
    return memo[i] != 0;
  }
  bool Ahead(const subre& sub, size_t p) {
    const size_t q = Ends(sub.cnfa, p, m_n, true, [](size_t) { return true; });
    return (q != SIZE_MAX) == (sub.subno != 0);
  }

  CWay& Way(const cnfa& c, bool back) {
    for (const std::unique_ptr<CWay>& w : t_splitWays.ways)
      if (w->c == &c && w->back == back) return *w;
    // made whole before it is kept: memory may run out on the way
    std::unique_ptr<CWay> w(new CWay());
    w->c = &c;
    w->back = back;
    if (back) {
      w->into.resize(static_cast<size_t>(c.nstates));
      for (int s = 0; s < c.nstates; ++s)
        for (const carc* arc = c.states[s]; arc->co != COLORLESS; ++arc)
          w->into[arc->to].emplace_back(s, arc->co);
    }
    t_splitWays.ways.push_back(std::move(w));
    return *t_splitWays.ways.back();
  }
  // Gives up the sets of w (their numbers are no longer good).
  static void GiveUp(CWay& w) {
    w.sets.clear();
    w.index.clear();
    w.steps.clear();
    w.pre = -1;
    ++w.round;
  }
  // The number of set s in w.
  int Intern(CWay& w, const CSet& s) {
    std::string key(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(uint64_t));
    const auto it = w.index.find(key);
    if (it != w.index.end()) return it->second;
    // each automaton of the program may keep its share of the bytes
    const size_t perSet =
        2 * s.size() * sizeof(uint64_t) + static_cast<size_t>(w.c->ncolors) * sizeof(int);
    if (w.sets.size() >= kMaxSets ||
        (w.sets.size() + 1) * perSet > kMaxSplitBytes / t_splitWays.ways.size())
      GiveUp(w);
    const int k = static_cast<int>(w.sets.size());
    try {
      w.steps.resize((w.sets.size() + 1) * static_cast<size_t>(w.c->ncolors), kUnknown);
      w.sets.push_back(s);
      w.index.emplace(std::move(key), k);
    } catch (...) {
      // sets, steps and index no longer agree
      GiveUp(w);
      throw;
    }
    return k;
  }
  // The set w reaches from set from by co, then at p; -1 for none.
  int Next(CWay& w, int from, color co, size_t p) {
    ++m_steps;
    const cnfa& c = *w.c;
    const bool ahead = (c.flags & HASLACONS) != 0;
    const size_t slot = static_cast<size_t>(from) * static_cast<size_t>(c.ncolors) + co;
    if (!ahead && w.steps[slot] != kUnknown) return w.steps[slot];
    CSet to(Words(c));
    bool any = false;
    const CSet& s = w.sets[static_cast<size_t>(from)];
    for (size_t i = 0; i < s.size(); ++i) {
      for (uint64_t bits = s[i]; bits; bits &= bits - 1) {
        const int st = static_cast<int>(i * 64 + __builtin_ctzll(bits));
        if (w.back) {
          for (const std::pair<int, color>& arc : w.into[st]) {
            ++m_steps;
            if (arc.second == co) {
              Add(to, arc.first);
              any = true;
            }
          }
        } else {
          for (const carc* arc = c.states[st]; arc->co != COLORLESS; ++arc) {
            ++m_steps;
            if (arc->co == co) {
              Add(to, arc->to);
              any = true;
            }
          }
        }
      }
    }
    if (any && ahead) Close(w, p, to);
    const uint64_t round = w.round;
    const int r = any ? Intern(w, to) : -1;
    if (!ahead && round == w.round) w.steps[slot] = r;
    return r;
  }
  // The states that the lookahead constraints holding at p lead from set
  // (forward) or to it (backward), added to it.
  void Close(const CWay& w, size_t p, CSet& set) {
    const cnfa& c = *w.c;
    for (bool more = (c.flags & HASLACONS) != 0; more;) {
      more = false;
      for (int s = 0; s < c.nstates; ++s) {
        for (const carc* arc = c.states[s]; arc->co != COLORLESS; ++arc) {
          if (arc->co < c.ncolors) continue;
          const int from = w.back ? arc->to : s, to = w.back ? s : arc->to;
          if (Has(set, from) && !Has(set, to) && Holds(c, arc->co, p)) {
            Add(set, to);
            more = true;
          }
        }
      }
    }
  }
  // The backward set of the end state alone, at p.
  int EndSet(CWay& w, size_t p) {
    const cnfa& c = *w.c;
    if (w.pre < 0 || (c.flags & HASLACONS)) {
      CSet s(Words(c));
      Add(s, c.post);
      Close(w, p, s);
      w.pre = -1;
      w.pre = Intern(w, s);
    }
    return w.pre;
  }
  // The forward set at a, the start state having read the unit before.
  int StartSet(CWay& w, size_t a) {
    const cnfa& c = *w.c;
    if (w.pre < 0) {
      CSet s(Words(c));
      Add(s, c.pre);
      w.pre = Intern(w, s);
    }
    return Next(w, w.pre, Before(c, a), a);
  }

  // Whether the automaton matches [a, b) exactly.
  bool Matches(const cnfa& c, size_t a, size_t b) {
    CWay& w = Way(c, false);
    int s = StartSet(w, a);
    for (size_t i = a; i < b && s >= 0; ++i) s = Next(w, s, Unit(i), i + 1);
    if (s >= 0) s = Next(w, s, After(c, b), Past(b));
    return s >= 0 && Has(w.sets[static_cast<size_t>(s)], c.post);
  }

  // Which q in [a, b] the automaton matches [q, b) from, as from[q - a].
  std::vector<bool> Starts(const cnfa& c, size_t a, size_t b) {
    std::vector<bool> from(b - a + 1, false);
    CWay& w = Way(c, true);
    CWay& fw = Way(c, false);
    int back = Next(w, EndSet(w, Past(b)), After(c, b), b);
    for (size_t q = b; back >= 0; --q) {
      // where the start state is at q, once it read the unit before
      const int start = StartSet(fw, q);
      if (start >= 0 && Meet(fw.sets[static_cast<size_t>(start)], w.sets[static_cast<size_t>(back)]))
        from[q - a] = true;
      if (q == a) break;
      back = Next(w, back, Unit(q - 1), q - 1);
    }
    return from;
  }

  // For each q in [a, b], the backward set at q of the states from which
  // the automaton reaches an end e >= q with ok[e - a]: a scan forward that
  // meets none of them can stop.
  struct CReach {
    size_t from = 0;
    std::vector<int> sets;  // from q = from on; -1: none
    const CWay* way = nullptr;
    uint64_t round = 0;
  };
  CReach Reach(const cnfa& c, size_t a, size_t b, const std::vector<bool>& ok) {
    CReach r;
    CWay& w = Way(c, true);
    r.way = &w;
    r.round = w.round;
    r.from = a;
    r.sets.assign(b - a + 1, -1);
    int cur = -1;
    for (size_t q = b;; --q) {
      if (ok[q - a]) {
        const int at = Next(w, EndSet(w, Past(q)), After(c, q), q);
        if (at >= 0 && cur >= 0) {
          CSet both = w.sets[static_cast<size_t>(cur)];
          const CSet& more = w.sets[static_cast<size_t>(at)];
          for (size_t i = 0; i < both.size(); ++i) both[i] |= more[i];
          cur = Intern(w, both);
        } else if (at >= 0) {
          cur = at;
        }
      }
      r.sets[q - a] = cur;
      if (q == a) break;
      if (cur >= 0) cur = Next(w, cur, Unit(q - 1), q - 1);
    }
    if (w.round != r.round) r.way = nullptr;  // its sets were given up: no use
    return r;
  }

  // Calls fit(q) for each q in [a, b] (q > a unless empty) where the
  // automaton matches [a, q), in order, until fit returns true: the q it
  // took, or SIZE_MAX. With reach, stops where no end reach allows is left.
  template <class F>
  size_t Ends(const cnfa& c, size_t a, size_t b, bool empty, F fit,
              const CReach* reach = nullptr) {
    CWay& w = Way(c, false);
    if (reach && (!reach->way || reach->way->round != reach->round)) reach = nullptr;
    for (int s = StartSet(w, a), q0 = 0; s >= 0; ++q0) {
      const size_t q = a + static_cast<size_t>(q0);
      if (reach) {
        const int k = reach->sets[q - reach->from];
        if (k < 0 || !Meet(w.sets[static_cast<size_t>(s)], reach->way->sets[static_cast<size_t>(k)]))
          break;
      }
      // the unit at q (or the text's end) tells whether a match ends at q;
      // before b, next is then the set after that unit
      const int next = Next(w, s, After(c, q), Past(q));
      if (next >= 0 && Has(w.sets[static_cast<size_t>(next)], c.post) && (empty || q > a) &&
          fit(q))
        return q;
      if (q == b) break;
      s = next;
    }
    return SIZE_MAX;
  }

  // The split of a concatenation over [a, b), or SIZE_MAX.
  size_t Mid(const subre* t, size_t a, size_t b) {
    const std::vector<bool> right = Starts(t->right->cnfa, a, b);
    const bool shortest = (t->left->flags & SHORTER) != 0;
    size_t last = SIZE_MAX;
    const size_t q = Ends(t->left->cnfa, a, b, true, [&](size_t e) {
      if (!right[e - a]) return false;
      last = e;
      return shortest;
    });
    return q != SIZE_MAX ? q : last;
  }

  // Where the last piece of an iteration over [a, b) starts, or SIZE_MAX.
  size_t LastPiece(const subre* t, size_t a, size_t b) {
    if (a == b || t->max == 1) return a;
    std::vector<bool> rest = Starts(t->cnfa, a, b);
    rest[b - a] = true;
    // a piece's scan stops where no end that leaves a rest is in reach, so
    // that the pieces cost their length
    const CReach reach = Reach(t->left->cnfa, a, b, rest);
    const bool shortest = (t->left->flags & SHORTER) != 0;
    for (size_t p = a;;) {
      size_t last = SIZE_MAX;
      const size_t q = Ends(t->left->cnfa, p, b, false, [&](size_t e) {
        if (!rest[e - a]) return false;
        last = e;
        return shortest;
      }, &reach);
      const size_t e = q != SIZE_MAX ? q : last;
      if (e == SIZE_MAX || e == b) return e == b ? p : SIZE_MAX;
      p = e;
    }
  }

  uint64_t m_steps = 0;  // told to the thread's count at the end
  const guts* m_g;
  const colormap* m_cm;
  const chr* m_text;
  size_t m_n;
  bool m_notBol, m_notEol;
  size_t m_nslots;
  RegExSlot* m_slots;
  // per lookahead constraint and position from m_lo on: unknown (-1),
  // holds or not
  std::vector<std::vector<int8_t> > m_lookahead;
  size_t m_lo = 0, m_span = 0;
};

bool OwnSplitFits(const void* re) {
  const guts* g = reinterpret_cast<const guts*>(static_cast<const regex_t*>(re)->re_guts);
  return g && g->magic == GUTSMAGIC && !(g->info & REG_UBACKREF) && g->tree && CSplitter::Fits(g);
}

bool OwnSplit(uint64_t program, const void* re, const uint16_t* text, size_t n, int eflags,
              size_t nslots, RegExSlot* slots) {
  const guts* g = reinterpret_cast<const guts*>(static_cast<const regex_t*>(re)->re_guts);
  return CSplitter(program, g, reinterpret_cast<const chr*>(text), n, eflags, nslots, slots)
      .Split(g->tree, static_cast<size_t>(slots[0].rm_so), static_cast<size_t>(slots[0].rm_eo));
}

}  // namespace
}  // namespace IMPL
}  // namespace Vorn
