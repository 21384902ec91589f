// Character tests, categories and stepping through multi-unit characters.
#include <gtest/gtest.h>

#include "strings/strings.h"

using namespace Vorn;

namespace Vorn {
namespace IMPL {
// Returns the number of code points whose category in the built-in table differs from the one the
// linked Tcl reports.
size_t UniCatTclMismatches();
}
}  // namespace Vorn

namespace {
// Marks "no such position" in stepping results.
const size_t kNone = size_t(-1);
}

TEST(CharsNarrow, WhiteSpaceSet) {
  // 0 counts as space, while 12 (form feed) and 0xA0 do not.
  for (int c : {0, 9, 10, 11, 13, 32}) EXPECT_TRUE(CharIsSpace(c)) << c;
  for (int c : {12, 0xA0, 33, 64 + 9, -1, -128, -96}) EXPECT_FALSE(CharIsSpace(c)) << c;
}

TEST(CharsNarrow, NegativeValuesAreNoCharacter) {
  // glibc would classify and map -60 as byte 0xC4 in a Latin-1 locale
  for (int c : {-60, -28, -1}) {
    EXPECT_FALSE(CharIsAlpha(c));
    EXPECT_FALSE(CharIsPrint(c));
    EXPECT_FALSE(CharIsAscii(c));
    // CharToLower and CharToUpper return a negative value unchanged instead of mapping it as a
    // byte.
    EXPECT_EQ(c, CharToLower(c));
    EXPECT_EQ(c, CharToUpper(c));
  }
  EXPECT_EQ('a', CharToLower('A'));
  EXPECT_EQ('Z', CharToUpper('z'));
  // '0' - 1 is '/', just below the digit range.
  EXPECT_FALSE(CharIsDigit('0' - 1));
  EXPECT_TRUE(CharIsDigit('9'));
  EXPECT_TRUE(CharIsAscii(127));
  EXPECT_FALSE(CharIsAscii(128));
}

// One code point with its expected category and the expected results of the space-or-control,
// print, graph, alpha and digit tests.
struct WideCase {
  wchar_t c;
  int category;
  bool space, print, graph, alpha, digit;
};

TEST(CharsWide, CategoriesAndTests) {
  // Controls and separators count as space-or-control and as printable but not graphic. U+200B
  // also counts as space-or-control but not as printable, while the other format characters count
  // as neither.
  const WideCase cases[] = {
      {L'A', kUniLu, false, true, true, true, false},
      {L'a', kUniLl, false, true, true, true, false},
      {L'7', kUniNd, false, true, true, false, true},
      {0x0085, kUniCc, true, true, false, false, false},   // controls print, per category
      {0x000C, kUniCc, true, true, false, false, false},
      {0x00A0, kUniZs, true, true, false, false, false},
      {0x3000, kUniZs, true, true, false, false, false},
      {0x2028, kUniZl, true, true, false, false, false},
      {0x2029, kUniZp, true, true, false, false, false},
      {0x200B, kUniCf, true, false, false, false, false},  // trimmed all the same
      {0x200E, kUniCf, false, false, false, false, false},
      {0xFEFF, kUniCf, false, false, false, false, false},
      {0x0903, kUniMc, false, true, false, false, false},  // a vowel sign, not space
      {0x0378, kUniCn, false, false, false, false, false},
      {0x4E00, kUniLo, false, true, true, true, false},
      // above U+FFFF: the full code point, never its low 16 bits
      {0x10020, kUniLo, false, true, true, true, false},   // Linear B, not a blank
      {0x10030, kUniLo, false, true, true, true, false},
      {0x2000A, kUniLo, false, true, true, true, false},   // CJK, not a control
      {0x1D7CE, kUniNd, false, true, true, false, true},
      {0x10400, kUniLu, false, true, true, true, false},
      {0x1F600, kUniSo, false, true, true, false, false},
      {0x110000, kUniCn, false, false, false, false, false},
      {-5, kUniCn, false, false, false, false, false},
  };
  for (const WideCase& w : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << int(w.c));
    EXPECT_EQ(w.category, WCharCategory(w.c));
    EXPECT_EQ(w.space, WCharIsSpaceOrCtrl(w.c));
    EXPECT_EQ(w.print, WCharIsPrint(w.c));
    EXPECT_EQ(w.graph, WCharIsGraph(w.c));
    EXPECT_EQ(w.alpha, WCharIsAlpha(w.c));
    EXPECT_EQ(w.digit, WCharIsDigit(w.c));
  }
  // Every C0 control, the space, DEL and every C1 control counts as space-or-control.
  for (wchar_t c = 0; c <= 0x20; ++c) EXPECT_TRUE(WCharIsSpaceOrCtrl(c)) << int(c);
  for (wchar_t c = 0x7F; c <= 0x9F; ++c) EXPECT_TRUE(WCharIsSpaceOrCtrl(c)) << int(c);
  // Checks every code point in the supplementary planes, about a million of them, to show that no
  // value above U+FFFF is read through its low 16 bits.
  for (wchar_t c = 0x10000; c <= 0x10FFFF; ++c) {
    if (WCharIsSpaceOrCtrl(c)) ADD_FAILURE() << "space above U+FFFF: " << int(c);
  }
  EXPECT_TRUE(WCharIsXDigit(L'f'));
  // The low 16 bits of 0x10041 are 'A', but the whole value is not a hex digit.
  EXPECT_FALSE(WCharIsXDigit(0x10041));   // whole value, not 'A'
  EXPECT_TRUE(WCharIsPunct(L'+'));
  EXPECT_TRUE(WCharIsEastAsianWide(0x20000));
  EXPECT_FALSE(WCharIsEastAsianWide(L'A'));
}

TEST(CharsWide, TableAgreesWithLinkedTcl) {
  // The built-in category table must agree with the linked Tcl on every code point the check
  // covers.
  EXPECT_EQ(0u, IMPL::UniCatTclMismatches()) << "regenerate unicat_table.cpp (text/gen)";
}

TEST(CharsWide, CaseMappingKeepsHighPlanes) {
  // Latin-1 and Greek letters map in both directions.
  EXPECT_EQ(wchar_t(0xE4), WCharToLower(0xC4));
  EXPECT_EQ(wchar_t(0xC4), WCharToUpper(0xE4));
  EXPECT_EQ(wchar_t(0x3C3), WCharToLower(0x3A3));
  // Tcl's result is 16 bits wide: U+20041 must not come back as 'A' or 'a'
  for (wchar_t c : {wchar_t(0x20041), wchar_t(0x10400), wchar_t(0x1F600), wchar_t(-1)}) {
    EXPECT_EQ(c, WCharToLower(c));
    EXPECT_EQ(c, WCharToUpper(c));
  }
}

TEST(CharsCounted, CopyMoveCompare) {
  EXPECT_EQ(0, StrCompareN("ab", "abc", size_t(-1)));
  // With a limit of 3, the end of "ab" meets the 'c' of "abc", so the result is -1.
  EXPECT_EQ(-1, StrCompareN("ab", "abc", 3));
  // Bytes compare as unsigned, so 0xE9 orders after 'z'.
  EXPECT_EQ(1, StrCompareN("\xE9", "z", 1));
  EXPECT_EQ(0, WcsCompareN(L"ab", L"abc", size_t(-1)));
  // The wide compare is only checked for a negative sign, not for exactly -1.
  EXPECT_GT(0, WcsCompareN(L"ab", L"abc", 3));
  char buf[8] = "abcdef";
  // StrMoveN copies correctly between overlapping ranges: "abc" shifted right by one gives
  // "aabcef".
  StrMoveN(buf + 1, buf, 3);
  EXPECT_STREQ("aabcef", buf);
  wchar_t wb[4] = {};
  // With the largest count, the copy stops at the end of "xyz", which leaves room in the four-unit
  // buffer.
  WcsCopyN(wb, L"xyz", size_t(-1));
  EXPECT_EQ(0, wmemcmp(wb, L"xyz", 3));
}

TEST(CharsStepping, Narrow) {
  // Four bytes hold three characters, because é takes the two bytes C3 A9.
  stringEx s("a\xC3\xA9" "b");
  EXPECT_EQ(3u, s.CharCount());
  EXPECT_EQ(3u, s.NextCharIndex(1));
  EXPECT_EQ(1u, s.PrevCharStart(2));
  // A trail byte reports the length of the character it belongs to.
  EXPECT_EQ(2, s.CharLengthAtUnit(2));
  // From the last character there is no next one; past the end, the length is -1.
  EXPECT_EQ(kNone, s.NextCharIndex(3));
  EXPECT_EQ(-1, s.CharLengthAtUnit(4));
  // CharToUnitIndex maps a character index to the index of its first unit; a character index equal
  // to CharCount gives kNone.
  EXPECT_EQ(3u, s.CharToUnitIndex(2));
  EXPECT_EQ(2, s.CharLengthAt(1));
  EXPECT_EQ(kNone, s.CharToUnitIndex(3));

  stringEx e("\xC3\xA9");
  EXPECT_EQ(2, e.CharLengthAtUnit(0));
  EXPECT_EQ(kNone, e.NextCharIndex(0));
  EXPECT_EQ(0u, e.PrevCharStart(1));   // stepping back reaches the first unit
  // The stray bytes 0x80 and 0x81 after 'a' are stepped over along with it, so the next character
  // starts at 'b' (index 3).
  EXPECT_EQ(3u, stringEx("a\x80\x81" "b").NextCharIndex(0));
}

TEST(CharsStepping, Wide) {
  // The units 0xD83D and 0xDE00 form one surrogate pair, so four units hold three characters.
  const wchar_t u[] = {0x41, 0xD83D, 0xDE00, 0x42};
  wstringEx s(u, 4);
  EXPECT_EQ(3u, s.CharCount());
  EXPECT_EQ(3u, s.NextCharIndex(1));
  EXPECT_EQ(1u, s.NextCharIndex(0));
  EXPECT_EQ(2, s.CharLengthAtUnit(1));
  EXPECT_EQ(2, s.CharLengthAtUnit(2));
  EXPECT_EQ(1u, s.PrevCharStart(2));
  EXPECT_EQ(3u, s.CharToUnitIndex(2));
  const wchar_t v[] = {0x41, 0xDC00, 0xDC00, 0x42};
  // Unlike the narrow case, where 'a' took both stray bytes, 'A' here takes only the first 0xDC00,
  // and the second one starts its own character.
  EXPECT_EQ(2u, wstringEx(v, 4).NextCharIndex(0));   // one trail unit at most
}
