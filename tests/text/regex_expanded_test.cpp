// Expanded syntax "(?x)": the engine skips white space and "#" comments
// before each token, inside a bound ("{0, 3}", "{1 0}" is ten) and between
// an atom and its quantifier, but not inside an escape, a bracket
// expression, a "(?" prefix or between a quantifier and its "?". The
// pattern's scan reads each construct as the engine does, and "\c" with
// the character after it: the same judgement and the same matches as the
// pattern without the white space, and Tcl's own regsub.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"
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

using vntest::InAChild;
using vntest::Of;

// What the scan made of a pattern, and what every match gives.
struct Reading {
  std::string outcome;  // "ok" or the reason refused
  size_t taken = 0;     // quantifiers made to take their group
  uint64_t work = 0;    // the compile's work as counted
};

template <class S>
Reading Read(const std::string& pattern) {
  Reading r;
  stringEx reason;
  const RegExHandle h = S::RegExCompile(Of<S>(pattern), false, false, E, false, reason);
  r.outcome = h ? "ok" : reason.c_str();
  r.taken = CRegExProgram::LastNeedsTaken();
  r.work = CRegExProgram::LastCompileWork();
  return r;
}

template <class S>
std::string Replaced(const std::string& pattern, const std::string& subject,
                     const std::string& tmpl) {
  S s = Of<S>(subject);
  s.RegExReplaceAll(Of<S>(pattern), Of<S>(tmpl), false, false, E, 0, false, true);
  std::string r;
  for (size_t k = 0; k < s.size(); ++k) r += static_cast<char>(s[k]);
  return r;
}

void ExpectSameReading(const std::string& with, const std::string& without) {
  for (int wide = 0; wide < 2; ++wide) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const Reading a = wide ? Read<wstringEx>(with) : Read<stringEx>(with);
    const Reading b = wide ? Read<wstringEx>(without) : Read<stringEx>(without);
    EXPECT_EQ(b.outcome, a.outcome);
    EXPECT_EQ(b.taken, a.taken);
    EXPECT_EQ(b.work, a.work);
  }
}

// A bound with white space in it was read as characters: "\s{0, 3}" as a
// space class and "{0,", which wrote the group that a later branch left
// behind ("say:<"> here<>", where Tcl writes "say:<> here<>"), and hid that a
// branch may match empty, where the search then looped without end. "\c("
// was read as "\c" and a group, which looped alike.
TEST(RegexExpanded, BoundsAndControlEscapesReadAsTheEngine) {
  if (!InAChild("RegexExpanded.BoundsAndControlEscapesReadAsTheEngine")) return;
  struct Case {
    const char *with, *without, *subject, *tmpl, *result;
  };
  const Case cases[] = {
      {"***:(?x) ([\"'])? x \\1 | \\s{0, 3} \"x' | $", "***:([\"'])?x\\1|\\s{0,3}\"x'|$",
       "say:\"x' here", "<\\1>", "say:<> here<>"},
      {"***:(?x) ([\"'])? x \\1 | \\s{ 0 , 3 } \"x' | $", "***:([\"'])?x\\1|\\s{0,3}\"x'|$",
       "say:\"x' here", "<\\1>", "say:<> here<>"},
      {"***:(?x) ([\"'])? x \\1 | \\s{#c\n0,\t3}\"x' | $", "***:([\"'])?x\\1|\\s{0,3}\"x'|$",
       "say:\"x' here", "<\\1>", "say:<> here<>"},
      {"***:(?x) ([\"'])? [^\"']{0, 50} \\1?", "***:([\"'])?[^\"']{0,50}\\1?", "say \"hi\" now",
       "<\\0>", nullptr},
      {"***:(?x) ([\"'])? [^\"']{0 ,5 0} \\1?", "***:([\"'])?[^\"']{0,50}\\1?", "say \"hi\" now",
       "<\\0>", nullptr},
      // the digits of a count, with white space between them, are one number
      {"***:(?x)(a){1 0}", "***:(a){10}", "aaaaaaaaaaaa", "<\\1>", "<a>aa"},
      {"***:(?x)([\"'])? [^\"']{ 0 , 1 } \\1", "***:([\"'])?[^\"']{0,1}\\1", "'a' x", "<\\0>",
       "<'a'> x"},
      // a quantifier after white space or a comment is the atom's
      {"***:(?x)(a) ? b* \\1 ?", "***:(a)?b*\\1?", "xabba", "<\\0>", nullptr},
      {"***:(?x)(a)#c\n{0,1}b*\\1?", "***:(a){0,1}b*\\1?", "xabba", "<\\0>", nullptr},
      // "\c" and the character after it are one
      {"***:(?:\\c()?(a)?(b)?[^ab]*\\2?", "***:(?:\\cH)?(a)?(b)?[^ab]*\\2?", "xbb", "<\\0>",
       nullptr},
      {"***:(?x)(?:\\c()?(a)?(b)?[^ab]*\\2?", "***:(?:\\cH)?(a)?(b)?[^ab]*\\2?", "xbb", "<\\0>",
       nullptr},
      {"***:(?:\\c|)?(a)?[^a]*\\1?", "***:(?:\\x1c)?(a)?[^a]*\\1?", "xaa\x1c", "<\\0>", nullptr},
      {"***:([\\c]\"])?[^\"]*\\1?", "***:([\\x1d\"])?[^\"]*\\1?", "say \"hi\" now", "<\\0>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    ExpectSameReading(c.with, c.without);
    const std::string want = Replaced<stringEx>(c.without, c.subject, c.tmpl);
    if (c.result) {
      EXPECT_EQ(c.result, want);
    }
    EXPECT_EQ(want, Replaced<stringEx>(c.with, c.subject, c.tmpl));
    EXPECT_EQ(want, Replaced<wstringEx>(c.with, c.subject, c.tmpl));
  }
}

// A pattern with white space and comments at random where the engine skips
// them (with), and without them.
struct Spaced {
  std::string with, without, subject;
  bool skippableRef = false;  // its back-reference may be skipped
};

// shape: the pattern, "~" where the engine skips white space
Spaced SpacedOf(const std::string& shape, const std::string& subject, std::mt19937& rng) {
  const char* const fillers[] = {" ", "  ", "\t", "\n", "\r", "\f", "\v", "#c\n", " # {0, 3} |\n",
                                 "#\n"};
  Spaced c;
  c.with = "***:(?x)";
  c.without = "***:";
  for (char u : shape) {
    if (u != '~') {
      c.with += u;
      c.without += u;
    } else if (rng() % 2) {
      c.with += fillers[rng() % (sizeof fillers / sizeof *fillers)];
    }
  }
  c.subject = subject;
  return c;
}

// Random patterns of optional groups, bounds, references and alternations.
Spaced RandomSpaced(std::mt19937& rng) {
  // "~": a place where the engine skips white space
  const char* const groups[] = {"(~a~)",        "(~[\"']~)",   "(~a~|~b~)",   "(?:~(~a~)~x~)",
                                "(~a~+~)",      "(~\\c(~)",    "(~x~{~2~}~)", "(~\\s~)"};
  const char* const quants[] = {"",           "~?",          "~??",            "~*",
                                "~{~0~,~1~}", "~{~0~,~2~}?", "~{~0~}",         "~{~1~,~2~}",
                                "~{~0~,~}",   "~+",          "~{~0~0~,~0~1~}", "~{~0~,~0~}"};
  const char* const middles[] = {"",         "~x~*",     "~[^\"']~{~0~,~5~0~}", "~\\s~{~0~,~3~}",
                                 "~.~*?",    "~(~x~)~?", "~[^\\c]\"']~*",       "~\\c(~?",
                                 "~\\c{~*",  "~b~{~1~0~}"};
  const char* const refs[] = {"~\\1", "~\\1~?", "~\\1~*", "~\\1~{~0~,~2~}", "~\\2~?"};
  const char* const around[] = {"%",     "z~|~%",   "(?:~%~)~?", "%~|~^", "%~|~\\s~{~0~,~3~}~\"x'",
                                "%~|~$", "%~|~.~.", "(~%~)"};
  const char* const subjects[] = {"say:\"x' here", "say \"hi\" now", "xbb", "'a' \"b\" x",
                                  "aab ba\x08 \x1b{x", "xaa\nbb"};
  auto pick = [&](const char* const* a, size_t n) { return std::string(a[rng() % n]); };
#define PICK(a) pick(a, sizeof(a) / sizeof(a[0]))
  std::string p = PICK(around);
  const std::string body = PICK(groups) + PICK(quants) + PICK(middles) + PICK(refs);
  p.replace(p.find('%'), 1, body);
  Spaced c = SpacedOf("~" + p + "~", PICK(subjects), rng);
#undef PICK
  // the body ends with its reference; refs[0] alone cannot be skipped
  const size_t n = std::strlen(refs[0]);
  c.skippableRef = body.compare(body.size() - n, n, refs[0]) != 0;
  return c;
}

const char* const kTmpl = "<\\0|\\1>";

// A basic expression's "^" is an anchor only first in it or in a group, its
// "$" only last, and a "*" first (past that "^") is a character; elsewhere
// each is a character, white space and comments skipped or not. Read as
// anchors, a group holding them was taken for one that may match empty,
// and its reference refused as such.
TEST(RegexExpanded, BasicAnchorsOnlyAtTheEdgesAsTheEngine) {
  struct Case {
    // result: as Tcl's regsub gives it, but for an empty match at the text's
    // very end, which the wrapper does not attempt
    const char *pattern, *subject, *result;
  };
  const Case cases[] = {
      {"***:(?b)\\(x*^\\)\\1", "x^x^ ^^ q", "<x^x^|x^> <^^|^> q"},
      {"***:(?bx) \\( x* ^ #c\n \\) \\1", "x^x^ ^^ q", "<x^x^|x^> <^^|^> q"},
      {"***:(?b)\\(x*$y\\)*\\1", "x$yx$y q", "<x$yx$y|x$y> q"},
      {"***:(?b)\\($$\\)\\1", "$$ q", "$$ q"},
      {"***:(?b)\\(^*\\)\\1", "** q", "** q"},
      {"***:(?bx)\\( ^ * \\) x", "*x x", "<*x|*> x"},
      // at the edges they stay anchors
      {"***:(?bx) ^ a $ ", "a", "<a|>"},
      {"***:(?bx)\\( ^ a $ \\)", "a", "<a|a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    stringEx reason;
    EXPECT_TRUE(stringEx::RegExCompile(c.pattern, false, false, E, false, reason)) << reason.c_str();
    EXPECT_EQ(c.result, Replaced<stringEx>(c.pattern, c.subject, kTmpl));
    EXPECT_EQ(c.result, Replaced<wstringEx>(c.pattern, c.subject, kTmpl));
  }
}


// The scan reads each pattern as without its white space and comments: the
// same verdict, groups taken and work, and the same matches.
TEST(RegexExpanded, WhiteSpaceAnywhereTheEngineSkipsItIsReadAsNothing) {
  if (!InAChild("RegexExpanded.WhiteSpaceAnywhereTheEngineSkipsItIsReadAsNothing")) return;
  std::mt19937 rng(86);
  const int kRounds = kSanitized ? 600 : 1500;
  size_t refused = 0, taken = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Spaced c = RandomSpaced(rng);
    SCOPED_TRACE(c.with + " over " + c.subject);
    const Reading a = Read<stringEx>(c.with), b = Read<stringEx>(c.without);
    EXPECT_EQ(b.outcome, a.outcome);
    EXPECT_EQ(b.taken, a.taken);
    EXPECT_EQ(b.work, a.work);
    refused += a.outcome != "ok";
    taken += a.taken > 0;
    if (a.outcome != "ok") continue;
    const std::string want = Replaced<stringEx>(c.without, c.subject, kTmpl);
    EXPECT_EQ(want, Replaced<stringEx>(c.with, c.subject, kTmpl));
    if (i % 2) {
      EXPECT_EQ(want, Replaced<wstringEx>(c.with, c.subject, kTmpl));
    }
  }
  std::printf("%d patterns: %zu refused, %zu with groups taken\n", kRounds, refused, taken);
  EXPECT_LT(refused, kRounds / 2u);  // references to groups repeated no time
  EXPECT_GT(taken, kRounds / 20u);
}

// Tcl's regsub -all on such patterns gives the wrapper's result. An empty
// match at the text's very end that an attempt there finds is Tcl's alone:
// the wrapper makes no attempt at the end. Tcl's search loops without end
// on a reference that may be skipped, to a group that may take no part, so
// the table holds references that cannot be skipped (the groups here never
// match empty): Tcl answers every case, in one run.
TEST(RegexExpanded, WhiteSpaceAnywhereTheEngineSkipsItMatchesAsTcl) {
  std::string out;
  if (vntest::RunCommand("command -v tclsh8.6", out) != 0) GTEST_SKIP() << "no tclsh8.6";
  if (!InAChild("RegexExpanded.WhiteSpaceAnywhereTheEngineSkipsItMatchesAsTcl")) return;
  std::mt19937 rng(87);
  std::vector<Spaced> cases;
  // a group a later branch leaves behind; a count of 0 to 1; digits apart
  for (int k = 0; k < 8; ++k) {
    cases.push_back(SpacedOf("~(~[\"']~)~?~x~\\1~|~\\s~{~0~,~3~}~\"x'~|~$~", "say:\"x' here", rng));
    cases.push_back(SpacedOf("~(~[\"']~)~?~[^\"']~{~0~,~1~}~\\1~", "'a' x \"b\"", rng));
    cases.push_back(SpacedOf("~(~a~)~{~1~0~}~", "aaaaaaaaaaaa", rng));
  }
  while (cases.size() < 120) {
    const Spaced c = RandomSpaced(rng);
    if (!c.skippableRef && stringEx::RegExCompile(c.with.c_str(), false, false, E, false))
      cases.push_back(c);
  }
  std::vector<std::vector<std::string> > table;
  for (const Spaced& c : cases) table.push_back({c.with, c.subject});
  std::vector<vntest::TclAnswer> tcl;
  ASSERT_TRUE(vntest::TclAnswers(std::string("proc one {p s} {regsub -all -- $p $s {") + kTmpl +
                                     "} r; return $r}\n",
                                 table, tcl, out))
      << out;
  size_t compared = 0;
  for (size_t k = 0; k < tcl.size() && k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].with + " over " + cases[k].subject);
    EXPECT_TRUE(tcl[k].ok) << tcl[k].text;
    const std::string ours = Replaced<stringEx>(cases[k].with, cases[k].subject, kTmpl);
    EXPECT_TRUE(tcl[k].text == ours || tcl[k].text == ours + "<|>")
        << "Tcl:  " << tcl[k].text << "\nours: " << ours;
    ++compared;
  }
  // the same cases at any load
  EXPECT_EQ(cases.size(), compared);
}

}  // namespace
