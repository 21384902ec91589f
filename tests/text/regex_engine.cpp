// The engine bridge alone: adapted units, flags, slots and error reasons.
#include <gtest/gtest.h>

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
  CRegExProgram prog;
  int rc = prog.Compile(pat.data(), pat.size(), cflags);
  if (rc != 0) return {-3, rc};
  std::vector<uint16_t> units;
  prog.Prepare(text.data(), text.size(), units);
  RegExSlot slots[10];
  rc = prog.Exec(units.data(), units.size(), 10, slots, eflags);
  if (rc != 0) return {-2, rc};
  return {slots[0].rm_so, slots[0].rm_eo};
}

using P = std::pair<long, long>;
const uint32_t E = Vorn::IMPL::kReExtended;
const uint32_t I = Vorn::IMPL::kReIcase;
const uint32_t N = Vorn::IMPL::kReNewline;

}  // namespace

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
    EXPECT_EQ(c.want, First<char>(c.pat, c.text, c.cflags, c.eflags)) << c.pat;
  }
}

TEST(RegexEngine, WideMatches) {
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
    EXPECT_EQ(c.want, First<wchar_t>(c.pat, c.text, c.cflags)) << c.text.size();
  }
}

TEST(RegexEngine, GroupsAndErrors) {
  CRegExProgram prog;
  ASSERT_EQ(0, prog.Compile("(a)|(b)", 7, E));
  EXPECT_EQ(2u, prog.GroupCount());
  std::vector<uint16_t> u;
  prog.Prepare("b", 1, u);
  RegExSlot s[10];
  ASSERT_EQ(0, prog.Exec(u.data(), u.size(), 10, s, 0));
  EXPECT_EQ(-1, s[1].rm_so);
  EXPECT_EQ(0, s[2].rm_so);
  EXPECT_EQ(1, s[2].rm_eo);

  int rc = prog.Compile("(", 1, E);
  EXPECT_NE(0, rc);
  EXPECT_FALSE(prog.IsCompiled());
  EXPECT_NE(std::string::npos, CRegExProgram::ErrorText(rc).find("parentheses"));

  // each of these characters is a kind of its own: more than the engine's
  // block has units for
  std::wstring many;
  for (wchar_t c = 0x10000; c < 0x10000 + 2100; ++c) many += c;
  rc = prog.Compile(many.data(), many.size(), E);
  EXPECT_EQ(Vorn::IMPL::kReTooManyAstral, rc);
  EXPECT_FALSE(CRegExProgram::ErrorText(rc).empty());
}
