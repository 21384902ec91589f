// The one unit that sees Tcl's headers: compile, match and free over the
// engine's 16-bit units, and the mapping of narrow and wide text onto them.
#include "text/text_regex_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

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

// Narrow bytes 0x80..0xFF land here, in order.
const uint16_t kNarrowHighBase = 0xF700;

std::atomic<uint64_t> g_serial{0};

const Tcl_UniChar kEmpty[1] = {0};

thread_local uint64_t t_compiles = 0;
thread_local long t_failExecAfter = -1;
thread_local int t_windowUse = CRegExProgram::kWindowsLarge;
thread_local bool t_rewrite = true;

// The engine's other match flags are its debugging switches.
const uint32_t kReExecFlags = REG_NOTBOL | REG_NOTEOL;

// The engine keeps per-thread data (allocation caches, tables) that Tcl
// frees only when told that the thread ends; a thread other than the main
// one does that on its way out. The main thread's data ends with the process.
struct CThreadRelease {
  bool m_bUsed = false;
  ~CThreadRelease() {
    if (m_bUsed && syscall(SYS_gettid) != getpid()) Tcl_FinalizeThread();
  }
};
thread_local CThreadRelease t_release;

void InitEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_FindExecutable(nullptr);
  });
  t_release.m_bUsed = true;
}

inline uint16_t MapNarrow(unsigned char b) {
  return b < 0x80 ? b : static_cast<uint16_t>(kNarrowHighBase + b);
}

inline bool IsAsciiDigit(uint16_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(uint16_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// What window matching needs of a pattern: its atoms as one alternation (in
// the pattern's own syntax, so the engine judges each unit the way it does
// in the pattern) and a literal unit that every match holds. Conservative:
// any construct not understood here refuses windows.
struct CPatternScan {
  std::vector<uint16_t> alphabet;
  int required = -1;
  bool anchored = false;
};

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
      case '[': {
        // "[[:<:]]" and "[[:>:]]" are word bounds
        if (i + 3 < n && u[i + 1] == '[' && u[i + 2] == ':' && (u[i + 3] == '<' || u[i + 3] == '>'))
          return false;
        size_t j = i + 1;
        if (j < n && u[j] == '^') ++j;
        if (j < n && u[j] == ']') ++j;
        for (;;) {
          if (j >= n) return false;
          if (u[j] == ']') break;
          if (u[j] == '[' && j + 1 < n && (u[j + 1] == ':' || u[j + 1] == '.' || u[j + 1] == '=')) {
            const uint16_t k = u[j + 1];
            size_t m = j + 2;
            while (m + 1 < n && !(u[m] == k && u[m + 1] == ']')) ++m;
            if (m + 1 >= n) return false;
            j = m + 2;
            continue;
          }
          j += adv && u[j] == '\\' ? 2 : 1;
        }
        i = j + 1;
        break;
      }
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
  if (depth != 0 || topAlt || natoms == 0 || reqAny < 0) return false;
  a.push_back(')');
  out.required = reqPunct >= 0 ? reqPunct : reqAny;
  return true;
}

}  // namespace

struct CRegExProgram::CWindow {
  CPatternScan scan;
  std::mutex lock;
  std::atomic<int> state{0};  // 0 not set up yet, 1 usable, 2 refused
  bool compiled = false;
  regex_t alphabet;  // the pattern's atoms, one of them per match
  // per engine unit: 0 not yet known, 1 outside the alphabet, 2 inside
  std::unique_ptr<std::atomic<uint8_t>[]> known;
  ~CWindow() {
    if (compiled) TclReFree(&alphabet);
  }
};

// At compile time only the cheap scan of the pattern.
void CRegExProgram::_ScanWindows(const uint16_t* units, size_t n, uint32_t cflags) {
  const uint32_t kUnderstood = REG_ADVANCED | REG_ICASE | REG_NEWLINE;
  if ((cflags & ~kUnderstood) != 0 || !(cflags & REG_EXTENDED)) return;
  std::unique_ptr<CWindow> w(new CWindow);
  if (!ScanPattern(units, n, cflags, w->scan)) return;
  m_win = w.release();
}

bool CRegExProgram::Windowed() const {
  if (!m_win) return false;
  int s = m_win->state.load(std::memory_order_acquire);
  return s == 0 ? _SetupWindows() : s == 1;
}

bool CRegExProgram::_SetupWindows() const {
  CWindow& w = *m_win;
  std::lock_guard<std::mutex> guard(w.lock);
  int s = w.state.load(std::memory_order_relaxed);
  if (s != 0) return s == 1;
  t_release.m_bUsed = true;
  bool ok = false;
  // Without word bounds or lookahead, a pattern that can match empty
  // anywhere matches the empty text (where both anchors hold); such empty
  // matches fall outside every window.
  regmatch_t slot;
  if (TclReExec(static_cast<regex_t*>(m_re), kEmpty, 0, nullptr, 1, &slot, 0) == REG_NOMATCH) {
    std::memset(&w.alphabet, 0, sizeof(w.alphabet));
    const std::vector<uint16_t>& a = w.scan.alphabet;
    w.compiled = TclReComp(&w.alphabet, reinterpret_cast<const Tcl_UniChar*>(a.data()), a.size(),
                           static_cast<int>(m_cflags)) == 0;
    if (w.compiled) {
      w.known.reset(new std::atomic<uint8_t>[0x10000]());
      ok = InAlphabet(static_cast<uint16_t>(w.scan.required));
    }
  }
  w.state.store(ok ? 1 : 2, std::memory_order_release);
  return ok;
}

bool CRegExProgram::InAlphabet(uint16_t unit) const {
  std::atomic<uint8_t>& k = m_win->known[unit];
  uint8_t v = k.load(std::memory_order_relaxed);
  if (v == 0) {
    t_release.m_bUsed = true;
    const Tcl_UniChar one[1] = {unit};
    regmatch_t slot;
    int rc = TclReExec(&m_win->alphabet, one, 1, nullptr, 1, &slot, 0);
    // an engine failure counts the unit in: a wider window is still right
    v = rc == REG_NOMATCH || (rc == 0 && (slot.rm_so != 0 || slot.rm_eo != 1)) ? 1 : 2;
    k.store(v, std::memory_order_relaxed);
  }
  return v == 2;
}

bool CRegExProgram::WindowAnchored() const { return m_win && m_win->scan.anchored; }

bool CRegExProgram::RequiredSource(char& c) const {
  if (!m_win) return false;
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

bool CRegExProgram::RequiredSource(wchar_t& c) const {
  if (!m_win) return false;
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
  m_cflags = 0;
  m_wide.Clear();
}

size_t CRegExProgram::GroupCount() const {
  return m_re ? static_cast<const regex_t*>(m_re)->re_nsub : 0;
}

int CRegExProgram::_Compile(const uint16_t* units, size_t n, uint32_t cflags) {
  InitEngine();
  regex_t* re = new regex_t;
  std::memset(re, 0, sizeof(*re));
  ++t_compiles;
  // Offsets are always needed: without them a match could not be stepped over.
  int rc = TclReComp(re, n ? reinterpret_cast<const Tcl_UniChar*>(units) : kEmpty,
                     n, static_cast<int>(cflags & ~static_cast<uint32_t>(REG_NOSUB)));
  if (rc != 0) {
    delete re;
    m_wide.Clear();
    return rc;
  }
  m_re = re;
  m_cflags = cflags;
  m_serial = ++g_serial;
  _ScanWindows(units, n, cflags);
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
  t_release.m_bUsed = true;
  if (t_failExecAfter >= 0 && t_failExecAfter-- == 0) return REG_ESPACE;
  regex_t* re = static_cast<regex_t*>(m_re);
  return TclReExec(re, n ? reinterpret_cast<const Tcl_UniChar*>(text) : kEmpty, n, nullptr,
                   nslots, reinterpret_cast<regmatch_t*>(slots),
                   static_cast<int>(eflags & kReExecFlags));
}

std::string CRegExProgram::ErrorText(int code) {
  if (code == kReTooManyAstral)
    return "too many kinds of characters above U+FFFF in the pattern";
  if (code == kReTooManyInText)
    return "too many distinct characters above U+FFFF for the pattern's back-references";
  char buf[256];
  buf[0] = '\0';
  TclReError(code, buf, sizeof(buf));
  return buf;
}

uint64_t CRegExProgram::CompileCount() { return t_compiles; }

void CRegExProgram::FailExecAfter(long n) { t_failExecAfter = n; }

void CRegExProgram::SetWindowUse(int use) { t_windowUse = use; }

int CRegExProgram::WindowUse() { return t_windowUse; }

void CRegExProgram::SetRewrite(bool on) { t_rewrite = on; }

}  // namespace IMPL
}  // namespace Vorn
