// Memory running out inside a conversion reaches the caller as
// std::bad_alloc, so that it can report it and keep its files whole. Each
// call runs in a child process under an address-space limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "TextConv/TextConv.h"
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
