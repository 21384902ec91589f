// The one unit that reads the engine's internals (regguts.h): a match's groups in linear time.
#include "text/text_regex_engine_impl.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tcl-private/generic/regguts.h"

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

thread_local uint64_t t_splitSteps = 0;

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

}  // namespace

// Whether the engine takes, at the leftmost start, the shortest match (the
// preference of the whole pattern, that of its first quantifier with one).
bool PrefersShortest(const regex_t* re) {
  const guts* g = reinterpret_cast<const guts*>(re->re_guts);
  return g && g->magic == GUTSMAGIC && g->tree && (g->tree->flags & SHORTER) != 0;
}

size_t EngineSpaceCap() { return REG_MAX_COMPILE_SPACE; }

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

uint64_t CRegExProgram::SplitSteps() { return t_splitSteps; }

}  // namespace IMPL
}  // namespace Vorn
