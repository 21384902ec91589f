// Where a match's groups lie: found in time linear in the match, and where
// the engine's own dissect puts them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"
#include "regex_test_support.h"

using namespace Vorn;
using IMPL::CRegExProgram;
using vntest::InAChild;
using vntest::Of;

namespace {

const uint8_t E = kRegExtended;

// Lines of words, ending with the letter a.
std::string Prose(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::string(i % 7 ? "word " : "end.\n") + (i % 3 ? "" : "ab ");
  s.resize(n);
  s.back() = 'a';
  return s;
}

struct CShape {
  const char* pattern;
  bool whole;  // the match spans the text
};
// Shortest matches that run to the text's end, groups or none.
const CShape kLongShortest[] = {
    {"(.+?)$", true},     {"^(.+?)$", true},      {"(.*?)$", true},   {"(?:.|\\n)+?$", true},
    {"(.)+?$", true},     {"(.*?)(.)$", true},    {"(.+?)\\n?$", true}, {"(?:a|b)+?$", false},
    {"(\\w)+?$", false},  {"((?:.|\\n)+?)$", true}, {"(.+)$", true},    {"(.*)(a)$", true},
    {"(.+?)(?=$)", true}, {"(.+?)(?!.)", true}};

template <class S>
void MatchWhole(const CShape& sh, const std::string& subject, bool search) {
  SCOPED_TRACE(sh.pattern);
  const S text = Of<S>(subject);
  const std::string p = std::string("***:") + sh.pattern;
  RegExGroups g;
  if (search) {
    ASSERT_TRUE(text.RegExSearch(g, Of<S>(p), 0, 0, false, false, E, 0, false, false, true));
  } else {
    const RegExHandle h = S::RegExCompile(Of<S>(p), false, false, E, false);
    ASSERT_TRUE(h);
    ASSERT_TRUE(text.RegExExec(g, h, 0, 0, 0, false, true));
  }
  EXPECT_EQ(subject.size(), g[0].first + g[0].second);
  if (sh.whole) {
    EXPECT_EQ(0u, g[0].first);
  }
}

// The engine's dissect read a long shortest match again from its start for
// each split it tried: a MiB took about half an hour.
TEST(RegexSplit, LongShortestMatchesFinish) {
  if (!InAChild("RegexSplit.LongShortestMatchesFinish")) return;
  const std::string mib = Prose(size_t(1) << 20), quarter = Prose(size_t(256) << 10);
  for (const CShape& sh : kLongShortest) {
    MatchWhole<stringEx>(sh, mib, false);
    MatchWhole<stringEx>(sh, mib, true);
    MatchWhole<wstringEx>(sh, quarter, false);
  }
}

// The split's work grows as the match does, and a unit costs about a step
// whatever the size of the automaton: an iteration's pieces are not read
// on past where they can end, nor an automaton's states walked for each
// unit.
TEST(RegexSplit, WorkGrowsAsTheMatch) {
  struct CCase {
    CShape shape;
    bool prose;  // else a run of "a"
  };
  std::vector<CCase> cases;
  for (const CShape& sh : kLongShortest) cases.push_back({sh, true});
  cases.push_back({{"(a|a*b)*", true}, false});
  cases.push_back({{"(a*?)((?:b{1,200}|a)+)$", true}, false});
  cases.push_back({{"(?:(\\w)|\\s)+$", false}, true});
  for (const CCase& c : cases) {
    uint64_t steps[2];
    size_t n = 0;
    for (int k = 0; k < 2; ++k) {
      n = k ? 65536 : 16384;
      const uint64_t s0 = CRegExProgram::SplitSteps();
      MatchWhole<stringEx>(c.shape, c.prose ? Prose(n) : std::string(n, 'a'), false);
      steps[k] = CRegExProgram::SplitSteps() - s0;
    }
    EXPECT_LE(steps[1], 5 * steps[0] + 64) << c.shape.pattern << ": " << steps[0]
                                           << " steps for 16 KiB, " << steps[1] << " for 64 KiB";
    EXPECT_LE(steps[1], 32 * n) << c.shape.pattern;
  }
}

// Every match in turn, its groups with the split and with the engine's
// dissect; false when the pattern does not compile.
template <class S>
bool SameGroups(const std::string& pattern, const std::string& subject, bool icase, bool newline,
                uint64_t& matches) {
  const RegExHandle h = S::RegExCompile(Of<S>(pattern), icase, newline, E, false);
  if (!h) return false;
  const S text = Of<S>(subject);
  for (size_t start = 0; start <= subject.size(); ++start) {
    RegExGroups own, engine;
    const bool found = text.RegExExec(own, h, 0, start, 0, false, start == 0);
    CRegExProgram::SetOwnSplit(false);
    const bool found2 = text.RegExExec(engine, h, 0, start, 0, false, start == 0);
    CRegExProgram::SetOwnSplit(true);
    EXPECT_EQ(found2, found) << pattern << " over \"" << subject << "\" from " << start;
    if (!found || !found2) break;
    EXPECT_EQ(engine, own) << pattern << " over \"" << subject << "\" from " << start;
    ++matches;
    if (own != engine) return true;
  }
  return true;
}

// Random patterns of groups, alternatives, quantifiers of both preferences
// and anchors, over short texts of few letters.
class CPatternMaker {
 public:
  explicit CPatternMaker(uint32_t seed) : m_state(seed) {}
  std::string Make() { return "***:" + Branches(0); }
  std::string Text() {
    static const char kUnits[] = "abcx \n";
    std::string t;
    for (size_t n = Next(12); n; --n) t += kUnits[Next(sizeof(kUnits) - 1)];
    return t;
  }

 private:
  uint32_t Next(uint32_t n) {
    m_state = m_state * 1103515245u + 12345u;
    return (m_state >> 8) % n;
  }
  std::string Branches(int depth) {
    std::string s = Branch(depth);
    if (Next(4) == 0) s += "|" + Branch(depth);
    return s;
  }
  std::string Branch(int depth) {
    std::string s;
    for (uint32_t k = 1 + Next(3); k; --k) s += Piece(depth);
    return s;
  }
  std::string Piece(int depth) {
    static const char* const kAtoms[] = {"a", "b", "c", ".", "[ab]", "\\w", "\\s", "x", " "};
    static const char* const kAnchors[] = {"^",  "$",  "\\y",    "\\m",     "\\M",
                                           "\\A", "\\Z", "(?=a)", "(?!b|$)", "(?=\\w*x)"};
    static const char* const kQuantifiers[] = {"",   "",   "",    "*",     "+",     "?",
                                               "*?", "+?", "??",  "{0,2}", "{1,3}?", "{2}"};
    const uint32_t r = Next(10);
    if (r < 2) return kAnchors[Next(10)];
    std::string atom;
    if (r < 5 && depth < 3) {
      atom = (Next(3) ? "(" : "(?:") + Branches(depth + 1) + ")";
    } else {
      atom = kAtoms[Next(9)];
    }
    return atom + kQuantifiers[Next(12)];
  }
  uint32_t m_state;
};

TEST(RegexSplit, GroupsAsTheEngineDissectsThem) {
  const char* const kTable[] = {
      "***:(.+?)$",          "***:(a*)(a*)",         "***:(a*?)(a*)",      "***:(a|ab)(c|bcd)(d*)",
      "***:(?:(a)|(ab)|b)*?c", "***:(?:(a)|(ab)|b)*c", "***:((a)|b)+",        "***:(a)?b",
      "***:(a*)*",           "***:(a*)+?",           "***:(?:(a)|b)*?$",   "***:(.)*x",
      "***:\\m(\\w+?)\\M",   "***:(^a|b)+",          "***:(\\y\\w*?)(\\s)", "***:(x?)(x?)x",
      "***:(.+?)(?=b)",      "***:(a+?)(?!a)(\\w*)", "***:((?=a).)+"};
  const char* const kTexts[] = {"", "a", "ab", "abc", "aab ab", "abcd", "ba\nab", "xax bbx", "aaa"};
  uint64_t matches = 0;
  const uint64_t misses0 = CRegExProgram::SplitMisses(), steps0 = CRegExProgram::SplitSteps();
  for (const char* p : kTable) {
    for (const char* t : kTexts) {
      ASSERT_TRUE(SameGroups<stringEx>(p, t, false, false, matches)) << p;
      SameGroups<wstringEx>(p, t, true, true, matches);
    }
  }
  CPatternMaker maker(7);
  size_t compiled = 0;
  for (int k = 0; k < 1500; ++k) {
    const std::string p = maker.Make();
    const bool icase = k % 5 == 0, newline = k % 3 == 0;
    bool ok = false;
    for (int j = 0; j < 4; ++j) {
      const std::string t = maker.Text();
      ok = k % 2 ? SameGroups<stringEx>(p, t, icase, newline, matches)
                 : SameGroups<wstringEx>(p, t, icase, newline, matches);
      if (!ok) break;
    }
    compiled += ok;
  }
  EXPECT_GT(compiled, 500u);
  EXPECT_GT(CRegExProgram::SplitSteps(), steps0);
  EXPECT_EQ(misses0, CRegExProgram::SplitMisses());
  EXPECT_GT(matches, 3000u);
}

}  // namespace
