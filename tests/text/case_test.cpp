// Case mapping, case-insensitive comparison and search, affixes, wildcards.
#include <gtest/gtest.h>

#include "strings/strings.h"
#include "test_support.h"

using namespace Vorn;

namespace {
// Marks "not found" in results, and "to the end" when passed as a length or position.
const size_t kNone = size_t(-1);
}

TEST(CaseMap, RangesAndBytes) {
  // MakeLower(2, 1) lowers only the unit at index 2; a start past the end changes nothing.
  EXPECT_EQ(stringEx("ABcD"), stringEx("ABCD").MakeLower(2, 1));
  EXPECT_EQ(stringEx("ABCD"), stringEx("ABCD").MakeLower(9, 1));
  // Narrow MakeLower folds the ASCII letters and leaves the bytes C3 84 unchanged, wherever they
  // appear.
  EXPECT_EQ(stringEx("ab\xC3\x84"), stringEx("AB\xC3\x84").MakeLower());
  EXPECT_EQ(stringEx("\xC3\x84" "b"), stringEx("\xC3\x84" "B").MakeLower());  // C3 84 42
  EXPECT_EQ(stringEx("\xE4X"), stringEx("\xE4x").MakeUpper());  // 0xE4 stays
  // Wide strings map Latin-1 and Greek letters in both directions.
  EXPECT_EQ(wstringEx(L"\x00E4"), wstringEx(L"\x00C4").MakeLower());
  EXPECT_EQ(wstringEx(L"\x00C4\x03A3Z"), wstringEx(L"\x00E4\x03C3z").MakeUpper());
  const wchar_t hi[] = {0x20041, 0x10400, 0};
  // Code points above U+FFFF come back unchanged, as they do from WCharToLower.
  EXPECT_EQ(wstringEx(hi), wstringEx(hi).MakeLower());
}

TEST(CaseMap, SharedBodyMadePrivate) {
  stringEx a("abcd");
  a.make_own();
  // After make_own, a copy shares the same data until one side changes it.
  stringEx b(a);
  ASSERT_EQ(a.data(), b.data());
  // MakeUpper gives b its own body first, so a keeps "abcd".
  b.MakeUpper();
  EXPECT_EQ(stringEx("abcd"), a);
  EXPECT_EQ(stringEx("ABCD"), b);

  stringEx c(a);   // nothing to change: still private afterwards
  // Even when no letter changes, MakeLower leaves c with its own body, and a is no longer shared.
  c.MakeLower();
  EXPECT_NE(a.data(), c.data());
  EXPECT_FALSE(a.is_shared());
  wstringEx w(L"abc");
  w.make_own();
  wstringEx x(w);
  // A range that starts past the end still detaches x from w.
  x.MakeLower(5, 1);
  EXPECT_NE(w.data(), x.data());
}

TEST(CaseCompare, KeyOrder) {
  // Each row gives the sign of CompareNoCase, always -1, 0 or 1. Bytes are compared as signed
  // char: 0xC4 is -60, below 'A', and 0xE4 is -28, so "\xC4" orders before "\xE4" without any
  // folding.
  struct { const char* a; const char* b; int r; } cases[] = {
      {"abc", "ABC", 0}, {"ab", "abc", -1}, {"abd", "ABC", 1},
      {"\xC4", "A", -1},        // bytes from 0x80 are negative and unfolded
      {"\xC4", "\xE4", -1},
      {"", "", 0}, {"a", "", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(c.r, stringEx(c.a).CompareNoCase(stringEx(c.b)));
    EXPECT_EQ(c.r == 0, stringEx(c.a).EqualsNoCase(stringEx(c.b)));
  }
  // Exact compare treats bytes as unsigned, so 0xE9 orders after 'a'.
  EXPECT_EQ(-1, stringEx("a").compare(stringEx("\xE9")));   // exact order is unsigned
  EXPECT_TRUE(stringEx("Utf-8").EqualsNoCase("UTF-8"));
  // Only ASCII is folded: at index 4, '1' (0x31) is below '8' (0x38), so the result is -1.
  EXPECT_EQ(-1, stringEx::CompareNoCase("utf-16", "UTF-8"));
  EXPECT_EQ(0, wstringEx(L"\x00C4x").CompareNoCase(L"\x00E4X"));
  // With a start and a length, only that part is compared: from index 2 to the end gives "ABC",
  // equal to "abc"; a length of 2 gives "AB", shorter, so -1.
  EXPECT_EQ(0, stringEx("xxABC").CompareNoCase(2, kNone, "abc"));
  EXPECT_EQ(-1, stringEx("xxABC").CompareNoCase(2, 2, "abc"));
  stringEx body("abcdef");
  // The slice points into body's memory; the first three units match, so the longer whole text
  // orders after.
  EXPECT_EQ(1, body.CompareNoCase(body.slice(0, 3)));   // same address: by length
}

TEST(CaseSearch, Positions) {
  stringEx abc("abc"), abab("abab");
  EXPECT_EQ(1u, abc.FindNoCase("B"));
  // An empty pattern is found at any position before the end, but not at the end itself (3 in
  // "abc").
  EXPECT_EQ(2u, abc.FindNoCase("", 2));
  EXPECT_EQ(kNone, abc.FindNoCase("", 3));
  // RFindNoCase counts only matches that start below the given position. With kNone, the last
  // start it tries is size - 1, so the empty pattern in "abab" gives 3 and an empty text gives
  // nothing.
  EXPECT_EQ(0u, abab.RFindNoCase("AB", 2));
  EXPECT_EQ(2u, abab.RFindNoCase("ab", kNone));
  EXPECT_EQ(3u, abab.RFindNoCase("", kNone));
  EXPECT_EQ(kNone, stringEx().RFindNoCase("", kNone));
  EXPECT_EQ(5u, stringEx("banana").RFindCharNoCase('A'));
  EXPECT_EQ(1u, stringEx("bAnana").FindCharNoCase('a'));
  // The narrow search does not fold 0xE4 against 0xC4; the wide one below folds Latin-1.
  EXPECT_EQ(kNone, stringEx("\xE4").FindCharNoCase('\xC4'));
  EXPECT_EQ(0u, wstringEx(L"\x00E4").FindCharNoCase(0xC4));

  stringEx x("aXaXaXaX");
  // The set is folded and the search starts at the given index: from 4, the first 'X' is at 5;
  // from 7, it is at 7. An empty set finds nothing.
  EXPECT_EQ(5u, x.FindAnyOfNoCase("XY", 4));
  EXPECT_EQ(7u, x.FindAnyOfNoCase("xy", 7));
  EXPECT_EQ(kNone, x.FindAnyOfNoCase("", 0));
  // The first unit that is neither 'a' nor 'A' is the 'b' at index 3.
  EXPECT_EQ(3u, stringEx("aAab").FindNotAnyOfNoCase("A"));
  EXPECT_EQ(3u, stringEx("abcb").RFindAnyOfNoCase("B"));
  EXPECT_EQ(1u, stringEx("abcb").RFindAnyOfNoCase("B", 2));
  // Searching backwards, 'B' and 'b' are both in the set, so the last unit outside it is the 'a'
  // at 0.
  EXPECT_EQ(0u, stringEx("abBB").RFindNotAnyOfNoCase("B"));
  EXPECT_EQ(kNone, stringEx("abcb").RFindAnyOfNoCase("xyz"));
  EXPECT_EQ(1u, wstringEx(L"a\x00C4").FindAnyOfNoCase(L"\x00E4"));
}

TEST(CaseAffix, StartsEndsAndSets) {
  stringEx s("Hello");
  // StartsWith and EndsWith compare exactly, the NoCase forms fold ASCII, and any text starts with
  // the empty text.
  EXPECT_TRUE(s.StartsWith("He"));
  EXPECT_FALSE(s.StartsWith("he"));
  EXPECT_TRUE(s.StartsWithNoCase("he"));
  EXPECT_TRUE(s.EndsWithNoCase("LLO"));
  EXPECT_FALSE(s.EndsWith("xHello"));
  EXPECT_TRUE(stringEx().StartsWith(""));
  // FrontCharIn and BackCharIn test a single end unit against a set; an empty text or an empty set
  // always gives false.
  EXPECT_TRUE(s.FrontCharIn("xH"));
  EXPECT_FALSE(s.BackCharIn("O"));
  EXPECT_TRUE(s.BackCharInNoCase("O"));
  EXPECT_FALSE(stringEx().BackCharIn("a"));
  EXPECT_FALSE(s.FrontCharIn(""));
  wstringEx bom(L"\xFEFFtext");
  // GetBOM returns U+FEFF, so text that carries a byte order mark starts with it.
  EXPECT_TRUE(bom.StartsWith(wstringEx::GetBOM()));
  const unsigned char b[] = {1, 2, 3};
  byteEx bytes(b, 3);
  // byteEx offers the same affix members, comparing raw bytes.
  EXPECT_TRUE(bytes.StartsWith(byteEx(b, 2)));
  EXPECT_TRUE(bytes.EndsWith(byteEx(b + 1, 2)));
  EXPECT_TRUE(bytes.BackCharIn(byteEx(b + 2, 1)));
}

TEST(CaseWildcard, Patterns) {
  struct { const char* text; const char* pattern; bool match; } cases[] = {
      {"abc", "a*c", true}, {"abc", "a?c", true}, {"abc", "*", true},
      {"abc", "abc*", true}, {"abc", "***", true}, {"abc", "ab", false},
      {"abc", "a*b", false}, {"abc", "", false}, {"abcbc", "*bc", true},
      {"abc", "a*c*d", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(c.match, stringEx(c.text).WildcardMatch(c.pattern)) << c.text << " ~ " << c.pattern;
  // The second argument is where matching starts in the text: from 1, "bc" covers the rest.
  EXPECT_TRUE(stringEx("abc").WildcardMatch("bc", 1));
  EXPECT_FALSE(stringEx("ABC").WildcardMatch("a*c"));
  // Without the last argument matching is exact; true folds the case, and for wide text it folds
  // Latin-1 as well.
  EXPECT_TRUE(stringEx("ABC").WildcardMatch("a*c", 0, '?', '*', true));
  EXPECT_TRUE(wstringEx(L"\x00C4.TXT").WildcardMatch(L"\x00E4*.txt", 0, L'?', L'*', true));
  // Starting at the text's end, even a lone '*' does not match.
  EXPECT_FALSE(stringEx("abc").WildcardMatch("*", 3));
}

TEST(CaseWildcard, EscapeAndWildStart) {
  struct { const char* text; bool match; } esc[] = {
      {"a*b", true}, {"axb", false}, {"a*c", false},
  };
  for (auto& c : esc)
    EXPECT_EQ(c.match, stringEx(c.text).WildcardMatch("a\\*b", 0, '?', '*', '\\', false)) << c.text;
  EXPECT_FALSE(stringEx("a*b").WildcardMatch("a\\*c", 0, '?', '*', '\\', false));

  struct { const char* pattern; size_t start; } ws[] = {{"abc*", 3}, {"*f", 5}, {"ab??*", 2}};
  for (auto& c : ws) {
    size_t start = 99, pos = 0;
    // Each row gives the start that this overload reports for a pattern that matches "abcdef".
    ASSERT_TRUE(stringEx("abcdef").WildcardMatch(c.pattern, start, pos, '?', '*', false)) << c.pattern;
    EXPECT_EQ(c.start, start) << c.pattern;
  }
  size_t start = 99, pos = 0;
  EXPECT_FALSE(stringEx("abcdef").WildcardMatch("x*", start, pos, '?', '*', false));
  // A failed match leaves start unchanged.
  EXPECT_EQ(99u, start);
}

// Narrow text folds the ASCII letters alone, in every locale: in a Turkish
// one, whose C library pairs no 'I' with 'i', the no-case members still
// find, compare and order "FILE" as "file" (the order of every no-case map
// of names). Bytes above 0x7F keep their case; MakeUpper and MakeLower
// keep the locale's mapping of text.
TEST(CaseCompare, AsciiFoldInATurkishLocale) {
  vntest::TurkishCtype tr;
  // Without a Turkish LC_CTYPE, the test is skipped.
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  const stringEx upper("FILE INDEX"), lower("file index");
  // Every uppercase 'I' here has to meet a lowercase 'i', the pair this locale's C library does
  // not fold.
  EXPECT_EQ(0, upper.CompareNoCase(lower));
  EXPECT_TRUE(upper.EqualsNoCase(lower));
  EXPECT_EQ(5u, upper.FindNoCase("index"));
  EXPECT_EQ(8u, upper.RFindNoCase("e"));
  EXPECT_EQ(1u, upper.FindCharNoCase('i'));
  EXPECT_EQ(1u, upper.FindAnyOfNoCase("xi"));
  EXPECT_TRUE(lower.StartsWithNoCase("FI"));
  EXPECT_TRUE(upper.EndsWithNoCase("dex"));
  EXPECT_TRUE(upper.WildcardMatch("f?le*", 0, '?', '*', true));
  EXPECT_EQ(1, stringEx("Files").CompareNoCase("fila"));   // 's' > 'a', after 'i' == 'I'
  stringEx s("path INI");
  // FindReplaceNoCase returns the number of replacements, and the new text is inserted in its own
  // case.
  EXPECT_EQ(1, s.FindReplaceNoCase("ini", "cfg"));
  EXPECT_EQ("path cfg", std::string(s.c_str()));
  // The two-byte forms of É and é stay different, because only ASCII is folded.
  EXPECT_FALSE(stringEx("\xC3\x89").EqualsNoCase("\xC3\xA9"));
  EXPECT_EQ(0, wstringEx(L"FILE").CompareNoCase(L"file"));
}
