// Internal: the bridge between the string classes and the Tcl regular-
// expression engine. Not part of the public interface; Tcl's own headers stay
// inside the engine's units (text_regex_engine_impl.h).
//
// The installed engine works on 16-bit units. Text is adapted so that every
// unit of the caller's string is exactly one engine unit, which keeps match
// offsets equal to string positions:
//  - narrow: bytes 0x00..0x7F as they are; 0x80..0xFF into a private-use
//    block (order kept), so ignore-case and the character classes never take
//    them for Latin-1 letters; escapes of the pattern that name such bytes
//    are turned into the same units;
//  - wide: characters up to U+FFFF as they are (surrogate code points
//    excepted); a surrogate code point or a character above U+FFFF becomes
//    a unit of the surrogate block. The pattern is rewritten so that each
//    of its bracket expressions, class escapes and such characters holds
//    the block's units of exactly the characters it stands for (CWideUnits).
#ifndef VORN_TEXT_TEXT_REGEX_ENGINE_H
#define VORN_TEXT_TEXT_REGEX_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <unordered_map>
#include <vector>

#include "strings/exspec.h"

namespace Vorn {
namespace IMPL {

// The engine's published flag values.
enum : uint32_t {
  kReExtended = 1,    // compile: extended syntax
  kReQuote = 4,       // compile: literal pattern
  kReIcase = 8,       // compile: ignore case
  kReNewline = 0xC0,  // compile: newline-sensitive (two bits)
  kReNotBol = 1,      // match: start of text is not a line start
  kReNotEol = 2,      // match: end of text is not a line end
  kReStartEnd = 4,    // match: emulated, the text is always passed as a range
};

// Results of CRegExProgram::Exec besides 0 (a match).
enum : int {
  kReNoMatch = 1,
  // our own failures: a pattern that tells apart more kinds of characters
  // above U+FFFF than the engine has units for; a subject that holds more
  // distinct such characters than a back-referencing pattern has units for
  kReTooManyAstral = 1001,
  kReTooManyInText = 1002,
  // past a bound of the stack, the path or the compile work (see
  // kRegExMaxGroupNesting and what follows it)
  kReTooDeep = 1003,
  // a back-reference that may match empty, in a basic pattern
  kReEmptyBackref = 1004,
};

// Upper-case letters first..last, whose lower-case forms lie delta above
// (case pairs above U+FFFF, where Tcl's tables stop).
struct RegExCaseRun {
  uint32_t first, last, delta;
};
extern const RegExCaseRun g_regExCaseRuns[];
extern const size_t g_regExCaseRunCount;

// Units given to one subject's characters of a kind that holds more than
// one unit (see CWideUnits); starts empty for each subject.
struct CUnitState {
  std::unordered_map<uint32_t, uint16_t> given;
  std::vector<uint16_t> used;  // per kind
  bool overflow = false;
};

// For one wide pattern: the code points that need the surrogate block
// (surrogate code points, U+10000 and above, values past U+10FFFF), cut
// into kinds of the same membership in every set of the pattern. Each kind
// owns a run of block units; a kind that no back-reference can tell apart
// needs one unit, others get one per distinct character of a subject.
// Ignoring case, characters are keyed by their lower-case form, so both
// forms share one unit.
class CWideUnits {
 public:
  struct Seg {
    uint64_t first;  // the segment holds code points first.. up to the next
    uint32_t kind;
  };
  struct Kind {
    uint16_t base, count;
  };

  void Clear() {
    m_segs.clear();
    m_kinds.clear();
    m_bFold = false;
    m_bDynamic = false;
  }
  bool Empty() const { return m_kinds.empty(); }
  // Whether a subject needs a CUnitState (some kind holds several units).
  bool Dynamic() const { return m_bDynamic; }
  uint16_t Unit(uint32_t c, CUnitState* st) const;
  // the unit of a character of the pattern, whose kind holds one unit
  uint16_t FixedUnit(uint32_t c) const { return m_kinds[KindOf(Key(c))].base; }
  uint32_t Key(uint32_t c) const;
  uint32_t KindOf(uint32_t key) const;

  std::vector<Seg> m_segs;
  std::vector<Kind> m_kinds;
  bool m_bFold = false;
  bool m_bDynamic = false;
};

inline bool NeedsBlock(uint32_t c) { return c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF); }

// One match slot: offsets in the text passed, -1 for a group that did not
// take part. Same layout as the engine's regmatch_t (checked in the adapter).
struct RegExSlot {
  long rm_so;
  long rm_eo;
};

// The engine's compiled form over one pattern, with what is needed to adapt
// subjects to it.
class CRegExProgram {
 public:
  CRegExProgram() {}
  ~CRegExProgram() { Release(); }
  CRegExProgram(const CRegExProgram&) = delete;
  CRegExProgram& operator=(const CRegExProgram&) = delete;

  // Compiles (releasing an earlier form first): 0 or an error code; the
  // engine running out of memory raises std::bad_alloc.
  int Compile(const char* pattern, size_t n, uint32_t cflags);
  int Compile(const wchar_t* pattern, size_t n, uint32_t cflags);
  void Release();

  bool IsCompiled() const { return m_re != nullptr; }
  size_t GroupCount() const;  // parenthesised groups (re_nsub)
  uint32_t Flags() const { return m_cflags; }

  // Engine units of a subject (one per source unit); out is overwritten.
  // False when a wide subject holds more distinct characters above U+FFFF
  // than the pattern has units for them (only with back-references).
  bool Prepare(const char* text, size_t n, std::vector<uint16_t>& out) const;
  bool Prepare(const wchar_t* text, size_t n, std::vector<uint16_t>& out) const;
  bool Prepare(const wchar_t* text, size_t n, std::vector<uint16_t>& out,
               CUnitState& st) const;
  bool Prepare(const char* text, size_t n, std::vector<uint16_t>& out, CUnitState&) const {
    return Prepare(text, n, out);
  }

  // Matches units [0, n): 0, kReNoMatch or an engine error code; the
  // engine running out of memory raises std::bad_alloc. nslots slots are
  // filled on a match. kReStartEnd in eflags is accepted and
  // dropped: the range is always explicit.
  // A pattern that is a plain sequence of atoms, each once or with a greedy
  // "+", neighbours of different kinds, in capturing groups at most (no
  // anchors, alternation or other quantifiers), is matched without the
  // engine while every unit it looks at belongs to at most one kind of
  // atom: the match at a start is then forced, and the leftmost one is the
  // engine's. The engine still decides which units each atom matches.
  int Exec(const uint16_t* text, size_t n, size_t nslots, RegExSlot* slots,
           uint32_t eflags) const;

  // Window matching. When no match can be empty or depend on its
  // surroundings beyond line anchors (no word bounds, lookahead or embedded
  // options), and every match holds one given literal unit, then a match
  // lies inside the run of units around such a unit that the pattern's
  // atoms can match, and that run alone yields the same match as the whole
  // text, given whether the run starts and ends a line.
  // Set up on first call (the engine work it needs is not paid by callers
  // that never match large texts); safe from several threads.
  bool Windowed() const;
  // The same conditions without the literal: every match lies inside one
  // run of units that the pattern's atoms match.
  bool RunBound() const;
  // Growing windows: a match that starts at s consumes only units of the
  // pattern's atoms, at most maxLen of them (SIZE_MAX: no bound), and its
  // constraints read less than reach units past its end. So over the units
  // [p, E) of a text, with E not a line end, a match that starts at s, where
  // min(s + maxLen, end of the run of atom units from s) + reach < E, is
  // the whole text's (and so is every start before it); a pattern with
  // lookahead of no bound is refused. Set up as Windowed.
  bool Reach(size_t& maxLen, size_t& reach) const;
  // The same, finer: a match that starts at s ends by max(s + boundedLen,
  // end of the run from s of the units in the alphabet), boundedLen being
  // 0 when the alphabet holds every atom (see InAlphabet). shortest: the
  // engine takes the shortest match at the leftmost start, so a match
  // whose end lies more than reach units inside a window is final once no
  // earlier start can match past the window. shortLen: where a match
  // starts, one of at most shortLen units starts too (SIZE_MAX: no bound
  // known), so with the shortest preferred, no start more than shortLen +
  // reach units before a window's end matches only past it.
  struct CReach {
    size_t maxLen = 0, reach = 0, boundedLen = 0, shortLen = SIZE_MAX;
    bool shortest = false;
  };
  bool Reach(CReach& r) const;
  // Whether a match may start at this engine unit: false only when every
  // match starts with an atom that does not match it. Set up as Reach.
  bool MayLead(uint16_t unit) const;
  bool WindowAnchored() const;  // the pattern has line anchors
  // The required literal as a unit of the caller's text; false when it has
  // none in that width (then the text is matched whole).
  bool RequiredSource(char& c) const;
  bool RequiredSource(wchar_t& c) const;
  // Whether some atom of the alphabet matches this engine unit: the
  // pattern's atoms (with windows or chunks, or without top-level branches
  // of bounded length), else the atoms of its branches of no bound.
  bool InAlphabet(uint16_t unit) const;
  uint16_t MapUnit(char c, CUnitState&) const {
    unsigned char b = static_cast<unsigned char>(c);
    return b < 0x80 ? b : static_cast<uint16_t>(0xF700 + b);
  }
  uint16_t MapUnit(wchar_t c, CUnitState& st) const {
    uint32_t v = static_cast<uint32_t>(c);
    return NeedsBlock(v) ? m_wide.Unit(v, &st) : static_cast<uint16_t>(v);
  }
  // Text already in engine units (made by MapUnit of a wide pattern's program).
  bool RequiredSource(uint16_t& c) const;
  uint16_t MapUnit(uint16_t c, CUnitState&) const { return c; }
  bool Prepare(const uint16_t* text, size_t n, std::vector<uint16_t>& out, CUnitState&) const {
    out.assign(text, text + n);
    return true;
  }

  // The reason behind an error code, in the engine's words.
  static std::string ErrorText(int code);

  // Test hooks, per calling thread: the number of engine compiles so far;
  // make the match call after the next n calls fail, as the engine does
  // for a fault of its own (n < 0: never).
  static uint64_t CompileCount();
  // Test hook, per calling thread: the compile work the last compile
  // estimated (see kRegExMaxCompileWork), refused or not.
  static uint64_t LastCompileWork();
  // Test hooks, per calling thread: the compile work past which a pattern is
  // refused (kRegExMaxCompileWork by default); the syntax checks of refused
  // patterns so far (see kRegExMaxCheckSets).
  static void SetCompileWorkBound(uint64_t work);
  static uint64_t SyntaxChecks();
  // Test hook, per calling thread: whether a compile makes the quantifiers
  // that back-references need taken so (on by default; see
  // kRegExMaxCompileWork).
  static void SetBackrefNeeds(bool on);
  // Test hook, per calling thread: how many quantifiers the last compile
  // made take their item once for back-references (0 where it kept the
  // pattern as written).
  static size_t LastNeedsTaken();
  // Test hook, per calling thread: the steps of the pattern rewrites so far
  // (units read, bounds of sets sorted, tests of a set's members).
  static uint64_t RewriteWork();
  // Bytes of stack left below the caller's frame on the calling thread;
  // std::bad_alloc when memory is too short to learn the thread's stack.
  static size_t StackRoom();
  // Test hook, per calling thread: the match calls so far (Exec), and the
  // units they were handed, which bound what the engine examines and what
  // was converted for it.
  static uint64_t ExecCount();
  static uint64_t ExecUnits();
  // Test hook, per calling thread: the large work areas the engine's
  // matcher had to take from the allocator, not finding one kept.
  static uint64_t MatchAreasMade();
  // Test hook, per calling thread: the times a block of the engine's
  // compiler grew past its room (the allocator was asked to move it).
  static uint64_t CompileBlockGrowths();
  static void FailExecAfter(long n);
  // When the calling thread's matchers use windows: never, for subjects of
  // kWindowMinUnits units or more (the default), or always.
  enum { kWindowsNever, kWindowsLarge, kWindowsAlways };
  static const size_t kWindowMinUnits = 4096;
  static void SetWindowUse(int use);
  static int WindowUse();
  // Whether the calling thread's compiles rewrite the pattern (see the head
  // of this file); off, a pattern's units go to the engine as they are
  // (characters that need the block are then refused).
  static void SetRewrite(bool on);
  // Whether the calling thread's matches may use the sequence matcher (on
  // by default); off, every match goes to the engine.
  static void SetSequenceUse(bool on);
  // Whether the calling thread's matches find a match's groups by the
  // linear split (on by default) where the pattern allows it; off, the
  // engine's dissect finds them. Test hooks too: the automaton steps the
  // split took, and the matches it found no split for (then the engine's
  // dissect is asked, as it would be without the split).
  static void SetOwnSplit(bool on);
  static uint64_t SplitSteps();
  static uint64_t SplitMisses();
  // The address space that a thread's first compile asks for before the
  // engine's first use there (which cannot fail softly), raising
  // std::bad_alloc without it; the calling thread's (0: it asks for none).
  static const size_t kFirstUseRoom = size_t(1) << 20;
  static void SetFirstUseRoom(size_t bytes);
  // Whether the pattern has the sequence matcher's form (see Exec).
  bool Sequenced() const { return m_seq != nullptr; }
  // Engine units per chunk of the calling thread's RegExReplaceAllUtf8,
  // and of the first chunk of its single matches, which then double (0: the
  // defaults); a chunk runs on to a unit outside the pattern's atoms.
  static void SetChunkUnits(size_t units);
  // Test hook, per calling thread: the bytes a chunk of RegExReplaceAllUtf8
  // may span, its offsets kept in 32 bits (0: the default, 1 GiB); a chunk
  // then ends on the next unit outside the atoms, or inside a stretch of
  // them it passes over, on a character's first byte. And the most bytes a
  // chunk spanned since it was set.
  static void SetChunkBytes(size_t bytes);
  static size_t LongestChunkBytes();

 private:
  int _Compile(const uint16_t* units, size_t n, uint32_t cflags);
  void _ScanWindows(const uint16_t* units, size_t n, uint32_t cflags);
  int _SetupWindows() const;
  bool _Usable(int what) const;
  void _ScanSequence(const uint16_t* units, size_t n, uint32_t cflags);
  int _ExecSequence(const uint16_t* text, size_t n, size_t nslots, RegExSlot* slots) const;

  struct CWindow;
  struct CSequence;

  void* m_re = nullptr;          // the engine's regex_t
  CWindow* m_win = nullptr;      // window matching, when the pattern allows it
  CSequence* m_seq = nullptr;    // the sequence matcher, when the pattern allows it
  uint32_t m_cflags = 0;
  bool m_bShortest = false;  // the engine prefers the shortest match
  bool m_bOwnSplit = false;  // groups are found by the linear split (see Exec)
  uint64_t m_serial = 0;     // this compile's number in the process
  // The engine's form is "(?:pattern)" and a hidden last group (see
  // kRegExMaxCompileWork); it holds where the pattern's match ends.
  bool m_bWrapped = false;
  size_t m_execStack = 0;    // stack a match needs (see kRegExStackMargin)
  CWideUnits m_wide;  // wide patterns: units of the surrogate block
};

// The pattern as the engine gets it (see the head of this file): 0 or an
// engine error code. wide gets the block units of a wide pattern.
int RewritePattern(const char* p, size_t n, uint32_t cflags, std::vector<uint16_t>& out);
int RewritePattern(const wchar_t* p, size_t n, uint32_t cflags, std::vector<uint16_t>& out,
                   CWideUnits& wide);

// The per-thread records of the two caches of RegExSearch (0 narrow, 1
// wide): a thread's value is its cache record, null until it has one.
class CRegExCacheSlot {
 public:
  static void* Get(int cls);
  static void Set(int cls, void* value);
};

// The calling thread gives its engine data and its records back when it
// ends, also when they were made by a thread_local destructor or by a
// thread key's destructor.
void HoldThreadRelease();
// Frees the calling thread's records of both caches, dropping any failure:
// for the end of a thread that never gave them back.
void ReleaseThreadRecords() VN_NOTHROW;

}  // namespace IMPL
}  // namespace Vorn

#endif
