// The work an ICU conversion hands to ICU, counted, not timed: a shim
// library in ICU's place counts the units handed to ICU's whole-string
// conversions and passes each call on to ICU. It is loaded in a fresh
// process, where no converter has loaded ICU yet.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "TextConv/TextConv.h"
#include "tc_child.h"

using namespace Vorn;

namespace {

const char kIcuShim[] = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
unsigned long vn_units, vn_opens;
typedef void* (*Open)(const char*, int*);
void* ucnv_open_72(const char* name, int* st) {
  static Open f;
  if (!f) f = (Open)dlsym(RTLD_NEXT, "ucnv_open_72");
  ++vn_opens;
  return f(name, st);
}
typedef int32_t (*ToU)(void*, uint16_t*, int32_t, const char*, int32_t, int*);
typedef int32_t (*FromU)(void*, char*, int32_t, const uint16_t*, int32_t, int*);
int32_t ucnv_toUChars_72(void* c, uint16_t* d, int32_t cap, const char* s, int32_t n, int* st) {
  static ToU f;
  if (!f) f = (ToU)dlsym(RTLD_NEXT, "ucnv_toUChars_72");
  vn_units += n > 0 ? (unsigned long)n : 0;
  return f(c, d, cap, s, n, st);
}
int32_t ucnv_fromUChars_72(void* c, char* d, int32_t cap, const uint16_t* s, int32_t n, int* st) {
  static FromU f;
  if (!f) f = (FromU)dlsym(RTLD_NEXT, "ucnv_fromUChars_72");
  vn_units += n > 0 ? (unsigned long)n : 0;
  return f(c, d, cap, s, n, st);
}
)";

}  // namespace

// NFC Hindi, Bengali and Gurmukhi with nukta letters encode to ISCII with
// no mark; characters without a form cost a bounded amount of work each:
// four times the text with four times the marks hands ICU four times the
// units, not sixteen.
TEST(TextConvChild, DISABLED_IcuMarksCostBoundedWork) {
  const char* lib = getenv("VN_ICU_SHIM");
  ASSERT_TRUE(lib);
  CTextLibIcu::SetLibPath(stringEx(lib));
  std::unique_ptr<CTextLibIcu> conv(new CTextLibIcu(stringEx("ISCII,version=0")));
  void* shim = dlopen((std::string(lib) + ".so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_TRUE(shim) << "ICU was not loaded through the shim";
  const unsigned long* units = static_cast<unsigned long*>(dlsym(shim, "vn_units"));
  ASSERT_TRUE(units);
  struct Case {
    const wchar_t* unit;  // repeated to make the text
    bool exact;
  } cases[] = {
      {L"\x091C\x093C \x092B\x093C ", true},      // NFC Hindi nukta letters
      {L"\x09A1\x09BC\x0995 \x0A16\x0A3C ", true},  // Bengali, Gurmukhi
      {L"\x0915\x4E2D", false},                   // a mark every other character
      {L"\x091C\x093C\x4E2D", false},
  };
  for (const Case& c : cases) {
    auto text = [&](size_t n) {
      wstringEx t;
      for (size_t i = 0; i < n; ++i) t += c.unit;
      return t;
    };
    auto work = [&](size_t n) {
      const unsigned long before = *units;
      stringEx out;
      EXPECT_EQ(c.exact, conv->WCtoMBExact(out, text(n), nullptr));
      EXPECT_EQ(c.exact, out.find('\x1A') == npos);
      return *units - before;
    };
    const unsigned long small = work(500), large = work(2000);
    EXPECT_LT(double(large), 4.5 * double(small)) << "units " << small << " -> " << large;
    printf("%zu characters a unit: %lu units for 500, %lu for 2000\n", wcslen(c.unit), small, large);
  }
  dlclose(shim);
}

// x11-compound-text under -force: each conversion opens one converter,
// however many marks its passes place.
TEST(TextConvChild, DISABLED_IcuCompoundTextMarksOpenOneConverter) {
  const char* lib = getenv("VN_ICU_SHIM");
  ASSERT_TRUE(lib);
  CTextLibIcu::SetLibPath(stringEx(lib));
  std::unique_ptr<CTextLibIcu> conv(new CTextLibIcu(stringEx("x11-compound-text")));
  void* shim = dlopen((std::string(lib) + ".so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_TRUE(shim) << "ICU was not loaded through the shim";
  const unsigned long* units = static_cast<unsigned long*>(dlsym(shim, "vn_units"));
  const unsigned long* opens = static_cast<unsigned long*>(dlsym(shim, "vn_opens"));
  ASSERT_TRUE(units && opens);
  auto work = [&](size_t marks, unsigned long* unitsUsed) {
    wstringEx t;
    for (size_t i = 0; i < marks; ++i) t += L"a\x0B95\x0105 ";   // Tamil has no form
    stringEx out;
    const unsigned long o = *opens, u = *units;
    EXPECT_FALSE(conv->WCtoMBExact(out, t, nullptr));
    wstringEx back;
    EXPECT_TRUE(conv->MBtoWCExact(back, out));
    *unitsUsed = *units - u;
    return *opens - o;
  };
  unsigned long smallUnits = 0, largeUnits = 0;
  const unsigned long small = work(500, &smallUnits), large = work(2000, &largeUnits);
  EXPECT_LE(large, small) << "converters opened: " << small << " for 500 marks, " << large << " for 2000";
  EXPECT_LT(small, 40u);
  EXPECT_LT(double(largeUnits), 4.5 * double(smallUnits)) << "units " << smallUnits << " -> " << largeUnits;
  printf("converters opened: %lu for 500 marks, %lu for 2000; units %lu, %lu\n", small, large, smallUnits,
         largeUnits);
  dlclose(shim);
}

TEST(Icu, MarksCostBoundedWork) {
  if (!CTextLibIcu::IsLibLoadable()) GTEST_SKIP() << "ICU cannot be loaded";
  // ICU's loader takes the path without ".so"
  std::string shim = tctest::BuildShim("tconv-icu-shim", kIcuShim, "-Wl,--no-as-needed -licuuc -ldl");
  if (!shim.empty()) shim.resize(shim.size() - 3);
  ASSERT_FALSE(shim.empty()) << "cc cannot build the counting shim";
  TC_RUN_CHILD("IcuMarksCostBoundedWork", "VN_ICU_SHIM=" + shim);
  TC_RUN_CHILD("IcuCompoundTextMarksOpenOneConverter", "VN_ICU_SHIM=" + shim);
}
