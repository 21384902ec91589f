// Loading iconv: the configured path, the choice between the two sets of
// entry-point names, the failures and a load tried again after one. The
// library stays loaded for the rest of a process, so each case runs in a
// fresh one, against stand-in libraries that count the calls of each name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "TextConv/TextConv.h"
#include "tc_child.h"
#include "test_support.h"
#include "text_forms.h"

#ifdef VN_SANITIZE_ADDRESS
extern "C" void __asan_init();
#endif

using namespace Vorn;

namespace {


std::string Fixture(const char* name) {
  return std::string(VN_TEST_BINDIR) + "/tconv-fixtures/lib" + name + ".so";
}

// Calls of an entry-point name in a stand-in this process has loaded; -2
// when it is not loaded. *exported (when given): whether it exports name.
int Calls(const char* fixture, const char* name, bool* exported = nullptr) {
  void* h = dlopen(Fixture(fixture).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return -2;
  int (*calls)(const char*) = reinterpret_cast<int (*)(const char*)>(dlsym(h, "stub_calls"));
  int n = calls ? calls(name) : -2;
  if (exported) *exported = dlsym(h, name) != nullptr;
  dlclose(h);
  return n;
}

uint64_t Refs() {
  CTextLibIConv::ApiHolder& h = CTextLibIConv::GetApi();
  return h.pCount ? *h.pCount : 0;
}

// A CP1251 converter works and reads Cyrillic as the C library does.
void ExpectCp1251Works() {
  CTextLibIConv c{stringEx("CP1251")};
  EXPECT_EQ("\xCF\xF0\xE8", S(c.WCtoMB(wstringEx(L"\u041F\u0440\u0438"))));
  EXPECT_TRUE(c.MBtoWC(stringEx("\xCF\xF0\xE8")) == wstringEx(L"\u041F\u0440\u0438"));
}

// The message of a failed load, or "" when the converter was made.
std::string LoadFailure() {
  try {
    CTextLibIConv c{stringEx("CP1251")};
  } catch (libiconvExp& e) {
    EXPECT_EQ(3u, e.m_nCode);
    return S(e.m_strMsg);
  }
  return std::string();
}

TEST(IConvLoader, ConfiguredPathThatOpensNothingFallsBack) { TC_RUN_CHILD("LoaderBadPath"); }
TEST(IConvLoader, WholeLibiconvSetIsTakenFirst) { TC_RUN_CHILD("LoaderBothSets"); }
TEST(IConvLoader, HalfSetFallsWholeToTheOther) { TC_RUN_CHILD("LoaderHalfSet"); }
TEST(IConvLoader, MissingEntryPointFailsAndIsTriedAgain) { TC_RUN_CHILD("LoaderNoClose"); }

TEST(IConvLoader, ProgramThatCannotBeOpenedFailsToLoad) {
  std::string preload = Fixture("tc_no_self_dlopen");
#ifdef VN_SANITIZE_ADDRESS
  // the sanitizer's runtime must come first among the preloads
  Dl_info info;
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&__asan_init), &info) && info.dli_fname);
  preload = std::string(info.dli_fname) + ":" + preload;
#endif
  TC_RUN_CHILD("LoaderNoProgram", "LD_PRELOAD=" + preload);
}

// The loader's calls with memory used up: memory running out reaches the
// caller, as in a program that reports it itself, and never looks like a
// broken exception list.
TEST(IConvLoader, LibraryCallsPassMemoryRunningOutOn) {
  if (vntest::kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  TC_RUN_CHILD("LoaderNoMemory");
}

// ---- children ------------------------------------------------------------------------------------

TEST(TextConvChild, DISABLED_LoaderNoMemory) {
  std::set_new_handler(nullptr);
  const stringEx lib("tc_no_such_library"), so("so"), none;
  CDllLoader self{none, none, so};
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"open", [&] { CDllLoader l{lib, none, so}; }},
      {"look-up", [&] { self.GetProc("no_such_entry_point"); }},
  };
  for (auto& c : cases) {
    const int r = vntest::UnderLimit(0, [&] {
      // every free block taken, those kept for one size too; chained, so
      // that no allocation is optimised away
      void* volatile chain = nullptr;
      for (size_t n = size_t(1) << 20; n >= 8; n = n > 1024 ? n / 2 : n - 8)
        while (void* p = malloc(n)) {
          *static_cast<void**>(p) = chain;
          chain = p;
        }
      c.call();
    });
    EXPECT_EQ(int(vntest::kBadAlloc), r) << c.what;
  }
}

TEST(TextConvChild, DISABLED_LoaderBadPath) {
  ASSERT_EQ(0u, Refs()) << "loaded before the test";
  // no such file, then a file that is no library: both dropped in silence
  for (const std::string& path : {std::string("/nonexistent/libtc_none.so"),
                                  std::string(VN_TEST_SRCDIR) + "/tests/TextConv/loader_test.cpp"}) {
    CTextLibIConv::SetLibPath(stringEx(path.c_str()));
    EXPECT_EQ(path, S(CTextLibIConv::GetLibPath()));
    EXPECT_TRUE(CTextLibIConv::IsLibLoadable()) << path;
  }
  ExpectCp1251Works();
  EXPECT_EQ(1u, Refs());
  // loaded once: a path set now is not read
  CTextLibIConv::SetLibPath(stringEx(Fixture("tc_iconv_both").c_str()));
  ExpectCp1251Works();
  EXPECT_EQ(-2, Calls("tc_iconv_both", "iconv_open"));
}

TEST(TextConvChild, DISABLED_LoaderBothSets) {
  CTextLibIConv::SetLibPath(stringEx(Fixture("tc_iconv_both").c_str()));
  ExpectCp1251Works();
  EXPECT_LT(0, Calls("tc_iconv_both", "libiconv_open"));
  EXPECT_LT(0, Calls("tc_iconv_both", "libiconv"));
  EXPECT_LT(0, Calls("tc_iconv_both", "libiconv_close"));
  for (const char* name : {"iconv_open", "iconv", "iconv_close"})
    EXPECT_EQ(0, Calls("tc_iconv_both", name)) << name;
}

TEST(TextConvChild, DISABLED_LoaderHalfSet) {
  CTextLibIConv::SetLibPath(stringEx(Fixture("tc_iconv_half").c_str()));
  ExpectCp1251Works();
  bool exported = true;
  EXPECT_EQ(0, Calls("tc_iconv_half", "libiconv_close", &exported));
  EXPECT_FALSE(exported);
  EXPECT_EQ(0, Calls("tc_iconv_half", "libiconv_open", &exported));
  EXPECT_TRUE(exported);
  EXPECT_EQ(0, Calls("tc_iconv_half", "libiconv"));
  for (const char* name : {"iconv_open", "iconv", "iconv_close"})
    EXPECT_LT(0, Calls("tc_iconv_half", name)) << name;
}

TEST(TextConvChild, DISABLED_LoaderNoClose) {
  const std::string none = Fixture("tc_iconv_none");
  CTextLibIConv::SetLibPath(stringEx(none.c_str()));
  const std::string head =
      "CTextLibIConv::__AddRef - failed locate iconv api\n"
      "@ CDllLoader::GetProc - error get the address of specific proc\n"
      "  proc name      = iconv_close\n";
  for (int i = 0; i < 2; ++i) {
    std::string m = LoadFailure();
    EXPECT_EQ(head, m.substr(0, head.size())) << m;
    EXPECT_EQ(1u, Refs()) << "a failed load counts no reference";
    // the failed library was closed again
    EXPECT_EQ(-2, Calls("tc_iconv_none", "iconv_open"));
  }
  // the probe only opens the file
  EXPECT_TRUE(CTextLibIConv::IsLibLoadable());
  // the factory goes on to the next back-end
  bool last = true;
  CRefPtr<TTextConv> any = TTextConv::Create(0, stringEx("CP1251"), &last);
  EXPECT_EQ(nullptr, dynamic_cast<CTextLibIConv*>(any.get()));

  // the next load starts afresh, from the path set now
  CTextLibIConv::SetLibPath(stringEx(Fixture("tc_iconv_half").c_str()));
  {
    CTextLibIConv c{stringEx("CP1251")};
    EXPECT_EQ(2u, Refs());
  }
  EXPECT_LT(0, Calls("tc_iconv_half", "iconv_open"));
  EXPECT_EQ(1u, Refs());
}

TEST(TextConvChild, DISABLED_LoaderNoProgram) {
  ASSERT_EQ(nullptr, dlopen(nullptr, RTLD_LAZY)) << "the preload is not in place";
  const std::string head =
      "CTextLibIConv::__AddRef - failed load dynamic library\n"
      "@ CDllLoader::CDllLoader - error loading dynamic library\n"
      "  dll path       = \n";
  for (int i = 0; i < 2; ++i) {
    std::string m = LoadFailure();
    EXPECT_EQ(head, m.substr(0, head.size())) << m;
    EXPECT_EQ(1u, Refs());
  }
  EXPECT_FALSE(CTextLibIConv::IsLibLoadable());
  // a configured library is still opened by its path
  CTextLibIConv::SetLibPath(stringEx(Fixture("tc_iconv_both").c_str()));
  EXPECT_TRUE(CTextLibIConv::IsLibLoadable());
  ExpectCp1251Works();
  EXPECT_LT(0, Calls("tc_iconv_both", "libiconv_open"));
}

}  // namespace
