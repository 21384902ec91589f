// System locale, process-wide and per-thread converters, the factory and
// the helpers. The system answers are cached per process, so each
// environment runs in a child process of its own.
#include <gtest/gtest.h>
#include <locale.h>
#include <langinfo.h>
#include <pthread.h>
#include <ctype.h>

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
