// What a pattern may ask of the engine: no pattern overflows the stack of
// the thread that compiles or matches it, none makes a search loop without
// end, and none holds a compile for much more than a second. Crash and hang
// cases run in a fresh child of this binary, bounded in time.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"
#include "text/text_utf.h"
#include "test_support.h"
#include "regex_test_support.h"

using namespace Vorn;
using IMPL::CRegExProgram;

namespace {

const uint8_t E = kRegExtended;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
const char* const kTooComplex = "regular expression is too complex";

std::string Rep(const std::string& s, size_t n) {
  std::string r;
  while (n--) r += s;
  return r;
}

using vntest::InAChild;
using vntest::Of;
using vntest::OnStack;

// "ok", or "refused: " and the reason.
template <class S>
std::string CompileOutcome(const std::string& pat) {
  stringEx reason;
  const RegExHandle h = S::RegExCompile(Of<S>(pat), false, false, E, false, reason);
  return h ? "ok" : "refused: " + std::string(reason.c_str());
}

// ---- stack -----------------------------------------------------------------------

// A flat run of back-references made the engine recurse once each, past
// the main thread's 8 MiB and a default thread's: refused, by handle and
// by search, narrow and wide, on both.
TEST(RegexBounds, FlatBackReferencesAreRefusedNotACrash) {
  if (!InAChild("RegexBounds.FlatBackReferencesAreRefusedNotACrash")) return;
  const std::string p = "***:(a)" + Rep("\\1", 42000);
  auto all = [&] {
    EXPECT_EQ(std::string("refused: ") + kTooComplex, CompileOutcome<stringEx>(p));
    EXPECT_EQ(std::string("refused: ") + kTooComplex, CompileOutcome<wstringEx>(p));
    RegExGroups g;
    EXPECT_FALSE(stringEx("aaaa").RegExSearch(g, p.c_str(), 0, 0, false, true, E, 0, false,
                                              false, true));
    EXPECT_FALSE(wstringEx(L"aaaa").RegExSearch(g, Of<wstringEx>(p), 0, 0, false, true, E, 0,
                                                false, false, true));
  };
  all();
  std::thread(all).join();
}

// One past the stack of a small thread for each shape that makes the
// engine recurse: refused there, compiled and matched on a default thread.
// A small pattern still compiles and matches on the small thread, and a
// handle whose match needs more than the small thread has fails its match
// there instead of the thread.
TEST(RegexBounds, EachShapeOnASmallThread) {
  if (!InAChild("RegexBounds.EachShapeOnASmallThread")) return;
  struct Shape {
    const char* name;
    std::string pattern, subject;
  };
  const std::vector<Shape> shapes = {
      {"back-references", "***:(a)" + Rep("\\1", 100), Rep("a", 101)},
      {"groups in a row", "***:" + Rep("(a)", 150), Rep("a", 150)},
      {"bounded repetitions", "***:(?:a{1,200}){1,10}", "aaa"},
      {"alternation", "***:" + Rep("a|", 5000) + "b", "b"},
      {"literal run", "***:" + Rep("a", 3000), Rep("a", 3000)},
      {"alternating preference", "***:" + Rep("a*?b*", 60) + "c", "abc"},
      {"nesting", "***:" + Rep("(", 90) + "a" + Rep(")", 90), "a"},
  };
  const size_t kSmall = size_t(96) << 10;
  std::vector<std::string> onSmall(shapes.size());
  OnStack(kSmall, [&] {
    for (size_t k = 0; k < shapes.size(); ++k) onSmall[k] = CompileOutcome<wstringEx>(shapes[k].pattern);
    EXPECT_EQ("ok", CompileOutcome<stringEx>("***:(a)b\\1"));
    RegExGroups g;
    EXPECT_TRUE(stringEx("xaba").RegExSearch(g, "***:(a)b\\1", 0, 0, false, true, E, 0, false,
                                             false, true));
  });
  for (size_t k = 0; k < shapes.size(); ++k) {
    SCOPED_TRACE(shapes[k].name);
    EXPECT_EQ(std::string("refused: ") + kTooComplex, onSmall[k]);
    std::thread([&] {
      const RegExHandle h = wstringEx::RegExCompile(Of<wstringEx>(shapes[k].pattern), false,
                                                    false, E, false);
      ASSERT_TRUE(h) << shapes[k].name;
      RegExGroups g;
      EXPECT_TRUE(Of<wstringEx>(shapes[k].subject).RegExExec(g, h, 0, 0, 0, false, true));
    }).join();
  }
  // six levels of lookahead take about 108 KiB to match
  const std::string deep = "***:" + Rep("(?=", 6) + "a" + Rep(")", 6) + "a";
  const RegExHandle h = stringEx::RegExCompile(deep.c_str(), false, false, E, false);
  ASSERT_TRUE(h);
  RegExGroups g;
  EXPECT_TRUE(stringEx("xa").RegExExec(g, h, 0, 0, 0, false, true));
  bool matched = true;
  OnStack(kSmall, [&] { matched = stringEx("xa").RegExExec(g, h, 0, 0, 0, false, true); });
  EXPECT_FALSE(matched);
}

// Anchors, word bounds and lookahead are arcs of their own along the path,
// which the engine walks recursively and moves past one another: a long
// run of them overflowed a 256 KiB thread, and 2048 "\m" took 18 s to
// compile. Refused before the engine sees them, on every thread.
TEST(RegexBounds, RunsOfConstraintsAreRefusedNotACrash) {
  if (!InAChild("RegexBounds.RunsOfConstraintsAreRefusedNotACrash")) return;
  const std::vector<std::string> runs = {
      "***:" + Rep("(?=a)", 14000) + "a", "***:" + Rep("(?!b)", 14000) + "a",
      "***:" + Rep("^", 14000) + "a",     "***:a" + Rep("$", 14000),
      "***:" + Rep("\\A", 14000) + "a",  "***:" + Rep("\\m", 4000) + "a",
      Rep("[[:<:]]", 4000) + "a",
  };
  std::vector<std::string> onSmall(runs.size()), onMain(runs.size());
  const uint64_t before = CRegExProgram::CompileCount();
  OnStack(size_t(256) << 10, [&] {
    for (size_t k = 0; k < runs.size(); ++k) onSmall[k] = CompileOutcome<wstringEx>(runs[k]);
  });
  for (size_t k = 0; k < runs.size(); ++k) onMain[k] = CompileOutcome<stringEx>(runs[k]);
  EXPECT_EQ(before, CRegExProgram::CompileCount());
  for (size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(runs[k].substr(0, 20));
    EXPECT_EQ(std::string("refused: ") + kTooComplex, onSmall[k]);
    EXPECT_EQ(std::string("refused: ") + kTooComplex, onMain[k]);
  }
  // the same constraints between other items cost as any item
  RegExGroups g;
  EXPECT_TRUE(stringEx((Rep("ab", 1000) + " ab").c_str())
                  .RegExSearch(g, ("***:^" + Rep("a(?=b)b", 1000) + "\\y").c_str(), 0, 0,
                               false, true, E, 0, false, false, true));
  EXPECT_EQ(2000u, g[0].second);
}

// The engine grows its array of lookahead constraints by one for each: the
// compiler's blocks grow by a share of their size instead, so that a long
// run is not copied once per constraint (which is quadratic, with an
// allocator that moves every block it grows).
TEST(RegexBounds, CompileBlocksGrowGeometrically) {
  for (size_t n : {size_t(1000), size_t(14000)}) {
    const uint64_t before = CRegExProgram::CompileBlockGrowths();
    EXPECT_EQ(std::string("refused: ") + kTooComplex,
              CompileOutcome<stringEx>("***:" + Rep("(?=a)", n) + "a"));
    EXPECT_EQ("ok", CompileOutcome<stringEx>("***:" + Rep("(?=a)", n / 100) + "a"));
    EXPECT_LT(CRegExProgram::CompileBlockGrowths() - before, 100u) << n << " lookaheads";
  }
}

// Past a fixed space of automata the engine stops with the code it gives
// for memory running out (3100 groups "(?:a)" in a row): that is the
// pattern's doing while memory can still be had, so it is "too complex",
// not std::bad_alloc.
TEST(RegexBounds, EngineSpaceLimitIsTooComplex) {
  const std::string p = "***:" + Rep("(?:a)", 3100);
  std::string narrow, wide;
  EXPECT_NO_THROW(narrow = CompileOutcome<stringEx>(p));
  EXPECT_NO_THROW(wide = CompileOutcome<wstringEx>(p));
  EXPECT_EQ(std::string("refused: ") + kTooComplex, narrow);
  EXPECT_EQ(std::string("refused: ") + kTooComplex, wide);
  EXPECT_EQ("ok", CompileOutcome<stringEx>("***:" + Rep("(?:a)", 2000)));
}

// The engine copies a run of at most 15000 states and says memory ran out
// past it: a literal run one past the bound is refused as too complex, one
// at it compiles.
TEST(RegexBounds, PathOnePastTheBound) {
  const size_t n = kRegExMaxPathStates - 2;  // two states besides the units
  EXPECT_EQ("ok", CompileOutcome<stringEx>("***:" + Rep("a", n)));
  EXPECT_EQ(std::string("refused: ") + kTooComplex,
            CompileOutcome<stringEx>("***:" + Rep("a", n + 1)));
  EXPECT_EQ(std::string("refused: ") + kTooComplex,
            CompileOutcome<wstringEx>("***:(?:" + Rep("a", 200) + "){1,100}"));
}

// The room is measured on the thread's own stack only: on a stack the
// caller made (here mapped apart, below the main thread's), the call is not
// judged by a room it cannot know, and a plain pattern compiles and matches.
ucontext_t g_back, g_there;
bool g_matched = false;
void OnOwnStack() {
  RegExGroups g;
  g_matched = stringEx("xabc").RegExSearch(g, "***:a(b)c", 0, 0, false, true, E, 0, false,
                                            false, true) &&
              g.size() == 2 && g[1].first == 2;
  swapcontext(&g_there, &g_back);
}

TEST(RegexBounds, AStackTheCallerMadeIsNotJudgedByTheThreads) {
  const size_t size = 1 << 20;
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, stack);
  ASSERT_EQ(0, getcontext(&g_there));
  g_there.uc_stack.ss_sp = stack;
  g_there.uc_stack.ss_size = size;
  g_there.uc_link = nullptr;
  makecontext(&g_there, OnOwnStack, 0);
  ASSERT_EQ(0, swapcontext(&g_back, &g_there));
  EXPECT_TRUE(g_matched);
  munmap(stack, size);
}

// The main thread's stack is learnt from /proc/self/maps. Where that
// cannot be read (here: no descriptor left) a plain pattern still matches,
// where it read as too deep for the stack, and a search as no match; and
// a caller deep in its stack still has its room bounded, where a guess of
// the stack passed it as a stack of its own making, with no bound, and a
// long pattern crashed.
void DeepOnTheStack(uintptr_t until, const std::function<void()>& there) {
  volatile char frame[4096];
  frame[0] = 1;
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > until)
    DeepOnTheStack(until, there);
  else
    there();
  frame[1] = frame[0];
}

TEST(RegexBounds, TheMainThreadsStackUnreadIsStillBounded) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks need descriptors the test takes";
  struct rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &lim));
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (rlim_t(256) << 20))
    GTEST_SKIP() << "the stack limit is unbounded here";
  if (!InAChild("RegexBounds.TheMainThreadsStackUnreadIsStillBounded")) return;
  std::vector<int> taken;
  for (int fd; (fd = dup(1)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(EMFILE, errno);
  const auto plain = [] {
    RegExGroups g;
    return stringEx("xfoo").RegExSearch(g, "f(o)o", 0, 0, false, true, E, 0, false, false,
                                        true) &&
           g.size() == 2 && g[1].first == 2;
  };
  const bool near = plain();
  // 192 KiB above the lowest the stack may reach: its top (the program's
  // name lies there) less the limit
  const char* const name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  ASSERT_TRUE(name != nullptr);
  const uintptr_t top = reinterpret_cast<uintptr_t>(name) + strlen(name) + 1;
  size_t room = 0;
  bool deepPlain = false, deepLong = true;
  DeepOnTheStack(top - lim.rlim_cur + (uintptr_t(192) << 10), [&] {
    room = CRegExProgram::StackRoom();
    deepPlain = plain();
    deepLong = stringEx("aaa").RegExIsMatch(stringEx(("***:" + std::string(14000, 'a')).c_str()),
                                            0, 0, false, true, E, 0, false, false, true);
  });
  for (int fd : taken) close(fd);
  EXPECT_TRUE(near);
  EXPECT_LT(room, size_t(192) << 10);
  EXPECT_TRUE(deepPlain);
  EXPECT_FALSE(deepLong);
}

// ---- compile work ----------------------------------------------------------------

// Patterns whose compile took from seconds to minutes are refused before
// the engine sees them (its compile count does not move).
TEST(RegexBounds, CostlyCompilesAreRefusedBeforeCompiling) {
  const std::vector<std::string> costly = {
      "***:" + Rep("a*?b*", 200),           // 23 s
      "***:" + Rep("a*?b*", 250),           // 102 s
      "***:" + Rep("(a)", 12000),           // past 40 s
      "***:" + Rep("a?", 2000),             // 16 s
      "***:" + Rep("(?:a*b*)*", 600),       // 4 s
      "***:" + Rep("(?:a|b)*?", 400) + "c", // 26 s
      "***:(a)" + Rep("\\1", 4000),         // 67 s
      "***:" + Rep("\\m", 2048) + "a",      // 18 s
      Rep("[[:<:]]", 2048) + "a",           // 4 s
      "***:a" + Rep("\\Y", 15),             // 2 s
      "***:" + Rep("a?\\y", 15),            // 1.9 s, then refused by the engine
      Rep("[[:alpha:]]", 12000),            // 1.8 s
      "***:" + Rep("\\w", 12000),           // 1.9 s
  };
  for (const std::string& p : costly) {
    SCOPED_TRACE(p.substr(0, 30));
    const uint64_t before = CRegExProgram::CompileCount();
    EXPECT_EQ(std::string("refused: ") + kTooComplex, CompileOutcome<stringEx>(p));
    EXPECT_EQ(std::string("refused: ") + kTooComplex, CompileOutcome<wstringEx>(p));
    RegExGroups g;
    EXPECT_FALSE(stringEx("ab").RegExSearch(g, p.c_str(), 0, 0, false, true, E, 0, false, false,
                                            true));
    EXPECT_EQ(before, CRegExProgram::CompileCount());
    EXPECT_GT(CRegExProgram::LastCompileWork(), kRegExMaxCompileWork);
  }
}

// One past the work bound: the longest run of capturing groups that the
// estimate takes compiles, one more group is refused.
// A pattern past a bound that the engine refuses for its syntax gets the
// engine's reason, whatever the error and wherever it lies; one without an
// error stays too complex. Past the stack room the parse needs, or past
// kRegExMaxCheckSets sets, it is too complex unparsed.
TEST(RegexBounds, SyntaxErrorsPastABoundKeepTheirReason) {
  if (!InAChild("RegexBounds.SyntaxErrorsPastABoundKeepTheirReason")) return;
  const std::string groups = Rep("(a)", 2000);                  // past the work
  const std::string nest = Rep("(?:", 101), close = Rep(")", 101);  // past the nesting
  const char* const kParen = "parentheses () not balanced";
  const char* const kRange = "invalid character range";
  const char* const kCount = "invalid repetition count(s)";
  const char* const kQuant = "quantifier operand invalid";
  const char* const kEscape = "invalid escape \\ sequence";
  const char* const kClass = "invalid character class";
  const char* const kBackref = "invalid backreference number";
  struct Case {
    std::string pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"***:" + groups + "(", kParen},
      {"***:" + groups + ")", kParen},
      {"***:" + Rep("(", 200) + "a", kParen},
      {"***:" + Rep("a?", 2000) + "[ab", "brackets [] not balanced"},
      {"***:(a)" + Rep("\\1", 2000) + "\\2", kBackref},
      {"***:(?b)" + Rep("\\(a\\)", 2000) + "\\)", kParen},
      {"***:" + groups + "[z-a]", kRange},
      {"***:" + groups + "a{2,1}", kCount},
      {"***:" + groups + "a{300}", kCount},
      {"***:" + groups + "a**", kQuant},
      {"***:" + groups + "\\q", kEscape},
      {"***:" + groups + "[\\1]", kEscape},
      {"***:" + groups + "\\", kEscape},
      {"***:" + groups + "[[:foo:]]", kClass},
      {"***:" + groups + "(?<=a)", kQuant},
      {groups + "a{2,1}", kCount},  // extended syntax
      // the first error is the engine's, not the first the eye meets
      {"***:[z-a]" + groups + "(", kRange},
      {"***:" + nest + "a\\q" + close + ")", kEscape},
      // groups inside lookahead take no number; an octal escape is no reference
      {"***:" + nest + "(a)(?=(b))\\2" + close, kBackref},
      {"***:" + nest + "(a)(?=(b))(b)(c)(b)\\4" + close, kTooComplex},
      {"***:" + nest + "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)((a))(z\\1(a)3)" + close, kTooComplex},
      {"***:" + nest + "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)((a))(z\\1(a)3" + close, kParen},
      {"***:" + nest + "2\\12" + close, kTooComplex},
      {"***:" + nest + "2\\12(" + close, kParen},
      {"***:" + nest + "\\c(b\\c)(b\\c))" + close, kTooComplex},
      {"***:" + groups, kTooComplex},
      {"***:" + groups + "\\2000", kTooComplex},
      // the parse itself would take the stack past its bound
      {"***:" + Rep("(?:", 30000) + "a\\q", kTooComplex},
      {"***:" + Rep("(a)", 12000) + "(", kTooComplex},
      // the parse would split its colours past its bound, or make too many states
      {"***:" + Rep("\\w", kRegExMaxCheckSets + 1) + "(", kTooComplex},
      {"***:(?i)" + groups + Rep("c", 30000) + "(", kTooComplex},
      {"***:(?i)" + groups + Rep("[a-z]", 3999) + "(", kTooComplex},
      {"***:" + groups + Rep(".", 5000) + "(", kTooComplex},
      {"***:" + Rep("(?:(?:x{255}){255}){0}", 200) + "(", kTooComplex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.size() > 60 ? c.pattern.substr(c.pattern.size() - 60) : c.pattern);
    const uint64_t compiles = CRegExProgram::CompileCount();
    const uint64_t checks = CRegExProgram::SyntaxChecks();
    EXPECT_EQ(std::string("refused: ") + c.reason, CompileOutcome<stringEx>(c.pattern));
    EXPECT_EQ(std::string("refused: ") + c.reason, CompileOutcome<wstringEx>(c.pattern));
    EXPECT_EQ(compiles, CRegExProgram::CompileCount());  // the automata were never built
    // a pattern with an error and too complex is one the parse was not let run on
    if (c.reason == kTooComplex && c.pattern.back() == '(') {
      EXPECT_EQ(checks, CRegExProgram::SyntaxChecks());
    }
  }
  // characters above ASCII each split the colours too
  std::wstring wide = L"***:";
  for (int k = 0; k < 2000; ++k) wide += L"(a)";
  for (wchar_t c = 0x4e00; c < 0x4e00 + 5000; ++c) wide += c;
  const uint64_t checks = CRegExProgram::SyntaxChecks();
  stringEx reason;
  EXPECT_FALSE(wstringEx::RegExCompile(wstringEx((wide + L"(").c_str()), false, false, E, false, reason));
  EXPECT_EQ(std::string(kTooComplex), reason.c_str());
  EXPECT_EQ(checks, CRegExProgram::SyntaxChecks());
}

// Where building the automata of a pattern past a bound would take minutes
// (the engine's cost grows as the cube of these branches), its syntax is
// still judged at once: the parse alone runs.
TEST(RegexBounds, SyntaxOfACostlyPatternIsJudgedByItsParseAlone) {
  if (!InAChild("RegexBounds.SyntaxOfACostlyPatternIsJudgedByItsParseAlone")) return;
  std::string words;
  for (int i = 0; i < 3000; ++i) words += (i ? "|(w" : "(w") + std::to_string(i) + "x)";
  const std::string costly[] = {"(a)|" + Rep("b|", 12000), words + "|"};
  for (const std::string& p : costly) {
    for (const char* tail : {"", "[z-a]"}) {
      SCOPED_TRACE(p.substr(0, 20) + tail);
      const uint64_t checks = CRegExProgram::SyntaxChecks();
      EXPECT_EQ(std::string("refused: ") + (*tail ? "invalid character range" : kTooComplex),
                CompileOutcome<stringEx>(p + tail));
      EXPECT_EQ(checks + 1, CRegExProgram::SyntaxChecks());
    }
  }
}

// Any pattern judged past a bound gets the verdict of the engine's whole
// compile on its syntax: a table of units, joined at random, in each syntax.
TEST(RegexBounds, ASyntaxCheckAgreesWithTheCompile) {
  const char* const units[] = {
      "a", "b", "1", "(", ")", "(?:", "(?=", "(?!", "(?<=", "|", "*", "+", "?", "*?", "{2}",
      "{2,1}", "{,2}", "{1,", "{256}", "[ab]", "[z-a]", "[[:alpha:]]", "[[:foo:]]", "[[.a.]]",
      "[[.foo.]]", "[[=a=]]", "[", "]", "[^]a]", "\\", "\\1", "\\2", "\\12", "\\0", "\\q", "\\w",
      "\\d", "\\y", "\\m", "\\A", "\\Z", "\\x41", "\\u00e9", "\\c(", "\\e", "^", "$", ".", "{",
      "}", "\\(", "\\)", "\\{2\\}", "\\{", "#", " ", "\n"};
  const char* const heads[] = {"***:", "", "***:(?x)", "***:(?i)", "***:(?b)", "***:(?e)",
                               "***:(?q)", "***:(?z)", "***="};
  std::mt19937 rng(57);
  size_t refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string p = heads[rng() % (sizeof heads / sizeof *heads)];
    const size_t n = 1 + rng() % 8;
    for (size_t k = 0; k < n; ++k) p += units[rng() % (sizeof units / sizeof *units)];
    for (int wide = 0; wide < 2; ++wide) {
      SCOPED_TRACE(p + (wide ? " (wide)" : ""));
      CRegExProgram::SetCompileWorkBound(kRegExMaxCompileWork);
      const std::string whole = wide ? CompileOutcome<wstringEx>(p) : CompileOutcome<stringEx>(p);
      if (whole == std::string("refused: ") + kTooComplex) continue;
      const uint64_t checks = CRegExProgram::SyntaxChecks();
      CRegExProgram::SetCompileWorkBound(0);  // every pattern past it
      const std::string parsed = wide ? CompileOutcome<wstringEx>(p) : CompileOutcome<stringEx>(p);
      CRegExProgram::SetCompileWorkBound(kRegExMaxCompileWork);
      if (whole == "ok") {
        EXPECT_EQ(std::string("refused: ") + kTooComplex, parsed);
      } else {
        EXPECT_EQ(whole, parsed);
        ++refused;
      }
      EXPECT_LE(CRegExProgram::SyntaxChecks(), checks + 1);
    }
  }
  EXPECT_GT(refused, 1000u);  // the table makes errors of many kinds
}

TEST(RegexBounds, WorkOnePastTheBound) {
  size_t n = 100;
  uint64_t last = 0;
  while (CompileOutcome<stringEx>("***:" + Rep("(a)", n + 1)) == "ok") {
    last = CRegExProgram::LastCompileWork();
    ++n;
  }
  EXPECT_GT(n, 100u);
  EXPECT_LE(last, kRegExMaxCompileWork);
  EXPECT_GT(CRegExProgram::LastCompileWork(), kRegExMaxCompileWork);
  const RegExHandle h = stringEx::RegExCompile(("***:" + Rep("(a)", n)).c_str(), false, false,
                                               E, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(n, h->GroupCount());
}

// Patterns of the kind people write still compile, narrow and wide.
TEST(RegexBounds, RealisticPatternsCompile) {
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i) + "x");
  std::string alt;
  for (const std::string& w : words) alt += (alt.empty() ? "" : "|") + w;
  const std::vector<std::string> corpus = {
      "***:([A-Za-z0-9._%+-]+)@([A-Za-z0-9.-]+)\\.([A-Za-z]{2,})",
      "***:^(\\S+) (\\S+) (\\S+) \\[([^]]+)\\] \"(\\S+) (\\S+) (\\S+)\" (\\d{3}) (\\d+|-) "
      "\"([^\"]*)\" \"([^\"]*)\"$",
      "***:(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,9}))?"
      "(Z|[+-]\\d{2}:?\\d{2})?",
      "***:^" + Rep("(\"[^\"]*\"|[^,]*),", 19) + "(\"[^\"]*\"|[^,]*)$",
      "***:(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}|(?:[0-9a-fA-F]{1,4}:){1,7}:",
      "***:<(\\w+)(?:\\s+(\\w+)=\"([^\"]*)\")*\\s*>(.*?)</\\1>",
      "***:(.*?)\\s*=\\s*(.*?)\\s*;\\s*(.*?)\\s*$",
      "***:\\m(?:" + alt + ")\\M",
      "***:" + Rep("(", 100) + "a" + Rep(")", 100) + "\\1",
      "[ab]{1,100}[ab]{1,100}[ab]{1,100}[ab]{1,100}[ab]{1,100}[ab]{1,100}",
      "^([^:]*):([0-9]+):(.*)$",
      // nested optional parts: "?", "*" and "+" copy nothing
      "***:(\\d{4})(?:-(\\d{2})(?:-(\\d{2})(?:T(\\d{2})(?::(\\d{2})(?::(\\d{2})"
      "(?:\\.(\\d+))?)?)?)?)?)?",
      "***:c(?:o(?:n(?:f(?:i(?:g(?:u(?:r(?:a(?:t(?:i(?:o(?:n)?)?)?)?)?)?)?)?)?)?)?)?",
      "***:" + Rep("(?:[a-z]+", 20) + Rep(")*", 20),
      "***:" + Rep("\\y", 10) + "\\mx\\M",
  };
  for (const std::string& p : corpus) {
    SCOPED_TRACE(p.substr(0, 40));
    EXPECT_EQ("ok", CompileOutcome<stringEx>(p));
    EXPECT_EQ("ok", CompileOutcome<wstringEx>(p));
  }
}

// ---- back-references that let a pattern match empty ----------------------------

// "s e" of the whole match and of group 1, Tcl's "regexp -indices" way
// ("-1 -1" for no match or a group that took no part).
template <class S>
std::string OurIndices(const std::string& pat, const std::string& subject) {
  stringEx reason;
  const RegExHandle h = S::RegExCompile(Of<S>(pat), false, false, E, false, reason);
  if (!h) return "refused: " + std::string(reason.c_str());
  long s = -1, e = -1;
  RegExGroups g;
  std::string r;
  // RegExExec never looks at an empty subject; RegExExecRaw does
  if (subject.empty()) {
    if (!Of<S>(subject).RegExExecRaw(h, s, e, 0, false)) return "-1 -1 -1 -1";
    return std::to_string(s) + " " + std::to_string(e - 1) + " ?";
  }
  if (!Of<S>(subject).RegExExec(g, h, 0, 0, 0, false, true)) return "-1 -1 -1 -1";
  for (size_t k = 0; k < 2; ++k) {
    const bool took = k < g.size() && (k == 0 || g[k].first + 1 != 0);
    s = took ? long(g[k].first) : -1;
    e = took ? long(g[k].first + g[k].second) - 1 : -1;
    r += (k ? " " : "") + std::to_string(s) + " " + std::to_string(e);
  }
  return r;
}

// The search looped without end: the automaton took the back-reference for
// an empty match that the match itself refused, at the same place each
// round. Now each finishes, with the matches that exist.
TEST(RegexBounds, EmptyBackReferencesFinish) {
  if (!InAChild("RegexBounds.EmptyBackReferencesFinish")) return;
  struct Case {
    const char *pattern, *subject, *indices;
  };
  const Case cases[] = {
      {"***:(a*)b|\\1", "x", "-1 -1 -1 -1"},
      {"***:(?:(\\d*):)?\\1", "ab:12", "2 2 2 1"},
      {"***:(a*)?\\1", "xyz", "-1 -1 -1 -1"},
      {"***:(a*)b|\\1", "xab", "1 2 1 1"},
      {"***:(a*)?\\1", "xaa", "1 2 1 1"},
      {"***:(a)?\\1", "x", "-1 -1 -1 -1"},
      {"***:(a)b|\\1", "x", "-1 -1 -1 -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.subject);
    EXPECT_EQ(c.indices, OurIndices<stringEx>(c.pattern, c.subject));
    EXPECT_EQ(c.indices, OurIndices<wstringEx>(c.pattern, c.subject));
  }
  // replacing every match, as kov does
  wstringEx s(L"x");
  const RegExHandle h = wstringEx::RegExCompile(L"***:(a*)b|\\1", false, true, E, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(0u, s.RegExReplaceAll(h, L"X", 0, false, true));
  wstringEx t(L"ab:12:12");
  EXPECT_EQ(2u, t.RegExReplaceAll(L"***:(?:(\\d*):)?\\1", L"<\\0>", false, true, E, 0, false,
                                  false));
  EXPECT_EQ(L"ab<:><12:12>", std::wstring(t.c_str()));
  // nothing of the sort exists in basic syntax: refused, with the reason
  stringEx reason;
  EXPECT_FALSE(stringEx::RegExCompile("\\(a*\\)*\\1", false, false, 0, false, reason));
  EXPECT_NE(std::string::npos, std::string(reason.c_str()).find("back-reference")) << reason.c_str();
  EXPECT_TRUE(stringEx::RegExCompile("\\(a\\)*\\1", false, false, 0, false));
  // a reference repeated no time, to a group a repetition may skip, loops alike
  for (const char* p : {"\\(a\\)*\\1*", "\\(a\\)\\{0,1\\}x*\\1\\{0,2\\}", "\\(\\(a\\)*\\)\\2*",
                        "\\(a\\)*\\(b\\1\\)*"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(stringEx::RegExCompile(p, false, false, 0, false, reason));
    EXPECT_NE(std::string::npos, std::string(reason.c_str()).find("back-reference"));
  }
  EXPECT_TRUE(stringEx::RegExCompile("\\(a\\)\\1*", false, false, 0, false));
  EXPECT_TRUE(stringEx::RegExCompile("\\(a\\)*x\\(b\\)\\2*", false, false, 0, false));
  // nor in extended syntax, where "\1" is the unit 1: compiled as before
  RegExGroups g;
  EXPECT_TRUE(stringEx("x1").RegExSearch(g, "(a*)b|\\1", 0, 0, false, true, E, 0, false, false,
                                         true));
  EXPECT_EQ(1u, g[0].first);
}

// A back-reference that may be skipped, to a group that may take no part,
// looped alike: the automaton takes the reference as empty wherever the
// group took no part. Each finishes, by handle and by search, narrow and
// wide, on the main thread and another, for the first match and for all.
const char* const kSkippableBackrefs[] = {
    "(\")?[^\"]*\\1?", "(a)?\\1?",   "(a)?\\1*",         "(a)*\\1?",
    "(a)?x*\\1{0,2}",  "(a)?.*\\1?", "z|(a)?\\1?",       "(a)?b|\\1?",
    "((a)*)\\2?",      "((a|b)*)\\2*(a*|b)", "(a)?\\1*(?=a)", "(?n)(\\d)?\\1*"};

TEST(RegexBounds, SkippableBackReferencesFinish) {
  if (!InAChild("RegexBounds.SkippableBackReferencesFinish")) return;
  const char* const subjects[] = {"say \"hi\" and bye\nplain line\n", "x", "aab", "12x3"};
  auto all = [&] {
    for (const char* body : kSkippableBackrefs)
      for (const char* subject : subjects) {
        const std::string p = std::string("***:") + body;
        SCOPED_TRACE(p + " over " + subject);
        EXPECT_EQ(OurIndices<stringEx>(p, subject), OurIndices<wstringEx>(p, subject));
        RegExGroups g, w;
        const bool n = stringEx(subject).RegExSearch(g, p.c_str(), 0, 1, false, false, E, 0,
                                                     false, false, true);
        EXPECT_EQ(n, Of<wstringEx>(subject).RegExSearch(w, Of<wstringEx>(p), 0, 1, false, false,
                                                          E, 0, false, false, true));
        EXPECT_EQ(g, w);
        stringEx s(subject);
        wstringEx ws = Of<wstringEx>(subject);
        EXPECT_EQ(s.RegExReplaceAll(p.c_str(), "<\\0>", false, false, E, 0, false, false),
                  ws.RegExReplaceAll(Of<wstringEx>(p), L"<\\0>", false, false, E, 0, false,
                                     false));
        EXPECT_EQ(Of<wstringEx>(s.c_str()), ws);
      }
  };
  all();
  std::thread(all).join();
}

// Against Tcl's own regexp: the same match and group. Tcl's search loops
// without end on most cases of the kind (mostly where no match starts at
// the first unit): the cases it answers go to it, all in one run, and the
// others are checked as ours alone. Skipped without tclsh8.6.
TEST(RegexBounds, EmptyBackReferencesAsTclFinishes) {
  std::string out;
  if (vntest::RunCommand("command -v tclsh8.6", out) != 0) GTEST_SKIP() << "no tclsh8.6";
  struct Case {
    std::string pattern, subject;
    bool tcl;  // Tcl answers it
  };
  std::vector<Case> cases;
  const std::vector<std::string> groups = {"a*", "\\d*", "(?:a|b)*", "a*?"};
  const std::vector<std::string> subjects = {"x", "ab:12", "baab", "yaay"};
  // the shapes Tcl answers on every subject
  for (const char* s : {"(?:(G)|y)\\1", "x(G)?\\1+", "(?:(G)c)?\\1$"})
    for (const std::string& g : groups) {
      std::string p = std::string("***:") + s;
      p.replace(p.find('G'), 1, g);
      for (const std::string& t : subjects) cases.push_back({p, t, true});
    }
  // ... and those it answers on some: "(G)b|\1" where a match starts at the
  // first unit ("b", or "ab" where G takes the "a"), the others on none
  for (const char* s : {"(G)b|\\1", "(G)?\\1", "(?:(G):)?\\1"})
    for (const std::string& g : groups) {
      std::string p = std::string("***:") + s;
      p.replace(p.find('G'), 1, g);
      const bool first = std::strcmp(s, "(G)b|\\1") == 0;
      for (const std::string& t : subjects)
        cases.push_back({p, t, first && (t == "baab" || (t == "ab:12" && g != "\\d*"))});
    }
  // the subjects Tcl answers of each of those (it loops on the others)
  const std::vector<std::string> answeredOn[] = {
      {}, {"aab"}, {"aab"}, {"aab"}, {"aab"}, {"aab"},
      {"aab"}, {}, {"aab"}, {"aab"}, {"x", "aab", "12x3"}, {"12x3"}};
  static_assert(sizeof answeredOn / sizeof *answeredOn ==
                    sizeof kSkippableBackrefs / sizeof *kSkippableBackrefs,
                "one entry for each pattern");
  for (size_t k = 0; k < sizeof answeredOn / sizeof *answeredOn; ++k)
    for (const char* t : {"say \"hi\" and bye\nplain line\n", "x", "aab", "12x3"}) {
      const std::vector<std::string>& on = answeredOn[k];
      cases.push_back({std::string("***:") + kSkippableBackrefs[k], t,
                       std::find(on.begin(), on.end(), t) != on.end()});
    }
  // needed groups taken in branches of alternations, over texts on which
  // Tcl finishes (it loops where no match starts at the first unit)
  const std::string q = "\"x'y #\"x\"", a = "'a' \"b\" #", h = "#[a] \"c\"";
  const std::pair<const char*, std::vector<std::string> > taken[] = {
      {"([\"'])?[^\"']*\\1?|#", {q, a, h}},
      {"(')?[^']*\\1?|(\")?[^\"]*\\2?", {q, a}},
      {"(?:x|([\"'])?[^\"']*\\1?)", {q, a, "x"}},
      {"(\\[)?[^][]*\\1?|x", {"x", "[b]x\""}},
      {"(?n)([\"'])?[^\"'\\n]*\\1?|#", {q, a, h}},
      {"(\")?[^\"]*\\1?|$", {q}},
      {"(?:(\")?[^\"]*\\1?|#)x*|y", {q, h}},
      // what matches nothing at a branch's start
      {"([\"'])?x\\1|(?#c)\"x'|$", {"ab \"x' cd", q}},
      {"(?x)([\"'])?x\\1|\r\"x'|$", {"ab \"x' cd", q}},
      {"(?#q)([\"'])?[^\"']*\\1?|\"x", {q, a}}};
  for (const auto& c : taken)
    for (const std::string& t : c.second)
      cases.push_back({std::string("***:") + c.first, t, true});
  // every advanced pattern with a back-reference takes the terminating form
  for (const char* body : {"(\\w+) \\1", "(a+)\\1", "(a+?)\\1", "([\"'])(.*?)\\1",
                           "(a|ab)(c|bcd)\\2", "^(a*)\\1$", "(.)\\1+", "(\\w)\\w*?\\1",
                           "(a)\\1{2}", "(?:(a)|b)\\1", "(a*)+?\\1x"})
    for (const char* t : {"the the cat", "aaaa", "say 'x' \"y\"", "abcdbcd", "abbax"})
      cases.push_back({std::string("***:") + body, t, true});
  std::vector<std::vector<std::string> > table;
  for (const Case& c : cases)
    if (c.tcl) table.push_back({c.pattern, c.subject});
  std::vector<vntest::TclAnswer> tcl;
  ASSERT_TRUE(vntest::TclAnswers(vntest::kTclIndicesProc, table, tcl, out)) << out;
  size_t compared = 0, ours = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " over " + c.subject);
    const std::string got = OurIndices<stringEx>(c.pattern, c.subject);
    EXPECT_EQ(got, OurIndices<wstringEx>(c.pattern, c.subject));
    if (!c.tcl) {
      ++ours;
    } else if (compared < tcl.size()) {
      EXPECT_TRUE(tcl[compared].ok) << tcl[compared].text;
      EXPECT_EQ(tcl[compared].text, got);
      ++compared;
    }
  }
  std::printf("%zu cases: %zu compared with Tcl, %zu ours alone\n", cases.size(), compared, ours);
  // the same cases at any load
  EXPECT_EQ(table.size(), compared);
  // those left out are the kind that hangs Tcl: one of them still runs
  // when a bound far past what an answer takes is reached
  EXPECT_FALSE(vntest::TclAnswers(vntest::kTclIndicesProc, {{"***:(a)?\\1?", "x"}}, tcl, out, 2));
  EXPECT_NE(std::string::npos, out.find("did not finish")) << out;
}

// A group that a later back-reference needs is taken at least once (the
// reference never matches without it): the matches, groups and replacements
// are those of the pattern as written, and the quoted idiom over text with
// no quote is no longer a search that retries each start for each end.
TEST(RegexBounds, NeededGroupsTakenMatchAsWritten) {
  if (!InAChild("RegexBounds.NeededGroupsTakenMatchAsWritten")) return;
  // (lazy items and optional groups inside a group: a group taken once is
  // split from what follows by its own preference, not its quantifier's)
  const char* const groups[] = {"(a)",       "(ab)",       "(a|b)",         "(\"|')",
                                "(a+)",      "(a*)",       "((a)b?)",       "(?:(a)?x)",
                                "(?:(a)|b)", "(?:(a)x?)",  "(?:x(a)+)",     "(.?\?(..))",
                                "(a*?b)",    "(?:(a)x*?)", "(?:x?\?(a))",    "((a)?\?x)",
                                "(?:(?:(a)b?)?x)", "(?:(a)?x?\?)", "((?:a|x)*?b)", "(?:(a){1}x*?)",
                                "(?:.+(.+)?)", "((b)?)",    "(.)"};
  const char* const quants[] = {"",  "?",    "??", "*",     "*?",   "{0,2}",
                                "{0,2}?", "+", "{0,}", "{1,2}", "{0}", "{0,1}"};
  const char* const middles[] = {"", "x*", "[^\"]*", ".*?", "b", "(x)?", ".+", "x*?"};
  const char* const refs[] = {"\\1", "\\1?", "\\1*", "\\1{0,2}", "\\1+?", "\\2?", "\\1?\?"};
  const char* const around[] = {"%",   "z|%",     "(?:%)?", "(?:%)+",      "(?:q%)?y",
                                "%|^", "%|..",    "x*(?:%)", "(?:(?:%)b?)"};
  const char alphabet[] = "abxaxb\"z'qy";
  // each round compiles twice and matches four times: a sanitized build
  // takes about ten times as long, so it runs a third of the rounds
  const int kRounds = kSanitized ? 2000 : 6000;
  std::mt19937 rng(5757);
  size_t matched = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto pick = [&](const char* const* a, size_t n) { return std::string(a[rng() % n]); };
    std::string body = pick(groups, 23) + pick(quants, 12) + pick(middles, 8) + pick(refs, 7);
    std::string p = pick(around, 9);
    p.replace(p.find('%'), 1, body);
    p = "***:" + p;
    std::string subject;
    for (size_t k = rng() % 11; k > 0; --k) subject += alphabet[rng() % (i % 2 ? 6 : 12)];
    SCOPED_TRACE(p + " over " + subject);
    stringEx reason;
    CRegExProgram::SetBackrefNeeds(false);
    const RegExHandle as = stringEx::RegExCompile(p.c_str(), false, false, E, false, reason);
    CRegExProgram::SetBackrefNeeds(true);
    const RegExHandle taken = stringEx::RegExCompile(p.c_str(), false, false, E, false, reason);
    ASSERT_EQ(bool(as), bool(taken));
    if (!as) continue;
    const stringEx s(subject.c_str());
    RegExGroups want, got;
    const bool found = s.RegExExec(want, as, 0, 0, 0, false, true);
    ASSERT_EQ(found, s.RegExExec(got, taken, 0, 0, 0, false, true));
    matched += found;
    if (found) {
      ASSERT_EQ(want.size(), got.size());
      for (size_t g = 0; g < want.size(); ++g) {
        EXPECT_EQ(want[g].first, got[g].first) << "group " << g;
        EXPECT_EQ(want[g].second, got[g].second) << "group " << g;
      }
    }
    stringEx a = s, b = s;
    EXPECT_EQ(a.RegExReplaceAll(as, "<\\0|\\1|\\2>", 0, false, true),
              b.RegExReplaceAll(taken, "<\\0|\\1|\\2>", 0, false, true));
    EXPECT_EQ(std::string(a.c_str()), std::string(b.c_str()));
  }
  EXPECT_GT(matched, kRounds / 10u);
  // The same with the body in a branch of alternations, beside branches that
  // may or may not match where it starts, and beside another needed group
  // ("N": the number of that group).
  const char* const branches[] = {
      "%|#",        "x|%",           "(?:x|%)",         "(?:%|#)",         "(?n)%|#",
      "%|$",        "%|<b>",         "%|..",            "%|[a\"]",         "(?:%|y)z",
      "(?:%|q)x*|%", "%|(')?[^']*\\N?", "(')?[^']*\\1?|%", "(?:%|b)\\1?",   "%|a+",
      "(?:#|%|^)|<", "(?i)%|A",        "(?:%|#)+",        "%|\"x",           "y|(?:%)b|b",
      "%|.+",       "(?:%|[ab\"x]*)#", "(?:%|x)|[ab]+",   "(?:%|\"x)y",      "(%|#)",
      "(?:(?:%|#)|y)", "(?:y|%)b?|\"|#"};
  const char alphabet2[] = "ab\"x'#y<bz";
  size_t taken2 = 0, matched2 = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto pick = [&](const char* const* a, size_t n) { return std::string(a[rng() % n]); };
    std::string body = pick(groups, 23) + pick(quants, 12) + pick(middles, 8) + pick(refs, 7);
    std::string p = pick(branches, sizeof(branches) / sizeof(branches[0]));
    size_t bodyGroups = 0;
    for (size_t k = 0; k < body.size(); ++k)
      bodyGroups += body[k] == '(' && (k + 1 >= body.size() || body[k + 1] != '?');
    size_t at;
    while ((at = p.find('%')) != std::string::npos) p.replace(at, 1, body);
    if ((at = p.find('N')) != std::string::npos) p.replace(at, 1, std::to_string(bodyGroups + 1));
    p = "***:" + p;
    std::string subject;
    for (size_t k = rng() % (i % 2 ? 6 : 12); k > 0; --k) subject += alphabet2[rng() % (i % 2 ? 5 : 10)];
    SCOPED_TRACE(p + " over " + subject);
    stringEx reason;
    CRegExProgram::SetBackrefNeeds(false);
    const RegExHandle as = stringEx::RegExCompile(p.c_str(), false, false, E, false, reason);
    CRegExProgram::SetBackrefNeeds(true);
    const RegExHandle taken = stringEx::RegExCompile(p.c_str(), false, false, E, false, reason);
    ASSERT_EQ(bool(as), bool(taken));
    if (!as) continue;
    taken2 += CRegExProgram::LastNeedsTaken() > 0;
    const stringEx s(subject.c_str());
    RegExGroups want, got;
    const bool found = s.RegExExec(want, as, 0, 0, 0, false, true);
    ASSERT_EQ(found, s.RegExExec(got, taken, 0, 0, 0, false, true));
    matched2 += found;
    EXPECT_EQ(want, got);
    stringEx a = s, b = s;
    EXPECT_EQ(a.RegExReplaceAll(as, "<\\0|\\1|\\2|\\3>", 0, false, true),
              b.RegExReplaceAll(taken, "<\\0|\\1|\\2|\\3>", 0, false, true));
    EXPECT_EQ(std::string(a.c_str()), std::string(b.c_str()));
  }
  std::printf("alternations: %zu taken, %zu matched\n", taken2, matched2);
  EXPECT_GT(matched2, kRounds * 2u / 15);
  EXPECT_GT(taken2, kRounds / 40u);
}

// The same through the replacement by pattern: a greedy optional group that
// a later reference needs keeps the groups the pattern as written gives
// (taken once as "{1,1}", a group whose own preference is shortest was split
// shortest-first from what follows).
TEST(RegexBounds, NeededGroupsKeepTheirSplit) {
  struct Case {
    const char *pattern, *subject, *tmpl, *result;
  };
  const Case cases[] = {
      {"***:(.?\?(..))?\\2?.+|^", "xyxyxx", "[\\1|\\2]", "[xyx|yx]"},
      {"***:(.*?(..))?\\2?.+|^", "xyxyxx", "[\\1|\\2]", "[xyxyx|yx]"},
      {"***:(.?\?(..)){0,1}\\2?.+|^", "xyxyxx", "[\\1|\\2]", "[xyx|yx]"},
      {"***:(?:(a)x*?)?(x*)\\1|^", "axxxa", "[\\1|\\2]", "[a|]"},
      {"***:((a)x*?)?(x*)\\2?", "axxxa", "[\\1|\\2|\\3]", "[axxx|a|]"},
      {"***:(\")?[^\"]*?\\1?", "a\"bc\"d\"x", "<\\0>", "a<\"bc\">d<\"x>"},
      // taken as written: a reference to a group inside a group, and another
      // branch that may match where the group's fails
      {"***:(?:.+(.+)?)\\1|^", "bbba", "<\\0|\\1>", "<|>bbba"},
      {"***:(.)?\\1*|..", "bab", "<\\0|\\1>", "<ba|><b|b>"},
      {"***:(.)?\\1?\?\\1{0,2}|[ab]{2}a*", "ababa", "<\\0|\\1>", "<aba|><ba|>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.subject);
    stringEx s(c.subject);
    s.RegExReplaceAll(c.pattern, c.tmpl, false, true, E, 0, false, true);
    EXPECT_EQ(std::string(c.result), std::string(s.c_str()));
    wstringEx w = Of<wstringEx>(c.subject);
    w.RegExReplaceAll(Of<wstringEx>(c.pattern), Of<wstringEx>(c.tmpl), false, true, E, 0, false,
                      true);
    EXPECT_EQ(Of<wstringEx>(c.result), w);
  }
}

// The same match, groups and replacements by both handles.
template <class S>
void SameMatches(const S& s, const RegExHandle& as, const RegExHandle& taken) {
  typedef typename S::value_type U;
  RegExGroups want, got;
  ASSERT_EQ(s.RegExExec(want, as, 0, 0, 0, false, true), s.RegExExec(got, taken, 0, 0, 0, false, true));
  EXPECT_EQ(want, got);
  S a = s, b = s;
  const S tmpl = Of<S>("<\\0|\\1|\\2>");
  EXPECT_EQ(a.RegExReplaceAll(as, tmpl, 0, false, true), b.RegExReplaceAll(taken, tmpl, 0, false, true));
  EXPECT_EQ(std::basic_string<U>(a.c_str()), std::basic_string<U>(b.c_str()));
}

// Inside an alternation, and in groups around it, a needed group is taken
// once where no other branch can match a span that the group's branch
// starts: there the engine's groups stay those of the pattern as written.
// Where another branch may match such a span, a failed "{1,1}" would leave
// its group behind for that branch to report, so the pattern is kept.
TEST(RegexBounds, NeededGroupsTakenInBranches) {
  if (!InAChild("RegexBounds.NeededGroupsTakenInBranches")) return;
  struct Case {
    const char* pattern;
    size_t taken;
  };
  const Case cases[] = {
      {"***:([\"'])?[^\"']*\\1?|#", 1},
      {"***:([\"'])?[^\"'\\n]*\\1?|<br>", 1},
      {"***:(')?[^']*\\1?|(\")?[^\"]*\\2?", 2},
      {"***:(?:x|([\"'])?[^\"']*\\1?)", 1},
      {"***:(\\[)?[^][]*\\1?|x", 1},
      {"***:(?n)([\"'])?[^\"'\\n]*\\1?|#", 1},
      {"***:(?:(\")?[^\"]*\\1?|#)", 1},
      {"***:(\")?[^\"]*\\1?|$", 1},
      {"***:(?:(\")?[^\"]*\\1?|#)x*|y", 1},
      {"***:(?:#|(\")?[^\"]*\\1?|^)|<(')?[^']*\\2?", 2},
      // another branch may match where the group's fails
      {"***:(.)?\\1*|..", 0},
      {"***:([\"'])?x\\1|\"x'", 0},
      {"***:(?:([\"'])?x\\1|\"x')y", 0},
      {"***:(?:([\"'])?x\\1|q)|\"x'", 0},
      {"***:(?:([\"'])?x\\1)|[#\"]x'", 0},
      {"***:(?i)(a)?b*\\1?|A", 0},
      // another group in the branch, which the engine leaves behind where the
      // branch as written fails
      {"***:(?:#|(a*)+(x)?\\2?|^)|<", 0},
      // classes, escapes, letters ignoring case and units above ASCII, by the
      // units the engine gives them
      {"***:(\")?[^\"]*\\1?|\\d+", 1},
      {"***:(\")?[^\"]*\\1?|\\s+", 1},
      {"***:(\")?[^\"]*\\1?|\\w+", 1},
      {"***:(5)?[^5]*\\1?|\\D+", 1},
      {"***:( )?[^ ]*\\1?|\\S+", 1},
      {"***:(_)?[^_]*\\1?|\\W+", 1},
      {"***:(\")?[^\"]*\\1?|[[:space:]]+", 1},
      {"***:(\")?[^\"]*\\1?|[^[:alnum:][:space:]\"]+", 1},
      {"***:(\\x22)?[^\"]*\\1?|#", 1},
      {"***:(\")?[^\"]*\\1?|\\u0023", 1},
      {"***:(?i)(\")?[^\"]*\\1?|[a-z]+", 1},
      {"***:(?i)(\")?[^\"]*\\1?|y", 1},
      {"***:(\u00ab)?[^\u00ab]*\\1?|\u00bb", 1},
      {"***:(\u00ab)?[^\u00ab]*\\1?|[\u00bb-\u00bf]", 1},
      {"***:(\u00e9)?[^\u00e9]*\\1?|\\d+", 1},
      {"***:(\\u00ab)?[^\\u00ab]*\\1?|\\u00bb", 1},
      // characters named by escapes the engine reads as one: "\B" a
      // backslash, "\0" and up to two octal digits more
      {"***:(\")?[^\"]*\\1?|\\B", 1},
      {"***:(\")?[^\"]*\\1?|\\0", 1},
      {"***:(\")?[^\"]*\\1?|\\012", 1},
      {"***:(\")?[^\"]*\\1?|\\0101", 1},
      {"***:(\\\\)?[^\\\\]*\\1?|\\B", 0},
      {"***:(\")?[^\"]*\\1?|\\042", 0},
      {"***:(\")?[^\"]*\\1?|\\42", 0},
      // ignoring case, a character shares units only with its case variants
      {"***:(?i)(\u00ab)?[^\u00ab]*\\1?|\u00bb", 1},
      {"***:(?i)(\u201c)?[^\u201c]*\\1?|\u201d", 1},
      {"***:(?i)(\u201e)?[^\u201e]*\\1?|\u201c", 1},
      {"***:(?i)(\\u00ab)?[^\\u00ab]*\\1?|\\u00bb", 1},
      {"***:(?i)(\u00ab)?[^\u00ab]*\\1?|[\u00bb\u00bf]", 1},
      {"***:(?i)(\u00e9)?[^\u00e9]*\\1?|[\u00c0-\u00c8]", 1},
      {"***:(?i)(a)?[^a]*\\1?|b", 1},
      {"***:(?i)(a)?[^a]*\\1?|[b-z]", 1},
      // constructs that match nothing, read as nothing
      {"***:(?#c)([\"'])?[^\"']*\\1?|#", 1},
      {"***:(?x) ([\"'])?[^\"']*\\1?|;", 1},
      {"***:(?:)([\"'])?[^\"']*\\1?|#", 1},
      // ... and where such a branch may match where the group's fails
      {"***:(\")?[^\"]*\\1?|\\W+", 0},
      {"***:(5)?[^5]*\\1?|\\d+", 0},
      {"***:(\")?[^\"]*\\1?|[^[:alnum:]]+", 0},
      {"***:(\\x22)?[^\"]*\\1?|\\u0022", 0},
      {"***:(?i)(a)?[^a]*\\1?|[^b-z]", 0},
      {"***:(?i)(k)?[^k]*\\1?|\u212a", 0},
      {"***:(\u00ab)?[^\u00ab]*\\1?|[\u00aa-\u00bb]", 0},
      {"***:(\u00e9)?[^\u00e9]*\\1?|\\w+", 0},
      {"***:(?i)(\u00e9)?[^\u00e9]*\\1?|\u00c9", 0},
      {"***:(?i)(\u00e9)?[^\u00e9]*\\1?|[\u00c0-\u00c9]", 0},
      {"***:(?i)(\u00ab)?[^\u00ab]*\\1?|[^\u00aa]", 0},
      {"***:(?i)(k)?[^k]*\\1?|[\u2120-\u212f]", 0},
      {"***:(?i)(\u212a)?[^\u212a]*\\1?|K", 0},
      // ... also after what matches nothing
      {"***:([\"'])?x\\1|(?#c)\"x'", 0},
      {"***:([\"'])?x\\1|(?#c)(?#d)\"x'", 0},
      {"***:([\"'])?x\\1|(?:(?#c))\"x'", 0},
      {"***:([\"'])?x\\1|(?:)\"x'", 0},
      {"***:(?x)([\"'])?x\\1| \"x'", 0},
      {"***:(?x)([\"'])?x\\1|#c\n\"x'", 0},
      {"***:(?x)([\"'])?x\\1|\r\"x'", 0},
      {"***:(?x)([\"'])?x\\1|\u3000\"x'", 0},
      // two classes are taken to share the units above ASCII
      {"***:(\\d)?\\D*\\1?|\\s+", 0},
  };
  const char* const texts[] = {"say \"hi\" or 'yo' # <br> [a] x\n", "plain words # no quotes <br> x\n",
                               "it's \"x' y\" [b]] A", "\"x'y #\"x\" yAa<'b", "'x#\"b'aa#b'",
                               "5 _k_ 55 \u00ab\u00e9\u00bb \u212a\u00bbx\u00ab 1\u00e9",
                               "\u201cx\u201d \u201ey\u201c K\u00c9\u00e9\u00bf\u00c8 \u00aa\u00ab \"x' ab"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // the wide form (the units above ASCII as written), and the narrow one
    // of an ASCII pattern
    wstringEx wp;
    ASSERT_TRUE(DecodeUtf8(wp, stringEx(c.pattern)));
    stringEx reason;
    CRegExProgram::SetBackrefNeeds(false);
    const RegExHandle as = wstringEx::RegExCompile(wp, false, false, E, false, reason);
    CRegExProgram::SetBackrefNeeds(true);
    const RegExHandle taken = wstringEx::RegExCompile(wp, false, false, E, false, reason);
    EXPECT_EQ(c.taken, CRegExProgram::LastNeedsTaken());
    ASSERT_TRUE(as && taken);
    const bool ascii = wp.size() == std::strlen(c.pattern);
    CRegExProgram::SetBackrefNeeds(false);
    const RegExHandle nas = ascii ? stringEx::RegExCompile(c.pattern, false, false, E, false) : RegExHandle();
    CRegExProgram::SetBackrefNeeds(true);
    const RegExHandle ntaken = ascii ? stringEx::RegExCompile(c.pattern, false, false, E, false) : RegExHandle();
    if (ascii) {
      EXPECT_EQ(c.taken, CRegExProgram::LastNeedsTaken());
    }
    for (const char* t : texts) {
      SCOPED_TRACE(t);
      wstringEx w;
      ASSERT_TRUE(DecodeUtf8(w, stringEx(t)));
      SameMatches(w, as, taken);
      if (ascii) SameMatches(stringEx(t), nas, ntaken);
    }
  }
}

// A comment, an empty group and, in expanded syntax, white space and a "#"
// comment match nothing. Read as an item at a branch's start, one hid what
// the branch starts with ("(?#c)" a "c": a group taken once that a later
// branch then reported) and that it may match empty (the search then tried
// one place without end). Now each matches as the pattern without them.
TEST(RegexBounds, WhatMatchesNothingIsReadAsNothing) {
  if (!InAChild("RegexBounds.WhatMatchesNothingIsReadAsNothing")) return;
  struct Case {
    const char *with, *without;
  };
  const Case cases[] = {
      {"***:([\"'])?x\\1|(?#c)\"x'|$", "***:([\"'])?x\\1|\"x'|$"},
      {"***:([\"'])?x\\1|(?#c)(?:)\"x'|$", "***:([\"'])?x\\1|\"x'|$"},
      {"***:([\"'])?x\\1|\"(?#c)x'|$", "***:([\"'])?x\\1|\"x'|$"},
      {"***:(?x)([\"'])?x\\1|\t\"x' | $", "***:([\"'])?x\\1|\"x'|$"},
      {"***:(?x)([\"'])?x\\1|\f\v#c\n\"x'|$", "***:([\"'])?x\\1|\"x'|$"},
      {"***:(?x)([\"'])?x\\1|\u2028\"x'|$", "***:([\"'])?x\\1|\"x'|$"},
      {"***:(?#q)([\"'])?[^\"']*\\1?|\"x", "***:([\"'])?[^\"']*\\1?|\"x"},
      {"***:(?:)([\"'])?[^\"']*\\1?|\"x", "***:([\"'])?[^\"']*\\1?|\"x"},
      {"***:(?x)\r([\"'])?[^\"']*\\1?|\"x", "***:([\"'])?[^\"']*\\1?|\"x"},
      {"***:(?x)\u3000([\"'])?[^\"']*\\1?|\"x", "***:([\"'])?[^\"']*\\1?|\"x"},
      {"***:([\"'])?(?#c)[^\"']*\\1?(?#d)|\"x", "***:([\"'])?[^\"']*\\1?|\"x"},
      // a comment left open at the end
      {"***:([\"'])?[^\"']*\\1?(?#c", "***:([\"'])?[^\"']*\\1?"},
      {"***:(?x)([\"'])?[^\"']*\\1?#c", "***:([\"'])?[^\"']*\\1?"},
  };
  const char* const texts[] = {"ab \"x' cd", "ab \"x cd ee", "say \"hi\" or 'yo' x\nz", "q"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    wstringEx with, without;
    ASSERT_TRUE(DecodeUtf8(with, stringEx(c.with)));
    ASSERT_TRUE(DecodeUtf8(without, stringEx(c.without)));
    // (no newline mode: a "***:" pattern without options gets none)
    const RegExHandle h = wstringEx::RegExCompile(with, false, false, E, false);
    const size_t taken = CRegExProgram::LastNeedsTaken();
    const RegExHandle plain = wstringEx::RegExCompile(without, false, false, E, false);
    ASSERT_TRUE(h && plain);
    EXPECT_EQ(CRegExProgram::LastNeedsTaken(), taken);
    const bool ascii = with.size() == std::strlen(c.with);
    for (const char* t : texts) {
      SCOPED_TRACE(t);
      wstringEx a = Of<wstringEx>(t), b = a;
      EXPECT_EQ(b.RegExReplaceAll(plain, L"<\\0|\\1>", 0, false, true),
                a.RegExReplaceAll(h, L"<\\0|\\1>", 0, false, true));
      EXPECT_EQ(b, a);
      if (!ascii) continue;
      stringEx n(t), m(t);
      EXPECT_EQ(m.RegExReplaceAll(c.without, "<\\0|\\1>", false, false, E, 0, false, true),
                n.RegExReplaceAll(c.with, "<\\0|\\1>", false, false, E, 0, false, true));
      EXPECT_EQ(std::string(m.c_str()), std::string(n.c_str()));
    }
  }
  // as tclsh's regsub -all
  wstringEx t(L"ab \"x' cd");
  t.RegExReplaceAll(L"***:([\"'])?x\\1|(?#c)\"x'|$", L"<\\1>", false, true, E, 0, false, true);
  EXPECT_EQ(std::wstring(L"ab <> cd<>"), std::wstring(t.c_str()));
}

// A back-slash and digits is a reference when one digit, or when their
// number names a group opened so far; else the engine reads an octal
// escape ("\12" a newline), and so does the wrapper.
TEST(RegexBounds, BackReferenceDigitsReadAsTheEngine) {
  if (!InAChild("RegexBounds.BackReferenceDigitsReadAsTheEngine")) return;
  struct Case {
    const char *pattern, *subject, *indices;
  };
  const Case cases[] = {
      {"***:(a){0}\\12", "x\ny", "1 1 -1 -1"},
      {"***:(a)\\12", "a\n", "0 1 0 0"},
      {"***:(a)\\18", "a\x01" "8", "0 2 0 0"},
      {"***:(a)(b)\\12", "ab\n", "0 2 0 0"},
      {"***:(a)\\101", "aA", "0 1 0 0"},
      {"***:(a)\\1012", "aA2", "0 2 0 0"},
      {"***:(a\\12)", "a\n", "0 1 0 1"},
      {"***:(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\12", "abcdefghijkll", "0 12 0 0"},
      {"***:(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)\\12", "abcdefghijk\n", "0 11 0 0"},
      // no reference: the group stays optional
      {"***:(a)?\\12?", "b\n", "0 -1 -1 -1"},
      {"***:(a)?x*\\12*", "xa\n", "0 0 -1 -1"},
      {"***:(a)?\\101?", "xaA", "0 -1 -1 -1"},
      {"***:(?:(a)?\\12|x*)y", "\ny", "0 1 -1 -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.indices, OurIndices<stringEx>(c.pattern, c.subject));
    EXPECT_EQ(c.indices, OurIndices<wstringEx>(c.pattern, c.subject));
  }
}

// A reference to a group inside an item repeated no time never matches; the
// engine's dissect looped on some (as Tcl's does). Refused as the engine
// refuses a reference to "(a){0}" itself.
TEST(RegexBounds, ReferencesIntoItemsRepeatedNoTimeAreInvalid) {
  if (!InAChild("RegexBounds.ReferencesIntoItemsRepeatedNoTimeAreInvalid")) return;
  for (const char* p : {"***:(?:(?:(a)x){0}(x)?\\1)+", "***:(?:(a)){0}(x)?\\1",
                        "***:(?:(a)x){0,0}(x)?\\1", "***:(a){0}\\1",
                        "***:(?b)\\(\\(a\\)x\\)\\{0\\}\\(x\\)*\\2"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ("refused: invalid backreference number", CompileOutcome<stringEx>(p));
    EXPECT_EQ("refused: invalid backreference number", CompileOutcome<wstringEx>(p));
  }
  EXPECT_EQ("0 2 0 0", OurIndices<stringEx>("***:(?:(a)x){0,1}(x)?\\1", "axa"));
}

// The quoted idiom over 64 KiB with no quote finishes (it took minutes per
// KiB: each start tried with each end), also inside a group.
TEST(RegexBounds, QuotedIdiomOverTextWithoutQuotes) {
  if (!InAChild("RegexBounds.QuotedIdiomOverTextWithoutQuotes")) return;
  std::string text;
  while (text.size() < (64u << 10)) text += "plain words, no quotes here; ";
  for (const char* p : {"***:(\")?[^\"]*\\1?", "***:x*(?:(\")?[^\"]*\\1?)", "***:((\")?[^\"]*\\2?)"}) {
    stringEx t(text.c_str());
    EXPECT_EQ(0u, t.RegExReplaceAll(p, "<\\0>", false, true, E, 0, false, true)) << p;
  }
  text += "say \"hi\" and bye";
  wstringEx w;
  for (char c : text) w += static_cast<wchar_t>(c);
  EXPECT_EQ(1u, w.RegExReplaceAll(L"***:(\")?[^\"]*\\1?", L"<\\0>", false, true, E, 0, false, true));
  EXPECT_EQ(std::wstring(L"say <\"hi\"> and bye"), std::wstring(w.c_str() + w.size() - 18));
}

// ---- match work --------------------------------------------------------------------

// Minor page faults of this process so far.
long Faults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The engine's matcher made its automata's state caches afresh on each
// call; past about 110 words in an alternation they outgrew what the C
// library keeps, so each match mapped, faulted in and gave back hundreds
// of KiB (with the heap tuned as kov tunes it: with glibc's own tuning it
// grew and trimmed the heap). Kept per thread now: the faults do not grow
// with the matches.
TEST(RegexBounds, AWordListsMatchesCostNoHeapEach) {
  if (!InAChild("RegexBounds.AWordListsMatchesCostNoHeapEach")) return;
  const std::string common =
      "the of and to in is was that for it with as his on be at by had are but from or have an "
      "they which one you were her all she there would their we him been has when who will more "
      "no if out so said what up its about into than them can only other new some could time "
      "these two may then do first any my now such like our over man me even most made after "
      "also did many before must through back years where much your way well down should "
      "because each just those people how too little state good very make world still own see "
      "men work long get here between both life being under never day same another know while";
  std::vector<std::string> words;
  std::string pattern = "(";
  for (size_t b = 0, e; b < common.size(); b = e + 1) {
    e = std::min(common.find(' ', b), common.size());
    words.push_back(common.substr(b, e - b));
    pattern += (b ? "|" : "") + words.back();
  }
  pattern += ")";
  std::string text;
  for (size_t i = 0; text.size() < 60000; ++i) text += words[(i * 37) % words.size()] + " ";
  mallopt(M_TOP_PAD, 1 << 20);  // as kov does, first thing
  {
    for (const char* dialect : {"", "***:", "***:(?n)"}) {
      SCOPED_TRACE(dialect);
      const RegExHandle h = stringEx::RegExCompile((dialect + pattern).c_str(), false, true, E,
                                                   false);
      ASSERT_TRUE(h);
      stringEx out;
      out.reserve(text.size() * 2);
      stringEx(text.c_str()).RegExReplaceAllTo(out, h, "<\\0>", 0, false, false);  // warm
      const long f0 = Faults();
      const uint64_t calls0 = CRegExProgram::ExecCount();
      const uint64_t areas0 = CRegExProgram::MatchAreasMade();
      const size_t n = stringEx(text.c_str()).RegExReplaceAllTo(out, h, "<\\0>", 0, false, false);
      const long faults = Faults() - f0;
      const uint64_t calls = CRegExProgram::ExecCount() - calls0;
      EXPECT_GT(n, 5000u);
      EXPECT_GE(calls, n);
      EXPECT_EQ(areas0, CRegExProgram::MatchAreasMade());
      // (a sanitizer's allocator holds freed memory back, so every
      // allocation of the call faults in fresh pages there)
      if (!kSanitized) {
        EXPECT_LT(faults, long(calls / 50)) << faults << " page faults in " << calls << " calls";
      }
    }
  }
}

// Shortest-preferring patterns anchored at the text's end, matched once
// from the start over prose: the units handed to the engine grow with the
// text (growing windows, each call reading about what it needs). This counts
// only those units: the engine's own work on a long shortest match stays
// about its square. A group
// "(?:" at the head of an advanced pattern was taken for embedded options,
// and the "n" of "\n" in it for newline mode: "$" then matched at the
// first line end.
TEST(RegexBounds, ShortestMatchesAtTheEndHandTheEngineLinearUnits) {
  std::string prose;
  for (size_t i = 0; prose.size() < 16384; ++i)
    prose += std::string(i % 7 ? "word " : "end.\n") + (i % 3 ? "" : "ab ");
  prose.resize(16384);
  prose.back() = 'a';
  struct Shape {
    const char* pattern;
    bool whole;  // the match runs from the start to the end
  };
  const Shape shapes[] = {{"(.+?)$", true},      {"^(.+?)$", true},     {"(.*?)$", true},
                          {"(?:.|\\n)+?$", true}, {"(?:a|b)+?$", false}, {"(\\w)+?$", false},
                          {"(a|b)+?$", false},    {"(?:(a)|b)*?$", false}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.pattern);
    uint64_t units[2];
    for (int k = 0; k < 2; ++k) {
      const size_t n = k ? 16384 : 4096;
      std::string t = prose.substr(prose.size() - n);
      const RegExHandle h = stringEx::RegExCompile((std::string("***:") + sh.pattern).c_str(),
                                                   false, false, E, false);
      ASSERT_TRUE(h);
      RegExGroups g;
      const uint64_t u0 = CRegExProgram::ExecUnits();
      ASSERT_TRUE(stringEx(t.c_str()).RegExExec(g, h, 0, 0, 0, false, true));
      units[k] = CRegExProgram::ExecUnits() - u0;
      EXPECT_EQ(n, g[0].first + g[0].second);
      if (sh.whole) {
        EXPECT_EQ(0u, g[0].first);
      }
    }
    EXPECT_LE(units[1], 5 * units[0]) << units[0] << " units for 4 KiB, " << units[1]
                                      << " for 16 KiB";
  }
  // newline mode is asked by letters only
  RegExGroups g;
  ASSERT_TRUE(stringEx("ab\ncd").RegExSearch(g, "***:(?:.|\\n)+?$", 0, 0, false, false, E, 0,
                                             false, false, true));
  EXPECT_EQ(5u, g[0].second);
  ASSERT_TRUE(stringEx("ab\ncd").RegExSearch(g, "***:(?n).+?$", 0, 0, false, false, E, 0,
                                             false, false, true));
  EXPECT_EQ(2u, g[0].second);
}

}  // namespace
