// Patterns as the 16-bit engine gets them. Narrow: bytes 0x80-0xFF and the
// escapes that name them become units of a private-use block. Wide: the
// characters that need more than 16 bits become units of the surrogate
// block, and every bracket expression and class escape of the pattern is
// given the block units of exactly the characters it holds (from the
// library's category table and the case pairs above U+FFFF).
#include <algorithm>
#include <map>
#include <numeric>

#include "text/text_regex_engine.h"
#include "text/text_search.h"

namespace Vorn {
namespace IMPL {

// Generated in unicat_table.cpp.
struct UniCatRun { uint32_t first; uint8_t cat; };
extern const UniCatRun g_uniCatSupp[];
extern const size_t g_uniCatSuppCount;

// Steps of the pattern rewrites on this thread (see RewriteWork).
thread_local uint64_t t_rewriteWork = 0;

uint64_t CRegExProgram::RewriteWork() { return t_rewriteWork; }

namespace {

// The engine's flags besides those of the header.
const uint32_t kReAdvF = 2;         // REG_ADVF: advanced syntax
const uint32_t kReExpanded = 0x20;  // REG_EXPANDED: white space and comments

const uint16_t kNarrowHighBase = 0xF700;
const uint16_t kNoByte = 0xF700;     // in the narrow block, but no byte's unit
const uint16_t kBlockBase = 0xD800;  // the surrogate block: 2048 units
const size_t kBlockUnits = 0x800;
const uint64_t kCodeEnd = 0x100000000ull;  // past every 32-bit unit

// The engine's classes as sets of general categories (Tcl numbering); its
// own tables give exactly these over U+0000-U+FFFF. Ignoring case, lower
// and upper stand for alpha, as in the engine.
struct ClassDef {
  const char* name;
  uint32_t cats;
};
const uint32_t kCatAlpha = 0x3E;  // Lu Ll Lt Lm Lo
const uint32_t kCatDigit = 1u << kUniNd;
const uint32_t kCatGraph = (((1u << 12) - 1) & ~1u) | (0x7FFu << kUniPc);
const ClassDef kClasses[] = {
    {"alpha", kCatAlpha},
    {"digit", kCatDigit},
    {"alnum", kCatAlpha | kCatDigit},
    {"upper", 1u << kUniLu},
    {"lower", 1u << kUniLl},
    {"punct", 0x7Fu << kUniPc},
    {"graph", kCatGraph},
    {"print", kCatGraph | (7u << kUniZs)},
    {"cntrl", 7u << kUniCc},
    {"space", 7u << kUniZs},
    {"blank", 1u << kUniZs},
    {"xdigit", kCatDigit},
    {"ascii", 0},
};
const int kClassAlpha = 0, kClassDigit = 1, kClassAlnum = 2, kClassUpper = 3, kClassLower = 4,
          kClassSpace = 9;

int Category(uint32_t c) {
  if (c > 0x10FFFF) return kUniCn;
  return GetUniCharCategory(static_cast<wchar_t>(c));
}

uint32_t LowerAbove(uint32_t c) {
  for (size_t i = 0; i < g_regExCaseRunCount; ++i) {
    const RegExCaseRun& r = g_regExCaseRuns[i];
    if (c >= r.first && c <= r.last) return c + r.delta;
  }
  return c;
}

uint32_t UpperAbove(uint32_t c) {
  for (size_t i = 0; i < g_regExCaseRunCount; ++i) {
    const RegExCaseRun& r = g_regExCaseRuns[i];
    if (c >= r.first + r.delta && c <= r.last + r.delta) return c - r.delta;
  }
  return c;
}

inline bool IsHex(uint32_t c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline uint32_t HexVal(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
inline bool IsAsciiAlnum(uint32_t c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// One element of a bracket expression.
struct Item {
  enum { kChar, kRange, kClass, kRaw } kind;
  uint32_t lo, hi;  // kChar: lo; kRange: lo..hi
  int cls;          // kClass
  size_t b, e;      // its text in the pattern
  bool esc;         // a value given by an escape
};

// A set of the pattern: a bracket expression's positive content, a class
// escape, or a character of the block.
struct SetSpec {
  std::vector<Item> items;
  bool single;  // one character of the pattern: its kind holds one unit
};

// What the engine gets, in order: units, or the block units of a set.
struct Piece {
  std::vector<uint16_t> units;
  long set;  // -1: units only
};

// An escape of the advanced syntax.
struct Escape {
  enum { kValue, kClass, kBackRef, kOther } kind;
  uint32_t value;
  int cls;
  bool neg;
  size_t end;
};

class CRewriter {
 public:
  CRewriter(const std::vector<uint32_t>& p, uint32_t cflags, bool wide)
      : m_p(p), m_n(p.size()), m_bWide(wide) {
    m_bAre = (cflags & kReAdvF) != 0;
    m_bEre = (cflags & kReExtended) != 0;
    m_bLiteral = (cflags & kReQuote) != 0;
    m_bExpanded = (cflags & kReExpanded) != 0;
    m_bFold = (cflags & kReIcase) != 0;
  }

  int Run(std::vector<uint16_t>& out, CWideUnits* wide);

 private:
  void Verb(size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) Put(SourceUnit(m_p[i]));
  }
  uint16_t SourceUnit(uint32_t c) const {
    if (!m_bWide) return c < 0x80 ? static_cast<uint16_t>(c) : static_cast<uint16_t>(kNarrowHighBase + c);
    return NeedsBlock(c) ? 0xFFFD : static_cast<uint16_t>(c);  // only in comments
  }
  void Put(uint16_t u) {
    if (m_pieces.empty() || m_pieces.back().set >= 0) m_pieces.push_back(Piece{{}, -1});
    m_pieces.back().units.push_back(u);
  }
  void PutSet(size_t set) { m_pieces.push_back(Piece{{}, static_cast<long>(set)}); }
  void PutChar(uint32_t c) {  // a character of the block, outside brackets
    SetSpec s;
    s.single = true;
    s.items.push_back(Item{Item::kChar, c, c, 0, 0, 0, false});
    m_sets.push_back(s);
    PutSet(m_sets.size() - 1);
  }
  // A value inside brackets, safe in any position.
  void PutBracketChar(uint32_t v) {
    if (v == '-' || v == ']' || v == '^' || v == '[' || v == '\\') {
      Put('[');
      Put('.');
      Put(static_cast<uint16_t>(v));
      Put('.');
      Put(']');
    } else {
      Put(static_cast<uint16_t>(v));
    }
  }
  uint16_t NarrowValue(uint32_t v) const {
    return v < 0x80 ? static_cast<uint16_t>(v)
                    : v <= 0xFF ? static_cast<uint16_t>(kNarrowHighBase + v) : kNoByte;
  }

  void Leading(size_t& i);
  Escape ParseEscape(size_t i) const;
  int Bracket(size_t& i);
  void ClassEscape(const Escape& e);
  int Kinds(CWideUnits& wide);
  bool Has(const SetSpec& s, uint32_t c) const;

  const std::vector<uint32_t>& m_p;
  size_t m_n;
  bool m_bWide;
  bool m_bAre = false, m_bEre = false, m_bLiteral = false, m_bExpanded = false, m_bFold = false;
  bool m_bBackRefs = false;
  size_t m_nGroups = 0;  // capturing groups opened so far
  std::vector<Piece> m_pieces;
  std::vector<SetSpec> m_sets;
  std::vector<std::vector<bool> > m_kindSets;  // per kind: in which distinct sets
  std::vector<size_t> m_canon;                 // per set: its distinct set
};

// Directors and the embedded options of an advanced pattern's head.
void CRewriter::Leading(size_t& i) {
  const auto at = [this](size_t k, char c) { return k < m_n && m_p[k] == static_cast<uint32_t>(c); };
  if (m_bLiteral) return;
  if (at(0, '*') && at(1, '*') && at(2, '*')) {
    if (at(3, '=')) {
      m_bLiteral = true;
      i = 4;
    } else if (at(3, ':')) {
      m_bAre = m_bEre = true;
      i = 4;
    } else {
      return;
    }
    Verb(0, i);
  }
  if (!m_bAre || !at(i, '(') || !at(i + 1, '?')) return;
  size_t k = i + 2;
  while (k < m_n && m_p[k] < 0x80 && ((m_p[k] | 0x20) >= 'a' && (m_p[k] | 0x20) <= 'z')) ++k;
  if (!at(k, ')')) return;
  for (size_t j = i + 2; j < k; ++j) {
    switch (m_p[j]) {
      case 'b': m_bAre = m_bEre = false; break;
      case 'e': m_bAre = false; m_bEre = true; break;
      case 'q': m_bLiteral = true; break;
      case 'x': m_bExpanded = true; break;
      case 't': m_bExpanded = false; break;
      case 'i': m_bFold = true; break;
      case 'c': m_bFold = false; break;
      default: break;
    }
  }
  Verb(i, k + 1);
  i = k + 1;
}

// The escape at i (a backslash) of the advanced syntax, read as the engine
// reads it.
Escape CRewriter::ParseEscape(size_t i) const {
  Escape r{Escape::kOther, 0, 0, false, std::min(i + 2, m_n)};
  if (i + 1 >= m_n) return r;
  const uint32_t c = m_p[i + 1];
  const auto value = [&r](uint32_t v, size_t end) {
    r.kind = Escape::kValue;
    r.value = v;
    r.end = end;
  };
  const auto digits = [this](size_t from, size_t most, uint32_t base, uint32_t& v) {
    size_t k = from;
    v = 0;
    // as the engine: no further digit once the value passes 0x10FFF
    while (k < m_n && k - from < most && v <= 0x10FFF &&
           (base == 16 ? IsHex(m_p[k]) : m_p[k] >= '0' && m_p[k] < '0' + base)) {
      v = v * base + (base == 16 ? HexVal(m_p[k]) : m_p[k] - '0');
      ++k;
    }
    return k;
  };
  uint32_t v = 0;
  size_t k;
  switch (c) {
    case 'a': value(7, i + 2); break;
    case 'b': value(8, i + 2); break;
    case 'B': value('\\', i + 2); break;
    case 'e': value(27, i + 2); break;
    case 'f': value(12, i + 2); break;
    case 'n': value(10, i + 2); break;
    case 'r': value(13, i + 2); break;
    case 't': value(9, i + 2); break;
    case 'v': value(11, i + 2); break;
    case 'c':
      if (i + 2 < m_n) value(m_p[i + 2] & 037, i + 3);
      break;
    case 'x':
    case 'u':
    case 'U':
      k = digits(i + 2, c == 'x' ? 2 : c == 'u' ? 4 : 8, 16, v);
      if (k > i + 2) value(v, k);
      break;
    case 'd': case 's': case 'w': case 'D': case 'S': case 'W':
      r.kind = Escape::kClass;
      r.cls = (c | 0x20) == 'd' ? kClassDigit : (c | 0x20) == 's' ? kClassSpace : kClassAlnum;
      r.neg = c < 'a';
      break;
    case '0':
      k = digits(i + 1, 3, 8, v);
      if (v > 0xFF) {
        --k;
        v >>= 3;
      }
      value(v, k);
      break;
    default:
      if (c >= '1' && c <= '9') {
        // a back-reference when one digit or no more than the groups so
        // far, else an octal value
        k = digits(i + 1, 255, 10, v);
        if (k == i + 2 || v <= m_nGroups) {
          r.kind = Escape::kBackRef;
          r.end = k;
          break;
        }
        k = digits(i + 1, 3, 8, v);
        if (k == i + 1) break;
        if (v > 0xFF) {
          --k;
          v >>= 3;
        }
        value(v, k);
      } else if (!IsAsciiAlnum(c)) {
        value(c, i + 2);
      }
      break;
  }
  return r;
}

// \d \s \w and their negations outside brackets, as bracket expressions
// that also hold the block units.
void CRewriter::ClassEscape(const Escape& e) {
  SetSpec s;
  s.single = false;
  s.items.push_back(Item{Item::kClass, 0, 0, e.cls, 0, 0, false});
  m_sets.push_back(s);
  Put('[');
  if (e.neg) Put('^');
  const char* t = e.cls == kClassDigit ? "[:digit:]" : e.cls == kClassSpace ? "[:space:]"
                                                                             : "[:alnum:]_";
  for (; *t; ++t) Put(static_cast<uint16_t>(*t));
  PutSet(m_sets.size() - 1);
  Put(']');
}

// The bracket expression at i; i moves past it.
int CRewriter::Bracket(size_t& i) {
  const size_t start = i;
  size_t j = i + 1;
  bool neg = false;
  if (j < m_n && m_p[j] == '^') {
    neg = true;
    ++j;
  }
  std::vector<Item> items;
  bool first = true;
  // one element: a character (value known) or a class, or text kept as is
  const auto element = [this, &first](size_t at, Item& it) -> size_t {
    it = Item{Item::kChar, m_p[at], m_p[at], 0, at, at + 1, false};
    if (m_p[at] == '[' && at + 1 < m_n &&
        (m_p[at + 1] == ':' || m_p[at + 1] == '.' || m_p[at + 1] == '=')) {
      const uint32_t d = m_p[at + 1];
      size_t m = at + 2;
      while (m + 1 < m_n && !(m_p[m] == d && m_p[m + 1] == ']')) ++m;
      if (m + 1 >= m_n) return 0;
      it.e = m + 2;
      if (d == ':') {
        it.kind = Item::kRaw;
        for (size_t c = 0; c < sizeof(kClasses) / sizeof(kClasses[0]); ++c) {
          const char* nm = kClasses[c].name;
          size_t q = at + 2;
          while (*nm && q < m && m_p[q] == static_cast<uint32_t>(*nm)) {
            ++nm;
            ++q;
          }
          if (!*nm && q == m) {
            it.kind = Item::kClass;
            it.cls = static_cast<int>(c);
          }
        }
      } else if (m == at + 3) {
        it.lo = it.hi = m_p[at + 2];  // a single character names itself
      } else {
        it.kind = Item::kRaw;
      }
      return it.e;
    }
    if (m_bAre && m_p[at] == '\\') {
      Escape e = ParseEscape(at);
      it.e = e.end;
      if (e.kind == Escape::kValue) {
        it.lo = it.hi = e.value;
        it.esc = true;
      } else if (e.kind == Escape::kClass && !e.neg) {
        it.kind = Item::kClass;
        it.cls = e.cls;
      } else {
        it.kind = Item::kRaw;
      }
      return it.e;
    }
    return at + 1;
  };
  for (;;) {
    if (j >= m_n) break;
    if (m_p[j] == ']' && !first) break;
    Item it;
    size_t e = element(j, it);
    if (e == 0) {
      j = m_n;
      break;
    }
    if (it.kind == Item::kChar && e + 1 < m_n && m_p[e] == '-' && m_p[e + 1] != ']') {
      Item hi;
      size_t e2 = element(e + 1, hi);
      if (e2 == 0) {
        j = m_n;
        break;
      }
      if (hi.kind == Item::kChar) {
        it.kind = Item::kRange;
        it.hi = hi.lo;
        it.esc = it.esc || hi.esc;
      } else {
        it.kind = Item::kRaw;
      }
      it.e = e = e2;
    }
    items.push_back(it);
    first = false;
    j = e;
  }
  if (j >= m_n) {  // unbalanced: the engine says so
    Verb(start, m_n);
    i = m_n;
    return 0;
  }
  i = j + 1;
  bool render = false;
  for (const Item& it : items) {
    if (m_bWide) {
      render = render || it.kind == Item::kClass ||
               (it.kind == Item::kChar && NeedsBlock(it.lo)) ||
               (it.kind == Item::kRange && it.hi >= 0xD800);
    } else {
      render = render || ((it.kind == Item::kChar || it.kind == Item::kRange) && it.esc);
    }
    if (it.kind == Item::kRange && it.lo > it.hi && (m_bWide ? it.hi >= 0xD800 : it.esc))
      return 11;  // REG_ERANGE
  }
  if (!render) {
    Verb(start, i);
    return 0;
  }
  Put('[');
  if (neg) Put('^');
  bool any = false;
  for (const Item& it : items) {
    switch (it.kind) {
      case Item::kChar:
        if (m_bWide) {
          if (NeedsBlock(it.lo)) continue;
          PutBracketChar(it.lo);
        } else if (it.lo < 0x80) {
          PutBracketChar(it.lo);
        } else {
          Put(NarrowValue(it.lo));
        }
        break;
      case Item::kRange:
        if (m_bWide) {
          // the parts below and above the surrogate block
          const uint32_t parts[2][2] = {{it.lo, std::min<uint32_t>(it.hi, 0xD7FF)},
                                        {std::max<uint32_t>(it.lo, 0xE000),
                                         std::min<uint32_t>(it.hi, 0xFFFF)}};
          bool put = false;
          for (const auto& pr : parts) {
            if (pr[0] > pr[1]) continue;
            PutBracketChar(pr[0]);
            if (pr[1] != pr[0]) {
              Put('-');
              PutBracketChar(pr[1]);
            }
            put = true;
          }
          if (!put) continue;
        } else {
          if (it.lo > 0xFF) continue;
          const uint16_t lo = NarrowValue(it.lo);
          const uint16_t hi = it.hi > 0xFF ? 0xF7FF : NarrowValue(it.hi);
          if (lo < 0x80) PutBracketChar(lo); else Put(lo);
          Put('-');
          if (hi < 0x80) PutBracketChar(hi); else Put(hi);
        }
        break;
      default:
        Verb(it.b, it.e);
        break;
    }
    any = true;
  }
  if (m_bWide) {
    SetSpec s;
    s.items.swap(items);
    s.single = false;
    m_sets.push_back(s);
    PutSet(m_sets.size() - 1);
  } else if (!any) {
    Put(kNoByte);
  }
  Put(']');
  return 0;
}

int CRewriter::Run(std::vector<uint16_t>& out, CWideUnits* wide) {
  size_t i = 0;
  Leading(i);
  while (i < m_n) {
    const uint32_t c = m_p[i];
    if (m_bLiteral) {
      if (m_bWide && NeedsBlock(c)) PutChar(c); else Put(SourceUnit(c));
      ++i;
      continue;
    }
    if (m_bWide && NeedsBlock(c)) {
      PutChar(c);
      ++i;
      continue;
    }
    if (c == '[') {
      int rc = Bracket(i);
      if (rc != 0) return rc;
      continue;
    }
    if (c == '#' && m_bExpanded) {
      size_t e = i;
      while (e < m_n && m_p[e] != '\n') ++e;
      Verb(i, e);
      i = e;
      continue;
    }
    if (c == '(' && m_bAre && i + 2 < m_n && m_p[i + 1] == '?' && m_p[i + 2] == '#') {
      // a comment, to its first ")" or the end: no bracket, escape or group
      size_t e = i + 3;
      while (e < m_n && m_p[e] != ')') ++e;
      e = std::min(e + 1, m_n);
      Verb(i, e);
      i = e;
      continue;
    }
    if (c == '(') {
      if (!(i + 1 < m_n && m_p[i + 1] == '?')) ++m_nGroups;
      Verb(i, i + 1);
      ++i;
      continue;
    }
    if (c != '\\') {
      Verb(i, i + 1);
      ++i;
      continue;
    }
    if (!m_bAre) {
      // a plain character, or one of the basic syntax's own escapes
      if (i + 1 < m_n) {
        const uint32_t d = m_p[i + 1];
        if (d >= '1' && d <= '9') m_bBackRefs = true;
        if (d == '(' && !m_bEre) ++m_nGroups;
        if (m_bWide && NeedsBlock(d)) {
          PutChar(d);
          i += 2;
          continue;
        }
      }
      size_t e = std::min(i + 2, m_n);
      Verb(i, e);
      i = e;
      continue;
    }
    Escape e = ParseEscape(i);
    if (e.kind == Escape::kBackRef) m_bBackRefs = true;
    if (e.kind == Escape::kValue && m_bWide && NeedsBlock(e.value)) {
      PutChar(e.value);
    } else if (e.kind == Escape::kValue && !m_bWide && e.value >= 0x80) {
      Put(NarrowValue(e.value));
    } else if (e.kind == Escape::kClass && m_bWide) {
      ClassEscape(e);
    } else {
      Verb(i, e.end);
    }
    i = e.end;
  }
  if (m_bWide) {
    int rc = Kinds(*wide);
    if (rc != 0) return rc;
  }
  // the block units of each set, runs merged
  out.clear();
  for (const Piece& pc : m_pieces) {
    if (pc.set < 0) {
      out.insert(out.end(), pc.units.begin(), pc.units.end());
      continue;
    }
    const SetSpec& s = m_sets[static_cast<size_t>(pc.set)];
    if (s.single) {
      out.push_back(wide->FixedUnit(s.items[0].lo));
      continue;
    }
    std::vector<std::pair<uint32_t, uint32_t> > runs;
    for (size_t k = 0; k < m_kindSets.size(); ++k) {
      if (!m_kindSets[k][m_canon[static_cast<size_t>(pc.set)]]) continue;
      const CWideUnits::Kind& kd = wide->m_kinds[k];
      if (!runs.empty() && runs.back().second + 1 == kd.base)
        runs.back().second = kd.base + kd.count - 1u;
      else
        runs.emplace_back(kd.base, kd.base + kd.count - 1u);
    }
    for (const auto& r : runs) {
      out.push_back(static_cast<uint16_t>(r.first));
      if (r.second != r.first) {
        out.push_back('-');
        out.push_back(static_cast<uint16_t>(r.second));
      }
    }
  }
  return 0;
}

// Membership of a code point in a set's positive content.
bool CRewriter::Has(const SetSpec& s, uint32_t c) const {
  int cat = -1;
  for (const Item& it : s.items) {
    ++t_rewriteWork;
    switch (it.kind) {
      case Item::kChar:
        if (c == it.lo) return true;
        break;
      case Item::kRange:
        if (c >= it.lo && c <= it.hi) return true;
        break;
      case Item::kClass: {
        if (cat < 0) cat = Category(c);
        int cls = it.cls;
        if (m_bFold && (cls == kClassUpper || cls == kClassLower)) cls = kClassAlpha;
        if ((kClasses[cls].cats >> cat) & 1u) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// Cuts the block's code points into kinds of equal membership and gives
// each kind its units.
int CRewriter::Kinds(CWideUnits& w) {
  w.Clear();
  w.m_bFold = m_bFold;
  std::vector<uint64_t> bp = {0xD800, 0xE000, 0x10000, 0x110000, kCodeEnd};
  bool classes = false;
  for (const SetSpec& s : m_sets) {
    for (const Item& it : s.items) {
      if (it.kind == Item::kChar || it.kind == Item::kRange) {
        bp.push_back(it.lo);
        bp.push_back(static_cast<uint64_t>(it.hi) + 1);
      } else if (it.kind == Item::kClass) {
        classes = true;
      }
    }
  }
  if (classes)
    for (size_t k = 0; k < g_uniCatSuppCount; ++k) bp.push_back(g_uniCatSupp[k].first);
  if (m_bFold) {
    // each cased letter on its own: its kind also holds its other case
    for (size_t k = 0; k < g_regExCaseRunCount; ++k) {
      const RegExCaseRun& r = g_regExCaseRuns[k];
      for (uint64_t c = r.first; c <= r.last; ++c) {
        bp.push_back(c);
        bp.push_back(c + 1);
        bp.push_back(c + r.delta);
        bp.push_back(c + r.delta + 1);
      }
    }
  }
  t_rewriteWork += bp.size();
  std::sort(bp.begin(), bp.end());
  bp.erase(std::unique(bp.begin(), bp.end()), bp.end());

  // Sets of the same items have the same members: one of them is tested.
  std::map<std::vector<uint64_t>, size_t> distinct;
  std::vector<const SetSpec*> sets;
  size_t singles = 0;
  m_canon.clear();
  for (const SetSpec& st : m_sets) {
    std::vector<uint64_t> key(1, st.single);
    t_rewriteWork += 1 + st.items.size();
    for (const Item& it : st.items)
      key.insert(key.end(), {static_cast<uint64_t>(it.kind), it.lo, it.hi,
                             static_cast<uint64_t>(it.cls)});
    auto ins = distinct.emplace(key, sets.size());
    if (ins.second) {
      sets.push_back(&st);
      singles += st.single;
    }
    m_canon.push_back(ins.first->second);
  }
  // Each character of the pattern is a kind of its own; and the work is
  // bounded for a hostile pattern.
  const size_t nsets = sets.size();
  if (singles >= kBlockUnits || nsets * bp.size() > 20000000) return kReTooManyAstral;
  std::map<std::vector<bool>, uint32_t> ids;
  std::vector<uint64_t> pop;
  std::vector<bool> single;
  m_kindSets.clear();
  for (size_t k = 0; k + 1 < bp.size(); ++k) {
    const uint64_t lo = bp[k], hi = bp[k + 1];
    if (lo < 0xD800 || (lo >= 0xE000 && lo < 0x10000) || lo >= kCodeEnd) continue;
    const uint32_t c = static_cast<uint32_t>(lo);
    const uint32_t up = m_bFold ? UpperAbove(c) : c;
    std::vector<bool> sig(nsets);
    t_rewriteWork += nsets;
    for (size_t s = 0; s < nsets; ++s)
      sig[s] = Has(*sets[s], c) || (up != c && Has(*sets[s], up));
    auto ins = ids.emplace(sig, static_cast<uint32_t>(m_kindSets.size()));
    const uint32_t id = ins.first->second;
    if (ins.second) {
      m_kindSets.push_back(sig);
      pop.push_back(0);
      single.push_back(false);
    }
    pop[id] += hi - lo;
    for (size_t s = 0; s < nsets; ++s)
      if (sig[s] && sets[s]->single) single[id] = true;
    if (w.m_segs.empty() || w.m_segs.back().kind != id) w.m_segs.push_back({lo, id});
  }

  const size_t n = m_kindSets.size();
  if (n > kBlockUnits) return kReTooManyAstral;
  // One unit per kind, unless a back-reference may compare two characters
  // of one kind: then the block is shared out, the smallest kinds first
  // and whole, the others evenly.
  std::vector<uint64_t> cap(n, 1);
  if (m_bBackRefs) {
    const auto want = [&](size_t g) { return single[g] ? uint64_t(1) : pop[g]; };
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return want(a) < want(b); });
    uint64_t budget = kBlockUnits;
    for (size_t r = 0; r < n; ++r) {
      const size_t g = order[r];
      cap[g] = std::min<uint64_t>(want(g), budget / (n - r));
      budget -= cap[g];
    }
  }
  uint32_t base = kBlockBase;
  for (size_t g = 0; g < n; ++g) {
    w.m_kinds.push_back({static_cast<uint16_t>(base), static_cast<uint16_t>(cap[g])});
    base += static_cast<uint32_t>(cap[g]);
    if (cap[g] > 1) w.m_bDynamic = true;
  }
  return 0;
}

}  // namespace

uint32_t CWideUnits::Key(uint32_t c) const { return m_bFold ? LowerAbove(c) : c; }

uint32_t CWideUnits::KindOf(uint32_t key) const {
  auto it = std::upper_bound(m_segs.begin(), m_segs.end(), static_cast<uint64_t>(key),
                             [](uint64_t v, const Seg& s) { return v < s.first; });
  return it == m_segs.begin() ? 0 : (it - 1)->kind;
}

uint16_t CWideUnits::Unit(uint32_t c, CUnitState* st) const {
  if (m_kinds.empty()) return 0xFFFD;  // a pattern not rewritten (a test's)
  const uint32_t key = Key(c);
  const uint32_t id = KindOf(key);
  const Kind& k = m_kinds[id];
  if (k.count == 1 || !st) return k.base;
  auto it = st->given.find(key);
  if (it != st->given.end()) return it->second;
  if (st->used.size() < m_kinds.size()) st->used.resize(m_kinds.size(), 0);
  if (st->used[id] >= k.count) {
    st->overflow = true;
    return k.base;
  }
  const uint16_t u = static_cast<uint16_t>(k.base + st->used[id]++);
  st->given.emplace(key, u);
  return u;
}

int RewritePattern(const char* p, size_t n, uint32_t cflags, std::vector<uint16_t>& out) {
  t_rewriteWork += n;
  std::vector<uint32_t> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(p[i]);
  CRewriter rw(src, cflags, false);
  return rw.Run(out, nullptr);
}

int RewritePattern(const wchar_t* p, size_t n, uint32_t cflags, std::vector<uint16_t>& out,
                   CWideUnits& wide) {
  t_rewriteWork += n;
  std::vector<uint32_t> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint32_t>(p[i]);
  CRewriter rw(src, cflags, true);
  return rw.Run(out, &wide);
}

}  // namespace IMPL
}  // namespace Vorn
