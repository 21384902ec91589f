// The one unit that sees Tcl's headers: compile, match and free over the
// engine's 16-bit units, and the mapping of narrow and wide text onto them.
#include "text/text_regex_engine.h"

#include <algorithm>
#include <cstring>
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
// Characters the engine cannot hold in one unit land in the surrogate block.
const uint16_t kAstralBase = 0xD800;
const size_t kAstralMax = 1023;  // 2 * 1023 + 1 codes fit in 0xD800..0xDFFF

const Tcl_UniChar kEmpty[1] = {0};

thread_local uint64_t t_compiles = 0;
thread_local long t_failExecAfter = -1;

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
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
  t_release.m_bUsed = true;
}

inline bool NeedsAstral(uint32_t c) {
  return c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF);
}

inline uint16_t MapNarrow(unsigned char b) {
  return b < 0x80 ? b : static_cast<uint16_t>(kNarrowHighBase + b);
}

}  // namespace

// A code point that needs the surrogate block gets an odd code when it is
// one of the pattern's own, else the even code of the gap it falls in, so
// that equality with the pattern's characters and order against them (for
// bracket ranges) are kept.
uint16_t CRegExProgram::_MapWide(uint32_t c) const {
  if (!NeedsAstral(c)) return static_cast<uint16_t>(c);
  auto it = std::lower_bound(m_astral.begin(), m_astral.end(), c);
  size_t i = static_cast<size_t>(it - m_astral.begin());
  bool own = it != m_astral.end() && *it == c;
  return static_cast<uint16_t>(kAstralBase + 2 * i + (own ? 1 : 0));
}

void CRegExProgram::Release() {
  if (m_re) {
    regex_t* re = static_cast<regex_t*>(m_re);
    TclReFree(re);
    delete re;
    m_re = nullptr;
  }
  m_cflags = 0;
  m_astral.clear();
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
    m_astral.clear();
    return rc;
  }
  m_re = re;
  m_cflags = cflags;
  return 0;
}

int CRegExProgram::Compile(const char* pattern, size_t n, uint32_t cflags) {
  Release();
  std::vector<uint16_t> units(n);
  for (size_t i = 0; i < n; ++i)
    units[i] = MapNarrow(static_cast<unsigned char>(pattern[i]));
  return _Compile(units.data(), n, cflags);
}

int CRegExProgram::Compile(const wchar_t* pattern, size_t n, uint32_t cflags) {
  Release();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(pattern[i]);
    if (NeedsAstral(c)) m_astral.push_back(c);
  }
  std::sort(m_astral.begin(), m_astral.end());
  m_astral.erase(std::unique(m_astral.begin(), m_astral.end()), m_astral.end());
  if (m_astral.size() > kAstralMax) {
    m_astral.clear();
    return kReTooManyAstral;
  }
  std::vector<uint16_t> units(n);
  for (size_t i = 0; i < n; ++i) units[i] = _MapWide(static_cast<uint32_t>(pattern[i]));
  return _Compile(units.data(), n, cflags);
}

void CRegExProgram::Prepare(const char* text, size_t n, std::vector<uint16_t>& out) const {
  out.resize(n);
  uint16_t* d = out.data();
  for (size_t i = 0; i < n; ++i) d[i] = MapNarrow(static_cast<unsigned char>(text[i]));
}

void CRegExProgram::Prepare(const wchar_t* text, size_t n, std::vector<uint16_t>& out) const {
  out.resize(n);
  uint16_t* d = out.data();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    d[i] = NeedsAstral(c) ? _MapWide(c) : static_cast<uint16_t>(c);
  }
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
    return "too many distinct characters above U+FFFF in the pattern";
  char buf[256];
  buf[0] = '\0';
  TclReError(code, buf, sizeof(buf));
  return buf;
}

uint64_t CRegExProgram::CompileCount() { return t_compiles; }

void CRegExProgram::FailExecAfter(long n) { t_failExecAfter = n; }

}  // namespace IMPL
}  // namespace Vorn
