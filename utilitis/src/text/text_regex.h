// Regular expressions of stringEx and wstringEx over Tcl's Advanced Regular
// Expression engine.
//
//   RegExHandle           shared compiled pattern (null: empty or refused)
//   compile and match     RegExCompile (with or without the engine's reason),
//                         RegExFree, RegExExec (n-th match and its groups),
//                         RegExTest, RegExExecRaw
//   substitution          RegExSubstitute ("\0".."\9" group references),
//                         RegExReplaceAll / RegExReplaceAllTo (every match,
//                         in place or into a copy), RegExReplaceNth
//   UTF-8 text            RegExReplaceAllUtf8, RegExEditsUtf8 and
//                         CUtf8EditReader, for tools that keep their text
//                         in UTF-8
//   search by pattern     RegExSearch, RegExIsMatch, RegExReplaceNth over a
//                         per-thread cache of the last compiled pattern;
//                         RegExFreeThreadCache gives a thread's cache back
//   tables                g_strAREPrefix, g_regPerlEscTable,
//                         g_regReplEscTable and their wide twins
//
// Single matches in turn (RegExExec or RegExSearch from where the last
// match ended) cost about what each call examines, so such a loop over a
// long subject is linear, except for these, where each call reads on to
// the end of the run of units the pattern could take, or of the subject:
//  - patterns that prefer the longest match and have a part of unbounded
//    length, when their matches are far shorter than the runs of units
//    that part could take: x\d* over x1x2x3..., \d+x|\d or \d+?x|\d over
//    a long number (alternation at the top prefers the longest match,
//    whatever its branches prefer);
//  - patterns that prefer the shortest match, whose matches start after
//    the call's position inside such a run, where a unit between could
//    start a match too, and whose matches may be long only through a part
//    of unbounded length followed by one that cannot match empty:
//    [a-z]\d*?_ over a1_ba1_b... (4 times the text costs about 15 times
//    the units handed to the engine; each call reads on to the run's end,
//    as a chunk). The shortest match of a leading part (x\d*? over
//    x1x2..., =\w+?) and one that no unit before it could start
//    (x\w*?_ over x1_2x1_2...) are linear;
//  - patterns whose reach past a match has no bound known: lookahead of
//    no bound, back-references ignoring case, embedded options other than
//    those of case and newline, the "***=" director, numbered and coded
//    escapes.
//
// Besides, within the bounds listed below kRegExMaxGroupNesting, these
// cost more than linear in the pattern: compiling one with messy items
// (messy items times the square of the states), with a run of items that
// may match empty, anchors, word bounds and lookahead among them (the
// square of the run; word bounds "\y" and "\Y" in such a run 2^n, up to
// 13 of them), with many classes by name or bracket expressions (12000
// "[a-z]" about 0.8 s, 6000 0.14 s), with nested bounded repetitions (their
// states multiply), or with a back-reference that lets it match empty
// (compiled twice: two to three times the compile of the pattern
// alone); and each unit of a text matched against a pattern whose automaton
// holds many states at once (a literal run of 15000 units over 15000 "a":
// about 2.5 s; an alternation of words costs each unit about the number of
// words, 137 words over 1 MB about 4 s, 1000 words about 25 s). A
// back-reference to a group of unbounded length costs the engine about the
// cube of the text it tries ("((?:ab)*)\1" over 4000 units: 12 s, as in Tcl
// itself). A match's groups are found in one pass over the match each way
// ("(.+?)$", "(.)+?$", "(.+?)(?=$)" over 1 MiB: 0.1 to 1.2 s), except in a
// pattern with a back-reference or with a group inside a repetition of
// bounds other than 0, 1 and none, where the engine tries each split of a
// part in turn, reading the part again from its start: a part that
// prefers the shortest match then costs about the square of a long match
// it spans ("(.+?)(.)\2?$" over 16 KiB 0.7 s, 64 KiB 11 s). Where the automaton
// (which reads a back-reference as a copy of its group) admits starts that
// the match then refuses, each such start costs about the cube of the run
// the automaton admits from it, the engine trying each end and each split:
// "(")?[^"]+\1?" over prose with a quoted word every 7 words, 4 KiB 0.7 s,
// as in Tcl; "(")?[^"]*\1?", in the form that finishes (below), about
// twice that: 0.3 s per KiB through kov (4 KiB 1.2 s, 16 KiB 6.3 s), and
// more than linear as single matches in turn through RegExExec (1 KiB
// 0.28 s, 4 KiB 1.3 s, 8 KiB 10 s; load 7 on 8 cores).
//
// The engine's matcher makes its automata's work areas afresh on each
// call, sized by the pattern (MiBs for a thousand words); each thread keeps
// its freed large ones for its next calls (up to 16 blocks and 256 MiB),
// so a match costs no heap growth or page faults of its own.
//
// Positions and lengths count units of the string (bytes or 32-bit wide
// units), whatever the engine works on inside. Narrow bytes 0x80-0xFF are
// never letters and fold only to themselves. A character above U+00FF that
// a narrow pattern names ("\u017f") stands for no byte, and ignoring case
// neither do its case variants: ignoring case, "\u017f" (long s) matches
// no "S" and "[^\u0080-\uffff]" matches "S" and "k", where over wide text,
// as in Tcl, long s is a case variant of "S" and the Kelvin sign of "k".
// With translation on, the perl escapes of a pattern (\d, \w, \s, ...)
// become bracket expressions and the escapes of a template (\n, \t, ...)
// become their control characters.
#ifndef VORN_TEXT_TEXT_REGEX_H
#define VORN_TEXT_TEXT_REGEX_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "strings/exspec.h"

namespace Vorn {

class stringEx;
class wstringEx;
template <class T> class CRefPtr;
template <class S> struct ESC_ENTRY;

namespace IMPL {
class CRegExProgram;
}

// Flags of the engine, under names of our own (the engine's header stays out
// of the library's interface). Compile flags:
const uint8_t kRegExtended = 1;    // REG_EXTENDED
const uint8_t kRegIcase = 010;     // REG_ICASE, added for ignore case
const uint8_t kRegNewline = 0300;  // REG_NEWLINE, added for newline mode
// Match flags:
const uint8_t kRegNotBol = 1;      // REG_NOTBOL: text start is no line start
const uint8_t kRegNotEol = 2;      // REG_NOTEOL: text end is no line end
const uint8_t kRegStartEnd = 4;    // REG_STARTEND: always implied

// Bounds of what a pattern may ask of the engine. A pattern past one is
// refused as too complex ("regular expression is too complex"), or, where
// the engine refuses its syntax, with the engine's reason: the engine then
// parses it, and stops before building its automata (the part the bounds
// keep). The parse costs about the states it makes (copies made by bounded
// repetition counted), but for what splits its colours, which costs about
// the square of their number: bracket expressions, class escapes ("[a-z]",
// "\w"), "." and characters above ASCII, and, ignoring case, letters
// (ignoring case, each counts ten). A pattern past kRegExMaxCheckSets of them or
// kRegExMaxCheckStates states, or whose parse needs more stack than
// kRegExMaxCheckStack or the room left (see Stack below), is refused as too
// complex unparsed. A match past its stack bound fails alike.
const size_t kRegExMaxCheckSets = 4000;      // measured: 4000 "\w" parse in 0.6 s
const size_t kRegExMaxCheckStates = 100000;  // the engine's own space
const size_t kRegExMaxCheckStack = 2 << 20;  // about what a compile within the bounds takes
//  - Nesting: the engine recurses once per level of parentheses to compile
//    and to match (a level of lookahead takes about 18 KiB of stack to
//    match), so a handle made on one thread stays usable on a small one.
//    Parentheses of every kind count as groups, and lookahead also on its own.
const size_t kRegExMaxGroupNesting = 100;
const size_t kRegExMaxLookaheadNesting = 6;
//  - Stack: the engine's recursion has no bound of its own. Besides nesting,
//    it recurses once per "messy" item after the first in a branch (a
//    capturing group, a back-reference, a quantifier whose preference, greedy
//    or not, differs from the one before, a group holding one of these), once
//    per branch of an alternation, and, walking its automaton, once per state
//    along a path (each literal unit, bracket expression, anchor, word bound,
//    lookahead, or copy made by a bounded repetition or a back-reference adds
//    one; "?", "*" and "+" copy nothing). The bytes each level
//    takes, measured on x86-64 with some room (the engine is not rebuilt
//    under the sanitizers, so its frames are the same there), are summed
//    over the deepest place of the pattern; a compile, and later each match,
//    is refused unless that much stack and kRegExStackMargin more are left
//    below the calling thread's frame (pthread_getattr_np and the stack
//    pointer). So no pattern overflows the main thread or a thread's own
//    stack (a default one, one sized or given by pthread attributes), and a
//    thread with a tiny stack gets "too complex". Only the thread's own
//    stack is known: a call made on another stack (one switched to by
//    makecontext or a coroutine library, a signal handler's sigaltstack)
//    gets no bound from its room, so such a stack must hold what the
//    patterns it is given need (within the other bounds, up to several MiB),
//    or the patterns must be run on a thread.
const size_t kRegExStackPerNesting = 560;       // measured 448 to compile, 210 to match
const size_t kRegExStackPerMessyGroup = 560;    // measured 448
const size_t kRegExStackPerMessyItem = 280;     // measured 208 (back-reference), 160
const size_t kRegExStackPerBranch = 48;         // measured 32
const size_t kRegExStackPerPathState = 80;      // measured 64
const size_t kRegExStackPerLookahead = 20 << 10;  // to match; measured 18 KiB
const size_t kRegExStackMargin = 64 << 10;      // the leaves: allocation, DFA, our own frames
//  - Path: a literal run of more than 15000 units takes the engine past the
//    fixed space it gives its automata (100000 states and as many batches of
//    arcs); a pattern whose longest path holds more states is refused before
//    compiling. Where the engine stops for that space all the same (3100
//    groups "(?:a)" in a row), it says memory ran out; the wrapper then asks
//    for that much memory itself: refused as too complex when it gets it,
//    std::bad_alloc when not.
const size_t kRegExMaxPathStates = 15000;
//  - Compile work: the engine builds and optimises an automaton of its own
//    for each messy item, over the rest of its branch, so compiling costs
//    about (messy items) x (states)^2, more where preferences alternate
//    ("a*?b*" repeated: 100 times 0.3 s, 200 times 2.5 s, 400 times 73 s).
//    The engine's closure over empty transitions grows about as the square
//    of a run of items that may match empty ("a?" 1000 times: 4 s, 2000
//    times: 16 s; anchors, word bounds and lookahead are such items: "\m"
//    2048 times, 18 s), so each pair of such items in a run adds 400. Word
//    bounds "\y" and "\Y" in one such run add 2500 x 2^n ("\Y" 15 times:
//    2 s), and each class by name ("[[:alpha:]]", "\w", copies counted)
//    10000 (12000 of them: 2 s). That sum, the product and the states is
//    the estimate; past this bound a compile would take about a second or
//    more (measured here: "a*?b*" 115 times, about 4e7, 0.9 s; 170
//    capturing groups in a row, 4.5e7, 0.05 s; 500 items "a?", 5e7; 4000
//    "\w", 0.7 s).
const uint64_t kRegExMaxCompileWork = 40000000;
//  - Empty back-references: the engine.s automaton reads each back-reference
//    as a copy of its group, repeated as the reference is. Where that
//    automaton takes an empty match that the match then refuses (a
//    reference to a group that took no part never matches, not even
//    repeated no time: "(a)?\1?" over "x", "(a*)b|\1", "(")?[^"]*\1?"), its
//    search tried the same place again without end. So an advanced pattern
//    with a back-reference that may match empty as a whole (as the automaton
//    reads it) is compiled as it is (so that its errors stay its own), then
//    with the greedy "?" or "{0,1}" of a group that a later back-reference
//    in its branch needs made "{1,1}", where the group cannot match empty and
//    does not itself prefer the shortest, in any branch of an alternation
//    and in groups around it taken once: only matches the reference refuses
//    are left out, and the automaton no longer admits them ("(")?[^"]*\1?"
//    then finds its starts at quotes alone, and so does
//    "(["'])?[^"']*\1?|#"). Not where a later branch, of its alternation or
//    of one around it, may match a span that the group's branch may start
//    ("(.)?\1*|..", "(["'])?x\1|"x'"): the engine tries that branch over
//    the same span once the group's fails, and would report the group that
//    "{1,1}" left behind (a failed "?" clears it); where the group's branch
//    holds other groups, nor a span it may start as written (the engine
//    leaves those behind where it tries the branch as written). A branch
//    starts with what the engine matches of its first items, past what
//    matches nothing (comments "(?#...)", empty groups, and in expanded
//    syntax white space and "#" comments, wherever the engine skips them:
//    between tokens, inside a bound, "{0, 3}", and between an atom and its
//    quantifier; an escape is read whole, "\c(" one character): classes
//    ("\d", "[[:space:]]",
//    negations too) and characters, as such or named by code ("\x22",
//    "\u00bb", "\0", "\012", "\B" a backslash); ignoring
//    case, a character and its case variants by the engine's tables (its
//    lower, upper and title case: "«", "»", "“" have none; "é" is also "É";
//    the Kelvin sign is also "k", "k" no Kelvin sign). So "(")?[^"]*\1?|\d+",
//    "(«)?[^«]*\1?|»" and, ignoring case, "(«)?[^«]*\1?|»" and
//    "(a)?[^a]*\1?|b" are taken; "(")?[^"]*\1?|\W+" and, ignoring case,
//    "(é)?[^é]*\1?|É" are not. Where both branches start with one of these
//    (or one with one of these and the other with more than 256 characters
//    above ASCII), they are taken to share every character above ASCII: a
//    class escape
//    ("\d", "\w", ...; "\U" too), a bracket expression the scan does not
//    read whole (one holding a class by name, a collating element, an
//    equivalence class or an escape by a letter or digit other than "\n",
//    "\t" and "\r", so "[\x22]" and "[\u00ab]" too; a complement that
//    holds characters above ASCII; ignoring case, a range of more than 256
//    characters); and so does a branch whose start holds more than 32
//    separate ranges of characters above ASCII, and, once a pattern's scan
//    has asked the engine 100,000 questions, any two starts the engine
//    judges. A branch that
//    starts with a back-reference is taken to start with any character. So
//    "(\d)?\D*\1?|\s+" and "(")?[^"]*\1?|\1x" are not taken. There, and
//    where the group may match
//    empty, prefers the shortest or is repeated, the pattern is left as
//    written, and a text without the group's start costs the cube of its
//    runs, as in Tcl.
//    If it may still match empty, it is compiled
//    as "(?:pattern)(.|\n|\Z)": the hidden last group takes the unit
//    after the match, or the text's end, so the automaton takes no empty
//    match before the end, where the search stops. The matches and groups
//    are those the engine gives where it finished before (a pattern that
//    cannot match empty never looped, and is compiled once, as it is). In
//    basic syntax, which has no such form, the pattern is refused
//    ("back-reference that may match empty, in a basic expression");
//    extended syntax has no back-references. A back-reference to a group
//    inside an item repeated no time ("(?:(a)x){0}(x)?\1", on which the
//    engine's dissect looped) is refused as the engine refuses one to
//    "(a){0}" itself ("invalid backreference number").

// Count of the replacing members when the engine failed while matching (the
// subject, or the copy's output, then holds the unchanged source). Reads as
// -1 in a signed count. Memory running out in a match, in the engine too,
// raises std::bad_alloc instead.
const size_t kRegExFailed = static_cast<size_t>(-1);

// The compiled block that the copies of a RegExHandle share. Never changed
// after RegExCompile returns it.
struct RegExBlock {
  IMPL::CRegExProgram* m_pProg;  // the engine's compiled form
  uint32_t m_nCFlags;            // as compiled, ignore case and newline added

  RegExBlock();
  ~RegExBlock();
  RegExBlock(const RegExBlock&) = delete;
  RegExBlock& operator=(const RegExBlock&) = delete;

  bool NewlineMode() const VN_NOTHROW { return (m_nCFlags & kRegNewline) != 0; }
  size_t GroupCount() const VN_NOTHROW;  // parenthesised groups
};

typedef CRefPtr<RegExBlock> RegExHandle;

// (position, length) of the whole match, then of each group.
typedef std::vector<std::pair<size_t, size_t> > RegExGroups;

// ---------------------------------------------------------------------------
// Members of stringEx and wstringEx (byteEx has none).
template <class S, class U>
class text_regex_ops {
 public:
  // ---- compile and match ----
  // Null handle for an empty pattern or one the engine refuses; memory
  // running out raises std::bad_alloc. Memory running out inside Tcl's own
  // set-up, at the process's first use of the engine, leaves the engine
  // unusable in that process: every later compile or match raises
  // std::bad_alloc.
  static RegExHandle RegExCompile(S pattern, bool icase, bool newline, uint8_t cflags,
                                  bool translate);
  // The same; when the handle is null for a refused pattern, reason holds
  // the engine's words for it (else it is emptied).
  static RegExHandle RegExCompile(S pattern, bool icase, bool newline, uint8_t cflags,
                                  bool translate, stringEx& reason);
  // The release action of RegExHandle; null is ignored.
  static void RegExFree(RegExBlock* block) VN_NOTHROW;

  // The nth match (from 0) at or after start; groups cleared first.
  bool RegExExec(RegExGroups& groups, const RegExHandle& h, size_t nth, size_t start,
                 uint8_t eflags, bool notEol, bool bolFromText) const;
  bool RegExTest(const RegExHandle& h, uint8_t eflags, bool notEol) const;
  // Offsets of the first match; left unchanged when there is none.
  bool RegExExecRaw(const RegExHandle& h, long& matchStart, long& matchEnd, uint8_t eflags,
                    bool notEol) const;

  // ---- substitution and replacement ----
  S RegExSubstitute(const RegExGroups& groups, const S& tmpl) const;
  // Every match into out (out may be this string); a null handle gives a
  // copy of this string and 0.
  size_t RegExReplaceAllTo(S& out, const RegExHandle& h, S tmpl, uint8_t eflags, bool notEol,
                           bool translate) const;
  size_t RegExReplaceAll(const RegExHandle& h, S tmpl, uint8_t eflags, bool notEol,
                         bool translate);
  bool RegExReplaceNth(const RegExHandle& h, S tmpl, size_t nth, size_t start, uint8_t eflags,
                       bool notEol, bool translate, bool bolFromText);
  size_t RegExReplaceAllTo(S& out, const S& pattern, S tmpl, bool icase, bool newline,
                           uint8_t cflags, uint8_t eflags, bool notEol, bool translate) const;
  size_t RegExReplaceAll(const S& pattern, S tmpl, bool icase, bool newline, uint8_t cflags,
                         uint8_t eflags, bool notEol, bool translate);

  // ---- search by pattern (per-thread cache of the last compiled pattern) ----
  bool RegExSearch(RegExGroups& groups, S pattern, size_t nth, size_t start, bool icase,
                   bool newline, uint8_t cflags, uint8_t eflags, bool notEol, bool translate,
                   bool bolFromText) const;
  bool RegExIsMatch(const S& pattern, size_t nth, size_t start, bool icase, bool newline,
                    uint8_t cflags, uint8_t eflags, bool notEol, bool translate,
                    bool bolFromText) const;
  bool RegExReplaceNth(const S& pattern, S tmpl, size_t nth, size_t start, bool icase,
                       bool newline, uint8_t cflags, uint8_t eflags, bool notEol, bool translate,
                       bool bolFromText);
  // Frees the calling thread's cache of this class.
  static void RegExFreeThreadCache();

 protected:
  S& self() { return static_cast<S&>(*this); }
  const S& self() const { return static_cast<const S&>(*this); }
};

// ---- UTF-8 text replaced where it lies --------------------------------------------
// Every match of a wide pattern's handle in the UTF-8 text [text, text + n)
// replaced, the result appended to out in UTF-8: the same bytes and count
// as decoding the text, RegExReplaceAllTo(result, h, tmpl, 0, false,
// translate) and encoding the result, without a wide copy of the text. A
// text that is not UTF-8 (IsUtf8: shortest forms, no surrogates, nothing
// above U+10FFFF) is refused whole, as kRegExFailed; the template must hold
// only characters UTF-8 has. On kRegExFailed out holds the text unchanged
// after what it held.
size_t RegExReplaceAllUtf8(stringEx& out, const RegExHandle& h, const char* text, size_t n,
                           wstringEx tmpl, bool translate);
// The same replacement as an edit script over the text (a result to write
// from pieces without a whole copy): the count, and size the result's
// bytes. On kRegExFailed the script is empty and size is n.
size_t RegExEditsUtf8(stringEx& script, uint64_t& size, const RegExHandle& h, const char* text,
                      size_t n, wstringEx tmpl, bool translate);
// The result's pieces from a script and its text, in order: runs of the
// text and replacements, none empty.
class CUtf8EditReader {
 public:
  CUtf8EditReader(const stringEx& script, const char* text, size_t n);
  bool Next(const char*& p, size_t& len);  // false after the last piece

 private:
  uint64_t Get();
  static const uint64_t kNone = ~uint64_t(0);
  const unsigned char* m_s;
  const unsigned char* m_se;
  const char* m_t;
  const char* m_te;
  uint64_t m_nRepl = kNone;  // the replacement's length, when it is next
};

// ---- tables read by the wrapper, built before main -----------------------------
extern const stringEx g_strAREPrefix;   // "***", the engine's director prefix
extern const wstringEx g_wstrAREPrefix;
// \a \l \u \s \d \x \p \o \O \w \W \A \L \U \S \D \X \P \< \> as bracket
// expressions; \r \n \b \t \v \" \' as the characters they name.
extern const ESC_ENTRY<stringEx> g_regPerlEscTable[28];
extern const ESC_ENTRY<wstringEx> g_regPerlEscTableW[28];
// \r \n \b \t \v \" \' of a replacement template.
extern const ESC_ENTRY<stringEx> g_regReplEscTable[8];
extern const ESC_ENTRY<wstringEx> g_regReplEscTableW[8];

}  // namespace Vorn

#endif
