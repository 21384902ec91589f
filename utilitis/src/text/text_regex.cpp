// Regular-expression members of stringEx and wstringEx: one template over
// the string class; the engine bridge does the per-width work.
#include "strings/strings.h"
#include "text/text_utf.h"
#include "text/text_regex_engine.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

namespace Vorn {

using IMPL::CRegExProgram;
using IMPL::CUnitState;
using IMPL::RegExSlot;

RegExBlock::RegExBlock() : m_pProg(nullptr), m_nCFlags(0) {}

RegExBlock::~RegExBlock() { delete m_pProg; }

size_t RegExBlock::GroupCount() const VN_NOTHROW {
  return m_pProg ? m_pProg->GroupCount() : 0;
}

namespace IMPL {

// Per-class objects of the wrapper.
template <class S> struct regex_class;

template <> struct regex_class<stringEx> {
  static const stringEx& Prefix() { return g_strAREPrefix; }
  static const ESC_ENTRY<stringEx>* Perl() { return g_regPerlEscTable; }
  static const ESC_ENTRY<stringEx>* Repl() { return g_regReplEscTable; }
  static const int kCache = 0;
};

template <> struct regex_class<wstringEx> {
  static const wstringEx& Prefix() { return g_wstrAREPrefix; }
  static const ESC_ENTRY<wstringEx>* Perl() { return g_regPerlEscTableW; }
  static const ESC_ENTRY<wstringEx>* Repl() { return g_regReplEscTableW; }
  static const int kCache = 1;
};

namespace {

template <class U>
bool StartsWithAscii(const U* p, size_t n, const char* lit) {
  for (size_t i = 0; lit[i]; ++i)
    if (i >= n || p[i] != static_cast<U>(lit[i])) return false;
  return true;
}

template <class S>
bool HasAREPrefix(const S& p) {
  const S& pre = regex_class<S>::Prefix();
  return p.size() >= pre.size() && std::equal(pre.data(), pre.data() + pre.size(), p.data());
}

// What a director at the head of the pattern makes of newline mode and of
// the translation: "***:(?letters)" decides by its first letter found of
// n, m, w (on) or p, s (off); any other "***" turns both off.
template <class S>
void ApplyDirector(const S& p, bool& newline, bool* translate) {
  typedef typename S::value_type U;
  if (!HasAREPrefix(p)) return;
  if (translate) *translate = false;
  if (!StartsWithAscii(p.data(), p.size(), "***:(?")) {
    newline = false;
    return;
  }
  // embedded options are letters only: "(?:", "(?=" and "(?!" open groups
  const U* b = p.data() + 6;
  const U* e = b;
  while (e < p.data() + p.size() && ((*e >= U('a') && *e <= U('z')) || (*e >= U('A') && *e <= U('Z'))))
    ++e;
  if (e == p.data() + p.size() || *e != U(')')) {
    newline = false;
    return;
  }
  static const struct {
    char letter;
    bool on;
  } kOrder[] = {{'n', true}, {'m', true}, {'w', true}, {'p', false}, {'s', false}};
  for (const auto& o : kOrder) {
    if (std::find(b, e, U(o.letter)) != e) {
      newline = o.on;
      return;
    }
  }
}

template <class S>
void TranslatePattern(S& p) {
  p.ExpandEscapes(typename S::value_type('\\'), regex_class<S>::Perl(), false, true);
}

template <class S>
void TranslateTemplate(S& t) {
  t.ExpandEscapes(typename S::value_type('\\'), regex_class<S>::Repl(), false, true);
}

inline const char* FindUnit(const char* p, size_t n, char c) {
  return static_cast<const char*>(std::memchr(p, c, n));
}
inline const wchar_t* FindUnit(const wchar_t* p, size_t n, wchar_t c) {
  return std::wmemchr(p, c, n);
}
inline const uint16_t* FindUnit(const uint16_t* p, size_t n, uint16_t c) {
  const uint16_t* e = std::find(p, p + n, c);
  return e == p + n ? nullptr : e;
}

// Test hooks: units per chunk (0: the defaults); bytes a chunk of the
// UTF-8 road may span (0: the default) and the most one spanned.
thread_local size_t t_chunkUnits = 0;
thread_local size_t t_chunkBytes = 0;
thread_local size_t t_longestChunk = 0;

// One subject matched attempt after attempt, within one call: nothing of
// the subject is kept past it. Either the subject is converted to engine
// units once, from the first attempt's position on; or (when the program
// allows windows) only the runs around its required unit are converted and
// matched; or (chunks) it is converted and matched a chunk at a time, each
// chunk ending before a unit outside the pattern's atoms; or (growing
// windows, for the other patterns the program can bound) a window from the
// attempt's position doubles until the match found in it, and every start
// before it, is the whole text's. With chunks or growing windows, a call
// that finds a match near its start converts little of a long subject.
// Patterns whose matches are bounded, or that prefer the shortest match,
// take growing windows in place of chunks, and windows turn into them in a
// long run: windows and chunks read a run to its end.
template <class U>
class CMatcher {
 public:
  // Without groups only the whole match is asked of the engine, which then
  // skips working out the groups.
  // whole: the subject's units made before (then no windows), or null.
  // from: no attempt starts before it. chunks: chunks may be used.
  CMatcher(const CRegExProgram& prog, bool newlineMode, const U* text, size_t n,
           bool groups = true, const uint16_t* whole = nullptr, size_t from = 0,
           bool chunks = false)
      : m_prog(prog), m_text(text), m_bNewline(newlineMode), m_nLen(n),
        m_slots(groups ? std::max<size_t>(10, prog.GroupCount() + 1) : 1) {
    from = std::min(from, n);
    m_bWindows = !whole && UseWindows(prog, n) && prog.RequiredSource(m_req);
    // Windows and chunks run on to the end of a run of atom units, which a
    // pattern of bounded matches, or one that prefers the shortest match,
    // need not read (see AttemptGrow): a call in a long run would cost the
    // rest of the run.
    const bool reach = !whole && chunks && UseLarge(n - from) && prog.Reach(m_reach);
    m_bShortOfRuns = reach && (m_reach.shortest || m_reach.maxLen != SIZE_MAX);
    m_bChunks = !whole && !m_bWindows && chunks && UseChunks(prog, n - from) && !m_bShortOfRuns;
    m_bGrow = !m_bWindows && !m_bChunks && reach;
    m_bAnchored = (m_bWindows || m_bChunks) && prog.WindowAnchored();
    m_bLineAnchors = (prog.Flags() & kReNewline) != 0;
    if (whole) {
      m_pWhole = whole;
    } else if (!m_bWindows && !m_bChunks && !m_bGrow) {
      m_bFailed = !prog.Prepare(text + from, n - from, m_units, m_state);
      m_pWhole = m_units.data();
      m_nWholeBeg = from;
    }
  }

  // Small subjects are converted whole: cheaper than setting windows up.
  static bool UseWindows(const CRegExProgram& prog, size_t n) {
    const int use = CRegExProgram::WindowUse();
    U req;
    return (use == CRegExProgram::kWindowsAlways ||
            (use == CRegExProgram::kWindowsLarge && n >= CRegExProgram::kWindowMinUnits)) &&
           prog.Windowed() && prog.RequiredSource(req);
  }

  static bool UseLarge(size_t n) {
    const int use = CRegExProgram::WindowUse();
    return use == CRegExProgram::kWindowsAlways ||
           (use == CRegExProgram::kWindowsLarge && n >= CRegExProgram::kWindowMinUnits);
  }

  static bool UseChunks(const CRegExProgram& prog, size_t n) {
    return UseLarge(n) && prog.RunBound();
  }

  // The nth match at or after start: 1 (groups filled), 0 (none) or -1
  // (engine error).
  int Find(RegExGroups& groups, size_t nth, size_t start, uint32_t eflags, bool notEol,
           bool bolFromText) {
    if (start >= m_nLen) return 0;
    if (m_bFailed) return -1;
    uint32_t f = eflags | kReStartEnd | (notEol ? uint32_t(kReNotEol) : 0u);
    size_t p = start;
    for (size_t k = 0;; ++k) {
      if (p > 0 && (bolFromText || k > 0)) {
        if (m_bNewline && m_text[p - 1] == U('\n'))
          f &= ~static_cast<uint32_t>(kReNotBol);
        else
          f |= kReNotBol;
      }
      size_t base = p, lim = 0;
      int rc = Attempt(p, f, base, lim);
      if (rc == kReNoMatch) return 0;
      long so = m_slots[0].rm_so, eo = m_slots[0].rm_eo;
      if (rc != 0 || so < 0 || eo < so || static_cast<size_t>(eo) > lim || m_state.overflow)
        return -1;
      if (k >= nth) {
        Fill(groups, base, p);
        return 1;
      }
      // Past this match; past an empty one by one unit more, wherever it
      // starts, so that it is not found (and counted) again.
      p = base + static_cast<size_t>(eo) + (eo == so ? 1 : 0);
      if (p >= m_nLen) return 0;
    }
  }

 private:
  // The leftmost match at or after p into the slots, relative to base; lim
  // is the length of the units matched from base.
  int Attempt(size_t p, uint32_t f, size_t& base, size_t& lim) {
    if (m_bChunks) return AttemptChunks(p, f, base, lim);
    if (m_bGrow) return AttemptGrow(p, f, base, lim);
    if (!m_bWindows) {
      base = p;
      lim = m_nLen - p;
      return m_prog.Exec(m_pWhole + (p - m_nWholeBeg), lim, m_slots.size(), m_slots.data(), f);
    }
    while (p < m_nLen) {
      const U* hit = FindUnit(m_text + p, m_nLen - p, m_req);
      if (!hit) return kReNoMatch;
      size_t q = static_cast<size_t>(hit - m_text);
      // The run around q; a run met before ends where it ended then.
      size_t rs = q, re;
      while (rs > p && In(m_text[rs - 1])) --rs;
      if (q >= m_nWinBeg && q < m_nWinEnd) {
        re = m_nWinEnd;
      } else {
        re = q + 1;
        while (re < m_nLen && In(m_text[re])) {
          ++re;
          // A long run: growing windows from its start, which no match
          // before it can reach (it would hold q and a unit outside the
          // atoms), read only about what the match needs.
          if (m_bShortOfRuns && re - q > m_nChunk) {
            m_bWindows = false;
            m_bGrow = true;
            m_units.clear();
            m_nWinBeg = m_nWinEnd = rs;
            return AttemptGrow(rs, rs == p ? f : FlagsAt(rs, f), base, lim);
          }
        }
      }
      if (rs < m_nWinBeg || re > m_nWinEnd) {
        m_units.resize(re - rs);
        for (size_t i = rs; i < re; ++i) m_units[i - rs] = m_prog.MapUnit(m_text[i], m_state);
        m_nWinBeg = rs;
        m_nWinEnd = re;
      }
      base = rs;
      lim = re - rs;
      uint32_t wf = f;
      if (m_bAnchored) {
        // Inside a run the engine sees what the whole text would show it;
        // at its ends, say what lies beyond: the attempt's own flags at the
        // attempt position and at the end of the text, else whether the
        // unit beyond is a line feed in newline mode.
        const uint32_t kEol = kReNotEol;
        if (rs != p) wf = FlagsAt(rs, wf);
        if (re != m_nLen) wf = m_bLineAnchors && m_text[re] == U('\n') ? wf & ~kEol : wf | kEol;
      }
      int rc = m_prog.Exec(m_units.data() + (rs - m_nWinBeg), lim, m_slots.size(), m_slots.data(), wf);
      if (rc != kReNoMatch) return rc;
      p = re;
    }
    return kReNoMatch;
  }

  // Every match lies inside one run of units of the pattern's atoms, so a
  // chunk that ends before a unit outside them holds whole every match that
  // starts in it, and its leftmost one is the subject's. The chunks grow, so
  // a far match costs a few engine calls.
  int AttemptChunks(size_t p, uint32_t f, size_t& base, size_t& lim) {
    while (p < m_nLen) {
      if (p < m_nWinBeg || p >= m_nWinEnd) {
        size_t e = std::min(m_nLen, p + m_nChunk);
        m_nChunk = m_nChunk < kMaxChunk / 2 ? m_nChunk * 2 : kMaxChunk;
        while (e < m_nLen && In(m_text[e])) ++e;
        m_units.resize(e - p);
        for (size_t i = p; i < e; ++i) m_units[i - p] = m_prog.MapUnit(m_text[i], m_state);
        m_nWinBeg = p;
        m_nWinEnd = e;
      }
      base = p;
      lim = m_nWinEnd - p;
      uint32_t wf = f;
      // A later chunk starts on a unit no match starts at; its end is told
      // whether a line ends there, as for windows.
      if (m_bAnchored && m_nWinEnd != m_nLen) {
        const uint32_t kEol = kReNotEol;
        wf = m_bLineAnchors && m_text[m_nWinEnd] == U('\n') ? wf & ~kEol : wf | kEol;
      }
      int rc = m_prog.Exec(m_units.data() + (p - m_nWinBeg), lim, m_slots.size(), m_slots.data(),
                           wf);
      if (rc != kReNoMatch) return rc;
      p = m_nWinEnd;
    }
    return kReNoMatch;
  }

  // The window starts at the attempt's position, so the engine sees what
  // lies before it as with the whole text; only its end differs, which is
  // no line end, and a match decided short of it (see Reach) stands. Else
  // the window doubles: the call costs about what it examines.
  // A pattern that prefers the shortest match gets, at the leftmost start,
  // the first end the engine accepts there; that is decided by the units
  // up to it and what its constraints read past it, all inside the window
  // when the end lies more than reach units before the window's end. So
  // such a match stands once no earlier start can match past the window,
  // however long the run of atom units it lies in: when no unit before it
  // is one that a match starts with (x\w*?_ over x1_2x1_2...), when that
  // start's run ends inside the window, or when a match of it would have a
  // short one at the same start, which the window would have shown
  // (x\d*? over x1x2x3...: a match at each x is the x alone).
  int AttemptGrow(size_t p, uint32_t f, size_t& base, size_t& lim) {
    if (p < m_nWinBeg || p > m_nWinEnd) {
      m_units.clear();
      m_nWinBeg = m_nWinEnd = p;
    }
    size_t e = std::max(m_nWinEnd, p + std::min(m_nLen - p, m_nChunk));
    for (;;) {
      m_units.resize(e - m_nWinBeg);
      for (size_t i = m_nWinEnd; i < e; ++i)
        m_units[i - m_nWinBeg] = m_prog.MapUnit(m_text[i], m_state);
      m_nWinEnd = e;
      base = p;
      lim = e - p;
      const bool last = e == m_nLen;
      const int rc = m_prog.Exec(m_units.data() + (p - m_nWinBeg), lim, m_slots.size(),
                                 m_slots.data(), last ? f : f | uint32_t(kReNotEol));
      if (last || (rc != 0 && rc != kReNoMatch)) return rc;
      bool open = false;  // a shortest match found that only the run's end decides
      if (rc == 0) {
        if (m_slots[0].rm_so < 0) return rc;
        const size_t s = p + static_cast<size_t>(m_slots[0].rm_so);
        const size_t end = p + static_cast<size_t>(m_slots[0].rm_eo);
        if (m_reach.shortest && end < e && m_reach.reach < e - end &&
            (s == p || NoStartBefore(p, s) || ShortDecided(s - 1, e) || Decided(s - 1, e)))
          return rc;
        if (Decided(s, e)) return rc;
        open = m_reach.shortest && m_reach.shortLen == SIZE_MAX;
      }
      size_t next = p + std::min(m_nLen - p, 2 * (e - p));
      // A shortest match that only the end of its run can decide, still
      // open after a doubling: the window runs on past the end of the run
      // of atom units (and what constraints read there), where every start
      // before it is decided; one more call, as a chunk would take, not
      // one per doubling.
      if (open && e - p >= 2 * m_nChunk) {
        size_t r = e;
        while (r < m_nLen && In(m_text[r])) ++r;
        next = std::max(next, r + std::min(m_nLen - r, m_reach.reach + 1));
      }
      e = next;
    }
  }

  // Whether every match from s (and so from any start before it) ends
  // more than reach units before e: min(s + maxLen, max(s + boundedLen,
  // end of the alphabet's run from s)) + reach < e.
  bool Decided(size_t s, size_t e) {
    if (s >= e || m_reach.reach >= e - s) return false;
    const size_t room = e - s - m_reach.reach;
    if (m_reach.maxLen < room) return true;
    if (m_reach.boundedLen >= room) return false;
    for (size_t i = s; i < s + room; ++i)
      if (!m_prog.InAlphabet(m_units[i - m_nWinBeg])) return true;
    return false;
  }

  // Whether no match can start in [p, s): no unit there is one that every
  // match starts with.
  bool NoStartBefore(size_t p, size_t s) const {
    for (size_t i = p; i < s; ++i)
      if (m_prog.MayLead(m_units[i - m_nWinBeg])) return false;
    return true;
  }

  // Whether no start up to s has a match the window misses, for a pattern
  // that prefers the shortest match: one of at most shortLen units would
  // start there too, and lie in the window with what its constraints read.
  bool ShortDecided(size_t s, size_t e) const {
    return m_reach.shortLen < e - s && m_reach.reach < e - s - m_reach.shortLen;
  }

  bool In(U c) { return m_prog.InAlphabet(m_prog.MapUnit(c, m_state)); }

  // f with the line start at a window's start s (not the attempt's): a
  // line starts there after a line feed in newline mode.
  uint32_t FlagsAt(size_t s, uint32_t f) const {
    const uint32_t kBol = kReNotBol;
    return m_bLineAnchors && m_text[s - 1] == U('\n') ? f & ~kBol : f | kBol;
  }

  // base: where the units matched start; p: the attempt's position, which
  // a group outside the match reports less one (wrapping below 0), as the
  // whole text does whether or not a window was matched.
  void Fill(RegExGroups& groups, size_t base, size_t p) {
    size_t ng = std::min(m_prog.GroupCount() + 1, m_slots.size());
    groups.resize(ng);
    for (size_t g = 0; g < ng; ++g) {
      const RegExSlot& s = m_slots[g];
      groups[g] = s.rm_so < 0 ? std::make_pair(p - 1, size_t(0))
                              : std::make_pair(base + static_cast<size_t>(s.rm_so),
                                               static_cast<size_t>(s.rm_eo - s.rm_so));
    }
  }

  const CRegExProgram& m_prog;
  const U* m_text;
  bool m_bNewline;
  bool m_bWindows = false;
  bool m_bChunks = false;
  bool m_bGrow = false;
  CRegExProgram::CReach m_reach;  // growing windows
  bool m_bShortOfRuns = false;    // growing windows decide short of a run's end
  bool m_bAnchored = false;     // windows with line anchors
  bool m_bLineAnchors = false;  // the program's anchors hold at line feeds
  bool m_bFailed = false;       // the subject could not be given units
  IMPL::CUnitState m_state;
  U m_req = U();
  size_t m_nLen;
  size_t m_nWinBeg = 0, m_nWinEnd = 0;  // the source range m_units holds (windows, chunks)
  enum : size_t { kFirstChunk = 256, kMaxChunk = size_t(1) << 20 };
  size_t m_nChunk = t_chunkUnits ? t_chunkUnits : kFirstChunk;
  std::vector<uint16_t> m_units;
  const uint16_t* m_pWhole = nullptr;  // the subject's units from m_nWholeBeg on
  size_t m_nWholeBeg = 0;
  std::vector<RegExSlot> m_slots;
};

// The nth match of prog in s at or after start, as CMatcher::Find, for a
// caller that may loop over the matches of one long subject.
template <class S>
int FindSingle(RegExGroups& groups, const S& s, const CRegExProgram& prog, bool newlineMode,
               size_t nth, size_t start, uint32_t eflags, bool notEol, bool bolFromText) {
  CMatcher<typename S::value_type> m(prog, newlineMode, s.data(), s.size(), true, nullptr, start,
                                     true);
  return m.Find(groups, nth, start, eflags, notEol, bolFromText);
}

// Appends the replacement text of one match: "\d" is group d (nothing for a
// group the pattern lacks), "\x" is x, a final backslash is dropped.
template <class S>
void AppendSubstitute(S& out, const S& src, const RegExGroups& groups, const S& tmpl) {
  typedef typename S::value_type U;
  const U* t = tmpl.data();
  size_t n = tmpl.size(), i = 0;
  while (i < n) {
    const U* bs = std::find(t + i, t + n, U('\\'));
    size_t j = static_cast<size_t>(bs - t);
    if (j > i) out.append(t + i, j - i);
    if (j + 1 >= n) break;
    U c = t[j + 1];
    if (c >= U('0') && c <= U('9')) {
      size_t d = static_cast<size_t>(c - U('0'));
      if (d < groups.size()) {
        size_t pos = groups[d].first, len = groups[d].second;
        if (len && pos < src.size()) out.append(src.data() + pos, std::min(len, src.size() - pos));
      }
    } else {
      out.append(size_t(1), c);
    }
    i = j + 2;
  }
}

// Whether a template refers to a group ("\\1".."\\9"; "\\0" is the match).
template <class S>
bool UsesGroups(const S& tmpl) {
  typedef typename S::value_type U;
  const U* t = tmpl.data();
  for (size_t i = 0, n = tmpl.size(); i + 1 < n; ++i) {
    if (t[i] != U('\\')) continue;
    if (t[i + 1] >= U('1') && t[i + 1] <= U('9')) return true;
    ++i;
  }
  return false;
}

// Every match of prog over src into out (which starts empty). Whether an
// attempt starts a line is decided from src, never from the output. The
// caller's eflags hold for every attempt when keepEflags, else for the first.
template <class S>
size_t ReplaceAllCore(S& out, const S& src, const CRegExProgram& prog, bool newlineMode,
                      const S& tmpl, uint32_t eflags, bool notEol, bool keepEflags,
                      size_t reserve) {
  CMatcher<typename S::value_type> m(prog, newlineMode, src.data(), src.size(),
                                     UsesGroups(tmpl));
  size_t n = src.size();
  if (reserve) out.reserve(reserve);
  RegExGroups groups;
  size_t copied = 0, p = 0, count = 0;
  uint32_t f = eflags;
  while (p < n) {
    int r = m.Find(groups, 0, p, f, notEol, true);
    if (r == 0) break;
    if (r < 0) return kRegExFailed;
    size_t at = groups[0].first, len = groups[0].second;
    out.append(src.data() + copied, at - copied);
    AppendSubstitute(out, src, groups, tmpl);
    copied = at + len;
    p = copied + (len == 0 ? 1 : 0);
    ++count;
    if (!keepEflags) f = 0;
  }
  if (copied < n) out.append(src.data() + copied, n - copied);
  return count;
}

// out receives its own copy of src (src may be a view).
template <class S>
void CopyOut(S& out, const S& src) {
  if (&out == &src) return;
  out = src;
  out.make_own();
}

template <class S>
size_t ReplaceAllToCore(S& out, const S& src, const RegExBlock& b, const S& tmpl,
                        uint32_t eflags, bool notEol, size_t reserve) {
  S res;
  size_t count =
      ReplaceAllCore(res, src, *b.m_pProg, b.NewlineMode(), tmpl, eflags, notEol, false, reserve);
  if (count == kRegExFailed) {
    CopyOut(out, src);
  } else {
    out.swap(res);
  }
  return count;
}

template <class S>
size_t ReplaceAllInPlace(S& s, const RegExBlock& b, const S& tmpl, uint32_t eflags,
                         bool notEol) {
  S res;
  size_t count = ReplaceAllCore(res, s, *b.m_pProg, b.NewlineMode(), tmpl, eflags, notEol,
                                true, s.size() + s.size() / 8);
  if (count != kRegExFailed && count > 0) s.swap(res);
  return count;
}

// Replaces the match of groups[0] in s by the substituted template.
template <class S>
void ReplaceMatch(S& s, const RegExGroups& groups, const S& tmpl) {
  S t;
  AppendSubstitute(t, s, groups, tmpl);
  size_t at = groups[0].first;
  s.replace(at, std::min(groups[0].second, s.size() - at), t);
}

// ---- the per-thread cache ----------------------------------------------------
template <class S>
struct RegExCacheRecord {
  S pattern;  // as the caller passed it; empty: no compiled form
  uint32_t cflags = 0;
  CRegExProgram prog;
  bool translate = false;
};

template <class S>
bool SamePattern(const S& a, const S& b) {
  if (a.size() != b.size()) return false;
  return a.data() == b.data() || std::equal(a.data(), a.data() + a.size(), b.data());
}

}  // namespace

// ---- UTF-8 text -------------------------------------------------------------------

namespace {

// Bytes of the UTF-8 sequence a byte starts (a stray continuation byte: 1).
inline size_t Utf8Length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The character at p (valid UTF-8; never reads at or past end).
inline uint32_t Utf8Char(const unsigned char*& p, const unsigned char* end) {
  uint32_t c = *p;
  size_t k = std::min<size_t>(Utf8Length(static_cast<unsigned char>(c)), static_cast<size_t>(end - p));
  if (k == 1) {
    ++p;
    return c;
  }
  c &= 0x3Fu >> (k - 1);
  for (size_t i = 1; i < k; ++i) c = (c << 6) | (p[i] & 0x3Fu);
  p += k;
  return c;
}

// Walks a text's characters forward, counting them: byte offset of a unit.
struct CUtf8Cursor {
  const unsigned char* p;
  size_t unit;
  void To(size_t target, const unsigned char* end) {
    while (unit < target && p < end) {
      p += std::min<size_t>(Utf8Length(*p), static_cast<size_t>(end - p));
      ++unit;
    }
  }
};

// A template as pieces: UTF-8 text, or a group ("\0".."\9"), by the
// rules of AppendSubstitute.
struct CUtf8Template {
  struct Piece {
    int group;  // -1: the text
    stringEx text;
  };
  std::vector<Piece> pieces;

  bool Make(const wstringEx& tmpl) {
    const wchar_t* t = tmpl.data();
    size_t n = tmpl.size(), i = 0;
    while (i < n) {
      const wchar_t* bs = std::find(t + i, t + n, L'\\');
      size_t j = static_cast<size_t>(bs - t);
      if (j > i && !Text(wstringEx(t + i, j - i))) return false;
      if (j + 1 >= n) break;
      wchar_t c = t[j + 1];
      if (c >= L'0' && c <= L'9') {
        pieces.push_back(Piece{static_cast<int>(c - L'0'), stringEx()});
      } else if (!Text(wstringEx(&c, 1))) {
        return false;
      }
      i = j + 2;
    }
    return true;
  }

  bool Text(const wstringEx& w) {
    stringEx u;
    if (!EncodeUtf8(u, w)) return false;
    if (pieces.empty() || pieces.back().group >= 0) pieces.push_back(Piece{-1, stringEx()});
    pieces.back().text.append(u);
    return true;
  }
};

// The old road, for the rare text the chunks cannot take.
size_t ReplaceUtf8Wide(stringEx& out, const RegExHandle& h, const char* text, size_t n,
                       const wstringEx& tmpl, bool translate) {
  wstringEx wide, result;
  if (!DecodeUtf8(wide, stringEx(text, n))) return kRegExFailed;
  size_t count = wide.RegExReplaceAllTo(result, h, tmpl, 0, false, translate);
  stringEx u;
  if (count == kRegExFailed || !EncodeUtf8(u, result)) return kRegExFailed;
  out.append(u);
  return count;
}

}  // namespace

void CRegExProgram::SetChunkUnits(size_t units) { t_chunkUnits = units; }
void CRegExProgram::SetChunkBytes(size_t bytes) {
  t_chunkBytes = bytes;
  t_longestChunk = 0;
}
size_t CRegExProgram::LongestChunkBytes() { return t_longestChunk; }

namespace {

// Core's answer when a chunk's units run out (see ReplaceUtf8Wide).
const size_t kUtf8Overflow = kRegExFailed - 1;

// The result as one string.
struct CStringSink {
  stringEx& out;
  void Match(const unsigned char* keep, const unsigned char* at, const unsigned char*,
             const stringEx& repl) {
    out.append(reinterpret_cast<const char*>(keep), static_cast<size_t>(at - keep));
    out.append(repl);
  }
  void Tail(const unsigned char* keep, const unsigned char* end) {
    out.append(reinterpret_cast<const char*>(keep), static_cast<size_t>(end - keep));
  }
};

// The result as an edit script: per match the bytes kept before it, the
// bytes it takes and the length of its replacement (each 7 bits a byte,
// low first, the high bit set on all but the last), then the replacement.
// Entries gather in a small stage and go to the script a stage at a time:
// an append per match would cost more than the match.
struct CScriptSink {
  CScriptSink(stringEx& s, uint64_t n) : script(s), size(n) {}
  stringEx& script;
  uint64_t size;  // of the result
  size_t used = 0;
  char stage[4096];
  static size_t Put(char* b, uint64_t v) {
    size_t k = 0;
    for (; v >= 0x80; v >>= 7) b[k++] = static_cast<char>(0x80 | (v & 0x7F));
    b[k++] = static_cast<char>(v);
    return k;
  }
  void Match(const unsigned char* keep, const unsigned char* at, const unsigned char* end,
             const stringEx& repl) {
    const size_t kNumbers = 30;  // three numbers of at most 10 bytes
    if (used + kNumbers + repl.size() > sizeof(stage)) Flush();
    size_t k = used;
    k += Put(stage + k, static_cast<uint64_t>(at - keep));
    k += Put(stage + k, static_cast<uint64_t>(end - at));
    k += Put(stage + k, repl.size());
    if (k + repl.size() <= sizeof(stage)) {
      if (!repl.empty()) std::memcpy(stage + k, repl.data(), repl.size());
      used = k + repl.size();
    } else {
      used = k;
      Flush();
      script.append(repl);
    }
    size = size - static_cast<uint64_t>(end - at) + repl.size();
  }
  void Tail(const unsigned char*, const unsigned char*) { Flush(); }
  void Flush() {
    if (used) script.append(stage, used);
    used = 0;
  }
};

// Every match of h (valid) with the template's pieces into sink: the
// count, kRegExFailed or kUtf8Overflow.
template <class Sink>
size_t ReplaceUtf8Core(Sink& sink, const RegExHandle& h, const char* text, size_t n,
                       const CUtf8Template& pieces, bool groups) {
  const CRegExProgram& prog = *h->m_pProg;
  const bool newline = h->NewlineMode();
  // A pattern whose matches lie inside runs of its atoms' units is matched
  // a chunk at a time, each chunk ending on a unit outside them; any other
  // is matched over the whole text's units.
  const bool chunks = prog.RunBound();
  const size_t kChunk = t_chunkUnits ? t_chunkUnits : size_t(1) << 15;  // stays in cache
  const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = begin + n;
  // The chunk's units and, while the chunk is not overly long, the byte
  // offset of each in it (else the text is walked to find them).
  const size_t kMaxOffsets = size_t(1) << 24;
  size_t cap = chunks ? std::min(kChunk, n) + 1 : n + 1;
  std::unique_ptr<uint16_t[]> units(new uint16_t[cap]);
  std::unique_ptr<uint32_t[]> offs(chunks ? new uint32_t[cap] : nullptr);
  CUnitState st;
  RegExGroups g;
  // a template without groups is the same text for every match
  stringEx repl;
  bool constant = true;
  for (const CUtf8Template::Piece& piece : pieces.pieces) {
    if (piece.group >= 0) constant = false;
    if (piece.group < 0) repl.append(piece.text);
  }
  size_t count = 0;
  const unsigned char* copied = begin;  // text before it is in out
  const unsigned char* at = begin;      // the chunk's start
  uint16_t before = 0;                  // the unit before the chunk
  // Without a literal to look for or line anchors, a chunk keeps of each
  // stretch of units outside the atoms only its first: the runs between
  // stay apart, and their matches are the whole text's (see Windowed).
  bool collapse = chunks && !prog.Windowed() && !prog.WindowAnchored();
  bool asciiIn[0x80] = {};
  if (collapse)
    for (uint16_t b = 0; b < 0x80; ++b) asciiIn[b] = prog.InAlphabet(b);
  // The units of two-byte characters, asked of the program once each in a
  // text (0 not yet known, 1 out, 2 in): such text is mostly passed over.
  std::unique_ptr<unsigned char[]> twoIn(collapse ? new unsigned char[0x800]() : nullptr);
  auto inAlphabet = [&](uint16_t u) {
    if (u < 0x80) return asciiIn[u];
    if (u >= 0x800) return prog.InAlphabet(u);
    unsigned char& k = twoIn[u];
    if (!k) k = prog.InAlphabet(u) ? 2 : 1;
    return k == 2;
  };
  // Per byte, where a stretch outside the atoms stops: 0 passed over (an
  // ASCII unit outside them, a continuation byte, the lead byte of two-byte
  // characters none of which is in), 1 looked at, 2 a two-byte lead not yet
  // judged (its 64 characters are, when it is first met).
  unsigned char stop[0x100];
  for (int b = 0; b < 0x100; ++b)
    stop[b] = b < 0x80 ? asciiIn[b] : b < 0xC0 ? 0 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  auto judgeLead = [&](unsigned char b) {
    stop[b] = 0;
    for (uint16_t c = 0; c < 0x40 && !stop[b]; ++c)
      if (inAlphabet(static_cast<uint16_t>(((b & 0x1Fu) << 6) | c))) stop[b] = 1;
  };
  // Bytes of a chunk, for its 32-bit offsets: past them a chunk ends at
  // its next unit outside the atoms, or inside a stretch of them passed
  // over (with the runs of atoms it keeps, at most 16M units, an offset
  // stays far below 4 GiB).
  const size_t kMaxSkip = t_chunkBytes ? t_chunkBytes : size_t(1) << 30;
  while (at < end) {
    const unsigned char* const far =
        static_cast<size_t>(end - at) > kMaxSkip ? at + kMaxSkip : end;
    size_t nu = 0;
    bool haveOffs = chunks;
    const unsigned char* q = at;
    bool lastIn = true;  // the last unit kept is one of the atoms' (collapse)
    while (q < end) {
      if (collapse) {
        if (!lastIn) {
          // the rest of a stretch outside the atoms, passed over by bytes;
          // a step back to a character's first byte stops where it began
          const unsigned char* const from = q;
          while (q < far) {
            while (far - q >= 8 && !(stop[q[0]] | stop[q[1]] | stop[q[2]] | stop[q[3]] |
                                     stop[q[4]] | stop[q[5]] | stop[q[6]] | stop[q[7]]))
              q += 8;
            while (q < far && !stop[*q]) ++q;
            if (q >= far) break;
            const unsigned char b = *q;
            if (stop[b] == 2) {
              judgeLead(b);
              continue;
            }
            // a lead some of whose characters are in: this one, maybe not
            if (b < 0xC2 || b >= 0xE0 || end - q < 2 ||
                inAlphabet(static_cast<uint16_t>(((b & 0x1Fu) << 6) | (q[1] & 0x3Fu))))
              break;
            q += 2;
          }
          if (q >= end) break;
          if (q >= far) {
            // the chunk ends inside the stretch, where a character starts
            while (q > from && (*q & 0xC0) == 0x80) --q;
            break;
          }
        }
      } else {
        // ASCII eight bytes at a time, while short of the chunk's size
        const size_t room = std::min(cap - 1, chunks ? kChunk : cap - 1);
        while (nu + 8 <= room && end - q >= 8) {
          uint64_t w;
          std::memcpy(&w, q, 8);
          if (w & 0x8080808080808080ull) break;
          const uint32_t off = static_cast<uint32_t>(q - at);
          for (size_t k = 0; k < 8; ++k) units[nu + k] = q[k];
          if (haveOffs)
            for (size_t k = 0; k < 8; ++k) offs[nu + k] = off + static_cast<uint32_t>(k);
          nu += 8;
          q += 8;
        }
        if (q >= end) break;
      }
      if (nu + 1 >= cap) {
        const size_t grown = cap * 2;
        if (collapse && grown > kMaxOffsets) {
          // one run too long for offsets: this chunk again, uncollapsed
          collapse = false;
          nu = 0;
          q = at;
          lastIn = true;
          continue;
        }
        std::unique_ptr<uint16_t[]> u2(new uint16_t[grown]);
        std::copy(units.get(), units.get() + nu, u2.get());
        units.swap(u2);
        if (haveOffs && grown <= kMaxOffsets) {
          std::unique_ptr<uint32_t[]> o2(new uint32_t[grown]);
          std::copy(offs.get(), offs.get() + nu, o2.get());
          offs.swap(o2);
        } else {
          haveOffs = false;
        }
        cap = grown;
      }
      const size_t off = static_cast<size_t>(q - at);
      uint16_t u;
      if (*q < 0x80) {
        u = *q++;
      } else {
        u = prog.MapUnit(static_cast<wchar_t>(Utf8Char(q, end)), st);
      }
      bool in = true;
      if (collapse) {
        in = inAlphabet(u);
        if (!in && !lastIn) continue;
        lastIn = in;
      }
      units[nu] = u;
      if (haveOffs) offs[nu] = static_cast<uint32_t>(off);
      ++nu;
      if (chunks && (nu >= kChunk || (collapse && off >= kMaxSkip)) &&
          !(collapse ? in : prog.InAlphabet(u)))
        break;
    }
    if (haveOffs) offs[nu] = static_cast<uint32_t>(q - at);
    t_longestChunk = std::max(t_longestChunk, static_cast<size_t>(q - at));
    // Bytes that are not UTF-8 are refused. The chunks cover the text, so it
    // is UTF-8 when each is; each is checked while its bytes are in cache.
    if (!IsUtf8(at, static_cast<size_t>(q - at))) return kRegExFailed;
    if (st.overflow) return kUtf8Overflow;
    if (!haveOffs && chunks) offs.reset(new uint32_t[cap]);  // for the next chunk
    // Attempts at the chunk's start see whether the text before starts a line.
    uint32_t f = at == begin || (newline && before == '\n') ? 0u : uint32_t(kReNotBol);
    const uint16_t* cu = units.get();
    CMatcher<uint16_t> m(prog, newline, cu, nu, groups,
                         CMatcher<uint16_t>::UseWindows(prog, nu) ? nullptr : cu);
    CUtf8Cursor cur{at, 0};
    // the byte where a unit of the chunk starts; from must lie at or before it
    auto byteAt = [&](const CUtf8Cursor& from, size_t unit) {
      if (haveOffs) return CUtf8Cursor{at + offs[unit], unit};
      CUtf8Cursor c = from;
      c.To(unit, end);
      return c;
    };
    size_t p = 0;
    while (p < nu) {
      int r = m.Find(g, 0, p, f, false, true);
      if (r == 0) break;
      if (r < 0) return kRegExFailed;
      const size_t mu = g[0].first, ml = g[0].second;
      cur = byteAt(cur, mu);
      const CUtf8Cursor me = byteAt(cur, mu + ml);
      if (constant) {
        sink.Match(copied, cur.p, me.p, repl);
        copied = me.p;
        p = mu + ml + (ml == 0 ? 1 : 0);
        ++count;
        f = 0;
        continue;
      }
      repl.clear();
      for (const CUtf8Template::Piece& piece : pieces.pieces) {
        if (piece.group < 0) {
          repl.append(piece.text);
          continue;
        }
        const size_t d = static_cast<size_t>(piece.group);
        if (d >= g.size() || g[d].second == 0) continue;
        const CUtf8Cursor gs = byteAt(cur, g[d].first);
        const CUtf8Cursor ge = byteAt(gs, g[d].first + g[d].second);
        repl.append(reinterpret_cast<const char*>(gs.p), static_cast<size_t>(ge.p - gs.p));
      }
      sink.Match(copied, cur.p, me.p, repl);
      copied = me.p;
      p = mu + ml + (ml == 0 ? 1 : 0);
      ++count;
      f = 0;
    }
    if (nu) before = units[nu - 1];
    at = q;
  }
  sink.Tail(copied, end);
  return count;
}

}  // namespace

}  // namespace IMPL

// ---- UTF-8 text replaced where it lies ----------------------------------------------

size_t RegExReplaceAllUtf8(stringEx& out, const RegExHandle& h, const char* text, size_t n,
                           wstringEx tmpl, bool translate) {
  const size_t had = out.size();
  if (!h) {
    // nothing to match, but the text is refused as a handle refuses it
    out.append(text, n);
    return IsUtf8(text, n) ? 0 : kRegExFailed;
  }
  const wstringEx raw(tmpl);
  if (translate) IMPL::TranslateTemplate(tmpl);
  IMPL::CUtf8Template pieces;
  size_t count = kRegExFailed;
  if (pieces.Make(tmpl)) {
    out.reserve(had + n + n / 8);
    IMPL::CStringSink sink{out};
    count = IMPL::ReplaceUtf8Core(sink, h, text, n, pieces, IMPL::UsesGroups(tmpl));
  }
  if (count == IMPL::kUtf8Overflow) {
    out.resize(had);
    return IMPL::ReplaceUtf8Wide(out, h, text, n, raw, translate);
  }
  if (count == kRegExFailed) {
    out.resize(had);
    out.append(text, n);
  }
  return count;
}

size_t RegExEditsUtf8(stringEx& script, uint64_t& size, const RegExHandle& h, const char* text,
                      size_t n, wstringEx tmpl, bool translate) {
  script.clear();
  size = n;
  if (!h) return IsUtf8(text, n) ? 0 : kRegExFailed;  // as RegExReplaceAllUtf8
  const wstringEx raw(tmpl);
  if (translate) IMPL::TranslateTemplate(tmpl);
  IMPL::CUtf8Template pieces;
  if (!pieces.Make(tmpl)) return kRegExFailed;
  IMPL::CScriptSink sink{script, n};
  // A large text's script starts as a block large enough to get huge pages
  // (see alloc_block): grown from small, its first megabytes would be
  // pages of the smallest size, each a fault of its own.
  const size_t kLargeText = size_t(64) << 20, kLargeScript = size_t(8) << 20;
  if (n >= kLargeText) script.reserve(kLargeScript);
  size_t count = IMPL::ReplaceUtf8Core(sink, h, text, n, pieces, IMPL::UsesGroups(tmpl));
  if (count == IMPL::kUtf8Overflow) {
    // one edit: the whole text for the wide road's result
    stringEx whole;
    script.clear();
    sink.used = 0;
    sink.size = n;
    count = IMPL::ReplaceUtf8Wide(whole, h, text, n, raw, translate);
    if (count != kRegExFailed) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
      sink.Match(b, b, b + n, whole);
      sink.Flush();
    }
  }
  if (count == kRegExFailed) {
    script.clear();
    return count;
  }
  size = sink.size;
  return count;
}

CUtf8EditReader::CUtf8EditReader(const stringEx& script, const char* text, size_t n)
    : m_s(reinterpret_cast<const unsigned char*>(script.data())), m_se(m_s + script.size()),
      m_t(text), m_te(text + n) {}

uint64_t CUtf8EditReader::Get() {
  if (m_s < m_se && *m_s < 0x80) return *m_s++;  // most numbers take one byte
  uint64_t v = 0;
  for (unsigned shift = 0; m_s < m_se && shift < 64; shift += 7) {
    const unsigned char b = *m_s++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

bool CUtf8EditReader::Next(const char*& p, size_t& len) {
  for (;;) {
    if (m_nRepl != kNone) {
      // the replacement of the match whose kept bytes went out last
      len = static_cast<size_t>(std::min<uint64_t>(m_nRepl, static_cast<uint64_t>(m_se - m_s)));
      p = reinterpret_cast<const char*>(m_s);
      m_s += len;
      m_nRepl = kNone;
      if (len) return true;
      continue;
    }
    if (m_s >= m_se) {
      if (m_t == m_te) return false;
      p = m_t;
      len = static_cast<size_t>(m_te - m_t);
      m_t = m_te;
      return true;
    }
    const uint64_t keep = std::min<uint64_t>(Get(), static_cast<uint64_t>(m_te - m_t));
    const uint64_t take = Get();
    m_nRepl = Get();
    p = m_t;
    len = static_cast<size_t>(keep);
    m_t += keep;
    m_t += std::min<uint64_t>(take, static_cast<uint64_t>(m_te - m_t));
    if (len) return true;
  }
}


using IMPL::regex_class;

// ---- compile and match ----------------------------------------------------------

template <class S, class U>
RegExHandle text_regex_ops<S, U>::RegExCompile(S pattern, bool icase, bool newline,
                                                uint8_t cflags, bool translate,
                                                stringEx& reason) {
  reason.clear();
  if (pattern.empty()) return RegExHandle();
  IMPL::ApplyDirector(pattern, newline, &translate);
  if (translate) IMPL::TranslatePattern(pattern);
  uint32_t flags = cflags | (icase ? kRegIcase : 0) | (newline ? kRegNewline : 0);
  std::unique_ptr<RegExBlock> b(new RegExBlock);
  b->m_pProg = new CRegExProgram;
  int rc = b->m_pProg->Compile(pattern.data(), pattern.size(), flags);
  if (rc != 0) {
    reason = CRegExProgram::ErrorText(rc).c_str();
    return RegExHandle();
  }
  b->m_nCFlags = flags;
  return RegExHandle(b.release());
}

template <class S, class U>
RegExHandle text_regex_ops<S, U>::RegExCompile(S pattern, bool icase, bool newline,
                                                uint8_t cflags, bool translate) {
  stringEx reason;
  return RegExCompile(std::move(pattern), icase, newline, cflags, translate, reason);
}

template <class S, class U>
void text_regex_ops<S, U>::RegExFree(RegExBlock* block) VN_NOTHROW {
  delete block;
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExExec(RegExGroups& groups, const RegExHandle& h, size_t nth,
                                     size_t start, uint8_t eflags, bool notEol,
                                     bool bolFromText) const {
  groups.clear();
  if (!h || start >= self().size()) return false;
  if (IMPL::FindSingle(groups, self(), *h->m_pProg, h->NewlineMode(), nth, start, eflags,
                       notEol, bolFromText) == 1)
    return true;
  groups.clear();
  return false;
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExTest(const RegExHandle& h, uint8_t eflags, bool notEol) const {
  long so = 0, eo = 0;
  return RegExExecRaw(h, so, eo, eflags, notEol);
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExExecRaw(const RegExHandle& h, long& matchStart, long& matchEnd,
                                        uint8_t eflags, bool notEol) const {
  if (!h) return false;
  std::vector<uint16_t> units;
  if (!h->m_pProg->Prepare(self().data(), self().size(), units)) return false;
  RegExSlot slot;
  if (h->m_pProg->Exec(units.data(), units.size(), 1, &slot,
                       eflags | IMPL::kReStartEnd | (notEol ? uint32_t(IMPL::kReNotEol) : 0u)) != 0)
    return false;
  matchStart = slot.rm_so;
  matchEnd = slot.rm_eo;
  return true;
}

// ---- substitution and replacement -------------------------------------------------

template <class S, class U>
S text_regex_ops<S, U>::RegExSubstitute(const RegExGroups& groups, const S& tmpl) const {
  if (std::find(tmpl.data(), tmpl.data() + tmpl.size(), U('\\')) == tmpl.data() + tmpl.size())
    return tmpl;
  S out;
  IMPL::AppendSubstitute(out, self(), groups, tmpl);
  return out;
}

template <class S, class U>
size_t text_regex_ops<S, U>::RegExReplaceAllTo(S& out, const RegExHandle& h, S tmpl,
                                               uint8_t eflags, bool notEol,
                                               bool translate) const {
  if (!h) {
    IMPL::CopyOut(out, self());
    return 0;
  }
  if (translate) IMPL::TranslateTemplate(tmpl);
  size_t reserve = static_cast<size_t>(static_cast<double>(self().size()) * 1.17);
  return IMPL::ReplaceAllToCore(out, self(), *h, tmpl, eflags, notEol, reserve);
}

template <class S, class U>
size_t text_regex_ops<S, U>::RegExReplaceAll(const RegExHandle& h, S tmpl, uint8_t eflags,
                                             bool notEol, bool translate) {
  if (!h) return 0;
  if (translate) IMPL::TranslateTemplate(tmpl);
  return IMPL::ReplaceAllInPlace(self(), *h, tmpl, eflags, notEol);
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExReplaceNth(const RegExHandle& h, S tmpl, size_t nth,
                                           size_t start, uint8_t eflags, bool notEol,
                                           bool translate, bool bolFromText) {
  if (!h || start >= self().size()) return false;
  RegExGroups groups;
  if (IMPL::FindSingle(groups, self(), *h->m_pProg, h->NewlineMode(), nth, start, eflags, notEol,
                       bolFromText) != 1)
    return false;
  if (translate) IMPL::TranslateTemplate(tmpl);
  IMPL::ReplaceMatch(self(), groups, tmpl);
  return true;
}

template <class S, class U>
size_t text_regex_ops<S, U>::RegExReplaceAllTo(S& out, const S& pattern, S tmpl, bool icase,
                                               bool newline, uint8_t cflags, uint8_t eflags,
                                               bool notEol, bool translate) const {
  RegExHandle h = RegExCompile(pattern, icase, newline, cflags, translate);
  if (!h) {
    IMPL::CopyOut(out, self());
    return 0;
  }
  if (translate) IMPL::TranslateTemplate(tmpl);
  // growth estimate from the template-to-pattern ratio
  double len = static_cast<double>(self().size());
  double r = static_cast<double>(tmpl.size()), p = static_cast<double>(pattern.size());
  size_t reserve =
      2 * r <= p ? self().size() : static_cast<size_t>(len + len * (2 * r / p) / 70);
  return IMPL::ReplaceAllToCore(out, self(), *h, tmpl, eflags, notEol, reserve);
}

template <class S, class U>
size_t text_regex_ops<S, U>::RegExReplaceAll(const S& pattern, S tmpl, bool icase, bool newline,
                                             uint8_t cflags, uint8_t eflags, bool notEol,
                                             bool translate) {
  RegExHandle h = RegExCompile(pattern, icase, newline, cflags, translate);
  if (!h) return 0;
  if (translate) IMPL::TranslateTemplate(tmpl);
  return IMPL::ReplaceAllInPlace(self(), *h, tmpl, eflags, notEol);
}

// ---- search by pattern ----------------------------------------------------------

namespace IMPL {

// RegExSearch of subject.
template <class S>
bool SearchCore(const S& subject, RegExGroups& groups, S pattern, size_t nth, size_t start,
                bool icase, bool newline, uint8_t cflags, uint8_t eflags, bool notEol,
                bool translate, bool bolFromText) {
  typedef RegExCacheRecord<S> Record;
  const int cls = regex_class<S>::kCache;
  groups.clear();
  Record* rec = static_cast<Record*>(CRegExCacheSlot::Get(cls));
  if (pattern.empty()) {
    if (rec) {
      CRegExCacheSlot::Set(cls, nullptr);
      delete rec;
    }
    return false;
  }
  if (start >= subject.size()) return false;
  if (!rec) {
    std::unique_ptr<Record> fresh(new Record);
    CRegExCacheSlot::Set(cls, fresh.get());
    rec = fresh.release();
  }
  uint32_t flags = (icase ? kRegIcase : 0) | cflags | (newline ? kRegNewline : 0);
  bool tr = translate && !HasAREPrefix(pattern);
  bool hit = !rec->pattern.empty() && SamePattern(rec->pattern, pattern) &&
             rec->cflags == flags && rec->translate == tr;
  if (!hit) {
    // the record names a pattern only once its form is compiled, also when
    // the compile throws
    rec->pattern.clear();
    rec->prog.Release();
    S compiled(pattern);
    if (tr) TranslatePattern(compiled);
    if (rec->prog.Compile(compiled.data(), compiled.size(), flags) != 0) return false;
    rec->pattern = pattern;
    rec->pattern.make_own();
    rec->cflags = flags;
    rec->translate = tr;
  }
  bool nl = newline;
  ApplyDirector(pattern, nl, nullptr);
  if (FindSingle(groups, subject, rec->prog, nl, nth, start, eflags, notEol, bolFromText) == 1)
    return true;
  groups.clear();
  return false;
}

}  // namespace IMPL


template <class S, class U>
bool text_regex_ops<S, U>::RegExSearch(RegExGroups& groups, S pattern, size_t nth, size_t start,
                                       bool icase, bool newline, uint8_t cflags, uint8_t eflags,
                                       bool notEol, bool translate, bool bolFromText) const {
  return IMPL::SearchCore(self(), groups, std::move(pattern), nth, start, icase, newline, cflags,
                          eflags, notEol, translate, bolFromText);
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExIsMatch(const S& pattern, size_t nth, size_t start, bool icase,
                                        bool newline, uint8_t cflags, uint8_t eflags,
                                        bool notEol, bool translate, bool bolFromText) const {
  RegExGroups groups;
  return RegExSearch(groups, pattern, nth, start, icase, newline, cflags, eflags, notEol,
                     translate, bolFromText);
}

template <class S, class U>
bool text_regex_ops<S, U>::RegExReplaceNth(const S& pattern, S tmpl, size_t nth, size_t start,
                                           bool icase, bool newline, uint8_t cflags,
                                           uint8_t eflags, bool notEol, bool translate,
                                           bool bolFromText) {
  RegExGroups groups;
  if (!IMPL::SearchCore(self(), groups, S(pattern), nth, start, icase, newline, cflags, eflags,
                        notEol, translate, bolFromText))
    return false;
  if (translate) IMPL::TranslateTemplate(tmpl);
  IMPL::ReplaceMatch(self(), groups, tmpl);
  return true;
}

template <class S, class U>
void text_regex_ops<S, U>::RegExFreeThreadCache() {
  const int cls = regex_class<S>::kCache;
  IMPL::RegExCacheRecord<S>* rec =
      static_cast<IMPL::RegExCacheRecord<S>*>(IMPL::CRegExCacheSlot::Get(cls));
  if (rec) {
    IMPL::CRegExCacheSlot::Set(cls, nullptr);
    delete rec;
  }
}

template class text_regex_ops<stringEx, char>;
template class text_regex_ops<wstringEx, wchar_t>;

}  // namespace Vorn
