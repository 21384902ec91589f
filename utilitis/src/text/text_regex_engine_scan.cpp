// The pattern's pre-scans: its cost to the engine, and what windows and sequences need of it.
#include "text/text_regex_engine_impl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace Vorn {
namespace IMPL {
namespace {

inline bool IsAsciiDigit(uint16_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(uint16_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether a pattern's unit is the start of a quantifier.
inline bool IsQuantifier(uint16_t c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// The units of an advanced escape at u[i] that no other unit may split:
// "\c" takes the character after it, whatever it is ("\c]" is one).
inline size_t EscapeUnits(const uint16_t* u, size_t n, size_t i) {
  return i + 1 < n && u[i + 1] == 'c' ? 3 : 2;
}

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
    j += adv && u[j] == '\\' ? EscapeUnits(u, n, j) : 1;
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

// The engine's flags of a subexpression, as far as they decide recursion.
const uint32_t kFLonger = 1, kFShorter = 2, kFMixed = 4, kFCap = 8, kFBackr = 16;
inline uint32_t UpFlags(uint32_t f) {
  return (f & ~(kFLonger | kFShorter)) | ((f & kFLonger) && (f & kFShorter) ? kFMixed : 0u);
}
inline bool Messy(uint32_t f) { return (f & (kFMixed | kFCap | kFBackr)) != 0; }

// The units a span may start with, or more: ASCII ones by bit; above
// ASCII, known ranges, atoms of the pattern that the engine judges (a
// class, a bracket expression or a letter ignoring case: their ASCII units
// too), or all of them (wide).
struct Lead {
  uint64_t bits[2] = {0, 0};
  bool wide = false;
  std::vector<std::pair<uint32_t, uint32_t> > ranges;
  std::vector<std::pair<size_t, size_t> > judged;  // atoms, as units of the pattern
  static const size_t kMaxParts = 32;  // past it, all units above ASCII
  void Add(uint32_t c) { AddRange(c, c); }
  void AddRange(uint32_t lo, uint32_t hi) {
    for (uint32_t v = lo; v <= std::min<uint32_t>(hi, 0x7F); ++v) bits[v >> 6] |= uint64_t(1) << (v & 63);
    if (hi >= 0x80) ranges.emplace_back(std::max<uint32_t>(lo, 0x80), hi);
    Trim();
  }
  void Judge(size_t from, size_t to) {
    judged.emplace_back(from, to);
    Trim();
  }
  void All() {
    bits[0] = bits[1] = ~uint64_t(0);
    wide = true;
    ranges.clear();
    judged.clear();
  }
  bool AnyWide() const { return wide || !ranges.empty() || !judged.empty(); }
  void Merge(const Lead& o) {
    bits[0] |= o.bits[0];
    bits[1] |= o.bits[1];
    wide = wide || o.wide;
    ranges.insert(ranges.end(), o.ranges.begin(), o.ranges.end());
    judged.insert(judged.end(), o.judged.begin(), o.judged.end());
    Trim();
  }
  void Trim() {
    if (wide) ranges.clear();
    if (ranges.size() > kMaxParts) {
      // joined first: a range ignoring case adds one range per variant
      std::sort(ranges.begin(), ranges.end());
      size_t k = 0;
      for (size_t j = 0; j < ranges.size(); ++j) {
        if (k && ranges[j].first <= ranges[k - 1].second + 1)
          ranges[k - 1].second = std::max(ranges[k - 1].second, ranges[j].second);
        else
          ranges[k++] = ranges[j];
      }
      ranges.resize(k);
    }
    if (ranges.size() > kMaxParts) {
      ranges.clear();
      wide = true;
    }
    if (judged.size() > kMaxParts) All();
  }
  // The unit c and, ignoring case, the units the engine matches for it:
  // its lower, upper and title case by the engine's own tables.
  void AddCases(uint16_t c, bool icase) {
    const uint16_t v[4] = {c, static_cast<uint16_t>(icase ? Tcl_UniCharToLower(c) : c),
                           static_cast<uint16_t>(icase ? Tcl_UniCharToUpper(c) : c),
                           static_cast<uint16_t>(icase ? Tcl_UniCharToTitle(c) : c)};
    for (int k = 0; k < 4; ++k)
      if (std::find(v, v + k, v[k]) == v + k) Add(v[k]);
  }
};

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
  ~CCostScan() {
    for (std::unique_ptr<Judged>& j : m_judged)
      if (j->ok) TclReFree(&j->re);
  }
  CCostScan(const CCostScan&) = delete;
  CCostScan& operator=(const CCostScan&) = delete;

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
    m_c.needed = Kept(top);  // see Needs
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
  // repeated no time, so the group's own greedy "?" or "{0,1}" may be made
  // to take it once where it cannot match empty: only matches that fail are
  // left out, so the engine's automaton stops finding them everywhere. The
  // groups stay those of the pattern as written only where the engine's
  // search fails those matches without trace. A failed "?" clears its
  // group, "{1,1}" does not: so the group and the reference lie in one
  // branch, that branch and each group around it not repeated (another
  // round could refer to it), and no later branch of its level or of the
  // levels around it may match a span that the branch holding the group
  // may start (the engine tries the next branch over the same span, and that
  // one would report the group left behind); a branch's reference needs its
  // group, so its spans start as though the group were taken. Not either
  // where the group's own preference is the shortest (taken once, "{1,1}"
  // makes no iteration, it is split from what follows by that preference,
  // not by its quantifier's), nor where a group around the group alone
  // would be split once and for all before the reference fails.
  struct Needs {
    size_t group;
    std::vector<CPatternCost::Edit> edits;
  };
  struct Item {
    bool valid = false, capture = false, backref = false, group = false, nullable = false;
    size_t groupNo = 0;
    size_t firstGroup = 1, lastGroup = 0;  // the groups in it, by number
    std::vector<Needs> needs;  // its own group, if asked for
    std::vector<CPatternCost::Edit> edits;  // that references in it need (see Needs)
    // the units its spans start with (more, never fewer), and whether it
    // may match empty: with each group that a reference needs taken, as
    // its edits so far take them, and as written (see Needs)
    Lead lead[3];
    bool empty[3] = {false, false, false};
    size_t raised = kNone;     // where its own "?" would be made "{1,1}" (see Needs)
    uint32_t flags = 0;
    uint32_t pref = 0;     // its preference as the engine gives it: kFLonger, kFShorter or none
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
    // preference of the last finished branch and of the current one: that
    // of its first item that has one
    uint32_t pref = 0, bPref = 0;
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
    std::vector<Needs> bNeeds;  // of the current branch
    std::vector<CPatternCost::Edit> edits;  // that references in the current branch need
    // the current branch's items up to its first that cannot match empty
    std::vector<Item> bLeads;
    bool bLeadDone = false;
    // the finished branches: their edits, and the units their spans start
    // with (as Item::lead)
    struct Taken {
      std::vector<CPatternCost::Edit> edits;
      Lead lead[3];
      bool empty[3];
      bool others;  // it holds groups its edits do not take
    };
    std::vector<Taken> taken;
    // those whose edits still hold: their spans' starts meet no later
    // branch's, so they are few (one per unit, the ASCII ones)
    std::vector<size_t> live;
    size_t bGroupsAt = 0;  // the groups opened before the current branch
  };
  struct Group {
    bool closed = false, nullable = false;
    bool never = false;  // inside an item repeated no time ("{0}")
    uint64_t states = 0, path = 0;
  };

  static const size_t kNone = static_cast<size_t>(-1);

  // The edits of a level's branches that no later branch undoes (see Needs).
  static std::vector<CPatternCost::Edit> Kept(Level& l) {
    std::vector<CPatternCost::Edit> r;
    for (Level::Taken& t : l.taken) r.insert(r.end(), t.edits.begin(), t.edits.end());
    return r;
  }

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
    if (!l.bPref) l.bPref = it.pref;
    for (Needs& w : it.needs) l.bNeeds.push_back(std::move(w));
    l.edits.insert(l.edits.end(), it.edits.begin(), it.edits.end());
    if (!l.bLeadDone) {
      Item lead;
      for (int v = 0; v < 3; ++v) {
        lead.lead[v] = it.lead[v];
        lead.empty[v] = it.empty[v];
      }
      lead.raised = it.raised;
      l.bLeads.push_back(lead);
      l.bLeadDone = !it.nullable;
    }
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
    // the units the branch's spans start with (see Item::lead)
    Level::Taken b;
    for (int v = 0; v < 3; ++v) {
      b.empty[v] = true;
      for (const Item& it : l.bLeads) {
        b.lead[v].Merge(it.lead[v]);
        bool raised = false;
        for (const CPatternCost::Edit& e : l.edits) raised = raised || (v < 2 && e.from == it.raised);
        if (!it.empty[v] || raised) {
          b.empty[v] = false;
          break;
        }
      }
    }
    // an earlier branch whose span this one may also match is kept as written
    // (one with other groups also where only its form as written may start:
    // the engine may leave those groups behind there, and not where its
    // taken form does not start)
    size_t kept = 0;
    for (size_t k : l.live) {
      Level::Taken& t = l.taken[k];
      const int v = t.others ? 2 : 1;
      if (Meets(t.lead[v], b.lead[0]) || (t.empty[v] && b.empty[0]))
        t.edits.clear();
      else
        l.live[kept++] = k;
    }
    l.live.resize(kept);
    std::vector<size_t> raised;
    for (const CPatternCost::Edit& e : l.edits) raised.push_back(e.from);
    std::sort(raised.begin(), raised.end());
    b.others = m_groups.size() - l.bGroupsAt >
               size_t(std::unique(raised.begin(), raised.end()) - raised.begin());
    l.bGroupsAt = m_groups.size();
    b.edits = std::move(l.edits);
    if (!b.edits.empty()) l.live.push_back(l.taken.size());
    l.taken.push_back(std::move(b));
    l.edits.clear();
    l.bLeads.clear();
    l.bLeadDone = false;
    ++l.alts;
    m_depth += kRegExStackPerBranch;
    l.states = SatAdd(l.states, l.bStates);
    l.path = std::max(l.path, l.bPath);
    l.nullable = l.nullable || l.bNullable;
    l.bStates = l.bPath = 0;
    l.bNeeds.clear();
    l.bNullable = true;
    l.pref = l.bPref;
    l.bPref = 0;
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
    l.bGroupsAt = m_groups.size();
    m_depth += Own(l);
    m_ahead += kind == 3;
    if (m_levels.size() - 1 > kRegExMaxGroupNesting || m_ahead > kRegExMaxLookaheadNesting)
      m_c.nestedTooDeep = true;
    m_c.lookahead = std::max(m_c.lookahead, m_ahead);
    m_c.treeStack = std::max(m_c.treeStack, Depth());
    m_head = 1;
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
    it.pref = l.alts > 1 ? kFLonger : l.pref;  // an alternation prefers the longest
    uint32_t f = UpFlags(l.flags);
    f |= l.alts > 1 ? kFLonger : (l.flags & (kFLonger | kFShorter));
    if (l.alts > 1 && Messy(f)) m_c.messy += l.alts;
    const int kind = l.kind;
    const size_t no = l.groupNo;
    if (m_needed && kind == 1) it.needs.push_back(Needs{no, {}});
    if (kind != 3) it.edits = Kept(l);
    for (const Level::Taken& t : l.taken) {
      const int kept = t.edits.empty() ? 2 : 1;
      it.lead[0].Merge(t.lead[0]);
      it.lead[1].Merge(t.lead[kept]);
      it.lead[2].Merge(t.lead[2]);
      it.empty[0] = it.empty[0] || t.empty[0];
      it.empty[1] = it.empty[1] || t.empty[kept];
      it.empty[2] = it.empty[2] || t.empty[2];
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
    for (Lead& w : it.lead) w.All();
    it.backref = true;
    it.flags = kFBackr;
    m_c.backref = true;
    if (no >= 1 && no <= m_groups.size() && m_groups[no - 1].closed) {
      const Group& g = m_groups[no - 1];
      it.states = SatAdd(g.states, 2);
      it.path = SatAdd(g.path, 2);
      it.nullable = it.empty[0] = it.empty[1] = it.empty[2] = g.nullable;
      m_c.copyPath = std::max(m_c.copyPath, g.path);
      m_c.neverRef = m_c.neverRef || g.never;
    } else {
      it.states = it.path = 2;
    }
    Atom(it);
    Level& l = m_levels.back();
    for (const Needs& w : l.bNeeds)
      if (w.group == no) l.edits.insert(l.edits.end(), w.edits.begin(), w.edits.end());
  }

  // One unit, a bracket expression or a class escape (set), by name or not.
  // What splits the engine's colours: a set, "." and a unit above ASCII (a
  // colour of its own), and, ignoring case, a letter; ignoring case, each
  // counts kIcaseSet.
  void Plain(bool isSet = false, bool isClass = false, uint16_t unit = 0,
             const Lead* lead = nullptr) {
    Item it;
    for (Lead& w : it.lead) {
      if (lead)
        w = *lead;
      else
        w.All();
    }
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
    it.nullable = it.empty[0] = it.empty[1] = it.empty[2] = true;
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
    if (m != 1 || n != 1) {
      it.edits.clear();  // see Needs
      it.lead[1] = it.lead[2];
      it.empty[1] = it.empty[2];
    }
    if (!it.needs.empty() && m == 0) {
      // the group's own (see Needs). An item that may match empty is taken
      // no time over an empty span, and taken once there when made to; a
      // repetition's rounds are cut by its least count: only "?" of items
      // that cannot
      if (!raise || it.nullable || n != 1 || it.pref == kFShorter) {
        it.needs.clear();
      } else {
        it.needs.back().edits.push_back(*raise);
        it.raised = raise->from;
      }
    }
    m_c.copyPath = std::max(m_c.copyPath, it.path);
    // The engine copies the body for a bound past 1 ("x{2,5}": 5 times,
    // "x{3,}": 3), once more where it captures or is messy; "?", "*" and
    // "+" add only empty arcs. A loop lets a walk pass through every state.
    const bool messy = it.capture || it.backref || Messy(UpFlags(it.flags));
    const uint64_t copies = (n >= 2 ? n : n == 0 && m >= 2 ? m : 1) + (messy ? 1 : 0);
    it.states = SatAdd(SatMul(it.states, copies), 2);
    it.path = copies > 1 || n == 0 ? it.states : SatAdd(it.path, 2);
    if (m == 0) it.nullable = it.empty[0] = it.empty[1] = it.empty[2] = true;
    it.bounds = it.nullable ? SatMul(it.bounds, copies) : 0;
    it.classes = SatMul(it.classes, copies);
    it.sets = SatMul(it.sets, copies);
    if (pref) it.flags |= greedy ? kFLonger : kFShorter;
    if (pref) it.pref = greedy ? kFLonger : kFShorter;
  }

  // Past what the engine skips at u[j] before a token: in expanded syntax,
  // white space (its own test) and "#" comments to the line's end. Not
  // inside an escape, a bracket expression or a "(?" prefix, nor between a
  // quantifier and its "?": each of those it reads as one.
  size_t Skip(size_t j) const {
    while (m_expanded && j < m_n) {
      if (Tcl_UniCharIsSpace(m_u[j])) {
        ++j;
      } else if (m_u[j] == '#') {
        while (j < m_n && m_u[j] != '\n') ++j;
      } else {
        break;
      }
    }
    return j;
  }

  // Whether u[j] is, past what is skipped, the end of the pattern or of a
  // basic expression's group.
  bool BasicEnd(size_t j) const {
    j = Skip(j);
    return j >= m_n || (m_u[j] == '\\' && j + 1 < m_n && m_u[j + 1] == ')');
  }

  // A bound as read: m to n repeats (n 0: no upper count, or one of 0).
  struct Count {
    uint64_t m = 0, n = 0;
    bool comma = false;    // "{m,}" or "{m,n}": a preference of its own
    bool zeroMax = false;  // an upper count of 0 ("{0,0}")
    size_t commaAt = 0;
  };

  // Reads "{m}", "{m,}" or "{m,n}" from u[i] ("\{...\}" of a BRE from the
  // backslash), each of its tokens past what the engine skips ("{1 0}" is
  // ten); false when it is not one. i ends on its last unit.
  bool Bound(size_t& i, Count& c) {
    size_t j = i + (m_ere ? 1 : 2);
    auto num = [&](uint64_t& v) {
      bool digits = false;
      v = 0;
      for (j = Skip(j); j < m_n && IsAsciiDigit(m_u[j]); j = Skip(j + 1)) {
        v = std::min<uint64_t>(v * 10 + (m_u[j] - '0'), 1000);
        digits = true;
      }
      return digits;
    };
    if (!num(c.m)) return false;
    c.n = c.m;
    if (j < m_n && m_u[j] == ',') {
      c.comma = true;
      c.commaAt = j++;
      if (num(c.n))
        c.zeroMax = c.n == 0;
      else
        c.n = 0;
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
    // what matches nothing: what expanded syntax skips (see Skip), and a
    // comment "(?#...)" (to its first ")")
    const size_t past = Skip(i);
    if (past > i) {
      i = past - 1;
      return;
    }
    // in basic syntax: whether this is the first token of the expression or
    // of a group, or the first past its leading "^" (see m_head)
    const int head = m_head;
    m_head = 0;
    if (m_adv && c == '(' && i + 2 < m_n && m_u[i + 1] == '?' && m_u[i + 2] == '#') {
      i += 2;
      while (i + 1 < m_n && m_u[i + 1] != ')') ++i;
      if (i + 1 < m_n)
        ++i;
      else
        m_c.openComment = true;
      return;
    }
    if (c == '\\') {
      if (i + 1 >= m_n) return;
      const uint16_t d = m_u[++i];
      if (!m_ere) {
        if (d == '(') return Open(1);
        if (d == ')') return Close();
        if (d == '{') {
          Count b;
          size_t j = i - 1;
          if (Bound(j, b)) {
            i = j;
            return Quantify(b.m, b.n, b.comma, true, nullptr,
                            b.m == 0 && (!b.comma || b.zeroMax));
          }
          return Plain();
        }
      } else if (!m_adv) {
        return Plain(false, false, d);  // an extended expression has no escapes: the unit itself
      }
      if (d >= '1' && d <= '9') {
        size_t no = d - '0';
        if (m_adv) {
          // as the engine reads it: a reference when one digit, or when the
          // whole run's number names a group opened so far; else an octal
          // escape of up to three digits (to 0377)
          size_t j = i + 1, v = no;
          for (; j < m_n && IsAsciiDigit(m_u[j]); ++j) v = std::min<size_t>(v * 10 + (m_u[j] - '0'), 100000);
          if (j > i + 1 && v > m_groups.size()) {
            size_t k = i, o = 0;
            for (; k < m_n && k < i + 3 && m_u[k] >= '0' && m_u[k] <= '7'; ++k) o = o * 8 + (m_u[k] - '0');
            if (o > 0xFF) {
              --k;
              o >>= 3;
            }
            Lead lead;
            if (k == i)
              lead.All();  // "\8": the engine refuses it
            else
              lead = UnitLead(static_cast<uint16_t>(o));
            i = std::max(k, i + 1) - 1;
            return Plain(false, false, 0, &lead);
          }
          i = j - 1;
          no = v;
        }
        return Backref(no);
      }
      if (m_adv && (d == 'A' || d == 'Z' || d == 'm' || d == 'M' || d == 'y' || d == 'Y'))
        return Constraint(d == 'y' || d == 'Y');
      if (m_adv && d == 'c' && i + 1 < m_n) {
        // the character of the low five bits of the one after it, whatever
        // that is ("\c(" is a backspace)
        const Lead lead = UnitLead(m_u[++i] & 037);
        return Plain(false, false, 0, &lead);
      }
      const size_t from = i - 1;
      uint32_t hex = 0;
      if (m_adv && (d == 'x' || d == 'u' || d == 'U')) {
        // as many digits as the engine reads: "\x414" is "A4"
        const size_t most = d == 'x' ? 2 : d == 'u' ? 4 : 8;
        for (size_t k = 0; k < most && i + 1 < m_n && IsHexDigit(m_u[i + 1]); ++k) {
          const uint16_t h = m_u[++i] | 0x20;
          hex = hex << 4 | (h <= '9' ? h - '0' : h - 'a' + 10);
        }
      } else if (m_adv && d == '0') {
        // "\0" and up to two octal digits more: "\0101" is a backspace, "1"
        for (size_t k = 0; k < 2 && i + 1 < m_n && m_u[i + 1] >= '0' && m_u[i + 1] <= '7'; ++k)
          hex = hex << 3 | (m_u[++i] - '0');
      }
      const bool cls = m_adv && d > 0 && d < 0x80 && std::strchr("dswDSW", static_cast<char>(d));
      Lead lead;
      const char* const named = "a\ab\be\x1B" "f\fn\nr\rt\tv\vB\\";  // characters by letter
      const char* const letter =
          d > 0 && d < 0x80 && IsAsciiAlpha(d) ? std::strchr(named, static_cast<char>(d)) : nullptr;
      if (m_adv && (((d == 'x' || d == 'u') && i > from + 1) || d == '0'))
        lead = UnitLead(static_cast<uint16_t>(hex));
      else if (m_adv && letter && (letter - named) % 2 == 0)
        lead = UnitLead(static_cast<uint8_t>(letter[1]));
      else if (m_adv && d > 0 && d < 0x80 && std::strchr("dswDSWU", static_cast<char>(d)))
        lead.Judge(from, i + 1);  // a class, or a character the engine names
      else if (!m_adv || IsAsciiDigit(d) || IsAsciiAlpha(d))
        lead.All();
      else
        lead = UnitLead(d);
      return Plain(cls, cls, 0, &lead);
    }
    if (c == '[') {
      const size_t e = BracketEnd(m_u, m_n, i, m_adv);
      if (e == 0 && i + 3 < m_n && m_u[i + 1] == '[' && m_u[i + 2] == ':') {
        i += 6;  // a word bound
        return Constraint(false);
      }
      bool named = false;  // a character class by name
      for (size_t k = i + 1; k + 1 < e; ++k) named = named || (m_u[k] == '[' && m_u[k + 1] == ':');
      const Lead lead = BracketLead(i, e);
      if (e) i = e - 1;
      return Plain(true, named, 0, &lead);
    }
    if (c == '^' || c == '$') {
      // basic syntax: "^" is an anchor only first, "$" only last, in the
      // expression or a group; elsewhere each is a character
      if (m_ere || (c == '^' ? head == 1 : BasicEnd(i + 1))) {
        if (c == '^') m_head = 2;
        return Constraint(false);
      }
      const Lead lead = UnitLead(c);
      return Plain(false, false, c, &lead);
    }
    // basic syntax: a "*" first, or past the leading "^", is a character
    const bool star = c == '*' && (m_ere || (m_levels.back().pending.valid && head == 0));
    if (star || (m_ere && (c == '+' || c == '?' || c == '{'))) {
      const size_t at = i;
      uint64_t m = 0, n = 0;
      bool pref = true;
      if (c == '+') m = 1;
      if (c == '?') n = 1;
      Count b;
      if (c == '{') {
        size_t j = i;
        if (!Bound(j, b)) return Plain();
        i = j;
        m = b.m;
        n = b.n;
        pref = b.comma;
      }
      // what makes "?" or "{0,1}" take its item once: "{1,1}" (a "?" that
      // follows stays); of a bound, its lower count and what is skipped
      // around it become "1"
      CPatternCost::Edit raise{at, at + 1, "{1,1}"};
      if (c == '{') raise = CPatternCost::Edit{at + 1, b.commaAt, "1"};
      const bool once = m == 0 && n == 1 && (c == '?' || c == '{');
      const bool never = c == '{' && m == 0 && (!b.comma || b.zeroMax);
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
    Lead lead;
    if (c == '.')
      lead.All();
    else
      lead = UnitLead(c);
    Plain(false, false, c, &lead);
  }

  // The units that match the unit c: ignoring case, its case variants
  // (the Kelvin sign is a k, a k no Kelvin sign; a quote has none).
  Lead UnitLead(uint16_t c) const {
    Lead r;
    r.AddCases(c, m_icase);
    return r;
  }

  // The units a bracket expression u[i, e) matches, or more: what is not
  // read here (classes, collating elements, most escapes, long ranges
  // ignoring case) the engine judges.
  Lead BracketLead(size_t i, size_t e) const {
    Lead r;
    if (e < i + 2) {
      r.All();
      return r;
    }
    size_t j = i + 1;
    const bool neg = m_u[j] == '^';
    if (neg) ++j;
    bool ok = true;
    // one member at u[j]: its value, or false
    auto member = [&](uint32_t& v) {
      const uint16_t c = m_u[j];
      if (c == '[' && j + 1 < e - 1 && (m_u[j + 1] == ':' || m_u[j + 1] == '.' || m_u[j + 1] == '='))
        return false;
      if (m_adv && c == '\\') {
        if (j + 1 >= e - 1) return false;
        const uint16_t d = m_u[j + 1];
        j += 2;
        if (d == 'n') v = '\n';
        else if (d == 't') v = '\t';
        else if (d == 'r') v = '\r';
        else if (IsAsciiDigit(d) || IsAsciiAlpha(d)) return false;
        else v = d;
        return true;
      }
      v = c;
      ++j;
      return true;
    };
    while (ok && j < e - 1) {
      uint32_t lo = 0, hi = 0;
      if (!member(lo)) {
        ok = false;
        break;
      }
      hi = lo;
      if (j + 1 < e - 1 && m_u[j] == '-') {
        ++j;
        if (!member(hi) || hi < lo) {
          ok = false;
          break;
        }
      }
      if (!m_icase) {
        r.AddRange(lo, hi);
      } else if (hi - lo < kMaxCaseRange) {
        for (uint32_t c = lo; c <= hi; ++c) r.AddCases(static_cast<uint16_t>(c), true);
      } else {
        ok = false;
      }
    }
    if (!ok || (neg && r.AnyWide())) {
      // classes, case folding, a complement above ASCII: the engine's
      r = Lead();
      r.Judge(i, e);
    } else if (neg) {
      r.bits[0] = ~r.bits[0];
      r.bits[1] = ~r.bits[1];
      r.wide = true;
    }
    return r;
  }

  static const uint32_t kMaxCaseRange = 256;  // past it, a range ignoring case is judged

  // An atom of the pattern compiled alone, under the pattern's syntax and
  // case, and the ASCII units it matches (see Lead).
  struct Judged {
    size_t from = 0, to = 0;
    bool ok = false;  // the engine took it
    regex_t re;
    uint64_t bits[2] = {0, 0};
  };
  static const size_t kMaxJudgedUnits = 256;  // past it, two leads meet
  // Units the engine is asked about in one scan; past it, leads with judged
  // atoms meet (a pattern of many branches would ask for each pair).
  static const size_t kJudgeBudget = 100000;

  // Whether the atom matches the unit alone.
  bool Matches(Judged& j, uint16_t unit) {
    if (m_judgeBudget) --m_judgeBudget;
    const Tcl_UniChar one[1] = {unit};
    regmatch_t slot;
    const int rc = TclReExec(&j.re, one, 1, nullptr, 1, &slot, 0);
    return rc != REG_NOMATCH && !(rc == 0 && (slot.rm_so != 0 || slot.rm_eo != 1));
  }

  // The atom u[from, to), judged once per scan; only where the engine is
  // in use already (the needed quantifiers are sought after a compile).
  Judged* Judge(size_t from, size_t to) {
    if (!m_needed) return nullptr;
    for (std::unique_ptr<Judged>& j : m_judged)
      if (j->from == from && j->to == to) return j.get();
    if (m_judgeBudget < 0x80) return nullptr;
    std::unique_ptr<Judged> j(new Judged);
    j->from = from;
    j->to = to;
    std::memset(&j->re, 0, sizeof(j->re));
    // no newline flags: a bracket's complement then holds the line feed too
    const int flags = (m_ere ? REG_EXTENDED : 0) | (m_adv ? REG_ADVF : 0) | (m_icase ? REG_ICASE : 0);
    j->ok = TclReComp(&j->re, reinterpret_cast<const Tcl_UniChar*>(m_u + from), to - from, flags) == 0;
    for (uint16_t c = 0; j->ok && c < 0x80; ++c)
      if (Matches(*j, c)) j->bits[c >> 6] |= uint64_t(1) << (c & 63);
    m_judged.push_back(std::move(j));
    return m_judged.back().get();
  }

  // The ASCII units of a lead into bits; false where an atom is not judged.
  bool Ascii(const Lead& a, uint64_t* bits) {
    bits[0] = a.bits[0];
    bits[1] = a.bits[1];
    for (const std::pair<size_t, size_t>& at : a.judged) {
      const Judged* j = Judge(at.first, at.second);
      if (!j || !j->ok) return false;
      bits[0] |= j->bits[0];
      bits[1] |= j->bits[1];
    }
    return true;
  }

  // Whether a unit of the ranges is one of the judged atoms'.
  bool WideIn(const std::vector<std::pair<uint32_t, uint32_t> >& ranges,
              const std::vector<std::pair<size_t, size_t> >& judged) {
    if (judged.empty()) return false;
    size_t units = 0;
    for (const std::pair<uint32_t, uint32_t>& r : ranges) units += r.second - r.first + 1;
    if (units > kMaxJudgedUnits) return true;
    for (const std::pair<uint32_t, uint32_t>& r : ranges)
      for (uint32_t c = r.first; c <= r.second; ++c)
        for (const std::pair<size_t, size_t>& at : judged) {
          Judged* j = Judge(at.first, at.second);
          if (!j || !j->ok || c > 0xFFFF || !m_judgeBudget || Matches(*j, static_cast<uint16_t>(c)))
            return true;
        }
    return false;
  }

  // Whether two leads may share a unit (see Lead).
  bool Meets(const Lead& a, const Lead& b) {
    uint64_t x[2], y[2];
    if (!Ascii(a, x) || !Ascii(b, y) || (x[0] & y[0]) || (x[1] & y[1])) return true;
    if (!a.AnyWide() || !b.AnyWide()) return false;
    if (a.wide || b.wide || (!a.judged.empty() && !b.judged.empty())) return true;
    for (const std::pair<uint32_t, uint32_t>& r : a.ranges)
      for (const std::pair<uint32_t, uint32_t>& q : b.ranges)
        if (r.first <= q.second && q.first <= r.second) return true;
    return WideIn(a.ranges, b.judged) || WideIn(b.ranges, a.judged);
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
  // basic syntax: 1 where no token of the expression or of the group just
  // opened was read, 2 just past its leading "^" anchor, else 0
  int m_head = 1;
  std::vector<std::unique_ptr<Judged> > m_judged;
  size_t m_judgeBudget = kJudgeBudget;
};

const size_t kOpen = kUnbounded - 1;  // a group not closed yet

inline size_t AddLen(size_t a, size_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
inline size_t MulLen(size_t a, size_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kUnbounded / b ? kUnbounded : a * b;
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

}  // namespace

void ScanCost(const uint16_t* u, size_t n, uint32_t cflags, CPatternCost& out, bool needed) {
  CCostScan(u, n, cflags, out, needed).Run();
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

bool ScanReach(const uint16_t* u, size_t n, uint32_t cflags, CPatternScan& out, size_t groups) {
  return CReachScan(u, n, cflags, out).Run(groups);
}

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

}  // namespace IMPL
}  // namespace Vorn
