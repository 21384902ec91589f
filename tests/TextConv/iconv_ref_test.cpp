// The converters held against the C library's own iconv, run over the
// whole text with one large buffer and its closing call: stateful
// encodings, decoders that hold a character back, marks for what has no
// form, and UTF-8 that is not UTF-8.
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>

#include <memory>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "text_forms.h"

using namespace Vorn;

namespace {


// The iconv converter for enc, or null when the library cannot open it.
std::unique_ptr<CTextLibIConv> Open(const char* enc) {
  try {
    return std::unique_ptr<CTextLibIConv>(new CTextLibIConv{stringEx(enc)});
  } catch (tconvExp&) {
  }
  return nullptr;
}

// ---- encodes do not depend on where the output buffer ends --------------------------------------

struct StatefulCase {
  const char* enc;
  std::u32string text;
};

const StatefulCase kStateful[] = {
    {"ISO-2022-CN-EXT", U"\u0434\u0033\u6B56"},
    {"ISO-2022-CN-EXT", U"\u8B13x\u5496\u4E2D\u6587ab\u0434\u6B56"},
    {"ISO-2022-CN", U"\u4E2D\u6587a\u0434b\u4E2Dc\u6587"},
    {"ISO-2022-JP", U"\u65E5\u672Ca\u8A9Eb\u65E5"},
    {"ISO-2022-JP-1", U"\u65E5\u672Ca\u8A9Eb"},
    {"ISO-2022-JP-2", U"\u65E5a\u00E9\u0434\u4E2D\uAC00b"},
    {"ISO-2022-JP-3", U"\u65E5\u672Ca\u8A9Eb\uFF71"},
    {"ISO-2022-KR", U"\uAC00\uB098a\uB2E4b\uAC00"},
    {"UTF-7", U"a\u65E5\u672C+b\u00E9\U0001F600c"},
    {"IBM930", U"\u65E5a\uFF71\u672Cb"},
};

// Every shift of the text against where the output's room ends: a run of
// ASCII before it, and the text repeated, so that the room runs out at
// each byte of the shifts in turn.
TEST(IConvReference, StatefulEncodesMatchOneLargeBuffer) {
  for (const StatefulCase& c : kStateful) {
    std::unique_ptr<CTextLibIConv> conv = Open(c.enc);
    if (!conv) continue;
    for (size_t n = 0; n < 12 * 24; ++n) {
      const size_t pad = n % 24, reps = 1 + n / 24;
      std::u32string text(pad, U'.');
      for (size_t k = 0; k < reps; ++k) text += c.text;
      std::string want;
      if (!RefEncode(c.enc, text, want)) continue;
      stringEx exact;
      EXPECT_TRUE(conv->WCtoMBExact(exact, W(text), nullptr)) << c.enc << " pad " << pad;
      // the plain encode writes what the exact one does
      EXPECT_EQ(HexBytes(S(exact)), HexBytes(S(conv->WCtoMB(W(text))))) << c.enc << " pad " << pad;
      // glibc's own bytes where they read back (its ISO-2022-CN drops the
      // SO after an SS2 character); else bytes that do
      std::u32string wantBack, back;
      if (RefDecode(c.enc, want, wantBack) && wantBack == text) {
        EXPECT_EQ(HexBytes(want), HexBytes(S(exact))) << c.enc << " pad " << pad;
      } else {
        EXPECT_TRUE(RefDecode(c.enc, S(exact), back) && back == text) << c.enc << " pad " << pad;
      }
    }
  }
}

// ---- decoders that hold a character back get the closing call -----------------------------------

TEST(IConvReference, DecodesEndWithTheCharacterHeldBack) {
  const char* const encs[] = {"CP1255", "CP1258", "TCVN", "CP1250", "ISO-2022-JP"};
  const std::string texts[] = {"abc", "a", "x\xE0", "ab\xD2", "12 z"};
  for (const char* enc : encs) {
    std::unique_ptr<CTextLibIConv> conv = Open(enc);
    if (!conv) continue;
    for (const std::string& t : texts) {
      std::u32string want;
      if (!RefDecode(enc, t, want)) continue;
      const stringEx bytes(t.data(), t.size());
      EXPECT_EQ(want, U(conv->MBtoWC(bytes))) << enc << ": " << HexBytes(t);
      wstringEx exact;
      EXPECT_TRUE(conv->MBtoWCExact(exact, bytes)) << enc << ": " << HexBytes(t);
      EXPECT_EQ(want, U(exact)) << enc << ": " << HexBytes(t);
    }
  }
}

// ---- a mark in a stateful encoding stands in the initial state ----------------------------------

TEST(IConvReference, MarksInStatefulEncodesDecodeAsMarks) {
  struct Case {
    const char* enc;
    std::u32string text;
    size_t firstBad;
  } cases[] = {
      {"ISO-2022-JP", U"\u65E5\u672C\u00E9\u8A9Ea", 2},
      {"ISO-2022-JP", U"\u65E5\u20AC\u20AC\u672C", 1},
      {"ISO-2022-KR", U"\uAC00\u0E01\uB098a", 1},
      {"ISO-2022-CN", U"\u4E2D\u0E01\u6587", 1},
      {"UTF-7", U"a\u65E5\u672C\U00110000\u8A9Eb", 3},
      {"UTF-7", U"\u00E9\xD800\u00E9", 1},
      // the mark is the encoder's own "?", not a byte out of step
      {"UTF-16LE",
       U"a\xD800"
       U"b",
       1},
      {"UTF-32BE",
       U"\xDC00"
       U"a",
       0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CTextLibIConv> conv = Open(c.enc);
    if (!conv) continue;
    for (size_t pad = 0; pad < 24; ++pad) {
      const std::u32string text = std::u32string(pad, U'.') + c.text;
      std::u32string marked = text;
      for (char32_t& ch : marked) {
        std::string one;
        if (!RefEncode(c.enc, std::u32string(1, ch), one)) ch = U'?';
      }
      stringEx out;
      size_t bad = 0;
      EXPECT_FALSE(conv->WCtoMBExact(out, W(text), &bad)) << c.enc;
      EXPECT_EQ(pad + c.firstBad, bad) << c.enc;
      std::u32string back;
      EXPECT_TRUE(RefDecode(c.enc, S(out), back)) << c.enc << " pad " << pad << ": " << HexBytes(S(out));
      EXPECT_EQ(marked, back) << c.enc << " pad " << pad << ": " << HexBytes(S(out));
    }
  }
}

// ---- ESC right before SO in ISO-2022-CN-EXT -----------------------------------------------------

TEST(IConvReference, ShiftOutGuardDecodesAsTheLibraryDoes) {
  std::unique_ptr<CTextLibIConv> conv = Open("ISO-2022-CN-EXT");
  if (!conv) GTEST_SKIP() << "no ISO-2022-CN-EXT here";
  const std::string texts[] = {
      "a\x1B\x1B$)A\x0E\x56\x4B\x0F",
      "\x1B$)A\x1B\x0E\x56\x4B\x0F"
      "b",
      "\x1B$)A\x0E\x56\x4B\x0F\x1B\x0E\x56\x4B\x0F",
      "x\x1B$)A\x0E\x56\x4B\x0F",
  };
  for (const std::string& t : texts) {
    std::u32string want;
    if (!RefDecode("ISO-2022-CN-EXT", t, want)) continue;
    EXPECT_EQ(want, U(conv->MBtoWC(stringEx(t.data(), t.size())))) << HexBytes(t);
  }
  // texts of escapes, shifts and ESC bytes in every order: where the
  // library takes a text whole, the converter gives what it gives
  const char* const pieces[] = {"\x1B$)A", "\x1B$)G", "\x1B$*H",  "\x1BN",    "\x0E", "\x0F",
                                "\x1B",    "\x1B$",   "\x56\x4B", "\x21\x21", "a",    "$"};
  unsigned seed = 27;
  int compared = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    const int len = 1 + int((seed = seed * 1103515245u + 12345u) >> 16) % 8;
    for (int k = 0; k < len; ++k) t += pieces[((seed = seed * 1103515245u + 12345u) >> 16) % 12];
    std::u32string want;
    if (!RefDecode("ISO-2022-CN-EXT", t, want)) continue;
    ++compared;
    EXPECT_EQ(want, U(conv->MBtoWC(stringEx(t.data(), t.size())))) << HexBytes(t);
  }
  EXPECT_GT(compared, 100);
}

// ---- UTF-8 follows the strict rule --------------------------------------------------------------

TEST(IConvReference, Utf8BeyondTheRuleIsNeverExact) {
  const std::string texts[] = {
      "a\xF8\x9B\x97\xBC\xAC"
      "a",                         // old five-byte form
      "\xFC\x84\x80\x80\x80\x80",  // six-byte form
      "\xF4\x90\x80\x80",          // past U+10FFFF
      "\xF7\xBF\xBF\xBF",
  };
  for (const char* enc : {"UTF-8", "UTF8"}) {
    std::unique_ptr<CTextLibIConv> conv = Open(enc);
    if (!conv) continue;
    for (bool fast : {true, false}) {
      conv->UseFastPaths(fast);
      for (const std::string& t : texts) {
        const stringEx bytes(t.data(), t.size());
        wstringEx out;
        EXPECT_FALSE(conv->MBtoWCExact(out, bytes)) << enc << ": " << HexBytes(t);
        for (const wstringEx& w : {out, conv->MBtoWC(bytes)})
          for (size_t i = 0; i < w.size(); ++i)
            EXPECT_LE(uint32_t(w[i]), 0x10FFFFu) << enc << ": " << HexBytes(t);
      }
    }
  }
  // the factory's UTF-8 converter as well
  CRefPtr<TTextConv> utf8 = TTextConv::Create(0, stringEx("UTF-8"));
  wstringEx out;
  EXPECT_FALSE(utf8->MBtoWCExact(out, stringEx("\xF4\x90\x80\x80")));
}

// ---- the locale converter marks what is past U+10FFFF -------------------------------------------

TEST(IConvReference, LocaleConverterMarksValuesPastTheLastCharacter) {
  const std::string saved = setlocale(LC_ALL, nullptr);
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  std::unique_ptr<TTextConv> c(IMPL::NewLocaleConv());
  const uint32_t values[] = {0x110000, 0x7FFFFFFF, 0x80000000u, 0x10FFFF};
  for (uint32_t v : values) {
    wstringEx text(L"a");
    text += wchar_t(v);
    text += L'b';
    stringEx out;
    size_t bad = 99;
    const bool exact = c->WCtoMBExact(out, text, &bad);
    std::string want;
    const bool hasForm = RefEncode("UTF-8", std::u32string(U"a") + char32_t(v) + U"b", want);
    EXPECT_EQ(hasForm, exact) << std::hex << v;
    EXPECT_EQ(hasForm ? want : std::string("a?b"), S(out)) << std::hex << v;
    if (!hasForm) {
      EXPECT_EQ(1u, bad);
    }
  }
  wstringEx w;
  EXPECT_FALSE(c->MBtoWCExact(w, stringEx("\xF4\x90\x80\x80")));
  setlocale(LC_ALL, saved.c_str());
}

// ---- ICU: every character without a form gets its own mark --------------------------------------

std::unique_ptr<CTextLibIcu> OpenIcu(const char* enc) {
  try {
    return std::unique_ptr<CTextLibIcu>(new CTextLibIcu{stringEx(enc)});
  } catch (tconvExp&) {
  }
  return nullptr;
}

TEST(IcuMarks, EveryCharacterWithoutAFormHasItsMark) {
  std::unique_ptr<CTextLibIcu> conv = OpenIcu("MacRoman");
  if (!conv) GTEST_SKIP() << "ICU cannot be loaded here";
  struct Case {
    std::u32string text;
    std::string want;
    size_t firstBad;
  } cases[] = {
      {U"a\u200Bb\u4E2Dc\n", "a?b?c\n", 1},
      {U"\uFEFFa", "?a", 0},
      {U"a\u202B\u202Eb", "a??b", 1},
      {U"a\u200B", "a?", 1},
      {U"ab", "ab", std::u32string::npos},
      {U"a\xD800\xDC00"
       U"b",
       "a??b", 1},
      {U"\xDC00\xD800", "??", 0},
      {U"a\U0001F600\u00AD"
       U"b",
       "a??b", 1},
  };
  for (const Case& c : cases) {
    stringEx out;
    size_t bad = 77;
    const bool exact = conv->WCtoMBExact(out, W(c.text), &bad);
    EXPECT_EQ(c.want, S(out)) << HexBytes(c.want);
    EXPECT_EQ(c.firstBad == std::u32string::npos, exact) << HexBytes(c.want);
    if (!exact) {
      EXPECT_EQ(c.firstBad, bad) << HexBytes(c.want);
    }
    EXPECT_EQ(c.want, S(conv->WCtoMB(W(c.text)))) << HexBytes(c.want);
  }
  // in a Unicode encoding two lone surrogates stay two marks, not a pair
  std::unique_ptr<CTextLibIcu> utf8 = OpenIcu("UTF-8");
  ASSERT_TRUE(utf8 != nullptr);
  EXPECT_EQ(
      "a\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x8B"
      "b",
      S(utf8->WCtoMB(W(U"a\xD800\xDC00\u200Bb"))));
}

}  // namespace
