// Encoding names given in any letter case, in a locale whose C library
// pairs no 'I' with 'i'.
#include <gtest/gtest.h>

#include <string>

#include "../test_support.h"
#include "kov/kov.h"

namespace {

Kov::Encoding Named(const char* name) {
  Kov::Encoding e = Kov::Encoding::SystemDefault();
  EXPECT_TRUE(e.SetName(name)) << name;
  return e;
}

}  // namespace

// The tool's name sets and name tests fold ASCII case alone, so that a
// Turkish locale reads "shift_jis" as it reads "SHIFT_JIS": a double-byte
// text is cut between its characters, and names of one encoding are one.
TEST(EncodingNames, MatchInAsciiCaseInATurkishLocale) {
  vntest::TurkishCtype tr;
  if (!tr.ok()) GTEST_SKIP() << tr.why();
  const unsigned char sjis[] = {0x83, 0x41, 0x83, 0x41};   // two characters, "A" a trail byte
  for (const char* name : {"SHIFT_JIS", "shift_jis", "Shift_Jis", "SJIS", "sjis"})
    EXPECT_EQ(2u, Named(name).Cut(sjis, sizeof sjis, 3)) << name;

  const struct {
    const char* a;
    const char* b;
  } same[] = {{"KOI8-R", "koi8-r"},
              {"ISO-8859-1", "iso-8859-1"},
              {"WINDOWS-1251", "windows-1251"},
              {"cp1251", "CP1251"},
              {"UTF-16LE", "utf-16le"}};
  for (const auto& c : same) EXPECT_TRUE(Named(c.a).SameAs(Named(c.b))) << c.a << " " << c.b;
  EXPECT_FALSE(Named("KOI8-R").SameAs(Named("koi8-u")));
  EXPECT_TRUE(Named("utf-8").IsUtf8());
  EXPECT_EQ(3u, Named("UTF-8").Mark().size());
  EXPECT_TRUE(Named("ucs-2be").Wide());
}
