// The native paths of the iconv converter against iconv itself, the exact
// decode against a decode checked by encoding back, and the exact encode
// against an encode checked by decoding back.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

// A converter with its native paths and one that runs everything through
// iconv, for the same encoding.
struct Pair {
  explicit Pair(const char* enc) : fast(stringEx(enc)), lib(stringEx(enc)) { lib.UseFastPaths(false); }
  CTextLibIConv fast;
  CTextLibIConv lib;
};

// What the exact decode must say for the encodings here: the bytes come
// back, or they are another spelling of the text: a strict decoder takes
// them all, as the same characters, and the text encodes to bytes that
// read back as it; with shift states, no character is cut short by the end
// (the bytes and a newline read as the text and a newline).
bool RoundTrips(CTextLibIConv& c, const stringEx& bytes) {
  wstringEx w = c.MBtoWC(bytes);
  stringEx back;
  const bool readsBack = c.WCtoMBExact(back, w, nullptr);
  if (back == bytes) return true;
  std::u32string strict;
  if (!readsBack || !RefDecode(c.GetEncoding().c_str(), std::string(bytes.data(), bytes.size()), strict))
    return false;
  for (char32_t u : strict)
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
  if (strict != U(w)) return false;
  if (!c.ShiftStates()) return true;
  std::u32string ended;
  return RefDecode(c.GetEncoding().c_str(), std::string(bytes.data(), bytes.size()) + "\n", ended) &&
         ended == strict + U"\n";
}

void ExpectSameDecode(Pair& p, const stringEx& bytes) {
  const std::u32string want = U(p.lib.MBtoWC(bytes));
  ASSERT_EQ(want, U(p.fast.MBtoWC(bytes))) << p.lib.GetEncoding().c_str() << ": " << HexBytes(bytes);
  wstringEx exact(L"old");
  const bool isExact = p.fast.MBtoWCExact(exact, bytes);
  ASSERT_EQ(want, U(exact)) << p.lib.GetEncoding().c_str() << ": " << HexBytes(bytes);
  ASSERT_EQ(RoundTrips(p.lib, bytes), isExact) << p.lib.GetEncoding().c_str() << ": " << HexBytes(bytes);
  if (p.lib.GetEncoding() == "UTF-8") {
    // strict: what iconv takes back exactly, Unicode characters only
    bool strict = isExact;
    for (uint32_t u : want) strict = strict && u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
    ASSERT_EQ(strict, IMPL::IsUtf8(bytes.data(), bytes.size())) << HexBytes(bytes);
  }
}

// An encode is exact when the text holds only characters (iconv's UTF-8
// takes values past U+10FFFF both ways) and its bytes decode back to it.
bool DecodesBack(TTextConv& c, const wstringEx& text) {
  for (uint32_t u : U(text))
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
  return U(c.MBtoWC(c.WCtoMB(text))) == U(text);
}

// The exact encode of both converters: the same bytes, flag and first
// character without a form; exact ones give WCtoMB's bytes.
void ExpectSameExactEncode(Pair& p, const wstringEx& text, bool stateless) {
  stringEx fastOut("old"), libOut("old");
  size_t fastBad = 12345, libBad = 12345;
  const bool fastExact = p.fast.WCtoMBExact(fastOut, text, &fastBad);
  const bool libExact = p.lib.WCtoMBExact(libOut, text, &libBad);
  const std::string where = std::string(p.lib.GetEncoding().c_str()) + ": " + testing::PrintToString(U(text));
  ASSERT_EQ(libExact, fastExact) << where;
  ASSERT_EQ(S(libOut), S(fastOut)) << where;
  if (!libExact) {
    ASSERT_EQ(libBad, fastBad) << where;
    ASSERT_LT(libBad, text.size()) << where;
  } else {
    ASSERT_EQ(S(p.lib.WCtoMB(text)), S(libOut)) << where;
  }
  if (stateless) {
    ASSERT_EQ(DecodesBack(p.lib, text), libExact) << where;
  }
}

void ExpectSameEncode(Pair& p, const wstringEx& text, bool stateless = true) {
  const std::string want = S(p.lib.WCtoMB(text));
  stringEx got("old");
  p.fast.WCtoMB(got, text);
  ASSERT_EQ(want, S(got)) << p.lib.GetEncoding().c_str() << ": " << testing::PrintToString(U(text));
  ExpectSameExactEncode(p, text, stateless);
}

// Bytes where UTF-8 decoders differ: leads of each length and their
// limits, trail limits, never-valid bytes, NUL and ASCII.
const unsigned char kEdgeBytes[] = {0x00, 0x0A, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                    0xD0, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
                                    0xF7, 0xF8, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x3F};

const uint32_t kEdgeUnits[] = {0,      0x3F,   0x7F,   0x80,     0x7FF,      0x800,      0xD7FF,
                               0xD800, 0xDBFF, 0xDC00, 0xDFFF,   0xE000,     0xFFFD,     0xFFFE,
                               0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0x1FFFFF, 0x7FFFFFFF, 0x80000000,
                               0xFFFFFFFF, 0x41, 0x430, 0x20AC};

// Well-formed UTF-8 of random characters, then damaged in one of several
// ways: cut short, a byte changed, a byte dropped or inserted.
stringEx DamagedUtf8(std::mt19937& rng, Pair& p) {
  wstringEx w;
  const int n = int(rng() % 12);
  for (int i = 0; i < n; ++i) {
    uint32_t c;
    switch (rng() % 5) {
      case 0: c = rng() % 0x80; break;
      case 1: c = 0x80 + rng() % 0x780; break;
      case 2: c = 0x800 + rng() % 0xF800; break;
      case 3: c = 0x10000 + rng() % 0x100000; break;
      default: c = kEdgeUnits[rng() % 17]; break;
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xE000;
    w += wchar_t(c);
  }
  stringEx b = p.lib.WCtoMB(w);
  if (b.empty()) return b;
  const size_t at = rng() % b.size();
  switch (rng() % 5) {
    case 0: b.erase(at, 1); break;
    case 1: b.get_buffer()[at] = char(kEdgeBytes[rng() % sizeof(kEdgeBytes)]); break;
    case 2: b.insert(at, 1, char(kEdgeBytes[rng() % sizeof(kEdgeBytes)])); break;
    case 3: b.erase(at, b.size() - at); break;
    default: break;  // intact
  }
  return b;
}

TEST(FastUtf8, DecodesAsIConvDoesForAnyBytes) {
  Pair p("UTF-8");
  std::mt19937 rng(12345);
  // every byte and every two-byte string
  for (unsigned a = 0; a < 256; ++a) {
    ExpectSameDecode(p, stringEx(1, char(a)));
    for (unsigned b = 0; b < 256; ++b) {
      const char two[] = {char(a), char(b)};
      ExpectSameDecode(p, stringEx(two, 2));
    }
  }
  // all three-byte strings over the edge bytes
  for (unsigned char a : kEdgeBytes)
    for (unsigned char b : kEdgeBytes)
      for (unsigned char c : kEdgeBytes) {
        const char three[] = {char(a), char(b), char(c)};
        ExpectSameDecode(p, stringEx(three, 3));
      }
  // random strings over the edge bytes and damaged well-formed text
  for (int i = 0; i < 20000; ++i) {
    stringEx s;
    const int n = int(rng() % 24);
    for (int k = 0; k < n; ++k) s += char(kEdgeBytes[rng() % sizeof(kEdgeBytes)]);
    ExpectSameDecode(p, s);
    ExpectSameDecode(p, DamagedUtf8(rng, p));
  }
  // long texts with one bad byte at the start, inside, at the end, or a cut
  // last character
  stringEx clean;
  while (clean.size() < 20000) clean.append("text \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 \xE2\x82\xAC \xF0\x9F\x98\x80\n");
  ExpectSameDecode(p, clean);
  for (size_t at : {size_t(0), size_t(7), size_t(8), size_t(9999), clean.size() - 1}) {
    for (unsigned char bad : {0x80, 0xC0, 0xF5, 0xFF, 0xE2}) {
      stringEx s(clean);
      s.get_buffer()[at] = char(bad);
      ExpectSameDecode(p, s);
    }
  }
  stringEx cut(clean, 0, clean.size() - 2);
  cut.append("\xF0\x9F\x98");
  ExpectSameDecode(p, cut);
}

// The check and the decoder take ASCII in blocks of sixty-four and sixteen
// bytes: a fault at any offset of a block, in ASCII and in Cyrillic, must be
// seen.
TEST(FastUtf8, FaultsAtEveryOffsetAroundTheAsciiBlocks) {
  Pair p("UTF-8");
  const char* const kLines[] = {"plain ascii text, longer than one block of sixty-four bytes and three "
                                "blocks of sixteen bytes, all of it ascii, up to the end\n",
                                "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 ascii \xE2\x82\xAC \xF0\x9F\x98\x80 "
                                "more ascii here \xD0\xBC\xD0\xB8\xD1\x80\n"};
  for (const char* line : kLines) {
    const stringEx clean(line);
    ExpectSameDecode(p, clean);
    for (size_t at = 0; at < clean.size(); ++at) {
      for (unsigned char bad : {0x80, 0xC1, 0xD0, 0xE0, 0xED, 0xF4, 0xF5}) {
        stringEx s(clean);
        s.get_buffer()[at] = char(bad);
        ExpectSameDecode(p, s);
      }
      ExpectSameDecode(p, stringEx(clean, 0, at));  // cut anywhere
    }
  }
}

// The check reads no byte past the ones it is given (a buffer of exactly
// that size: ASan sees any read beyond).
TEST(FastUtf8, CheckStaysInsideItsBytes) {
  for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(64), size_t(65), size_t(128)}) {
    std::unique_ptr<char[]> ascii(new char[n]);
    memset(ascii.get(), 'a', n);
    EXPECT_TRUE(IMPL::IsUtf8(ascii.get(), n)) << n;
    ascii[n - 1] = char(0xD0);  // a lead cut short by the end
    EXPECT_FALSE(IMPL::IsUtf8(ascii.get(), n)) << n;
  }
  EXPECT_TRUE(IMPL::IsUtf8(nullptr, 0));
}

TEST(FastUtf8, EncodesAsIConvDoesForAnyUnits) {
  Pair p("UTF-8");
  std::mt19937 rng(777);
  for (uint32_t a : kEdgeUnits) {
    ExpectSameEncode(p, wstringEx(1, wchar_t(a)));
    for (uint32_t b : kEdgeUnits) {
      const wchar_t two[] = {wchar_t(a), wchar_t(b)};
      ExpectSameEncode(p, wstringEx(two, 2));
    }
  }
  for (int i = 0; i < 20000; ++i) {
    wstringEx w;
    const int n = int(rng() % 16);
    for (int k = 0; k < n; ++k) {
      switch (rng() % 3) {
        case 0: w += wchar_t(kEdgeUnits[rng() % (sizeof(kEdgeUnits) / sizeof(kEdgeUnits[0]))]); break;
        case 1: w += wchar_t(rng() % 0x11000); break;
        default: w += wchar_t(rng()); break;
      }
    }
    ExpectSameEncode(p, w);
  }
  // long texts crossing the encoder's blocks, with one unit that is no
  // character at several places
  wstringEx clean;
  while (clean.size() < 20000) clean.append(L"text \u0442\u0435\u043A\u0441\u0442 \u20AC \U0001F600\n");
  ExpectSameEncode(p, clean);
  for (size_t at : {size_t(0), size_t(4095), size_t(4096), size_t(12000), clean.size() - 1}) {
    for (uint32_t bad : {0xD800u, 0x110000u, 0xFFFFFFFFu}) {
      wstringEx w(clean);
      w.get_buffer()[at] = wchar_t(bad);
      ExpectSameEncode(p, w);
    }
  }
}

// Single-byte encodings by table, and encodings that must not be taken
// for single-byte ones (multi-byte, composing, stateful): all must give
// iconv's results. A long text first makes the converter build its table.
TEST(FastTable, SingleByteAndOtherEncodingsConvertAsIConvDoes) {
  const char* const kEncodings[] = {"CP1251",     "KOI8-R",     "KOI8-U", "ISO-8859-1", "ISO-8859-5",
                                    "ISO-8859-7", "ISO-8859-8", "CP1252", "CP866",      "CP1255",
                                    "CP1258",     "TCVN5712-1", "GBK",    "SHIFT_JIS",  "UTF-7",
                                    "UTF-16LE",   "ISO-2022-JP", "ASCII"};
  std::mt19937 rng(4242);
  for (const char* enc : kEncodings) {
    SCOPED_TRACE(enc);
    Pair p(enc);
    // decoding back tests no encode where a text has two byte forms
    // (shift states, or letters that the decoder composes)
    const std::string e(enc);
    const bool stateless = e != "UTF-7" && e != "ISO-2022-JP" && e != "CP1258" && e != "TCVN5712-1";
    stringEx all;
    while (all.size() < 8192)
      for (unsigned b = 0; b < 256; ++b) all += char(b);
    ExpectSameDecode(p, all);
    // the characters the encoding has, to encode back
    std::vector<uint32_t> chars;
    for (unsigned b = 0; b < 256; ++b)
      for (uint32_t u : U(p.lib.MBtoWC(stringEx(1, char(b))))) chars.push_back(u);
    chars.push_back(0x4E2D);
    chars.push_back(0xFFFFFFFF);
    chars.push_back(0x10FFFF);
    wstringEx many;
    while (many.size() < 8192) many += wchar_t(chars[rng() % chars.size()]);
    ExpectSameEncode(p, many, stateless);
    for (int i = 0; i < 3000; ++i) {
      stringEx s;
      const int n = int(rng() % 12);
      for (int k = 0; k < n; ++k) s += char(rng() % 4 ? 'a' + rng() % 26 : rng() % 256);
      ExpectSameDecode(p, s);
      wstringEx w;
      for (int k = 0; k < n; ++k) w += wchar_t(rng() % 3 ? chars[rng() % chars.size()] : 'a' + rng() % 26);
      ExpectSameEncode(p, w, stateless);
    }
    // a long text of the encoding's own characters, then one damaged byte
    stringEx text = p.lib.WCtoMB(many);
    ExpectSameDecode(p, text);
    if (!text.empty()) {
      for (unsigned char bad : {0x80, 0x98, 0xFF, 0x1B, 0x2B}) {
        stringEx s(text);
        s.get_buffer()[text.size() / 2] = char(bad);
        ExpectSameDecode(p, s);
      }
    }
  }
}

// ---- exact decoding ------------------------------------------------------------------------

TEST(ExactDecode, PlainConverterIsAlwaysExact) {
  TTextConv c;
  wstringEx out;
  EXPECT_TRUE(c.MBtoWCExact(out, stringEx("A\xE9\xFF\0B", 5)));
  EXPECT_EQ(5u, out.size());
  EXPECT_EQ(uint32_t(-23), uint32_t(out[1]));
}

TEST(ExactDecode, IConvReportsDroppedAndReplacedBytes) {
  const struct {
    const char* enc;
    std::string bytes;
    bool exact;
  } cases[] = {
      {"UTF-8", "plain \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82", true},
      {"UTF-8", std::string("a\0b", 3), true},
      {"UTF-8", "a\xFF" "b", false},        // dropped
      {"UTF-8", "a\xE2\x82", false},        // cut short: "?"
      {"UTF-8", "\xC0\xAF", false},         // overlong
      {"UTF-8", "\xED\xA0\x80", false},     // surrogate
      {"UTF-8", "\xEF\xBB\xBFtext", true},  // a mark is a character
      {"CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2", true},
      {"CP1251", "a\x98" "b", false},  // no character there
      {"GBK", "\xD6\xD0\xCE\xC4", true},
      {"GBK", "\xD6\xD0\xCE", false},
  };
  for (auto& c : cases) {
    for (bool fast : {true, false}) {
      CTextLibIConv conv{stringEx(c.enc)};
      conv.UseFastPaths(fast);
      const stringEx bytes(c.bytes.data(), c.bytes.size());
      wstringEx out;
      EXPECT_EQ(c.exact, conv.MBtoWCExact(out, bytes)) << c.enc << ": " << HexBytes(bytes);
      EXPECT_EQ(U(conv.MBtoWC(bytes)), U(out)) << c.enc;
    }
  }
}

// Bytes that decode but do not come back (two bytes for one character)
// are not exact either; long texts take the table.
TEST(ExactDecode, ExactMeansTheBytesComeBack) {
  for (const char* enc : {"CP1251", "KOI8-R", "ISO-8859-1", "CP866", "SHIFT_JIS", "CP932", "UTF-8"}) {
    Pair p(enc);
    for (unsigned b = 0; b < 256; ++b) {
      stringEx s;
      while (s.size() < 5000) s.append("text ");
      s += char(b);
      ExpectSameDecode(p, s);
      ExpectSameDecode(p, stringEx(1, char(b)));
    }
  }
}

class LocaleExactTest : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = setlocale(LC_ALL, nullptr); }
  void TearDown() override { setlocale(LC_ALL, m_saved.c_str()); }
  std::string m_saved;
};

TEST_F(LocaleExactTest, FailedSequencesAndBytesAfterANulAreNotExact) {
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  std::unique_ptr<TTextConv> c(IMPL::NewLocaleConv());
  const struct {
    std::string bytes;
    bool exact;
  } cases[] = {
      {"plain \xD1\x82\xD0\xB5", true},
      {"a\xFF" "b", false},
      {"a\xD1", false},
      {std::string("ab\0", 3), true},
      {std::string("a\0b", 3), false},
      {"", true},
  };
  for (auto& k : cases) {
    const stringEx bytes(k.bytes.data(), k.bytes.size());
    wstringEx out;
    EXPECT_EQ(k.exact, c->MBtoWCExact(out, bytes)) << HexBytes(bytes);
    EXPECT_EQ(U(c->MBtoWC(bytes)), U(out));
  }
}

// ---- exact encoding ------------------------------------------------------------------------

// A character with no form becomes "?", never nothing, on every road:
// native UTF-8, a table (long texts), iconv alone.
TEST(ExactEncode, IConvMarksTheFirstCharacterWithoutAForm) {
  const struct {
    const char* enc;
    std::vector<uint32_t> text;
    std::string bytes;
    size_t firstBad;  // npos: exact
  } cases[] = {
      {"UTF-8", {'a', 0x20AC, 0x1F600}, "a\xE2\x82\xAC\xF0\x9F\x98\x80", std::string::npos},
      {"UTF-8", {'a', 0xD800, 'b'}, "a?b", 1},
      {"UTF-8", {0xDE00, 0x110000}, "??", 0},
      {"UTF-8", {'a', 0xFFFFFFFF}, "a?", 1},
      {"UTF-8", {0xFEFF, 'a'}, "\xEF\xBB\xBF" "a", std::string::npos},
      {"ISO-8859-5", {0x10FFFF, 0x42F}, "?\xCF", 0},
      {"ISO-8859-1", {'a', 0xE9, 0x20AC, 'b', 0x4E2D}, "a\xE9?b?", 2},
      {"CP1251", {0x43F, 0x20AC}, "\xEF\x88", std::string::npos},
      {"CP1251", {0x43F, 0xE9}, "\xEF?", 1},
      {"GBK", {0x4E2D, 'a'}, "\xD6\xD0" "a", std::string::npos},
      {"GBK", {0x4E2D, 0x1F600, 'a'}, "\xD6\xD0?a", 1},
      // the mark in the initial shift state, as "?" reads there
      {"ISO-2022-JP", {0x65E5, 0x1F600}, "\x1B$BF|\x1B(B?", 1},
      {"ISO-2022-JP", {0x65E5, 0x1F600, 0x65E5}, "\x1B$BF|\x1B(B?\x1B$BF|\x1B(B", 1},
  };
  for (auto& c : cases) {
    wstringEx text;
    for (uint32_t u : c.text) text += wchar_t(u);
    for (size_t pad : {size_t(0), size_t(5000)}) {
      wstringEx padded(pad, L' ');
      padded += text;
      std::string want = std::string(pad, ' ') + c.bytes;
      for (bool fast : {true, false}) {
        CTextLibIConv conv{stringEx(c.enc)};
        conv.UseFastPaths(fast);
        stringEx out("old");
        size_t bad = 777;
        const bool exact = conv.WCtoMBExact(out, padded, &bad);
        EXPECT_EQ(c.firstBad == std::string::npos, exact) << c.enc << " pad " << pad << " fast " << fast;
        EXPECT_EQ(want, S(out)) << c.enc << " pad " << pad << " fast " << fast;
        EXPECT_EQ(exact ? size_t(777) : pad + c.firstBad, bad) << c.enc << " pad " << pad;
        EXPECT_TRUE(conv.WCtoMBExact(out, wstringEx(), nullptr));
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(ExactEncode, PlainConverterIsExactWhereTheUnitComesBack) {
  TTextConv c;
  stringEx out;
  size_t bad = 0;
  const wchar_t fits[] = {L'A', wchar_t(0xFFFFFFE9), L'\0'};
  EXPECT_TRUE(c.WCtoMBExact(out, wstringEx(fits, 3), &bad));
  EXPECT_EQ(std::string("A\xE9\0", 3), S(out));
  EXPECT_FALSE(c.WCtoMBExact(out, wstringEx(L"AB\u20AC"), &bad));
  EXPECT_EQ("AB\xAC", S(out));
  EXPECT_EQ(2u, bad);
}

TEST_F(LocaleExactTest, EncodeMarksWhatHasNoForm) {
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  std::unique_ptr<TTextConv> c(IMPL::NewLocaleConv());
  stringEx out;
  size_t bad = 99;
  EXPECT_TRUE(c->WCtoMBExact(out, wstringEx(L"a\u0442\u20AC"), &bad));
  EXPECT_EQ("a\xD1\x82\xE2\x82\xAC", S(out));
  EXPECT_EQ(99u, bad);
  const wchar_t lone[] = {L'a', wchar_t(0xD800), L'b', wchar_t(0xDC00)};
  EXPECT_FALSE(c->WCtoMBExact(out, wstringEx(lone, 4), &bad));
  EXPECT_EQ("a?b?", S(out));
  EXPECT_EQ(1u, bad);
}

}  // namespace
