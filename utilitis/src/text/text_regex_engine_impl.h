// Internal: what the engine's units (text_regex_engine*.cpp) share.
#ifndef VORN_TEXT_TEXT_REGEX_ENGINE_IMPL_H
#define VORN_TEXT_TEXT_REGEX_ENGINE_IMPL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "text/text_regex.h"
#include "text/text_regex_engine.h"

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

// ---- the pattern scans (text_regex_engine_scan.cpp)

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
  bool openComment = false;    // it ends inside a comment "(?#"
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

// The cost of a pattern (see CPatternCost); needed: also find the
// quantifiers that back-references need taken.
void ScanCost(const uint16_t* u, size_t n, uint32_t cflags, CPatternCost& out,
              bool needed = false);

const size_t kUnbounded = SIZE_MAX;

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

bool ScanPattern(const uint16_t* u, size_t n, uint32_t cflags, CPatternScan& out);
// What growing windows need of a pattern with the given number of capturing
// groups (see CReachScan): false where a construct is not understood.
bool ScanReach(const uint16_t* u, size_t n, uint32_t cflags, CPatternScan& out, size_t groups);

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

bool ScanSequence(const uint16_t* u, size_t n, uint32_t cflags, CSeqScan& out);

// ---- the engine's internals (text_regex_engine_split.cpp)

// What a compiled form says of itself; the group split (see OwnSplit).

bool PrefersShortest(const regex_t* re);
size_t EngineSpaceCap();
bool OwnSplitFits(const void* re);
bool OwnSplit(uint64_t program, const void* re, const uint16_t* text, size_t n, int eflags,
              size_t nslots, RegExSlot* slots);

// ---- the hooks of the engine's objects (text_regex_engine_hooks.cpp)

// Where the calling thread's engine compile is: a syntax check's parse, or
// past its end (see EngineSyntax), or any other.
enum { kCompiling, kParsing, kParsed };
extern thread_local int t_parse;

// Gives back the calling thread's kept match areas (see kAreaSlots).
void FreeMatchAreas();

}  // namespace IMPL
}  // namespace Vorn

#endif
