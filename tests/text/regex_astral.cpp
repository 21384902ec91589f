// Characters the engine cannot hold in one unit (above U+FFFF, surrogate
// code points), narrow escapes that name bytes 0x80-0xFF, and loops of
// single matches over one long subject.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"

using namespace Vorn;

namespace {

const uint8_t E = kRegExtended;
const uint8_t A = kRegExtended | 2;  // the engine's advanced syntax

std::wstring W(std::initializer_list<uint32_t> cps) {
  std::wstring s;
  for (uint32_t c : cps) s += static_cast<wchar_t>(c);
  return s;
}

// The first match as (position, length), or (-1, -1) for none; (-2, -2)
// when the pattern is refused.
std::pair<long, long> FirstW(const std::wstring& pat, const std::wstring& text, uint8_t cflags,
                             bool icase = false, bool translate = false) {
  RegExHandle h = wstringEx::RegExCompile(wstringEx(pat.c_str(), pat.size()), icase, false,
                                          cflags, translate);
  if (!h) return {-2, -2};
  RegExGroups g;
  if (!wstringEx(text.c_str(), text.size()).RegExExec(g, h, 0, 0, 0, false, true))
    return {-1, -1};
  return {static_cast<long>(g[0].first), static_cast<long>(g[0].second)};
}

std::pair<long, long> FirstN(const std::string& pat, const std::string& text, uint8_t cflags,
                             bool icase = false) {
  RegExHandle h = stringEx::RegExCompile(stringEx(pat.c_str(), pat.size()), icase, false,
                                         cflags, false);
  if (!h) return {-2, -2};
  RegExGroups g;
  if (!stringEx(text.c_str(), text.size()).RegExExec(g, h, 0, 0, 0, false, true))
    return {-1, -1};
  return {static_cast<long>(g[0].first), static_cast<long>(g[0].second)};
}

using P = std::pair<long, long>;
const P kNone(-1, -1);

const uint32_t kSmile = 0x1F600, kGrin = 0x1F601, kBoldA = 0x1D400, kBoldZero = 0x1D7CE,
               kDeseretA = 0x10400, kDesereta = 0x10428;

}  // namespace

TEST(RegexAstral, DistinctCharactersStayDistinct) {
  struct Case {
    std::wstring pat, text;
    uint8_t cflags;
    bool icase;
    P want;
  } cases[] = {
      {L"(.)\\1", W({kSmile, kGrin}), A, false, kNone},
      {L"(.)\\1", W({kSmile, kGrin, kGrin}), A, false, P(1, 2)},
      {L"***:(.)\\1", W({'x', kSmile, kGrin, 'y'}), E, false, kNone},
      {L"(.)\\1", W({0xD800, 0xD801, 0xD801}), A, false, P(1, 2)},
      {L"(.)\\1", W({kSmile, 0x110000, 0x110000}), A, false, P(1, 2)},
      {L"(.)\\1", W({kSmile, 0x110000, 0x110001}), A, false, kNone},
      // ignoring case, a back-reference accepts the other case only
      {L"(.)\\1", W({kDeseretA, kDesereta}), A, true, P(0, 2)},
      {L"(.)\\1", W({kDeseretA, kDeseretA + 1}), A, true, kNone},
      {L"(.)\\1", W({kDeseretA, kDesereta}), A, false, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, FirstW(c.pat, c.text, c.cflags, c.icase)) << "pattern " << c.pat.size()
                                                                  << " text " << c.text.size();
  }
  // more distinct characters than one engine block: still kept apart
  std::wstring text;
  for (uint32_t c = 0x20000; c < 0x20000 + 1800; ++c) text += static_cast<wchar_t>(c);
  text += static_cast<wchar_t>(0x20000 + 1799);
  EXPECT_EQ(P(1799, 2), FirstW(L"(.)\\1", text, A));
  // more than the whole block: an engine failure, never a wrong match
  for (uint32_t c = 0x30000; c < 0x30000 + 400; ++c) text += static_cast<wchar_t>(c);
  wstringEx subject(text.c_str(), text.size()), out;
  RegExHandle h = wstringEx::RegExCompile(L"(.)\\1", false, false, A, false);
  RegExGroups g;
  EXPECT_FALSE(subject.RegExExec(g, h, 0, 0, 0, false, true));
  EXPECT_EQ(kRegExFailed, subject.RegExReplaceAllTo(out, h, L"x", 0, false, false));
  EXPECT_TRUE(out == subject);
}

TEST(RegexAstral, RangesAcrossTheBmpEnd) {
  const std::wstring aToSmile = W({'[', 'a', '-', kSmile, ']'});
  const std::wstring ffToSmile = W({'[', 0xFF00, '-', kSmile, ']'});
  struct Case {
    std::wstring pat;
    uint32_t ch;
    bool in;
  } cases[] = {
      {aToSmile, 'a', true},       {aToSmile, '`', false},       {aToSmile, 0xD7FF, true},
      {aToSmile, 0xE000, true},    {aToSmile, 0xFFFF, true},     {aToSmile, 0x10000, true},
      {aToSmile, kSmile, true},    {aToSmile, kGrin, false},     {aToSmile, 0xD800, true},
      {ffToSmile, 0xFF00, true},   {ffToSmile, 0xFEFF, false},   {ffToSmile, 0xFFFF, true},
      {ffToSmile, 0x10000, true},  {ffToSmile, kSmile, true},    {ffToSmile, kGrin, false},
      {ffToSmile, 0xD800, false},
      {W({'[', '^', 'a', '-', kSmile, ']'}), kGrin, true},
      {W({'[', '^', 'a', '-', kSmile, ']'}), 0xE000, false},
      {W({'[', kSmile, '-', 0x1F64F, ']'}), 0x1F610, true},
      {W({'[', kSmile, '-', 0x1F64F, ']'}), 0x1F650, false},
      {W({'[', ']', kSmile, '-', ']'}), ']', true},
      {W({'[', ']', kSmile, '-', ']'}), '-', true},
      {W({'[', ']', kSmile, '-', ']'}), kSmile, true},
      {W({'[', kSmile, '^', ']'}), '^', true},
      {W({'[', kSmile, '^', ']'}), 'x', false},
      {L"[\\U0001F600-\\U0001F64F]", 0x1F610, true},
      {L"[\\uE000-\\U0001F600]", 0xFFFF, true},
      {L"[\\uE000-\\U0001F600]", 0xD800, false},
  };
  for (const auto& c : cases) {
    const bool want = c.in;
    P got = FirstW(c.pat, W({c.ch}), A);
    EXPECT_EQ(want ? P(0, 1) : kNone, got) << std::hex << "char " << c.ch << " pattern of "
                                           << c.pat.size();
  }
  // a range that runs backwards across the end is refused
  EXPECT_EQ(P(-2, -2), FirstW(W({'[', kGrin, '-', kSmile, ']'}), L"x", A));
  EXPECT_EQ(P(-2, -2), FirstW(W({'[', kSmile, '-', 'a', ']'}), L"x", A));
}

TEST(RegexAstral, LongEscapes) {
  EXPECT_EQ(P(1, 1), FirstW(L"\\U0001F600", W({0xFFFD, kSmile}), A));
  EXPECT_EQ(P(1, 1), FirstW(L"***:\\U0001F600", W({0xFFFD, kSmile}), E));
  EXPECT_EQ(P(1, 2), FirstW(L"\\U1F600+", W({'x', kSmile, kSmile}), A));
  EXPECT_EQ(P(0, 1), FirstW(L"\\U00000041", L"A", A));
  EXPECT_EQ(P(1, 1), FirstW(L"\\uD800", W({kSmile, 0xD800}), A));
  // digits are read as the engine reads them: none once the value passes
  // 0x10FFF, so this is U+100000 followed by "0x"
  EXPECT_EQ(P(1, 3), FirstW(L"\\U1000000x", W({'a', 0x100000, '0', 'x'}), A));
  // an escaped backslash is no escape, and ERE has none of these
  EXPECT_EQ(P(0, 10), FirstW(L"\\\\U0001F600", L"\\U0001F600", A));
  EXPECT_EQ(kNone, FirstW(L"\\U0001F600", W({kSmile}), E));
  EXPECT_EQ(kNone, FirstW(L"***=\\U0001F600", W({kSmile}), E));
}

TEST(RegexAstral, ClassesFollowTheCharacterTables) {
  struct Case {
    std::wstring pat;
    uint8_t cflags;
    bool translate;
    uint32_t ch;
    bool in;
  } cases[] = {
      {L"[[:alpha:]]", E, false, kBoldA, true},
      {L"[[:alpha:]]", E, false, kSmile, false},
      {L"[^[:alpha:]]", E, false, kBoldA, false},
      {L"[^[:alpha:]]", E, false, kSmile, true},
      {L"[[:alnum:]]", E, false, kBoldZero, true},
      {L"[[:digit:]]", E, false, kBoldZero, true},
      {L"[[:digit:]]", E, false, kBoldA, false},
      {L"[[:upper:]]", E, false, kBoldA, true},
      {L"[[:lower:]]", E, false, kBoldA, false},
      {L"[[:graph:]]", E, false, kSmile, true},
      {L"[[:print:]]", E, false, kSmile, true},
      {L"[[:punct:]]", E, false, kSmile, false},
      {L"[[:punct:]]", E, false, 0x1E95E, true},  // Adlam initial exclamation mark
      {L"[[:cntrl:]]", E, false, 0xF0000, true},  // private use
      {L"[[:space:]]", E, false, kSmile, false},
      {L"[[:graph:]]", E, false, 0xD800, false},
      {L"[[:graph:]]", E, false, 0x10FFFF, false},
      {L"\\w", E, true, kBoldA, true},
      {L"\\w", E, true, kSmile, false},
      {L"\\W", E, true, kBoldA, false},
      {L"\\W", E, true, kSmile, true},
      {L"\\d", E, true, kBoldZero, true},
      {L"\\w", A, false, kBoldA, true},
      {L"\\W", A, false, kBoldA, false},
      {L"\\W", A, false, kSmile, true},
      {L"[\\w]", A, false, kBoldZero, true},
      {L"\\D", A, false, kBoldZero, false},
      {L"[x[:alpha:]]", E, false, kBoldA, true},
  };
  for (const auto& c : cases) {
    P got = FirstW(c.pat, W({c.ch}), c.cflags, false, c.translate);
    EXPECT_EQ(c.in ? P(0, 1) : kNone, got) << c.pat.size() << " char " << std::hex << c.ch;
  }
}

TEST(RegexAstral, IgnoringCase) {
  struct Case {
    std::wstring pat;
    uint32_t ch;
    bool in;
  } cases[] = {
      {W({kDeseretA}), kDesereta, true},
      {W({kDesereta}), kDeseretA, true},
      {W({kDeseretA}), kDeseretA + 1, false},
      {W({'[', kDeseretA, '-', kDeseretA + 3, ']'}), kDesereta + 2, true},
      {W({'[', kDesereta, ']'}), kDeseretA, true},
      {W({'[', '^', kDesereta, ']'}), kDeseretA, false},
      {L"[[:lower:]]", kDeseretA, true},
      {L"[[:upper:]]", kDesereta, true},
      {W({'[', 0x10C80, ']'}), 0x10CC0, true},  // Old Hungarian
      {W({0x1E900}), 0x1E922, true},           // Adlam
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in ? P(0, 1) : kNone, FirstW(c.pat, W({c.ch}), E, true))
        << c.pat.size() << " char " << std::hex << c.ch;
  }
  // case-sensitive, they stay apart
  EXPECT_EQ(kNone, FirstW(W({kDeseretA}), W({kDesereta}), E, false));
  // the tool's road: ignore case by the options, replace all
  wstringEx text(W({'x', kDeseretA, 'y', kDesereta}).c_str());
  RegExHandle h = wstringEx::RegExCompile(wstringEx(W({kDesereta}).c_str()), true, true, E, true);
  ASSERT_TRUE(h);
  wstringEx out;
  EXPECT_EQ(2u, text.RegExReplaceAllTo(out, h, L"-", 0, false, true));
  EXPECT_TRUE(out == L"x-y-");
}

TEST(RegexAstral, NarrowEscapesNameTheBytes) {
  struct Case {
    std::string pat, text;
    P want;
  } cases[] = {
      {"\\xe9", "a\xe9", P(1, 1)},
      {"\\xE9", "a\xe9", P(1, 1)},
      {"\\u00e9", "a\xe9", P(1, 1)},
      {"\\U000000e9", "a\xe9", P(1, 1)},
      {"\\351", "a\xe9", P(1, 1)},
      {"\\xe9", "a\xc9", kNone},
      {"[\\x80-\\xff]+", "a\x80\xff", P(1, 2)},
      {"[a-\\xff]+", "`b\xff", P(1, 2)},
      {"[\\xe9]", "a\xe9", P(1, 1)},
      {"[^\\xe9]", "\xe9" "a", P(1, 1)},
      {"\xe9", "a\xe9", P(1, 1)},
      {"[\x80-\xff]+", "a\x80\xff", P(1, 2)},
      {"\\x41", "xA", P(1, 1)},
      {"\\u0100", "\xc4\x80", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, FirstN(c.pat, c.text, A)) << c.pat;
  }
  // ignoring case, such a byte still folds only to itself
  EXPECT_EQ(kNone, FirstN("\\xe9", "\xc9", A, true));
  EXPECT_EQ(P(0, 1), FirstN("\\xe9", "\xe9", A, true));
}

// A caller's loop of single matches over one long subject: each call must
// not convert the whole subject again. Linear time shows as growth: a
// subject four times as long takes about four times as long, not sixteen.
TEST(RegexAstral, LoopOfMatchesOverOneSubject) {
  RegExHandle h = wstringEx::RegExCompile(L"[[:alpha:]]+", false, true, E, false);
  ASSERT_TRUE(h);
  auto thread = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  struct Subject {
    wstringEx text;
    double best = 1e9;
  } subjects[2];
  const size_t sizes[2] = {25000, 100000};
  for (int k = 0; k < 2; ++k)
    while (subjects[k].text.size() < sizes[k]) subjects[k].text += L"ab cd ef\n";
  // runs taken in turns, on the thread's own clock; the fastest counts
  for (int run = 0; run < 3; ++run)
    for (Subject& s : subjects) {
      const double t0 = thread();
      size_t count = 0, p = 0;
      RegExGroups g;
      while (s.text.RegExExec(g, h, 0, p, 0, false, true)) {
        ++count;
        p = g[0].first + g[0].second;
      }
      size_t count2 = 0;
      p = 0;
      while (s.text.RegExSearch(g, L"[[:alpha:]]+", 0, p, false, true, E, 0, false, false, true)) {
        ++count2;
        p = g[0].first + g[0].second;
      }
      const double secs = thread() - t0;
      EXPECT_EQ(s.text.size() / 9 * 3, count);
      EXPECT_EQ(count, count2);
      if (secs < s.best) s.best = secs;
    }
  EXPECT_LT(subjects[1].best, 8 * subjects[0].best)
      << "25,000 units: " << subjects[0].best << " s, 100,000: " << subjects[1].best << " s";
}

// The cached conversion never outlives a change of the subject.
TEST(RegexAstral, LoopSeesEditsOfTheSubject) {
  wstringEx text(L"aaaa bbbb");
  RegExHandle h = wstringEx::RegExCompile(L"b+", false, true, E, false);
  RegExGroups g;
  ASSERT_TRUE(text.RegExExec(g, h, 0, 0, 0, false, true));
  EXPECT_EQ(5u, g[0].first);
  text.replace(0, 4, L"bbbb");  // same length, same body size
  ASSERT_TRUE(text.RegExExec(g, h, 0, 0, 0, false, true));
  EXPECT_EQ(0u, g[0].first);
  text.begin()[0] = L'c';
  ASSERT_TRUE(text.RegExExec(g, h, 0, 0, 0, false, true));
  EXPECT_EQ(1u, g[0].first);
  EXPECT_TRUE(text.RegExSearch(g, L"c", 0, 0, false, true, E, 0, false, false, true));
  text.begin()[0] = L'b';
  EXPECT_FALSE(text.RegExSearch(g, L"c", 0, 0, false, true, E, 0, false, false, true));
}

// Hostile patterns: many characters above U+FFFF, or many different sets
// of them, are refused without a long compile. The rewrite's work grows
// with the pattern, not with its square: eight times the pattern costs at
// most 24 times the steps (a quadratic refusal costs 64).
TEST(RegexAstral, HugePatternsRefusedQuickly) {
  uint64_t work[2];
  for (int k = 0; k < 2; ++k) {
    const uint32_t scale = k ? 8 : 1;
    std::wstring chars, ranges;
    for (uint32_t c = 0x20000; c < 0x20000 + 7500 * scale; ++c) chars += static_cast<wchar_t>(c);
    for (uint32_t c = 0x20000; c < 0x20000 + 6000 * scale; ++c)
      ranges += W({'[', 'a', '-', c, ']'});
    // the same set many times over is one set
    std::wstring same;
    for (uint32_t i = 0; i < 750 * scale; ++i) same += W({'[', 'a', '-', kSmile, ']'});
    const uint64_t w0 = IMPL::CRegExProgram::RewriteWork();
    stringEx reason;
    EXPECT_FALSE(wstringEx::RegExCompile(wstringEx(chars.c_str(), chars.size()), false, false, E,
                                         false, reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(wstringEx::RegExCompile(wstringEx(ranges.c_str(), ranges.size()), false, false,
                                         E, false));
    EXPECT_TRUE(wstringEx::RegExCompile(wstringEx(same.c_str(), same.size()), false, false, E,
                                        false));
    work[k] = IMPL::CRegExProgram::RewriteWork() - w0;
  }
  EXPECT_GT(work[0], 0u);
  EXPECT_LE(work[1], 24 * work[0]) << "steps for patterns of one size: " << work[0]
                                   << ", eight times as long: " << work[1];
}
