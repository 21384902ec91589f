// The engine bridge alone: adapted units, flags, slots and error reasons.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/text_regex_engine.h"

using Vorn::IMPL::CRegExProgram;
using Vorn::IMPL::RegExSlot;

namespace {

// First match of pattern over text as (so, eo), or (-2, rc) when none.
template <class C>
std::pair<long, long> First(const std::basic_string<C>& pat, const std::basic_string<C>& text,
                            uint32_t cflags, uint32_t eflags = 0) {
  // Compile failures come back as (-3, rc), so a bad pattern is not mistaken for a missing match.
  // The slot offsets count the units Prepare writes, and the wide cases below expect one position
  // per character, astral ones included.
  CRegExProgram prog;
  int rc = prog.Compile(pat.data(), pat.size(), cflags);
  if (rc != 0) return {-3, rc};
  std::vector<uint16_t> units;
  // Exec runs over the units Prepare built from the text, never over the raw text, so this call
  // must come between Compile and Exec.
  prog.Prepare(text.data(), text.size(), units);
  RegExSlot slots[10];
  rc = prog.Exec(units.data(), units.size(), 10, slots, eflags);
  if (rc != 0) return {-2, rc};
  return {slots[0].rm_so, slots[0].rm_eo};
}

using P = std::pair<long, long>;
// Short flag names keep each row of the case tables on one line.
const uint32_t E = Vorn::IMPL::kReExtended;
const uint32_t I = Vorn::IMPL::kReIcase;
const uint32_t N = Vorn::IMPL::kReNewline;

}  // namespace

// A no-match row expects (-2, 1), which means these cases take 1 as the code Exec returns when
// nothing matches.
TEST(RegexEngine, NarrowMatches) {
  struct Case {
    const char* pat;
    std::string text;
    uint32_t cflags, eflags;
    P want;
  } cases[] = {
      {"a.b", "xa.b", E, 0, P(1, 4)},
      {"***=a.b", "axb a.b", E, 0, P(4, 7)},
      {"[[:digit:]]+", "ab12", E, 0, P(2, 4)},
      {"***:\\d+", "ab12", E, 0, P(2, 4)},
      {"B", "abc", E | I, 0, P(1, 2)},
      {"^b", "a\nb", E | N, 0, P(2, 3)},
      {"^b", "a\nb", E, 0, P(-2, 1)},
      {"^a", "a", E, Vorn::IMPL::kReNotBol, P(-2, 1)},
      {"a$", "a", E, Vorn::IMPL::kReNotEol | Vorn::IMPL::kReStartEnd, P(-2, 1)},
      // high bytes are neither letters nor case pairs
      {"\xC4", "\xE4\xC4", E | I, 0, P(1, 2)},
      {"[[:alpha:]]", "\xC4z", E, 0, P(1, 2)},
      {"[\x80-\xFF]+", "a\x80\xFF", E, 0, P(1, 3)},
      {"x*", "", E, 0, P(0, 0)},
  };
  for (const auto& c : cases) {
    // The pattern is streamed so that a failing row can be identified.
    EXPECT_EQ(c.want, First<char>(c.pat, c.text, c.cflags, c.eflags)) << c.pat;
  }
}

TEST(RegexEngine, WideMatches) {
  // Code points above U+FFFF test how characters outside the BMP are handled. In the range cases,
  // kSmile..kRocket holds kGrin, while kGrin..kRocket leaves out kSmile and 'a'.
  const wchar_t kSmile = 0x1F600, kGrin = 0x1F601, kRocket = 0x1F680;
  struct Case {
    std::wstring pat, text;
    uint32_t cflags;
    P want;
  } cases[] = {
      {L"\u00C4", L"x\u00E4", E | I, P(1, 2)},
      {L"a.b", std::wstring{L'a', kSmile, L'b'}, E, P(0, 3)},
      {std::wstring{kSmile}, std::wstring{L'x', kGrin, kSmile}, E, P(2, 3)},
      {std::wstring{kSmile, L'+'}, std::wstring{L'x', kSmile, kSmile, L'y'}, E, P(1, 3)},
      {std::wstring{L'[', kSmile, L'-', kRocket, L']'}, std::wstring{L'a', kGrin}, E, P(1, 2)},
      {std::wstring{L'[', kGrin, L'-', kRocket, L']'}, std::wstring{kSmile, L'a'}, E, P(-2, 1)},
      {L"[^a]", std::wstring{L'a', kSmile}, E, P(1, 2)},
  };
  for (const auto& c : cases) {
    // A wide pattern cannot be streamed straight into the message, so the text length is used to
    // tell rows apart.
    EXPECT_EQ(c.want, First<wchar_t>(c.pat, c.text, c.cflags)) << c.text.size();
  }
}

TEST(RegexEngine, GroupsAndErrors) {
  CRegExProgram prog;
  // The group count is 2 because the count of groups does not depend on which alternative matches.
  ASSERT_EQ(0, prog.Compile("(a)|(b)", 7, E));
  EXPECT_EQ(2u, prog.GroupCount());
  std::vector<uint16_t> u;
  prog.Prepare("b", 1, u);
  RegExSlot s[10];
  ASSERT_EQ(0, prog.Exec(u.data(), u.size(), 10, s, 0));
  // Group 1 is in the branch that did not match, so its start is -1. Group 2 spans the single "b",
  // which is (0, 1).
  EXPECT_EQ(-1, s[1].rm_so);
  EXPECT_EQ(0, s[2].rm_so);
  EXPECT_EQ(1, s[2].rm_eo);

  // The unbalanced "(" must fail. After this failed Compile, IsCompiled reports false even though
  // the earlier pattern compiled.
  int rc = prog.Compile("(", 1, E);
  EXPECT_NE(0, rc);
  EXPECT_FALSE(prog.IsCompiled());
  EXPECT_NE(std::string::npos, CRegExProgram::ErrorText(rc).find("parentheses"));

  // each of these characters is a kind of its own: more than the engine's
  // block has units for
  std::wstring many;
  // The pattern is 2100 distinct code points starting at U+10000, each one its own kind, and it is
  // expected to fail with kReTooManyAstral instead of compiling.
  for (wchar_t c = 0x10000; c < 0x10000 + 2100; ++c) many += c;
  rc = prog.Compile(many.data(), many.size(), E);
  EXPECT_EQ(Vorn::IMPL::kReTooManyAstral, rc);
  EXPECT_FALSE(CRegExProgram::ErrorText(rc).empty());
}

// Over characters up to U+FFFF the rewritten pattern matches as the
// pattern itself does: brackets with classes, escapes inside brackets,
// collating elements, class escapes, options and comments.
TEST(RegexEngine, RewriteKeepsTheBmp) {
  const uint32_t A = E | 2, X = 040;  // advanced; expanded
  const struct {
    const wchar_t* pat;
    uint32_t cflags;
  } pats[] = {
      {L"[[:alpha:]]+", E},           {L"[^[:alpha:]]+", E},        {L"[]a[:digit:]-]+", E},
      {L"[^]^[:space:]-]", E},        {L"[-a[:punct:]]", E},        {L"[!--[:upper:]]+", E},
      {L"[[.-.][:lower:]]+", E},      {L"[[=a=][:digit:]]", E},     {L"[[.hyphen.][:alpha:]]", A},
      {L"[\\n\\]\\\\[:alpha:]]+", A}, {L"[\\x41-\\x5a\\d]+", A},    {L"[\\w\\-]+", A},
      {L"\\d+\\s\\w", A},             {L"\\D\\S\\W", A},            {L"(\\w)\\1", A},
      {L"(?i)[[:lower:]]+", A},       {L"[[:upper:]]+", A | 8},     {L"\\w+ # [ comment\n x", A | X},
      {L"***:[a[:alpha:]]\\d", E},    {L"***=[[:alpha:]]", E},      {L"[\\u00e0-\\u00ff[:digit:]]+", A | 8},
      {L"[\\u0430-\\u044f[:digit:]]+", A}, {L"(?x) [ [:alpha:]]+ ", A}, {L"[[:alpha:][:digit:]]{2}", E},
      {L"[\\[\\^[:digit:]]", A},      {L"\\W[^\\d]", A | 8},        {L"[[:alpha:]\\B]", A},
  };
  // The character pool mixes bracket and escape metacharacters with non-ASCII letters and digits,
  // a line separator and U+FFFF, and all of them stay within the BMP.
  const wchar_t kChars[] = {L'a', L'B', L'z', L'1', L' ', L'\n', L'-', L']', L'^', L'[', L'\\',
                            L'_', L'!', L'#', 0xE9, 0xC9, 0x434, 0x414, 0x663, 0x2028, 0xFFFF};
  // The fixed seed makes the random texts the same on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const auto& p : pats) {
    const std::wstring pat(p.pat);
    CRegExProgram plain, rewritten;
    // SetRewrite is static and shared by both programs. The test relies on it taking effect at
    // Compile time, because both programs run afterwards with it left on.
    CRegExProgram::SetRewrite(false);
    ASSERT_EQ(0, plain.Compile(pat.data(), pat.size(), p.cflags));
    CRegExProgram::SetRewrite(true);
    ASSERT_EQ(0, rewritten.Compile(pat.data(), pat.size(), p.cflags));
    for (int t = 0; t < 300; ++t) {
      std::wstring text;
      // Each text is 0 to 11 characters drawn from the pool.
      for (size_t n = rng() % 12; n > 0; --n) text += kChars[rng() % (sizeof(kChars) / sizeof(kChars[0]))];
      std::vector<long> got[2];
      const CRegExProgram* progs[2] = {&plain, &rewritten};
      for (int k = 0; k < 2; ++k) {
        std::vector<uint16_t> u;
        progs[k]->Prepare(text.data(), text.size(), u);
        RegExSlot s[10];
        // Each record is Exec's return code followed by all ten (start, end) pairs.
        got[k].push_back(progs[k]->Exec(u.data(), u.size(), 10, s, 0));
        for (const RegExSlot& sl : s) got[k].insert(got[k].end(), {sl.rm_so, sl.rm_eo});
        // When Exec returns nonzero, only the code is kept, because the slot contents are not
        // compared for a failed match.
        if (got[k][0] != 0) got[k].resize(1);
      }
      // Each wchar_t is narrowed to char for the message, so characters outside ASCII print as
      // mangled bytes.
      ASSERT_EQ(got[0], got[1]) << "pattern " << std::string(pat.begin(), pat.end());
    }
  }
}
