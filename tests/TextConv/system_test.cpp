// System locale, process-wide and per-thread converters, the factory and
// the helpers. The system answers are cached per process, so each
// environment runs in a child process of its own.
#include <gtest/gtest.h>
#include <locale.h>
#include <langinfo.h>
#include <pthread.h>
#include <ctype.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "tc_child.h"
#include "test_support.h"
#include "text_forms.h"

using namespace Vorn;

namespace {

std::wstring W(const wstringEx& s) { return std::wstring(s.c_str(), s.size()); }

const wchar_t kPrivet[] = L"\u041F\u0440\u0438\u0432\u0435\u0442";
const char kPrivetKoi8[] = "\xF0\xD2\xC9\xD7\xC5\xD4";
const char kPrivetUtf8[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

TEST(Factory, NamesNothingServesGiveTheFlaggedPlainConverter) {
  bool last = true;
  CRefPtr<TTextConv> koi = TTextConv::Create(0, stringEx("koi8-r"), &last);
  EXPECT_FALSE(last);
  EXPECT_EQ(kPrivetKoi8, S(koi->WCtoMB(wstringEx(kPrivet))));

  CRefPtr<TTextConv> none = TTextConv::Create(0, stringEx("NoSuchEncoding"), &last);
  EXPECT_TRUE(last);
  EXPECT_TRUE(TTextConv::IsPlainConv(none.get()));

  // a name nothing opens with a code page iconv opens
  CRefPtr<TTextConv> byCP = TTextConv::Create(1251, stringEx("NoSuchEncoding"), &last);
  EXPECT_FALSE(last);
  EXPECT_EQ("\xCF\xF0\xE8\xE2\xE5\xF2", S(byCP->WCtoMB(wstringEx(kPrivet))));

  CRefPtr<TTextConv> utf8 = TTextConv::Create(0, stringEx("uTf-8"), &last);
  EXPECT_FALSE(last);
  EXPECT_EQ(kPrivetUtf8, S(utf8->WCtoMB(wstringEx(kPrivet))));
  CRefPtr<TTextConv> utf8b = TTextConv::Create(65001, stringEx());
  EXPECT_NE(utf8.get(), utf8b.get());
  EXPECT_EQ(kPrivetUtf8, S(utf8b->WCtoMB(wstringEx(kPrivet))));
}

// "KOI8-R\0junk" names no encoding: no back-end opens the KOI8-R of the
// name cut at its NUL, and the factory falls back on the plain converter.
TEST(Factory, AnEncodingNameHoldingANulIsRefused) {
  stringEx name("KOI8-R");
  name.append(1, '\0').append("junk");
  bool last = false;
  CRefPtr<TTextConv> c = TTextConv::Create(0, name, &last);
  EXPECT_TRUE(last);
  EXPECT_TRUE(TTextConv::IsPlainConv(c.get()));
  if (CTextLibIConv::IsLibLoadable()) {
    const vntest::Caught r = vntest::CatchExp<libiconvExp>([&] { CTextLibIConv conv(name); });
    EXPECT_EQ(int(kIConvErrOpen), r.code) << r.msg;
    EXPECT_NE(std::string::npos, r.msg.find("holds a NUL")) << r.msg;
  }
  if (CTextLibIcu::IsLibLoadable()) {
    const vntest::Caught r = vntest::CatchExp<libicuExp>([&] { CTextLibIcu conv(name); });
    EXPECT_EQ(int(kIcuErrOpen), r.code) << r.msg;
    EXPECT_NE(std::string::npos, r.msg.find("holds a NUL")) << r.msg;
  }
}

TEST(SystemLocale, SingleByteSystem) {
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("Koi8System", "LOCPATH=" + dir, "LANG=ru_RU.KOI8-R");
}

TEST(SystemLocale, LanguagePrecedenceFollowsTheCLibrary) {
  TC_RUN_CHILD("Language", "LC_ALL=  ", "LC_CTYPE=fr_FR.UTF-8@euro", "LANG=de_DE.ISO-8859-1");
  TC_RUN_CHILD("NoLanguage");
}

TEST(SystemLocale, Utf8SystemSharesOneConverterPerThread) { TC_RUN_CHILD("Utf8System", "LANG=C.UTF-8"); }

TEST(SystemLocale, ConcurrentFirstUseBuildsEachCacheOnce) { TC_RUN_CHILD("Concurrent", "LANG=C.UTF-8"); }

TEST(SystemLocale, HelpersNeverThrowInTheCLocale) { TC_RUN_CHILD("CLocale", "LC_ALL=C"); }

// A system text that does not decode whole is widened byte by byte: no
// byte is dropped, in the C locale (as under "env -i") and under UTF-8.
TEST(SystemLocale, EveryByteOfASystemTextGivesAUnit) {
  TC_RUN_CHILD("EveryByteGivesAUnit", "LC_ALL=C");
  TC_RUN_CHILD("EveryByteGivesAUnit", "LANG=C.UTF-8");
}

// A text that cannot be converted passes unchanged, in a process without
// any locale variable (as under "env -i") and in a single-byte locale.
TEST(SystemLocale, WhatCannotBeConvertedPassesUnchanged) {
  TC_RUN_CHILD("CLocaleKeepsBytes");
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("Latin1KeepsBytes", "LOCPATH=" + dir, "LANG=de_DE.ISO-8859-1");
}

// Every byte string comes back from its wide form, in the C locale, under
// UTF-8 and in two single-byte locales.
TEST(SystemLocale, EveryByteStringComesBackFromItsWideForm) {
  TC_RUN_CHILD("RoundTrip", "LC_ALL=C");
  TC_RUN_CHILD("RoundTrip", "LANG=C.UTF-8");
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("RoundTrip", "LOCPATH=" + dir, "LANG=de_DE.ISO-8859-1");
  TC_RUN_CHILD("RoundTrip", "LOCPATH=" + dir, "LANG=ru_RU.KOI8-R");
}

// A wide text is narrowed unit by unit: a character gets its form, a unit
// that plain widening made of a byte gets that byte, and any other unit the
// mark "?", never the low byte that another character owns; in the C locale
// (as under "env -i"), under UTF-8 and in two single-byte locales.
TEST(SystemLocale, AUnitWithoutAFormNeverBecomesAnotherCharactersByte) {
  TC_RUN_CHILD("UnitByUnit");
  TC_RUN_CHILD("UnitByUnit", "LANG=C.UTF-8");
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("UnitByUnit", "LOCPATH=" + dir, "LANG=de_DE.ISO-8859-1");
  TC_RUN_CHILD("UnitByUnit", "LOCPATH=" + dir, "LANG=ru_RU.KOI8-R");
}

TEST(SystemLocale, EncodingNamesIgnoreTheTurkishCaseRules) {
  const std::string& dir = tctest::TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "localedef cannot make test locales here";
  TC_RUN_CHILD("Turkish", "LOCPATH=" + dir, "LANG=tr_TR.ISO-8859-9");
}

// ---- children -------------------------------------------------------------------------------

TEST(TextConvChild, DISABLED_Koi8System) {
  EXPECT_EQ("KOI8-R", S(TTextConv::GetSysDefEnc()));
  EXPECT_EQ(20866u, TTextConv::GetSysDefCP());
  EXPECT_FALSE(TTextConv::IsSysDefUtf8());
  EXPECT_EQ("ru_RU", S(TTextConv::GetSysLang()));
  // reading the system encoding left the process locale alone
  EXPECT_STREQ("C", setlocale(LC_CTYPE, nullptr));

  CRefPtr<TTextConv> a = TTextConv::GetSysDefConv();
  CRefPtr<TTextConv> b = TTextConv::GetSysDefConv();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(nullptr, dynamic_cast<CTextLibIConv*>(a.get()));
  a.reset();
  EXPECT_EQ(kPrivetKoi8, S(b->WCtoMB(wstringEx(kPrivet))));
  bool last = true;
  CRefPtr<TTextConv> bySys = TTextConv::Create(0, stringEx("koi8-r"), &last);
  EXPECT_FALSE(last);
  EXPECT_EQ(kPrivetKoi8, S(bySys->WCtoMB(wstringEx(kPrivet))));

  EXPECT_EQ(kPrivetKoi8, S(WCToSys(wstringEx(kPrivet))));
  EXPECT_EQ(kPrivet, W(SysToWC(stringEx(kPrivetKoi8))));
  EXPECT_EQ(kPrivet, W(Utf8ToWC(stringEx(kPrivetUtf8))));
  EXPECT_EQ(kPrivetUtf8, S(WCToUtf8(wstringEx(kPrivet))));
  wstringEx scratch;
  stringEx out("old");
  Utf8ToSys(out, stringEx(kPrivetUtf8), scratch);
  EXPECT_EQ(kPrivetKoi8, S(out));
  EXPECT_EQ(kPrivet, W(scratch));
  EXPECT_EQ(kPrivetUtf8, S(SysToUtf8(stringEx(kPrivetKoi8))));
  stringEx same(kPrivetKoi8);
  SysToUtf8(same, same);
  EXPECT_EQ(kPrivetUtf8, S(same));
  EXPECT_EQ(kPrivetKoi8, S(MBToSys(stringEx(kPrivetKoi8))));

  // a different locale for the locale converter, the system answers stay
  ASSERT_TRUE(setlocale(LC_ALL, "de_DE.ISO-8859-1"));
  EXPECT_EQ("KOI8-R", S(TTextConv::GetSysDefEnc()));
}

TEST(TextConvChild, DISABLED_Language) { EXPECT_EQ("fr_FR", S(TTextConv::GetSysLang())); }

TEST(TextConvChild, DISABLED_NoLanguage) { EXPECT_EQ("en_US", S(TTextConv::GetSysLang())); }

void* HelperThread(void* arg) {
  std::vector<std::string>& errors = *static_cast<std::vector<std::string>*>(arg);
  if (S(WCToSys(wstringEx(kPrivet))) != kPrivetUtf8) errors.push_back("WCToSys");
  if (W(Utf8ToWC(stringEx(kPrivetUtf8))) != kPrivet) errors.push_back("Utf8ToWC");
  if (TTextConv::GetThreadSysDefConv() != TTextConv::GetThreadUtf8Conv()) errors.push_back("two converters");
  TTextConv::ReleaseThreadConv();
  TTextConv::ReleaseThreadConv();
  if (W(SysToWC(stringEx(kPrivetUtf8))) != kPrivet) errors.push_back("after release");
  TTextConv::ReleaseThreadConv();
  return nullptr;
}

TEST(TextConvChild, DISABLED_Utf8System) {
  EXPECT_TRUE(TTextConv::IsSysDefUtf8());
  EXPECT_EQ(65001u, TTextConv::GetSysDefCP());
  std::vector<std::string> errors;
  pthread_t t;
  ASSERT_EQ(0, pthread_create(&t, nullptr, &HelperThread, &errors));
  pthread_join(t, nullptr);
  EXPECT_TRUE(errors.empty()) << errors.front();

  // on a UTF-8 system the narrow-to-narrow helpers copy, bad bytes included
  stringEx bad("a\xFF\xC3");
  wstringEx scratch(L"keep");
  stringEx out;
  Utf8ToSys(out, bad, scratch);
  EXPECT_EQ(S(bad), S(out));
  SysToUtf8(out, bad, scratch);
  EXPECT_EQ(S(bad), S(out));
  EXPECT_EQ(L"keep", W(scratch));
  EXPECT_EQ(S(bad), S(Utf8ToSys(bad)));
  EXPECT_TRUE(WCToSys(wstringEx()).empty());
}

struct FirstUse {
  const EncTable* table;
  const CharsetGroups* groups;
  std::string text;
  bool compatible;
};

void* FirstUseThread(void* arg) {
  FirstUse& r = *static_cast<FirstUse*>(arg);
  r.text = S(WCToSys(wstringEx(kPrivet)));
  r.table = &TTextConv::GetEncTable();
  r.groups = &TTextConv::GetCharsetGroups();
  r.compatible = TTextConv::IsCompatibleEnc(stringEx("cp1252"), stringEx("ISO-8859-1"), nullptr);
  TTextConv::ReleaseThreadConv();
  return nullptr;
}

TEST(TextConvChild, DISABLED_Concurrent) {
  const int kThreads = 8;
  FirstUse r[kThreads];
  pthread_t t[kThreads];
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(0, pthread_create(&t[i], nullptr, &FirstUseThread, &r[i]));
  for (int i = 0; i < kThreads; ++i) pthread_join(t[i], nullptr);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(kPrivetUtf8, r[i].text);
    EXPECT_EQ(&TTextConv::GetEncTable(), r[i].table);
    EXPECT_EQ(&TTextConv::GetCharsetGroups(), r[i].groups);
    EXPECT_TRUE(r[i].compatible);
  }
}

TEST(TextConvChild, DISABLED_CLocale) {
  // the C library's name for the C locale's codeset
  setlocale(LC_CTYPE, "C");
  const std::string codeset = nl_langinfo(CODESET);
  EXPECT_EQ(codeset, S(TTextConv::GetSysDefEnc()));
  EXPECT_FALSE(TTextConv::IsSysDefUtf8());
  // a non-ASCII name keeps its ASCII part, whatever becomes of the rest
  EXPECT_EQ(0u, S(WCToSys(wstringEx(L"caf\u00E9"))).find("caf"));
  EXPECT_EQ(0u, W(SysToWC(stringEx("caf\xE9"))).find(L"caf"));
  EXPECT_EQ(L"caf\u00E9", W(Utf8ToWC(stringEx("caf\xC3\xA9"))));
  stringEx sys = Utf8ToSys(stringEx("caf\xC3\xA9"));
  EXPECT_EQ(0u, S(sys).find("caf"));
  EXPECT_EQ(0u, S(SysToUtf8(stringEx("caf\xE9"))).find("caf"));
}

// Every form of both narrow-to-narrow helpers gives the text back as it is.
void ExpectKept(const std::string& t) {
  const stringEx text(t.data(), t.size());
  wstringEx scratch;
  stringEx out("old");
  Utf8ToSys(out, text, scratch);
  EXPECT_EQ(t, S(out));
  SysToUtf8(out, text, scratch);
  EXPECT_EQ(t, S(out));
  EXPECT_EQ(t, S(Utf8ToSys(text)));
  EXPECT_EQ(t, S(SysToUtf8(text)));
  stringEx same(text);
  Utf8ToSys(same, same);
  EXPECT_EQ(t, S(same));
  SysToUtf8(same, same);
  EXPECT_EQ(t, S(same));
}

TEST(TextConvChild, DISABLED_CLocaleKeepsBytes) {
  EXPECT_FALSE(TTextConv::IsSysDefUtf8());
  for (const char* t :
       {"caf\xC3\xA9", "na\xC3\xAFve", "\xE2\x82\xAC 5", "caf\xE9", "a\xFF\xC3", "plain", ""})
    ExpectKept(t);
  ExpectKept(std::string("a\0\xC3\xA9", 4));
}

// The plain widening of the text: each byte sign-extended.
std::wstring Widened(const std::string& t) {
  std::wstring w;
  for (char c : t) w += wchar_t(c);
  return w;
}

TEST(TextConvChild, DISABLED_EveryByteGivesAUnit) {
  const bool utf8 = TTextConv::IsSysDefUtf8();
  struct Case {
    std::string text;
    bool decodes;   // under UTF-8
  } cases[] = {{"caf\xC3\xA9-xyz", true}, {"a\xFF" "b", false}, {"\xC3", false},
               {"caf\xC3\xA9\xFF", false}, {std::string("a\0\xFF", 3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const stringEx text(c.text.data(), c.text.size());
    const std::wstring want = utf8 && c.decodes ? L"caf\u00E9-xyz" : Widened(c.text);
    EXPECT_EQ(want, W(SysToWC(text)));
    wstringEx out(L"old");
    SysToWC(out, text);
    EXPECT_EQ(want, W(out));
    EXPECT_EQ(c.decodes ? L"caf\u00E9-xyz" : Widened(c.text), W(Utf8ToWC(text)));
  }
}

// Both pairs give x back, in both forms of each helper; false with a
// message otherwise.
bool ComesBack(const std::string& x, std::string& why) {
  const stringEx text(x.data(), x.size());
  const stringEx viaSys = WCToSys(SysToWC(text));
  const stringEx viaUtf8 = WCToUtf8(Utf8ToWC(text));
  wstringEx w(L"old");
  stringEx out("old");
  SysToWC(w, text);
  WCToSys(out, w);
  const std::string a = S(viaSys), b = S(viaUtf8), c = S(out);
  Utf8ToWC(w, text);
  WCToUtf8(out, w);
  const std::string d = S(out);
  if (a == x && b == x && c == x && d == x) return true;
  why = HexBytes(x) + "-> sys " + HexBytes(a) + "/ utf-8 " + HexBytes(b) + "/ forms " +
        HexBytes(c) + "/ " + HexBytes(d);
  return false;
}

TEST(TextConvChild, DISABLED_RoundTrip) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "caf\xC3\xA9-xyz",
                                    "caf\xE9-xyz",
                                    "a\xFF\x62",
                                    "\xC3",
                                    "\xC3\xA9\xFF",
                                    "\xED\xA0\x80",      // a surrogate spelled in UTF-8
                                    "\xF4\x90\x80\x80",  // past U+10FFFF
                                    "\xC0\xAF",          // an overlong "/"
                                    "\xE2\x82\xAC 5",
                                    "\xF0\x9F\x98\x80",
                                    "\xF0\xD2\xC9\xD7\xC5\xD4",
                                    std::string("a\0b", 3),
                                    std::string("\0", 1),
                                    std::string("\xC3\0\xA9", 3)};
  // every text of one and two bytes
  for (int i = 0; i < 256; ++i) {
    texts.push_back(std::string(1, char(i)));
    for (int j = 0; j < 256; ++j) texts.push_back(std::string{char(i), char(j)});
  }
  // and longer ones, mixing ASCII, UTF-8 lead and trail bytes and the rest
  const char kBytes[] = {'a',    '/',    '\0',   '\x7F', '\x80', '\xA9', '\xBF', '\xC3',
                         '\xD0', '\xE2', '\xED', '\xF0', '\xF4', '\xF8', '\xFE', '\xFF'};
  uint32_t seed = 79;
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (int n = 1 + int(seed % 12); n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      t += kBytes[(seed >> 16) % sizeof kBytes];
    }
    texts.push_back(t);
  }
  // and any bytes at all
  for (int k = 0; k < 2000; ++k) {
    std::string t;
    for (int n = int(seed % 24); n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      t += char(seed >> 16);
    }
    texts.push_back(t);
  }
  int failed = 0;
  std::string why;
  for (const std::string& x : texts)
    if (!ComesBack(x, why) && ++failed <= 5) ADD_FAILURE() << why;
  EXPECT_EQ(0, failed) << "of " << texts.size() << " texts";

}

// The units as a wide text.
wstringEx Units(std::initializer_list<uint32_t> units) {
  wstringEx w;
  for (uint32_t u : units) w += wchar_t(u);
  return w;
}

// Both forms of WCToSys and of WCToUtf8 give their expected bytes.
void ExpectNarrowed(const wstringEx& text, const std::string& sys, const std::string& utf8) {
  EXPECT_EQ(HexBytes(sys), HexBytes(WCToSys(text)));
  EXPECT_EQ(HexBytes(utf8), HexBytes(WCToUtf8(text)));
  stringEx out("old");
  WCToSys(out, text);
  EXPECT_EQ(HexBytes(sys), HexBytes(out));
  WCToUtf8(out, text);
  EXPECT_EQ(HexBytes(utf8), HexBytes(out));
}

TEST(TextConvChild, DISABLED_UnitByUnit) {
  const std::string enc = S(TTextConv::GetSysDefEnc());
  // the columns: C, UTF-8, ISO-8859-1, KOI8-R
  const int col = enc == "UTF-8" ? 1 : enc == "ISO-8859-1" ? 2 : enc == "KOI8-R" ? 3 : 0;
  ASSERT_TRUE(col != 0 || enc == "ANSI_X3.4-1968") << enc;
  const struct {
    wstringEx text;
    std::string sys[4];   // WCToUtf8 gives the UTF-8 column everywhere
  } cases[] = {
      // cut to their low bytes, "../../x\xAC"
      {wstringEx(L"\u042E\u042E/\u042E\u042E/x\u20AC"),
       {"?\?/?\?/x?", "\xD0\xAE\xD0\xAE/\xD0\xAE\xD0\xAE/x\xE2\x82\xAC", "?\?/?\?/x?",
        "\xE0\xE0/\xE0\xE0/x?"}},
      // "/" first, from the low byte of U+042F
      {wstringEx(L"\u042F\u043D\u0432\u0430\u0440\u044C \u2014 \u043E\u0442\u0447\u0451\u0442.txt"),
       {"?????? ? ?????.txt",
        "\xD0\xAF\xD0\xBD\xD0\xB2\xD0\xB0\xD1\x80\xD1\x8C \xE2\x80\x94 "
        "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt",
        "?????? ? ?????.txt", "\xF1\xCE\xD7\xC1\xD2\xD8 ? \xCF\xD4\xDE\xA3\xD4.txt"}},
      // a NUL from U+0100, "../" from U+022E U+022E U+012F
      {wstringEx(L"a\u0100b"), {"a?b", "a\xC4\x80" "b", "a?b", "a?b"}},
      {wstringEx(L"\u022E\u022E\u012F"),
       {"???", "\xC8\xAE\xC8\xAE\xC4\xAF", "???", "???"}},
      {wstringEx(L"caf\u00E9 \u20AC"),
       {"caf? ?", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 ?", "caf? ?"}},
      // a surrogate ("/" and a NUL under UTF-8 before)
      {Units({0x42F, 0xD800}), {"??", "\xD0\xAF?", "??", "\xF1?"}},
      // past U+10FFFF, and the units plain widening makes of bytes
      {Units({0x110000, 0x7FFFFFFF, 0xFFFFFF7Fu, 0xFFFFFF80u, 0xFFFFFFFFu}),
       {"???\x80\xFF", "???\x80\xFF", "???\x80\xFF", "???\x80\xFF"}},
      {Units({0x42F, 0xFFFFFFC3u, '/', 0xFFFFFFA9u, 0}),
       {std::string("?\xC3/\xA9\0", 5), std::string("\xD0\xAF\xC3/\xA9\0", 6),
        std::string("?\xC3/\xA9\0", 5), std::string("\xF1\xC3/\xA9\0", 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexBytes(c.sys[1]));
    ExpectNarrowed(c.text, c.sys[col], c.sys[1]);
  }

  // Any mix narrows as its units one by one.
  const uint32_t kAlphabet[] = {'a',    '/',    '.',    0,      0x42E,      0x42F,      0x451,
                                0xE4,   0xE9,   0x20AC, 0x100,  0x22E,      0x12F,      0xD800,
                                0x110000, 0x7FFFFFFF, 0xFFFFFF7Fu, 0xFFFFFF80u, 0xFFFFFFC3u, 0xFFFFFFFFu};
  const size_t kSize = sizeof kAlphabet / sizeof kAlphabet[0];
  uint32_t seed = 85;
  int failed = 0;
  for (int k = 0; k < 500 && failed < 5; ++k) {
    wstringEx text;
    std::string sys, utf8;
    for (int n = 1 + int(seed % 16); n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      const wstringEx unit = Units({kAlphabet[(seed >> 16) % kSize]});
      text += unit;
      sys += S(WCToSys(unit));
      utf8 += S(WCToUtf8(unit));
    }
    if (S(WCToSys(text)) != sys || S(WCToUtf8(text)) != utf8) {
      ++failed;
      ADD_FAILURE() << "units " << HexBytes(reinterpret_cast<const char*>(text.c_str()), text.size() * sizeof(wchar_t))
                    << ": " << HexBytes(WCToSys(text)) << "/ " << HexBytes(WCToUtf8(text));
    }
  }
}

TEST(TextConvChild, DISABLED_Latin1KeepsBytes) {
  EXPECT_FALSE(TTextConv::IsSysDefUtf8());
  // what the locale writes is converted
  EXPECT_EQ("caf\xE9", S(Utf8ToSys(stringEx("caf\xC3\xA9"))));
  EXPECT_EQ("caf\xC3\xA9", S(SysToUtf8(stringEx("caf\xE9"))));
  // UTF-8 with a character the locale lacks passes Utf8ToSys unchanged
  for (const char* t : {"\xE2\x82\xAC 5", "caf\xC3\xA9 \xE2\x82\xAC", "\xF0\x9F\x98\x80"})
    EXPECT_EQ(t, S(Utf8ToSys(stringEx(t))));
  // what the locale writes comes back from a round trip through it
  for (const char* t : {"caf\xC3\xA9", "x\xC2\x80", "plain"})
    EXPECT_EQ(t, S(SysToUtf8(Utf8ToSys(stringEx(t)))));
  // and the locale's own text is converted, even where its bytes spell
  // UTF-8 too: "CAF", E with acute, no-break space, ":" is not "CAF" U+0260 ":"
  EXPECT_EQ("CAF\xC3\x89\xC2\xA0:", S(SysToUtf8(stringEx("CAF\xC9\xA0:"))));
  EXPECT_EQ("\xC3\x84\xC2\xA9", S(SysToUtf8(stringEx("\xC4\xA9"))));
}

TEST(TextConvChild, DISABLED_Turkish) {
  ASSERT_TRUE(setlocale(LC_ALL, ""));
  // the locale's own case rules would keep I and i apart
  EXPECT_NE('i', tolower('I'));
  EXPECT_EQ("ISO-8859-9", S(TTextConv::GetSysDefEnc()));
  EXPECT_EQ(28599u, TTextConv::GetSysDefCP());
  EXPECT_EQ(28599u, TTextConv::EncToCP(stringEx("iso-8859-9")));
  EXPECT_EQ(65001u, TTextConv::EncToCP(stringEx("utf-8")));
  stringEx group;
  EXPECT_TRUE(TTextConv::IsCompatibleEnc(stringEx("iso-8859-9"), stringEx("ISO-8859-3"), &group));
  EXPECT_EQ("South European", S(group));
  bool last = true;
  CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx("iso-8859-9"), &last);
  EXPECT_FALSE(last);
  EXPECT_EQ("\xDD", S(c->WCtoMB(wstringEx(L"\u0130"))));
}

}  // namespace
