// The UTF-16 / UCS-2 unit codec: its edge rules as a table, and valid texts
// against iconv's own UTF-16.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

// Sizes the buffer at one wide character per 16-bit unit plus one, and passes bytes.size() / 2
// units, so an odd last byte is never read (3 bytes give 1 unit). Only the first n characters that
// DecodeUtf16 reports are kept, each as its code value.
std::vector<uint32_t> Decode(const std::string& bytes, bool bigEndian, bool pairs) {
  std::vector<wchar_t> w(bytes.size() / 2 + 1);
  const size_t n = DecodeUtf16(w.data(), bytes.data(), bytes.size() / 2, bigEndian, pairs);
  return std::vector<uint32_t>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
}

// Each unit is two bytes, so the output holds twice the unit count that Utf16Units reports.
// EncodeUtf16's result goes to *bad: npos when every character had a form, otherwise the index of
// the first one without.
std::string Encode(const std::wstring& text, bool bigEndian, bool pairs, size_t* bad) {
  std::string out(2 * Utf16Units(text.data(), text.size(), pairs), '\0');
  *bad = EncodeUtf16(&out[0], text.data(), text.size(), bigEndian, pairs);
  return out;
}

// Each case must decode the same in both byte orders. A high and low pair joins as 0x10000 +
// ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) = 0x1F600; an unpaired surrogate comes through as
// its own value.
TEST(Utf16, DecodeRules) {
  struct Case {
    const char* name;
    std::string bytes;   // little-endian units
    bool pairs;
    std::vector<uint32_t> chars;
  } cases[] = {
      {"plain", std::string("A\0\x16\x04", 4), true, {0x41, 0x416}},
      {"pair", std::string("\x3D\xD8\x00\xDE", 4), true, {0x1F600}},
      {"pair in UCS-2", std::string("\x3D\xD8\x00\xDE", 4), false, {0xD83D, 0xDE00}},
      {"high at the end", std::string("A\0\x3D\xD8", 4), true, {0x41, 0xD83D}},
      {"high then no low", std::string("\x3D\xD8" "A\0", 4), true, {0xD83D, 0x41}},
      {"low then high", std::string("\x00\xDE\x3D\xD8", 4), true, {0xDE00, 0xD83D}},
      {"two highs, then a low", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), true, {0xD83D, 0x1F600}},
      {"odd last byte is no unit", std::string("A\0B", 3), true, {0x41}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.chars, Decode(c.bytes, false, c.pairs)) << c.name;
    std::string be(c.bytes);
    // Swapping each byte pair turns the little-endian units into big-endian ones; an odd last byte
    // has no partner and stays put, so it is still dropped.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(c.chars, Decode(be, true, c.pairs)) << c.name << " (big-endian)";
  }
}

TEST(Utf16, EncodeRulesAndTheFirstCharacterWithoutAForm) {
  struct Case {
    const char* name;
    std::wstring text;
    bool pairs;
    std::string bytes;   // little-endian units
    size_t bad;
  } cases[] = {
      {"plain", L"A\u0416", true, std::string("A\0\x16\x04", 4), npos},
      {"pair", L"\U0001F600", true, std::string("\x3D\xD8\x00\xDE", 4), npos},
      {"no pairs in UCS-2", L"a\U0001F600\U0001F601", false, std::string("a\0\xFD\xFF\xFD\xFF", 6), 1},
      {"a lone surrogate stays", std::wstring(1, wchar_t(0xDC00)), true, std::string("\x00\xDC", 2), npos},
      {"past U+10FFFF", std::wstring(L"x") + wchar_t(0x110000), true, std::string("x\0\xFD\xFF", 4), 1},
      {"negative unit", std::wstring(1, wchar_t(-1)), true, std::string("\xFD\xFF", 2), 0},
      {"empty", L"", true, std::string(), npos},
  };
  // In UCS-2, each supplementary character becomes FD FF and bad holds the first one's index: "a"
  // then two of them gives 1.
  for (const Case& c : cases) {
    size_t bad = 0;
    EXPECT_EQ(c.bytes, Encode(c.text, false, c.pairs, &bad)) << c.name;
    EXPECT_EQ(c.bad, bad) << c.name;
    std::string be(c.bytes);
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    // The big-endian call writes the same bad again; only its bytes are checked.
    EXPECT_EQ(be, Encode(c.text, true, c.pairs, &bad)) << c.name << " (big-endian)";
  }
}

// Valid text (no surrogate code points) both ways, as iconv writes and
// reads it.
TEST(Utf16, ValidTextAsIconvHasIt) {
  if (!CTextLibIConv::IsLibLoadable()) GTEST_SKIP() << "iconv cannot be loaded";
  // A fixed seed gives the same text on every run.
  std::mt19937 rng(20);
  std::wstring text;
  for (int i = 0; i < 20000; ++i) {
    uint32_t c;
    // Four equally likely ranges: ASCII, 0 to 0xD7FF, 0xE000 to 0xFFFF, and 0x10000 to 0x10FFFF.
    // No surrogate code point is ever drawn, so every character has a UTF-16 form.
    switch (rng() % 4) {
      case 0: c = rng() % 0x80; break;
      case 1: c = rng() % 0xD800; break;
      case 2: c = 0xE000 + rng() % 0x2000; break;
      default: c = 0x10000 + rng() % 0x100000; break;
    }
    text += wchar_t(c);
  }
  const wstringEx wide(text.data(), text.size());
  // The explicit LE and BE names fix the byte order, so iconv writes no byte-order mark.
  for (bool be : {false, true}) {
    CTextLibIConv conv{stringEx(be ? "UTF-16BE" : "UTF-16LE")};
    const stringEx theirs = conv.WCtoMB(wide);
    size_t bad = 0;
    const std::string ours = Encode(text, be, true, &bad);
    EXPECT_EQ(npos, bad);
    // ASSERT stops this order here, since the decode checks below compare against these bytes.
    ASSERT_EQ(std::string(theirs.data(), theirs.size()), ours) << (be ? "BE" : "LE");
    const wstringEx back = conv.MBtoWC(theirs);
    const std::vector<uint32_t> want(back.data(), back.data() + back.size());
    // Our decoder on our bytes must match iconv's reading of its own bytes, and that reading must
    // be the original text.
    EXPECT_EQ(want, Decode(ours, be, true)) << (be ? "BE" : "LE");
    EXPECT_EQ(std::vector<uint32_t>(text.begin(), text.end()), want);
  }
}

}  // namespace
