// Window matching against matching the whole text: every member must give
// the same matches, groups and replacements both ways, over random texts
// and a table of patterns. Replacing without group references likewise.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"

using namespace Vorn;
using IMPL::CRegExProgram;

namespace {

const uint8_t E = kRegExtended;
const uint8_t A = kRegExtended | 2;  // the engine's advanced syntax

struct Pattern {
  std::wstring pat;
  uint8_t cflags;
  bool translate;
  bool windowed;  // with neither ignore-case nor newline mode
  int grows = -1;  // likewise, whether single matches may grow windows (-1: either)
};

const wchar_t kSmile = 0x1F600, kRocket = 0x1F680;

std::vector<Pattern> Patterns() {
  const std::wstring smile(1, kSmile);
  return {
      // windows
      {L"(\\w+)@(\\w+)", E, true, true},
      {L"@", E, false, true},
      {L"a@", E, false, true},
      {L"[^ ]+@[^ ]*", E, false, true},
      {L".@.", E, false, true},
      {L"(a|b)+@x?", E, false, true},
      {L"(ab|a)@(b*)", E, false, true},
      {L"x(\\d*)@", E, true, true},
      {L"[[:alpha:]]+-[[:digit:]]*", E, false, true},
      {L"a+?@b*?", A, false, true},
      {L"(?:a|\u00e9)+@", A, false, true},
      {L"(a+)@\\1", A, false, true},
      {L"(k+)@\\1", A, false, true},
      {L"\\w+\\.@", A, false, true},
      {L"\\.@[ab]{1,2}", E, false, true},
      {L"\u00e9@", E, false, true},
      {L"\u00c9b", E, false, true},
      {smile + L"@.", E, false, true},
      {std::wstring(L"[") + smile + L"-" + std::wstring(1, kRocket) + L"]+@", E, false, true},
      {L"[]a]+-", E, false, true},
      {L"[^]a\n]*-", E, false, true},
      {L"[\\]a]+-", A, false, true},
      {L"a(b|\\n)@", A, false, true},
      {L"a\\s*@", A, false, true},
      {L"A@[^a]", E, false, true},
      {L"^a@", E, false, true},
      {L"a@$", E, false, true},
      {L"^(\\w+)@", E, true, true},
      {L"(^|x)a@", E, false, true},
      {L"a@($|b)", E, false, true},
      {L"^@$", E, false, true},
      {L"[^ ]+@.*$", A, false, true},
      // groups that take no part in a match
      {L"a(b)?c", E, false, true},
      {L"(x)?a@(b|(c))", E, false, true},
      // characters above U+FFFF: back-references, ranges across U+FFFF, classes
      {L"(.)@\\1", A, false, true},
      {std::wstring(L"[a-") + smile + L"]+@", E, false, true},
      {std::wstring(L"[\uFF00-") + smile + L"]+@", A, false, true},
      {L"[[:alpha:]]+@[[:graph:]]", E, false, true},
      {L"\\w+@\\W", A, false, true},
      {L"\\U0001F600@", A, false, true},
      {L"\U00010428@", E, false, true},
      // whole text
      {L"^", E, false, false},
      {L"x*$", E, false, false},
      {L"x*", E, false, false},
      {L"a|@", E, false, false},
      {L"(@)", E, false, false},
      {L"@?", E, false, false},
      {L"\\y@", A, false, false},
      {L"\\m\\w+@", A, false, false},
      {L"a(?=b)@", A, false, false},
      {L"***:a@", E, false, false},
      {L"***=a@", E, false, false},
      {L"(?i)a@", A, false, false},
      {L"[[:alpha:]]+", E, false, false},
      // no literal: single matches a chunk at a time, the anchors told
      // what lies beyond each chunk
      {L"[ab@]+$", E, false, false},
      {L"^[ab@]+", E, false, false},
      {L"(a|b)[^ ]*@?$", E, false, false},
      {L"a\\0@", A, false, false},
      {L"[[:<:]]a@", E, false, false},
      {L"a@[[:>:]]", A, false, false},
      // single matches in growing windows: alternation, lookahead, word
      // bounds, anchors, empty matches, bounded and unbounded lengths
      {L"a|b@|\\w+", A, false, false, 1},
      {L"(a|b)c|@", E, false, false, 1},
      {L"a(?=b)", A, false, false, 1},
      {L"a(?!b)", A, false, false, 1},
      {L"(?=a|b)\\w{1,3}", A, false, false, 1},
      {L"(?!@)\\S+", A, false, false, 1},
      {L"x(?=a(?=b))|@(?!\\w\\w)", A, false, false, 1},
      {L"a(?=.*b)", A, false, false, 0},
      {L"a(?=b+)", A, false, false, 0},
      {L"\\ma\\w*\\M", A, false, false, 1},
      {L"\\y\\w+\\y", A, false, false, 1},
      {L"\\Y@|\\M", A, false, false, 1},
      {L"[[:<:]]\\w+[[:>:]]", A, false, false, 1},
      {L"(ab)*", E, false, false, 1},
      {L"@?b?", E, false, false, 1},
      {L"a*?", A, false, false, 1},
      {L"()", E, false, false, 1},
      {L"^$", E, false, false, 1},
      {L"$", E, false, false, 1},
      {L"^a|b$", E, false, false, 1},
      {L"\\Aa|b\\Z", A, false, false, 1},
      {L"(a+)\\1|@", A, false, false, 1},
      {L"(.)\\1|x", A, false, false, 1},
      {L"a{2,3}|b{2}", E, false, false, 1},
      {L"(?:ab){1,}|@", A, false, false, 1},
      {L"[^@]{0,3}@|x", E, false, false, 1},
      {L"a.b|@.", E, false, false, 1},
      {L"a.*b|@", E, false, false, 1},
      {L"a+?b|@", A, false, false, 1},
      {L"(a|@)+?", A, false, false, 1},
      {L"\\d|\\s+", A, false, false, 1},
      {L"\u00e9|\U0001F600+", E, false, false, 1},
      {L"(?i)a|b", A, false, false, 1},
      {L"***:(?i)\\ma|B\\M", E, false, false, 1},
      {L"***:(?n)^a|b$", E, false, false, 1},
      {L"***:(?i)b+|@", E, false, false, 1},
      {L"***:(?s)a.+|@", E, false, false, 1},
      {L"***:(?w)^a.|b$", E, false, false, 1},
      {L"***:(?p)a.|[^b]$", E, false, false, 1},
      {L"(?c)(a)\\1|x", A, false, false, 1},
      // lazy and unbounded patterns: the shortest match taken in a window
      // short of the run it lies in; top-level branches bounded apart
      {L"\\d+?", A, false, false, 1},
      {L"\\d*?", A, false, false, 1},
      {L"\\w+?", A, false, false, 1},
      {L"a+?", A, false, false, 1},
      {L".+?", A, false, false, 1},
      {L"(\\w+?)\\w", A, false, false, 1},
      {L"a*?b*", A, false, false, 1},
      {L"(?:a|b)*?@", A, false, true, 1},
      {L"(a+?)\\1", A, false, false, 1},
      {L"a+?(?=b)", A, false, false, 1},
      {L"\\w+?\\M", A, false, false, 1},
      {L"^a+?|b+?$", A, false, false, 1},
      {L"***:(?i)a+?", E, false, false, 1},
      {L"[0-9]{2}?|x*", A, false, false, 1},
      {L"[1a]{2}?|x*", A, false, false, 1},
      {L"x+|[ab1]", E, false, false, 1},
      {L"a{2}|b*|@", E, false, false, 1},
      {L"@|a+?", A, false, false, 1},
      {L"(a)|b*\\1", A, false, false, 1},
      {L"a(?=b*)|x+", A, false, false, 0},
      // the shortest match, starting after the attempt inside a run: final
      // when a match of an earlier start would have a short one there too
      {L"x\\d*?", A, false, true, -1},
      {L"1\\w+?", A, false, true, -1},
      {L"@\\w+?", A, false, true, -1},
      {L"\\.\\w*?", A, false, true, -1},
      {L"x[1a]{2,}?", A, false, true, -1},
      {L"x(a1)+?", A, false, true, -1},
      {L"x(?:a|1)+?b*", A, false, true, -1},
      {L"x(?=\\w)\\w*?", A, false, false, -1},
      {L"x\\w{2,3}?\\w*?", A, false, true, -1},
      {L"(x|@a)\\w*?", A, false, false, -1},
      {L"x\\w*?|@\\w+?", A, false, false, -1},
      {L"x\\w*?@", A, false, true, -1},
      {L"x\\w*?\\M", A, false, false, -1},
      {L"x\\w+?$", A, false, true, -1},
      {L"x\\w{1,}?\\w", A, false, true, -1},
      {L"(a)\\w*?\\1", A, false, false, -1},
      {L"^x\\w*?", A, false, true, -1},
      // a literal that every match holds, inside runs longer than a chunk:
      // growing windows from the run's start
      {L"1[a1]", E, false, true, 1},
      {L"[ab]{1,3}@", E, false, true, 1},
      {L"\\w+?_", A, false, true, 1},
      {L"^[ab1]?@|x", E, false, false, 1},
      {L"(a|1)@\\1", A, false, true, 1},
      {L"***:(?i)(a)\\1|x", E, false, false, 0},
      {L"***:(?x)a|b", E, false, false, 0},
      {L"***=a|b", E, false, false, 0},
  };
}

const wchar_t kWideChars[] = {L'a', L'b', L'A', L'B', L'k', L'x', L'@', L'@', L' ', L'\n',
                              L'1', L'_', L'.', L'-', L']', 0xE9, 0xC9, 0x434, 0x212A,
                              kSmile, kRocket, 0x1D400, 0x10400, 0x10428, 0xE000,
                              0xFFFF, 0xD800};
const char kNarrowChars[] = {'a', 'b', 'A', 'x', 'c', '@', '@', ' ', '\n', '1', '_',
                             '.', '-', ']', '\xC4', '\xE4', '\xE9'};

template <class S>
S RandomText(std::mt19937& rng);

template <>
wstringEx RandomText<wstringEx>(std::mt19937& rng) {
  wstringEx t;
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; ++i) t += kWideChars[rng() % (sizeof(kWideChars) / sizeof(wchar_t))];
  return t;
}

template <>
stringEx RandomText<stringEx>(std::mt19937& rng) {
  stringEx t;
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; ++i) t += kNarrowChars[rng() % sizeof(kNarrowChars)];
  return t;
}

template <class S>
S PatternOf(const std::wstring& p);

template <>
wstringEx PatternOf<wstringEx>(const std::wstring& p) {
  return wstringEx(p.c_str(), p.size());
}

// Narrow: characters above 0xFF have no narrow form; the pattern is skipped.
template <>
stringEx PatternOf<stringEx>(const std::wstring& p) {
  stringEx s;
  for (wchar_t c : p) {
    if (static_cast<uint32_t>(c) > 0xFF) return stringEx();
    s += static_cast<char>(static_cast<unsigned char>(c));
  }
  return s;
}

// Everything the members report for one subject, as one string to compare.
template <class S>
std::string Outcome(const S& text, const RegExHandle& h, std::mt19937& rng) {
  typedef typename S::value_type U;
  std::string r;
  auto put = [&r](size_t v) { r += std::to_string(v) + ","; };
  S out;
  static const U kTmpl[] = {'<', '\\', '0', '|', '\\', '1', '|', '\\', '2', '>', 0};
  // the caller's line flags, drawn alike on both sides
  const uint8_t ef = static_cast<uint8_t>(rng() % 4);  // kRegNotBol, kRegNotEol
  const bool notEol = rng() % 2 != 0;
  put(text.RegExReplaceAllTo(out, h, S(kTmpl), ef, notEol, false));
  for (size_t i = 0; i < out.size(); ++i) put(static_cast<size_t>(out[i]));
  r += ";";
  // a template without group references has the engine skip the groups:
  // the same matches as one that asks for a group the pattern lacks
  static const U kWhole[] = {'<', '\\', '0', '>', 0};
  static const U kWholeAndNine[] = {'<', '\\', '0', '>', '\\', '9', 0};
  S plain, nine;
  size_t c1 = text.RegExReplaceAllTo(plain, h, S(kWhole), 0, false, false);
  size_t c2 = text.RegExReplaceAllTo(nine, h, S(kWholeAndNine), 0, false, false);
  EXPECT_EQ(c1, c2);
  EXPECT_TRUE(plain == nine);
  S inplace(text);
  put(inplace.RegExReplaceAll(h, S(kTmpl), ef, notEol, false));
  r += inplace == out ? "=" : "!";
  for (size_t k = 0; k < 4; ++k) {
    size_t start = text.empty() ? 0 : rng() % text.size();
    size_t nth = rng() % 3;
    RegExGroups g;
    const bool bolFromText = rng() % 2 != 0;
    bool found = text.RegExExec(g, h, nth, start, ef, notEol, bolFromText);
    r += found ? ";m" : ";-";
    for (const auto& s : g) {
      put(s.first);
      put(s.second);
    }
  }
  return r;
}

template <class S>
void CompareWindows(uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<Pattern> patterns = Patterns();
  for (size_t pi = 0; pi < patterns.size(); ++pi) {
    const Pattern& p = patterns[pi];
    S pat = PatternOf<S>(p.pat);
    if (pat.empty()) continue;
    for (int mode = 0; mode < 4; ++mode) {
      bool icase = (mode & 1) != 0, newline = (mode & 2) != 0;
      stringEx reason;
      RegExHandle h = S::RegExCompile(pat, icase, newline, p.cflags, p.translate, reason);
      ASSERT_TRUE(h) << reason.c_str() << " in pattern " << pat.size();
      if (!icase && !newline) {
        EXPECT_EQ(p.windowed, h->m_pProg->Windowed()) << "pattern #" << pi;
        size_t maxLen = 0, reach = 0;
        if (p.grows >= 0) {
          EXPECT_EQ(p.grows == 1, h->m_pProg->Reach(maxLen, reach)) << "pattern #" << pi;
        }
      }
      for (int t = 0; t < (p.grows >= 0 ? 60 : 150); ++t) {
        S text = RandomText<S>(rng);
        uint32_t sub = static_cast<uint32_t>(rng());
        std::mt19937 r1(sub), r2(sub);
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
        std::string whole = Outcome(text, h, r1);
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
        CRegExProgram::SetChunkUnits(1 + sub % 8);  // single matches: many chunks
        std::string windows = Outcome(text, h, r2);
        CRegExProgram::SetChunkUnits(0);
        ASSERT_EQ(whole, windows) << "pattern #" << pi << ", mode " << mode << ", text of "
                                  << text.size() << " units";
      }
    }
  }
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
}

}  // namespace

TEST(RegexWindows, SameMatchesAsWholeTextWide) {
  for (uint32_t seed = 1; seed <= 3; ++seed) CompareWindows<wstringEx>(seed);
}

TEST(RegexWindows, SameMatchesAsWholeTextNarrow) {
  for (uint32_t seed = 1; seed <= 3; ++seed) CompareWindows<stringEx>(seed);
}

// A group that took no part: the position the whole-text road gives (the
// attempt's position minus one), never the window's.
TEST(RegexWindows, GroupOutsideTheMatch) {
  RegExHandle h = wstringEx::RegExCompile(L"a(b)?c", false, false, E, false);
  ASSERT_TRUE(h && h->m_pProg->Windowed());
  wstringEx text(L"xacy");
  for (int use : {CRegExProgram::kWindowsNever, CRegExProgram::kWindowsAlways}) {
    CRegExProgram::SetWindowUse(use);
    RegExGroups g;
    ASSERT_TRUE(text.RegExExec(g, h, 0, 0, 0, false, true));
    ASSERT_EQ(2u, g.size());
    EXPECT_EQ(std::make_pair(size_t(1), size_t(2)), g[0]);
    EXPECT_EQ(std::make_pair(static_cast<size_t>(-1), size_t(0)), g[1]) << "windows " << use;
  }
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
}

// Runs far longer than one window and many matches in one run: the same
// result both ways, and the windows do not re-read the run per match.
TEST(RegexWindows, LongRuns) {
  wstringEx text;
  for (int i = 0; i < 2000; ++i) text += L"ab@c";
  text += L"\n";
  text += text;
  RegExHandle h = wstringEx::RegExCompile(L"([a-c])@([a-c]?)", false, false, E, false);
  ASSERT_TRUE(h && h->m_pProg->Windowed());
  wstringEx a, b;
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
  size_t n1 = text.RegExReplaceAllTo(a, h, L"\\2\\1", 0, false, false);
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
  size_t n2 = text.RegExReplaceAllTo(b, h, L"\\2\\1", 0, false, false);
  CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
  EXPECT_EQ(4000u, n1);
  EXPECT_EQ(n1, n2);
  EXPECT_TRUE(a == b);
}

// Single matches from every start, where a start's shortest match reaches
// far past a later start's (which a small window finds first) or where
// every match has a short one at its start: the whole text's matches.
TEST(RegexWindows, ShortestMatchesOfEarlierStarts) {
  const std::wstring far(40, L'z');
  const struct {
    const wchar_t* pat;
    std::wstring text;
  } kCases[] = {
      {L"x(?:..)*?2", L"xx2" + far + L"2xx2"},
      {L"x(?:..)*?2", L"1xx2" + far + L"2xxx2x"},
      {L"@(?:\\w\\w)+?\\d", L"@@a1" + far + L"1@a1"},
      {L"[xz](?:..)*?2", L"zx2" + far + L"2zx2"},
      {L"***:(?i)x(?:..)*?2", L"Xx2" + far + L"2xX2"},
      {L"\\mx(?:..)*?2", L" xx2" + far + L"2 x2"},
      {L"x\\w*?_", L"x1_2x1_2" + far + L"_x_"},
      {L"(?=x)\\w(?:..)*?2", L"xx2" + far + L"2"},
      {L"x\\w*?", L"x1x2" + far + L"x"},
      {L"x[0-9z]{2,}?", L"x1x22" + far + L"x1"},
      {L"=\\w+?", L"=a=" + far + L"b"},
  };
  for (const auto& c : kCases) {
    const RegExHandle h = wstringEx::RegExCompile(c.pat, false, false, A, false);
    ASSERT_TRUE(h) << c.pat;
    const wstringEx text(c.text.c_str(), c.text.size());
    for (size_t chunk = 1; chunk <= 8; chunk *= 2) {
      for (size_t start = 0; start < text.size(); ++start) {
        RegExGroups whole, windows;
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
        const bool w = text.RegExExec(whole, h, 0, start, 0, false, true);
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
        CRegExProgram::SetChunkUnits(chunk);
        const bool g = text.RegExExec(windows, h, 0, start, 0, false, true);
        CRegExProgram::SetChunkUnits(0);
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
        ASSERT_EQ(w, g) << c.pat << " from " << start << ", chunks of " << chunk;
        ASSERT_TRUE(whole == windows) << c.pat << " from " << start << ", chunks of " << chunk
                                      << ": " << (whole.empty() ? 0 : whole[0].first) << " against "
                                      << (windows.empty() ? 0 : windows[0].first);
      }
    }
  }
}

// Threads sharing a fresh handle race to set its windows up; all of them
// get the whole-text result.
TEST(RegexWindows, SetUpFromSeveralThreads) {
  wstringEx text;
  for (int i = 0; i < 300; ++i) text += L"ab@cd x@y \u0434@\u0434\n";
  for (int round = 0; round < 5; ++round) {
    RegExHandle h = wstringEx::RegExCompile(L"(\\w+)@(\\w+)", false, true, E, true);
    wstringEx want;
    CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
    size_t wantCount = text.RegExReplaceAllTo(want, h, L"\\2-\\1", 0, false, true);
    CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
    std::vector<int> same(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
        wstringEx out;
        size_t n = text.RegExReplaceAllTo(out, h, L"\\2-\\1", 0, false, true);
        same[t] = n == wantCount && out == want;
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(same[t]) << "thread " << t;
    EXPECT_TRUE(h->m_pProg->Windowed());
  }
}

// Likewise for single matches that grow windows: threads sharing a fresh
// handle find every match of a loop as the whole text does.
TEST(RegexWindows, GrowingWindowsFromSeveralThreads) {
  wstringEx text;
  for (int i = 0; i < 300; ++i) text += L"ab@cd x@y \u0434@\u0434\n";
  auto loop = [&text](const RegExHandle& h) {
    std::vector<size_t> found;
    RegExGroups g;
    for (size_t p = 0; text.RegExExec(g, h, 0, p, 0, false, true);
         p = g[0].first + g[0].second + (g[0].second ? 0 : 1)) {
      found.push_back(g[0].first);
      found.push_back(g[0].second);
    }
    return found;
  };
  for (int round = 0; round < 5; ++round) {
    RegExHandle h = wstringEx::RegExCompile(L"\\y\\w+\\y(?=@)|x(?!@)", false, true, A, false);
    size_t maxLen = 0, reach = 0;
    CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
    const std::vector<size_t> want = loop(h);
    CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
    EXPECT_EQ(1800u, want.size());  // ab, x and \u0434 of each line
    std::vector<int> same(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
        same[t] = loop(h) == want;
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(same[t]) << "thread " << t;
    EXPECT_TRUE(h->m_pProg->Reach(maxLen, reach));
  }
}

// Random patterns of alternations, groups, quantifiers (greedy or not),
// anchors, word bounds and lookahead: single matches in growing windows
// from a few units on give what the whole text gives. (Back-references,
// whose engine matching can take exponential time in such patterns, are
// in the table above.)
std::wstring RandomPattern(std::mt19937& rng, int depth, int& groups, bool ahead);

std::wstring RandomItem(std::mt19937& rng, int depth, int& groups, bool ahead) {
  static const wchar_t* const kAtoms[] = {L"a", L"b", L"x", L"@", L" ", L".", L"[ab]",
                                          L"[^a@]", L"\\w", L"\\s", L"\\W", L"\\n"};
  static const wchar_t* const kConstraints[] = {L"^", L"$", L"\\m", L"\\M", L"\\y", L"\\Y"};
  static const wchar_t* const kQuants[] = {L"", L"", L"", L"*", L"+", L"?", L"{1,2}", L"{2}",
                                           L"*?", L"+?", L"{0,}"};
  std::wstring q = kQuants[rng() % (sizeof(kQuants) / sizeof(kQuants[0]))];
  switch (rng() % 10) {
    case 0:
      return kConstraints[rng() % (sizeof(kConstraints) / sizeof(kConstraints[0]))];
    case 1:
      if (depth > 0) {
        std::wstring inner = RandomPattern(rng, depth - 1, groups, true);
        return (rng() % 2 ? L"(?=" : L"(?!") + inner + L")";
      }
      break;
    case 2:
      if (depth > 0) {
        const bool capture = !ahead && rng() % 2;
        std::wstring inner = RandomPattern(rng, depth - 1, groups, ahead);
        if (capture) ++groups;
        // groups take no unbounded quantifier: the engine's own matching
        // of such groups around lookahead can take exponential time
        static const wchar_t* const kGroupQuants[] = {L"", L"?", L"{1,2}", L"??"};
        return (capture ? L"(" : L"(?:") + inner + L")" + kGroupQuants[rng() % 4];
      }
      break;
    default:
      break;
  }
  return kAtoms[rng() % (sizeof(kAtoms) / sizeof(kAtoms[0]))] + q;
}

std::wstring RandomPattern(std::mt19937& rng, int depth, int& groups, bool ahead) {
  std::wstring p;
  const int branches = 1 + static_cast<int>(rng() % 3);
  for (int b = 0; b < branches; ++b) {
    if (b) p += L'|';
    const int items = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < items; ++i) p += RandomItem(rng, depth, groups, ahead);
  }
  return p;
}

template <class S>
void CompareRandomPatterns(uint32_t seed, size_t& grown) {
  std::mt19937 rng(seed);
  for (int n = 0; n < 120; ++n) {
    int groups = 0;
    S pat = PatternOf<S>(RandomPattern(rng, 1, groups, false));
    const bool icase = rng() % 4 == 0, newline = rng() % 2 != 0;
    RegExHandle h = S::RegExCompile(pat, icase, newline, A, false);
    if (!h) continue;
    size_t maxLen = 0, reach = 0;
    grown += h->m_pProg->Reach(maxLen, reach);
    for (int t = 0; t < 10; ++t) {
      S text = RandomText<S>(rng);
      uint32_t sub = static_cast<uint32_t>(rng());
      std::mt19937 r1(sub), r2(sub);
      CRegExProgram::SetWindowUse(CRegExProgram::kWindowsNever);
      std::string whole = Outcome(text, h, r1);
      CRegExProgram::SetWindowUse(CRegExProgram::kWindowsAlways);
      CRegExProgram::SetChunkUnits(1 + sub % 8);
      std::string windows = Outcome(text, h, r2);
      CRegExProgram::SetChunkUnits(0);
      CRegExProgram::SetWindowUse(CRegExProgram::kWindowsLarge);
      ASSERT_EQ(whole, windows) << "pattern #" << n << " of seed " << seed << ", icase "
                                << icase << ", newline " << newline << ", text of "
                                << text.size() << " units";
    }
  }
}

TEST(RegexWindows, RandomPatternsSameAsWholeText) {
  size_t grown = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    CompareRandomPatterns<wstringEx>(seed, grown);
    CompareRandomPatterns<stringEx>(seed + 100, grown);
  }
  EXPECT_GT(grown, 300u);  // most of them grow windows
}
