// The converters: plain, locale, iconv and ICU.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "tc_child.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

stringEx B(const char* p, size_t n) { return stringEx(p, n); }

// Both forms of both directions, the output forms over a string that held
// text before.
void ExpectDecode(TTextConv& c, const stringEx& bytes, const std::u32string& units) {
  EXPECT_EQ(units, U(c.MBtoWC(bytes)));
  wstringEx out(L"xyz");
  c.MBtoWC(out, bytes);
  EXPECT_EQ(units, U(out));
}
void ExpectEncode(TTextConv& c, const wstringEx& text, const std::string& bytes) {
  EXPECT_EQ(bytes, S(c.WCtoMB(text)));
  stringEx out("xyz");
  c.WCtoMB(out, text);
  EXPECT_EQ(bytes, S(out));
}

TEST(PlainConv, WidensWithSignExtensionAndNarrowsToTheLowByte) {
  TTextConv c;
  ExpectDecode(c, B("A\xE9\0B", 4), {0x41, uint32_t(-23), 0, 0x42});
  ExpectEncode(c, c.MBtoWC(B("A\xE9\0B", 4)), std::string("A\xE9\0B", 4));
  ExpectEncode(c, wstringEx(L"\u20AC\u0141"), "\xAC\x41");
  ExpectDecode(c, stringEx(), {});
  ExpectEncode(c, wstringEx(), "");
  for (TTextConv* made : {c.Clone(), c.CreateByCP(1252), c.CreateByEnc(stringEx("UTF-8"))}) {
    EXPECT_TRUE(TTextConv::IsPlainConv(made));
    ExpectDecode(*made, stringEx("\xE9"), {uint32_t(-23)});
    delete made;
  }
}

// The locale converter follows the process locale at each call.
class LocaleConvTest : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = setlocale(LC_ALL, nullptr); }
  void TearDown() override { setlocale(LC_ALL, m_saved.c_str()); }
  std::string m_saved;
};

TEST_F(LocaleConvTest, Utf8LocaleDecodesWithoutInventingCharacters) {
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  CRefPtr<TTextConv> c(IMPL::NewLocaleConv());
  ExpectDecode(*c, stringEx("a\xC3\xA9" "b"), {'a', 0xE9, 'b'});
  ExpectEncode(*c, wstringEx(L"a\u00E9b"), "a\xC3\xA9" "b");
  ExpectDecode(*c, stringEx("a\xFF" "b"), {'a', '?', 'b'});
  // an incomplete sequence must not combine with the byte after it (E2 82 82 is U+2082)
  ExpectDecode(*c, stringEx("a\xE2\x82"), {'a', '?', '?'});
  ExpectDecode(*c, stringEx("\xE2\x82" "\xE2\x82\x82"), {'?', '?', 0x2082});
  ExpectDecode(*c, B("ab\0cd", 5), {'a', 'b', 0});
  ExpectEncode(*c, wstringEx(L"a\0b", 3), std::string("a\0b", 3));
  ExpectEncode(*c, wstringEx(L"\U0001F600x"), "\xF0\x9F\x98\x80x");
  ExpectDecode(*c, stringEx(), {});

  TTextConv* clone = c->Clone();
  EXPECT_TRUE(IMPL::IsLocaleConv(clone));
  delete clone;
  TTextConv* byCP = c->CreateByCP(1252);
  EXPECT_TRUE(TTextConv::IsPlainConv(byCP));
  delete byCP;
}

TEST_F(LocaleConvTest, SingleByteLocaleReplacesWhatItCannotEncode) {
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("LocaleConvKoi8", "LOCPATH=" + dir);
}

// ---- iconv ----------------------------------------------------------------------------------

TEST(IConv, RoundTripsAndKnownBytes) {
  const struct {
    const char* enc;
    const wchar_t* text;
    const char* bytes;  // null: round trip only
  } cases[] = {
      {"UTF-8", L"Gr\u00FC\u00DFe, \u4E16\u754C \U0001F600", "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80"},
      {"CP1251", L"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"KOI8-R", L"\u041F\u0440\u0438\u0432\u0435\u0442", "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {"ISO-8859-1", L"Gr\u00FC\u00DFe caf\u00E9", "Gr\xFC\xDF" "e caf\xE9"},
      {"GBK", L"\u4E2D\u6587\u6D4B\u8BD5", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4"},
      {"BIG5", L"\u4E2D\u6587\u6E2C\u8A66", nullptr},
      {"GB18030", L"\u4E2D\u6587 \U0001F600 \u00FC", nullptr},
      // stateful: the closing "-" comes from the final flush
      {"UTF-7", L"a\u00E9", "a+AOk-"},
  };
  for (auto& c : cases) {
    CTextLibIConv conv{stringEx(c.enc)};
    wstringEx text(c.text);
    stringEx bytes = conv.WCtoMB(text);
    if (c.bytes) {
      EXPECT_EQ(c.bytes, S(bytes)) << c.enc;
    }
    EXPECT_EQ(U(text), U(conv.MBtoWC(bytes))) << c.enc;
    stringEx out("old");
    conv.WCtoMB(out, text);
    EXPECT_EQ(S(bytes), S(out)) << c.enc;
  }
}

TEST(IConv, BadInputThroughGlibc) {
  CTextLibIConv utf8{stringEx("UTF-8")};
  ExpectDecode(utf8, stringEx("a\xFF" "b"), {'a', 'b'});
  ExpectDecode(utf8, stringEx("a\xE2\x82"), {'a', '?', '?'});
  ExpectDecode(utf8, B("a\0b", 3), {'a', 0, 'b'});
  ExpectDecode(utf8, stringEx(), {});
  CTextLibIConv latin1{stringEx("ISO-8859-1")};
  // a character without a form is marked, as the exact encode marks it
  ExpectEncode(latin1, wstringEx(L"a\u4E2Db"), "a?b");
  ExpectEncode(latin1, wstringEx(L"\u4E2D"), "?");
  ExpectEncode(latin1, wstringEx(L"a\0b", 3), std::string("a\0b", 3));
}

// glibc's UHC decoder with //IGNORE steps two bytes too far over the
// undecodable pair A2 E8: past the end of the text when it comes last or
// second last, over the next two bytes anywhere else. The pair must go as
// any other undecodable pair (A2 E9) goes, and nothing else with it.
const char* const kUhcNames[] = {"UHC", "CP949", "MSCP949"};

TEST(IConv, UhcKnownCharacters) {
  for (const char* enc : kUhcNames) {
    CTextLibIConv conv{stringEx(enc)};
    SCOPED_TRACE(enc);
    ExpectDecode(conv, stringEx("\x81\x41\xB0\xA1\xA1\xA1\xA2\xE6\xC8\xFE\xFD\xFE\xB0\xA2\xE8\xA1" "a"),
                 {0xAC02, 0xAC00, 0x3000, 0x20AC, 0xD79D, 0x8A70, 0xAC01, 0x70CF, 'a'});
    ExpectEncode(conv, wstringEx(L"\uAC02\uAC00\u3000\u20AC\uD79D\u8A70\uAC01\u70CF" L"a"),
                 "\x81\x41\xB0\xA1\xA1\xA1\xA2\xE6\xC8\xFE\xFD\xFE\xB0\xA2\xE8\xA1" "a");
  }
}

// Valid text where the bytes A2 E8 stand across two characters: a trail A2
// (B0 A2), then a lead E8 (E8 A1), in every mix with single bytes.
TEST(IConv, UhcTextWithA2E8AcrossCharacters) {
  const uint32_t chars[] = {0xAC01, 0x70CF, 'a', 0xAC00, 0x20AC, 0xAC02};
  CTextLibIConv conv{stringEx("UHC")};
  uint32_t seed = 949;
  wstringEx text;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += wchar_t(chars[(seed >> 16) % 6]);
  }
  const stringEx bytes = conv.WCtoMB(text);
  ASSERT_NE(stringEx::npos, bytes.find("\xA2\xE8"));
  EXPECT_EQ(U(text), U(conv.MBtoWC(bytes)));
}

TEST(IConv, UhcPairA2E8GoesAsOtherUndecodablePairs) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"a", "bcd"}, {"a", "bc"}, {"a", "b"}, {"a", ""}, {"", ""}, {"", "b"},
      {"\xB0\xA1", "\xB0\xA1"},        // between characters
      {"\xC9", "abcd"},                  // after a lead byte that is dropped alone
      {"\x80", "ab"},                    // after a byte that is no lead
      {"\xB0\xA1\xA2\xE9", "\xA1\xA1"},  // after the other pair
  };
  for (const char* enc : kUhcNames) {
    CTextLibIConv conv{stringEx(enc)};
    for (const auto& c : cases) {
      const std::string b(c.before), a(c.after);
      SCOPED_TRACE(std::string(enc) + " case " + std::to_string(&c - cases));
      const stringEx other((b + "\xA2\xE9" + a).c_str());
      ExpectDecode(conv, stringEx((b + "\xA2\xE8" + a).c_str()), U(conv.MBtoWC(other)));
    }
    // as a trail byte A2 belongs to its lead; E8 then leads the next
    ExpectDecode(conv, stringEx("\xB0\xA2\xE8\xA1"), {0xAC01, 0x70CF});
    ExpectDecode(conv, stringEx("a\xA2\xE8" "bcd"), {'a', 'b', 'c', 'd'});
    ExpectDecode(conv, stringEx("\xC9\xA2\xE8" "abcd"), {'a', 'b', 'c', 'd'});
    ExpectDecode(conv, stringEx("\xA2\xE8\xA2\xE8" "ab"), {'a', 'b'});
    ExpectDecode(conv, stringEx("\xA2\xE8"), {'?'});
  }
}

// glibc's ISO-2022-CN-EXT decoder with //IGNORE steps over a shift-out that
// no designation allows and over the byte after it: past the end of the
// text when SO comes last. It must go as a byte that is no text (80) goes.
TEST(IConv, IsoCnExtShiftOutWithoutDesignation) {
  for (const char* enc : {"ISO-2022-CN-EXT", "ISO2022CNEXT"}) {
    CTextLibIConv conv{stringEx(enc)};
    SCOPED_TRACE(enc);
    for (const char* after : {"bcd", "bc", "b", ""}) {
      const std::string a(after);
      ExpectDecode(conv, stringEx(("a\x0E" + a).c_str()), U(conv.MBtoWC(stringEx(("a\x80" + a).c_str()))));
    }
    ExpectDecode(conv, stringEx("a\x0E" "bcd"), {'a', 'b', 'c', 'd'});
    ExpectDecode(conv, stringEx("\x0E\x0E" "ab"), {'a', 'b'});
    // designated, SO shifts as ever: twice, last, and after a dropped one
    ExpectDecode(conv, stringEx("\x1B$)A\x0E\x30\x21\x0F" "b"), {0x554A, 'b'});
    ExpectDecode(conv, stringEx("\x1B$)A\x0E\x30\x21\x0E\x30\x21\x0F" "b"), {0x554A, 0x554A, 'b'});
    ExpectDecode(conv, stringEx("a\x1B$)A\x0E"), {'a'});
    ExpectDecode(conv, stringEx("\x0E" "a\x1B$)A\x0E\x30\x21"), {'a', 0x554A});
  }
}

// Where the bytes A2 E8 and 0E are text, they stay so.
TEST(IConv, TriggerBytesAsTextElsewhere) {
  const struct {
    const char* enc;
    const wchar_t* text;
  } cases[] = {
      {"UTF-32LE", L"a\uE8A2\u000E" L"b"}, {"UCS-4LE", L"a\uE8A2\u000E" L"b"},
      {"UTF-32", L"a\uE8A2\u000E" L"b"},   {"UTF-16LE", L"a\uE8A2\u000E" L"b"},
      {"EUC-KR", L"a\u327E\u000E" L"b"},   {"ISO-2022-KR", L"a\uAC00" L"b"},
  };
  for (const auto& c : cases) {
    CTextLibIConv conv{stringEx(c.enc)};
    const wstringEx text(c.text);
    const stringEx bytes = conv.WCtoMB(text);
    EXPECT_TRUE(bytes.find("\xA2\xE8") != stringEx::npos || bytes.find('\x0E') != stringEx::npos) << c.enc;
    EXPECT_EQ(U(text), U(conv.MBtoWC(bytes))) << c.enc;
  }
}

// At the end of long texts the overrun reaches unmapped memory.
TEST(IConv, OverrunTriggersAtTheEndOfLongTexts) { TC_RUN_CHILD("OverrunTriggersAtTheEnd"); }

TEST(TextConvChild, DISABLED_OverrunTriggersAtTheEnd) {
  for (const char* enc : {"UHC", "CP949"}) {
    CTextLibIConv conv{stringEx(enc)};
    stringEx hangul;
    for (int i = 0; i < 300000; ++i) hangul.append("\xB0\xA1");
    hangul.append("\xA2\xE8");
    wstringEx w = conv.MBtoWC(hangul);
    ASSERT_EQ(300000u, w.size()) << enc;
    EXPECT_EQ(wstringEx::npos, w.find_first_not_of(wchar_t(0xAC00))) << enc;
    stringEx ascii(3000000, 'a');
    ascii.append("\xA2\xE8");
    w = conv.MBtoWC(ascii);
    ASSERT_EQ(3000000u, w.size()) << enc;
    EXPECT_EQ(wstringEx::npos, w.find_first_not_of(L'a')) << enc;
  }
  CTextLibIConv cn{stringEx("ISO-2022-CN-EXT")};
  stringEx ascii(3000000, 'a');
  ascii.append("\x0E");
  wstringEx w = cn.MBtoWC(ascii);
  ASSERT_EQ(3000000u, w.size());
  EXPECT_EQ(wstringEx::npos, w.find_first_not_of(L'a'));
}

TEST(IConv, WholeTextsAcrossChunkAndGrowthBoundaries) {
  // a long text of mixed widths, with invalid input spread through it
  wstringEx text;
  const wchar_t* parts[] = {L"plain ascii ", L"\u00E9\u00FC ", L"\u4E2D\u6587", L"\U0001F600", L"\n"};
  for (int i = 0; i < 40000; ++i) text.append(parts[i % 5]);
  for (const char* enc : {"UTF-8", "GB18030", "UTF-16LE"}) {
    CTextLibIConv conv{stringEx(enc)};
    stringEx bytes = conv.WCtoMB(text);
    EXPECT_EQ(U(text), U(conv.MBtoWC(bytes))) << enc;
  }
  CTextLibIConv utf8{stringEx("UTF-8")};
  stringEx dirty;
  for (int i = 0; i < 100000; ++i) dirty.append(i % 1000 == 999 ? "\xFF" : "x\xC3\xA9");
  wstringEx w = utf8.MBtoWC(dirty);
  EXPECT_EQ(199800u, w.size());
  EXPECT_EQ(wstringEx::npos, w.find(L'?'));
}

TEST(IConv, ConstructionFallsBackToTheCodePageName) {
  // glibc knows no "ANSI-LatinI": the table's code page opens CP1252
  CTextLibIConv byName{stringEx("ANSI-LatinI")};
  EXPECT_EQ("CP1252", S(byName.GetEncoding()));
  ExpectEncode(byName, wstringEx(L"\u20AC"), "\x80");
  CRefPtr<TTextConv> clone(byName.Clone());
  EXPECT_EQ("CP1252", S(static_cast<CTextLibIConv*>(clone.get())->GetEncoding()));
  CTextLibIConv byCP{uint32_t(1251)};
  EXPECT_EQ("CP1251", S(byCP.GetEncoding()));

  try {
    CTextLibIConv bad{stringEx("NoSuchEncoding")};
    ADD_FAILURE();
  } catch (libiconvExp&) {
    ADD_FAILURE() << "an unknown name fails in the table look-up";
  } catch (tconvExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
  }
  try {
    CTextLibIConv bad{uint32_t(99999)};
    ADD_FAILURE();
  } catch (libiconvExp& e) {
    EXPECT_EQ(3u, e.m_nCode);
    EXPECT_EQ("CTextLibIConv::CTextLibIConv - failed init encoding convertion\n"
              "  code page     = 99999\n"
              "  encoding name = CP99999",
              S(e.m_strMsg));
  }
  EXPECT_TRUE(CTextLibIConv::IsLibLoadable());
}

// A name borrowed from a longer text (as the compatibility groups hand
// theirs out) ends where its length says, for every converter.
TEST(TextConvNames, ABorrowedNameEndsAtItsLength) {
  static const char kList[] = "ISO-8859-1 ISO-8859-14 ISO-8859-15";
  const stringEx name = stringEx::attach_n(kList, 10);
  bool lastResort = true;
  CRefPtr<TTextConv> made = TTextConv::Create(0, name, &lastResort);
  EXPECT_FALSE(lastResort);
  ExpectEncode(*made, wstringEx(L"\u00E9"), "\xE9");
  CTextLibIConv byIconv{name};
  EXPECT_EQ("ISO-8859-1", S(byIconv.GetEncoding()));
  ExpectEncode(byIconv, wstringEx(L"\u00E9"), "\xE9");
  CTextLibIcu byIcu{name};
  ExpectEncode(byIcu, wstringEx(L"\u00E9"), "\xE9");
}

// ---- ICU -------------------------------------------------------------------------------------

TEST(Icu, DefaultVersionLoadsAndKeepsCharactersAboveTheBmp) {
  CTextLibIcu utf8{stringEx("UTF-8")};
  const char bytes[] = "a\xF0\x9F\x98\x80\xE4\xB8\xAD";
  ExpectDecode(utf8, stringEx(bytes), {'a', 0x1F600, 0x4E2D});
  ExpectEncode(utf8, wstringEx(L"a\U0001F600\u4E2D"), bytes);
  ExpectDecode(utf8, stringEx(), {});

  CTextLibIcu gb{stringEx("GB18030")};
  wstringEx text(L"\u4E2D \U0001F600 \u00FC");
  EXPECT_EQ(U(text), U(gb.MBtoWC(gb.WCtoMB(text))));

  // substitution, no exception, for bad input
  EXPECT_EQ(3u, utf8.MBtoWC(stringEx("a\xFF" "b")).size());
}

TEST(Icu, ConstructionNamesAndFailures) {
  CTextLibIcu byCP{uint32_t(1252)};
  EXPECT_EQ("windows-1252", S(byCP.GetEncoding()));
  CRefPtr<TTextConv> clone(byCP.Clone());
  EXPECT_EQ("windows-1252", S(static_cast<CTextLibIcu*>(clone.get())->GetEncoding()));
  ExpectEncode(*clone, wstringEx(L"\u20AC"), "\x80");

  CTextLibIcu byName{stringEx("ANSI-Cyrillic")};
  EXPECT_EQ("windows-1251", S(byName.GetEncoding()));

  try {
    CTextLibIcu bad{stringEx("NoSuchEncoding")};
    ADD_FAILURE();
  } catch (tconvExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
  }
  try {
    CTextLibIcu bad{uint32_t(99999)};
    ADD_FAILURE();
  } catch (libicuExp& e) {
    EXPECT_EQ(3u, e.m_nCode);
    EXPECT_EQ(0u, S(e.m_strMsg).find("CTextLibIcu::CTextLibIcu - failed init encoding convertion\n"
                                      "  code page     = 99999\n"
                                      "  encoding name = CP99999\n"
                                      "  error number  = "))
        << S(e.m_strMsg);
  }
}

TEST(Icu, SymbolSuffixByVersion) {
  const struct {
    const char* version;
    const char* suffix;
  } cases[] = {{"38", "_3_8"}, {"4.2", "_4_._2"}, {"", ""},       {"44", "_44"},
               {"4.4", "_44"}, {"72", "_72"},     {"72.1", "_72"}, {"4", "_4"}};
  for (auto& c : cases) EXPECT_EQ(c.suffix, S(CTextLibIcu::SymbolSuffix(stringEx(c.version)))) << c.version;
  EXPECT_EQ("72", S(CTextLibIcu::GetLibVersion()));
}

TEST(Icu, AnAbsentVersionFailsToLoadEachTime) { TC_RUN_CHILD("IcuVersion99"); }

// ---- children ------------------------------------------------------------------------------------

TEST(TextConvChild, DISABLED_LocaleConvKoi8) {
  ASSERT_TRUE(setlocale(LC_ALL, "ru_RU.KOI8-R"));
  CRefPtr<TTextConv> c(IMPL::NewLocaleConv());
  wstringEx text(L"\u041F\u0440\u0438\u0432\u0435\u0442");
  ExpectEncode(*c, text, "\xF0\xD2\xC9\xD7\xC5\xD4");
  ExpectDecode(*c, c->WCtoMB(text), U(text));
  ExpectEncode(*c, wstringEx(L"a\u4E2Db"), "a?b");
}

TEST(TextConvChild, DISABLED_IcuVersion99) {
  CTextLibIcu::SetLibVersion(stringEx("99"));
  for (int i = 0; i < 2; ++i) {
    try {
      CTextLibIcu c{stringEx("UTF-8")};
      ADD_FAILURE();
    } catch (libicuExp& e) {
      EXPECT_EQ(3u, e.m_nCode);
      EXPECT_EQ(0u, S(e.m_strMsg).find("CTextLibIcu::__AddRef - failed load dynamic library\n"
                                        "@ "))
          << S(e.m_strMsg);
      EXPECT_NE(std::string::npos, S(e.m_strMsg).find("libicuuc.so.99")) << S(e.m_strMsg);
    }
  }
  EXPECT_FALSE(CTextLibIcu::IsLibLoadable());
  // the factory goes on past ICU
  bool last = false;
  CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx("NoSuchEncoding"), &last);
  EXPECT_TRUE(last);
}

}  // namespace
