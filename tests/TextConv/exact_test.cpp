// One proof of "exact" for every encoder: the output is read back whole by
// a strict reference (the C library's iconv, or ICU with its stop
// callback); a mark stands for one character without a form, written in
// the state the encoder keeps; a decode is exact when nothing was invalid
// and the text encodes to bytes that read back as it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "icu_ref.h"
#include "tc_child.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

// In an expected read-back: any one mark.
const char32_t kAnyMark = 0xFFFF;

bool IsMark(char32_t c) { return c == U'?' || c == 0x1A || c == 0xFFFD || c == 0xFF1F; }

bool MatchesMarked(const std::u32string& want, const std::u32string& got) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] == kAnyMark ? !IsMark(got[i]) : want[i] != got[i]) return false;
  return true;
}

struct Served {
  CRefPtr<TTextConv> conv;
  bool viaIcu;
  stringEx name;  // the name the back end opened
};

bool Serve(const char* enc, Served& s) {
  bool lastResort = false;
  s.conv = TTextConv::Create(0, stringEx(enc), &lastResort);
  if (lastResort || !s.conv) return false;
  if (CTextLibIcu* icu = dynamic_cast<CTextLibIcu*>(s.conv.get())) {
    s.viaIcu = true;
    s.name = icu->GetEncoding();
    return true;
  }
  if (CTextLibIConv* ic = dynamic_cast<CTextLibIConv*>(s.conv.get())) {
    s.viaIcu = false;
    s.name = ic->GetEncoding();
    return true;
  }
  return false;
}

bool ReadStrict(const IcuReader& icu, const Served& s, const stringEx& bytes, std::u32string& out) {
  if (s.viaIcu) return icu.Read(s.name.c_str(), bytes, out);
  return RefDecode(s.name.c_str(), std::string(bytes.data(), bytes.size()), out);
}

std::u32string Repeat(char32_t c, size_t n) { return std::u32string(n, c); }

}  // namespace

// Each row: what the encode must read back as (kAnyMark for one mark),
// whether it is exact, and whether the plain WCtoMB gives the same bytes.
TEST(ExactEncode, EveryEncoderProvesItsOutputWhole) {
  const IcuReader icu;
  const std::u32string hz = Repeat(U'a', 66) + U"\uAC00" + Repeat(U'b', 40) + Repeat(0x4E2D, 30) +
                            Repeat(U'c', 10) + U"\n";
  std::u32string hzBack = hz;
  hzBack[66] = kAnyMark;
  struct Case {
    const char* enc;
    std::u32string text;
    std::u32string back;
  } cases[] = {
      // an irreversible sign that no sample held: U+20A9 reads back as U+FFE6
      {"EUC-KR", U"C:\u20A9dir\u20A9file\n", U"C:\uFFFFdir\uFFFFfile\n"},
      // a tag where the encoding lacks the probe's letters
      {"CP290", U"A\U000E0001B\n", U"A\uFFFFB\n"},
      // ICU's stateful encoders: one run keeps their state
      {"HZ", hz, hzBack},
      {"x-iscii-de", U"abc", U"abc"},
      {"x-iscii-be", U"abc\u0995", U"abc\u0995"},
      {"x-iscii-pa", U"abc\u0A15", U"abc\u0A15"},
      {"x-iscii-gu", U"abc\u0A95", U"abc\u0A95"},
      {"x-iscii-or", U"abc\u0B15", U"abc\u0B15"},
      {"x-iscii-ta", U"abc\u0B95", U"abc\u0B95"},
      {"x-iscii-te", U"abc\u0C15", U"abc\u0C15"},
      {"x-iscii-ka", U"abc\u0C95", U"abc\u0C95"},
      {"x-iscii-ma", U"abc\u0D15", U"abc\u0D15"},
      {"x-iscii-de", U"a\u0915\U0001F600b\u0915", U"a\u0915\uFFFFb\u0915"},
      {"iscii-mlm", U"\u0D15\u4E2D\u0D15x", U"\u0D15\uFFFF\u0D15x"},
      {"SCSU", U"A\U00027B82\n", U"A\U00027B82\n"},
      {"SCSU", U"\xD800\uFF21\u05D0x", U"\uFFFF\uFF21\u05D0x"},
      {"BOCU-1", U"\xDC00\uFF21\u4E2Dx\U0001F600", U"\uFFFF\uFF21\u4E2Dx\U0001F600"},
      {"IMAP-mailbox-name", U"ab\n", U"ab\n"},
      {"ibm-25546", U"\uAC00a\uB098", U"\uAC00a\uB098"},
      // two lone surrogates stay two characters without a form
      {"BOCU-1", U"a\xD800\xDC00" U"b", U"a\uFFFF\uFFFFb"},
      {"CESU-8", U"a\xD800\xDC00" U"b", U"a\uFFFF\uFFFFb"},
      {"CESU-8", U"\xDBFF", U"\uFFFF"},
      // a soft hyphen that ICU's EBCDIC DBCS encoders lack
      {"ibm-930", U"a\u00ADb", U"a\uFFFFb"},
      {"ibm-935", U"a\u00AD\u4E2Db", U"a\uFFFF\u4E2Db"},
      {"ibm-939", U"\u00AD", U"\uFFFF"},
      {"ISO_2022,locale=ko,version=1", U"\uAC00\u00ADa", U"\uAC00\uFFFFa"},
      // one byte-order mark, whatever is marked
      {"UNICODE", U"a\U000E0001b\U000E0020", U"a\uFFFFb\uFFFF"},
      // glibc's ISO-2022-CN loses the SO after an SS2 character
      {"ISO-2022-CN", U"\u8670\u0423\u4E2D", U"\u8670\u0423\u4E2D"},
      {"ISO-2022-CN-EXT", U"\u8670\u03C6x\u4E42\u4E2D", U"\u8670\u03C6x\u4E42\u4E2D"},
      // encodings without "?" get a mark they have
      {"E13B", U"0\u4E2D1", U"0\uFFFF1"},
      {"INIS", U"A\u4E2DB", U"A\uFFFFB"},
  };
  for (const Case& c : cases) {
    Served s;
    if (!Serve(c.enc, s)) {
      ADD_FAILURE() << c.enc << " is not served";
      continue;
    }
    if (s.viaIcu && !icu.Usable()) continue;
    stringEx out, plain;
    size_t bad = size_t(-1);
    bool exact = false;
    try {
      exact = s.conv->WCtoMBExact(out, W(c.text), &bad);
      s.conv->WCtoMB(plain, W(c.text));
    } catch (vnExp& e) {
      ADD_FAILURE() << c.enc << " threw " << e.m_strMsg.c_str();
      continue;
    }
    std::u32string back;
    const bool readable = ReadStrict(icu, s, out, back);
    EXPECT_TRUE(readable) << c.enc << " (" << s.name.c_str() << "): " << HexBytes(out);
    EXPECT_TRUE(MatchesMarked(c.back, back))
        << c.enc << " (" << s.name.c_str() << ") read back " << Hex(back) << "want " << Hex(c.back);
    EXPECT_EQ(c.text == c.back, exact) << c.enc;
    if (c.text != c.back) {
      EXPECT_EQ(c.back.find(kAnyMark), bad) << c.enc;
    }
    EXPECT_EQ(HexBytes(out), HexBytes(plain)) << c.enc << ": WCtoMB differs from WCtoMBExact";
  }
}

// A decode is exact when the text is the bytes' own, whatever spelling of
// it they are: the encoder's own output for the text (several spellings
// for HZ, ISCII and ISO-2022-CN after a plane-2 character), and a spelling
// that another encoder of the name writes.
TEST(ExactDecode, AnotherSpellingOfTheTextIsExact) {
  struct Case {
    const char* enc;
    const char* bytes;  // null: the converter's own encode of text
    std::u32string text;
    bool exact;
  } cases[] = {
      {"ISO-2022-CN", nullptr, U"\u8670\u4E2D", true},
      {"ISO-2022-CN-EXT", nullptr, U"\u8670\u4E2Dx\u4E42\u4E2D", true},
      {"HZ", nullptr, U"a\u4E2Db\u4E2D\u4E2Dc\n", true},
      {"HZ", "~{VP~}ab~{VPVP~}\n", U"\u4E2Dab\u4E2D\u4E2D\n", true},
      {"HZ", "a~{VP~}~{VP~}\n", U"", false},  // ICU reads a closing and opening as no text
      {"x-iscii-de", nullptr, U"abc\u0915", true},
      {"x-iscii-de", "\xEF\x42" "abc", U"abc", true},  // a script switch first
      {"ISO-2022-KR", nullptr, U"\uAC00a\uB098", true},
      {"UTF-7", "+AGE-", U"a", true},
      {"ISO-2022-CN", "\x1B$)A\x0EVP\x0F\x1B$)A\x0EVP\x0F", U"\u4E2D\u4E2D", true},  // designated twice
      {"ISO-2022-CN", "a\x0E\x41", U"", false},  // cut short
      {"EUC-KR", "\xA3", U"", false},
  };
  for (const Case& c : cases) {
    Served s;
    if (!Serve(c.enc, s)) {
      ADD_FAILURE() << c.enc << " is not served";
      continue;
    }
    stringEx bytes;
    if (c.bytes) {
      bytes = stringEx(c.bytes);
    } else {
      ASSERT_TRUE(s.conv->WCtoMBExact(bytes, W(c.text), nullptr)) << c.enc;
    }
    wstringEx got;
    const bool exact = s.conv->MBtoWCExact(got, bytes);
    EXPECT_EQ(c.exact, exact) << c.enc << ": " << HexBytes(bytes) << "read as " << Hex(U(got));
    if (c.exact) {
      EXPECT_EQ(Hex(c.text), Hex(U(got))) << c.enc;
    }
  }
}

// Threads that each convert a long text with a fresh converter of an
// encoding with shift states: a run of a whole text never hands the
// decoder a lone shift byte outside its guard.
TEST(TextConvChild, DISABLED_ShiftEncodingThreads) {
  std::u32string text;
  while (text.size() < 5000) text += U"ab\u4E2D\u6587 \u8670\u03C6\u4E42\n";
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (const char* enc : {"ISO-2022-CN-EXT", "ISO-2022-CN"}) {
        CRefPtr<TTextConv> enc1 = TTextConv::Create(0, stringEx(enc));
        CRefPtr<TTextConv> dec1 = TTextConv::Create(0, stringEx(enc));
        stringEx bytes;
        enc1->WCtoMBExact(bytes, W(text), nullptr);
        wstringEx back;
        if (dec1->MBtoWCExact(back, bytes) && U(back) == text) ++ok[size_t(t)];
        CRefPtr<TTextConv> enc2 = TTextConv::Create(0, stringEx(enc));
        enc2->WCtoMB(bytes, W(text));
        CRefPtr<TTextConv> dec2 = TTextConv::Create(0, stringEx(enc));
        dec2->MBtoWC(back, bytes);
        if (U(back) == text) ++ok[size_t(t)];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(4, ok[size_t(t)]) << "thread " << t;
}

TEST(ExactEncode, ThreadsOnAShiftEncodingStayBehindTheDecodersGuard) {
  TC_RUN_CHILD("ShiftEncodingThreads");
}
