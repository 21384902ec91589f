// Memory running out inside a conversion reaches the caller as
// std::bad_alloc, so that it can report it and keep its files whole. Each
// call runs in a child process under an address-space limit.
#include <gtest/gtest.h>
#include <iconv.h>
#include <malloc.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <new>

#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"
#include "tc_child.h"
#include "test_support.h"

using namespace Vorn;
using vntest::kBadAlloc;
using vntest::kReturned;
using vntest::kSanitized;
using vntest::UnderLimit;

namespace {

const size_t kHeadroom = size_t(8) << 20;
const size_t kTextLen = size_t(8) << 20;  // a wide copy takes 32 MB

}  // namespace

TEST(OutOfMemory, ConversionsPassBadAllocOn) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  const stringEx narrow(kTextLen, 'a');
  const wstringEx wide(kTextLen, L'a');
  std::unique_ptr<CTextLibIConv> iconvTable(new CTextLibIConv(stringEx("CP1251")));
  std::unique_ptr<CTextLibIConv> iconvSlow(new CTextLibIConv(stringEx("UTF-32LE")));
  std::unique_ptr<CTextLibIConv> utf8(new CTextLibIConv(stringEx("UTF-8")));
  std::unique_ptr<TTextConv> icu;
  try {
    icu.reset(new CTextLibIcu(stringEx("UTF-32LE")));
  } catch (tconvExp&) {
  }
  struct Case {
    const char* what;
    TTextConv* conv;
    std::function<void(TTextConv&)> call;
  } cases[] = {
      {"iconv table MBtoWC", iconvTable.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"iconv table MBtoWCExact", iconvTable.get(),
       [&](TTextConv& c) {
         wstringEx o;
         c.MBtoWCExact(o, narrow);
       }},
      {"iconv MBtoWC", iconvSlow.get(),
       [&](TTextConv& c) {
         wstringEx o;
         c.MBtoWC(o, narrow);
       }},
      {"iconv WCtoMB", iconvSlow.get(), [&](TTextConv& c) { c.WCtoMB(wide); }},
      {"iconv WCtoMBExact", iconvSlow.get(),
       [&](TTextConv& c) {
         stringEx o;
         c.WCtoMBExact(o, wide, nullptr);
       }},
      {"UTF-8 MBtoWC", utf8.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"ICU MBtoWC", icu.get(), [&](TTextConv& c) { c.MBtoWC(narrow); }},
      {"ICU WCtoMB", icu.get(), [&](TTextConv& c) { c.WCtoMB(wide); }},
  };
  for (const Case& c : cases) {
    if (!c.conv) continue;
    TTextConv& conv = *c.conv;
    EXPECT_EQ(int(kBadAlloc), UnderLimit(kHeadroom, [&] { c.call(conv); })) << c.what;
  }
  // the same calls with room enough return
  EXPECT_EQ(int(kReturned), UnderLimit(size_t(512) << 20, [&] { iconvSlow->WCtoMB(wide); }));
}

// With no room at all, making a converter either succeeds or says that
// memory ran out; the process goes on either way.
TEST(OutOfMemory, CreationLivesWithoutMemory) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  for (const char* enc : {"KOI8-U", "CP1252", "UTF-8", "NoSuchEncoding", "MacRoman"}) {
    const int r = UnderLimit(0, [&] {
      CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx(enc));
      c->WCtoMB(wstringEx(L"abc"));
    });
    EXPECT_TRUE(r == kBadAlloc || r == kReturned) << enc << ": " << r;
  }
}

// A name that iconv knows is never taken for one it does not when memory
// runs out while its module loads: at every limit the factory either gives
// a real converter or says that memory ran out. Run in a fresh process, in
// which these modules have not been loaded yet.
TEST(OutOfMemory, KnownNamesNeverLookUnsupported) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  TC_RUN_CHILD("KnownNamesUnderLimits", "LANG=C.UTF-8");
}

TEST(TextConvChild, DISABLED_KnownNamesUnderLimits) {
  // as in a program that reports memory running out itself
  std::set_new_handler(nullptr);
  const size_t kStep = size_t(64) << 10;
  for (const char* enc : {"CP1251", "ISO-2022-JP", "ISO-2022-CN-EXT"}) {
    int gave = 0;
    for (size_t room = 0; room <= (size_t(3) << 20); room += kStep) {
      const int r = UnderLimit(room, [&] {
        bool plain = false;
        CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx(enc), &plain);
        if (plain) throw 0;
      });
      ASSERT_TRUE(r == kBadAlloc || r == kReturned) << enc << " with " << room << " bytes left: " << r;
      if (r == kReturned) ++gave;
    }
    EXPECT_GT(gave, 0) << enc;
  }
}

// What the factory's rule rests on: iconv opens every name of the table
// (and each code page's "CP" name) that it knows, both ways, with half the
// room that the rule asks for before it calls a name unknown, in a process
// that has loaded none of their modules yet.
TEST(OutOfMemory, OpeningAnyKnownNameFitsTheRoomAsked) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  TC_RUN_CHILD("KnownNamesInHalfTheRoom", "LANG=C.UTF-8");
}

TEST(TextConvChild, DISABLED_KnownNamesInHalfTheRoom) {
  // a heap that grows by a MiB and more at a time (kov pads it so)
  mallopt(M_TOP_PAD, 1 << 20);
  EncTableCursor cur;
  stringEx name;
  EncInfo info;
  std::set<std::string> names;
  while (TTextConv::EnumEncInfo(cur, name, info)) {
    names.insert(name.c_str());
    names.insert("CP" + std::to_string(info.nCodePage));
  }
  int known = 0;
  for (const std::string& n : names) {
    auto open = [&] {
      iconv_t a = iconv_open("UCS-4LE//IGNORE", n.c_str());
      iconv_t b = iconv_open((n + "//IGNORE").c_str(), "UCS-4LE");
      if (a == iconv_t(-1) || b == iconv_t(-1)) throw 0;
    };
    if (UnderLimit(size_t(256) << 20, open) != kReturned) continue;
    ++known;
    EXPECT_EQ(int(kReturned), UnderLimit(IMPL::kIConvOpenRoom / 2, open)) << n;
  }
  EXPECT_GT(known, 50);
}

// The same for names that only ICU serves: its library and data (some
// 30 MB) may not fit where iconv's modules did, and a library that could
// not be mapped is no sign that ICU is missing.
TEST(OutOfMemory, IcuNamesNeverLookUnsupported) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  if (!CTextLibIcu::IsLibLoadable()) GTEST_SKIP() << "no ICU here";
  TC_RUN_CHILD("IcuNamesUnderLimits", "LANG=C.UTF-8");
}

TEST(TextConvChild, DISABLED_IcuNamesUnderLimits) {
  std::set_new_handler(nullptr);
  const size_t kStep = size_t(1) << 20;
  int gave = 0;
  for (size_t room = 0; room <= (size_t(64) << 20); room += kStep) {
    const int r = UnderLimit(room, [&] {
      bool plain = false;
      CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx("MacRoman"), &plain);
      if (plain) throw 0;
    });
    ASSERT_TRUE(r == kBadAlloc || r == kReturned) << "with " << room << " bytes left: " << r;
    if (r == kReturned) ++gave;
  }
  EXPECT_GT(gave, 0);
}

// What that rests on: ICU loads and opens the names of the table that it
// serves with half the room asked for before a library that cannot be
// opened is taken for one that is not there.
TEST(OutOfMemory, LoadingIcuFitsTheRoomAsked) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  if (!CTextLibIcu::IsLibLoadable()) GTEST_SKIP() << "no ICU here";
  TC_RUN_CHILD("IcuInHalfTheRoom", "LANG=C.UTF-8");
}

TEST(TextConvChild, DISABLED_IcuInHalfTheRoom) {
  mallopt(M_TOP_PAD, 1 << 20);
  for (const char* enc : {"MacRoman", "HZ", "MacGreek"}) {
    auto open = [&] { CTextLibIcu c{stringEx(enc)}; };
    EXPECT_EQ(int(kReturned), UnderLimit(size_t(512) << 20, open)) << enc;
    EXPECT_EQ(int(kReturned), UnderLimit(IMPL::kIcuLoadRoom / 2, open)) << enc;
  }
}

// A name nobody knows is unsupported wherever the process can go on: where
// no ICU library is there to load, no room is asked for it (it was asked
// for 96 MiB, so such a name said that memory ran out below that).
TEST(OutOfMemory, UnknownNamesAreUnsupportedWhereNoIcuIsThere) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  TC_RUN_CHILD("UnknownNamesWithoutIcu", "LANG=C.UTF-8");
}

TEST(TextConvChild, DISABLED_UnknownNamesWithoutIcu) {
  std::set_new_handler(nullptr);
  CTextLibIcu::SetLibVersion(stringEx("0.1-not-here"));
  for (size_t room : {size_t(16) << 20, size_t(48) << 20}) {
    const int r = UnderLimit(room, [&] {
      bool plain = false;
      TTextConv::Create(0, stringEx("NoSuchName"), &plain);
      if (!plain) throw 0;
    });
    EXPECT_EQ(int(kReturned), r) << "with " << room << " bytes left";
  }
}
