// The encoding table and the charset groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextConv/TextConv.h"
#include "iconv_ref.h"
#include "text_forms.h"

using namespace Vorn;

namespace {


// The walk from a default cursor must yield 95 entries in key order, then leave the cursor null
// with every output cleared, and begin again from the first entry on the next call.
TEST(EncTable, WalkYieldsAllRowsInKeyOrderThenRestarts) {
  EncTableCursor cur;
  stringEx name;
  EncInfo info;
  std::vector<std::string> names;
  std::vector<std::string> rtl;
  std::vector<EncInfo> infos;
  // The last call, the one that returns false, is the one that clears name and info; the checks
  // after the loop depend on that.
  while (TTextConv::EnumEncInfo(cur, name, info)) {
    names.push_back(S(name));
    infos.push_back(info);
    if (info.bRightToLeft) rtl.push_back(S(name));
  }
  // ASSERT stops the test on a wrong count, so the indexed reads below (names[i], names.back())
  // stay inside the vector.
  ASSERT_EQ(95u, names.size());
  EXPECT_TRUE(cur.IsNull());
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(0u, info.nCodePage);
  EXPECT_TRUE(info.strDescription.empty());
  EXPECT_FALSE(info.bRightToLeft);

  // The first three entries expected in table order, each with its code page, description and
  // right-to-left flag.
  const struct {
    const char* name;
    uint32_t cp;
    const char* desc;
    bool rtl;
  } head[] = {{"ANSI-Arabic", 1256, "Arabic - ANSI", true},
              {"ANSI-Baltic", 1257, "Baltic - ANSI", false},
              {"ANSI-CentralEuropean", 1250, "Central European - ANSI", false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(head[i].name, names[i]);
    EXPECT_EQ(head[i].cp, infos[i].nCodePage);
    EXPECT_EQ(head[i].desc, S(infos[i].strDescription));
    EXPECT_EQ(head[i].rtl, infos[i].bRightToLeft);
  }
  EXPECT_EQ("VISCII", names.back());
  // GetEncInfo takes the name by reference and may rewrite it, so a named variable is passed
  // rather than a temporary.
  stringEx euro("oem-multlingualLatinI+EuroSymbol");
  EXPECT_EQ("Multlingual Latin I + Euro symbol - OEM", S(TTextConv::GetEncInfo(euro).strDescription));
  // Each neighbour pair must compare strictly below zero under IMPL::CompareEncName, which shows
  // both the order and that no two names are equal under that comparison.
  for (size_t i = 1; i < names.size(); ++i)
    EXPECT_LT(IMPL::CompareEncName(stringEx(names[i - 1].c_str()), stringEx(names[i].c_str())), 0) << names[i];
  // rtl was filled during the walk, so this also checks that the right-to-left entries come in
  // table order.
  EXPECT_EQ((std::vector<std::string>{"ANSI-Arabic", "ANSI-Hebrew", "ISO-8859-6", "ISO-8859-8", "MacArabic",
                                      "MacHebrew", "OEM-Arabic", "OEM-Hebrew"}),
            rtl);

  // The cursor is null after the end, so this call starts over at the first entry.
  ASSERT_TRUE(TTextConv::EnumEncInfo(cur, name, info));
  EXPECT_EQ("ANSI-Arabic", S(name));

  // copies of a cursor share one position
  EncTableCursor copy = cur;
  // Position is shared: cur stands after entry 1, copy moves it past entry 2 (ANSI-Baltic), so
  // cur's own next call yields entry 3.
  ASSERT_TRUE(TTextConv::EnumEncInfo(copy, name, info));
  ASSERT_TRUE(TTextConv::EnumEncInfo(cur, name, info));
  EXPECT_EQ("ANSI-CentralEuropean", S(name));
}

TEST(EncTable, CodePagesAndNamesBothWays) {
  // A code page with no table entry falls back to "CP" plus its decimal value, so 12345 gives
  // "CP12345" and 0 gives "CP0".
  const struct {
    uint32_t cp;
    const char* name;
  } toName[] = {{437, "ASCII"},   {20127, "ANSI_x3.4-1968"}, {28594, "ISO-8859-10"}, {1200, "UCS-2"},
                {65001, "UTF-8"}, {874, "ANSI-Thai"},        {20866, "KOI8"},        {12345, "CP12345"},
                {0, "CP0"}};
  for (auto& c : toName) EXPECT_EQ(c.name, S(TTextConv::CPToEnc(c.cp))) << c.cp;

  // Case is ignored, and "CP" forms are read as digits after the prefix: no digits gives 0, "CP-1"
  // gives 4294967295 (minus one wrapped to unsigned 32 bits), the space in "Cp 936" is passed
  // over, and "CP1252abc" stops at the first non-digit.
  const struct {
    const char* name;
    uint32_t cp;
  } toCP[] = {{"utf-8", 65001},      {"cp1252", 1252},          {"CP", 0},
              {"CPxyz", 0},          {"CP-1", 4294967295u},      {"ISO-8859-10", 28594},
              {"koi8-R", 20866},     {"ansi_X3.4-1968", 20127}, {"Cp 936", 936},
              {"CP1252abc", 1252},   {"gb18030", 54936}};
  for (auto& c : toCP) EXPECT_EQ(c.cp, TTextConv::EncToCP(stringEx(c.name))) << c.name;

  // An empty name, and an unknown name without the CP prefix, both throw tconvExp with code 1 and
  // a message that ends with the name.
  for (const char* bad : {"", "latin1"}) {
    try {
      TTextConv::EncToCP(stringEx(bad));
      ADD_FAILURE() << bad;
    } catch (tconvExp& e) {
      EXPECT_EQ(1u, e.m_nCode);
      EXPECT_EQ(std::string("TTextConv::EncToCP - can't convert the encoding to codepage\n"
                            "  corresponding mapping doesn't exist\n"
                            "  encoding name = ") +
                    bad,
                S(e.m_strMsg));
    }
  }

  // A CP form is replaced by the table's name for its code page ("cp936" becomes "GBK"), while a
  // name the table holds keeps the caller's spelling.
  stringEx n("cp936");
  EXPECT_EQ(936u, TTextConv::GetEncInfo(n).nCodePage);
  EXPECT_EQ("GBK", S(n));
  n = "koi8-r";
  EXPECT_EQ("Russian - KOI8-R", S(TTextConv::GetEncInfo(n).strDescription));
  EXPECT_EQ("koi8-r", S(n));
  // A code page with no entry throws code 2 and leaves the argument as it was.
  n = "CP99999";
  try {
    TTextConv::GetEncInfo(n);
    ADD_FAILURE();
  } catch (tconvExp& e) {
    EXPECT_EQ(2u, e.m_nCode);
    EXPECT_EQ("TTextConv::GetEncInfo - can't retrieve the encoding's infomation\n"
              "  encoding doesn't exist\n"
              "  encoding name = CP99999",
              S(e.m_strMsg));
  }
  EXPECT_EQ("CP99999", S(n));
}

// The mark the listing shows for a name that no converter here serves.
const char kUnsupported[] = " (unsupported here)";

// True only when the description is strictly longer than the mark and ends with it, so a
// description that is just the mark does not count.
bool MarkedUnsupported(const EncInfo& info) {
  const std::string d = S(info.strDescription), m = kUnsupported;
  return d.size() > m.size() && d.compare(d.size() - m.size(), m.size(), m) == 0;
}

// What kov does with a name: a converter from the factory, or none; a text
// that every encoding of the table holds reads back as it was.
TEST(EncTable, EveryListedNameRoundTripsOrIsMarkedUnsupported) {
  // Only ASCII letters, digits, space, period and newline, so every encoding in the table can hold
  // this text.
  const wstringEx text(L"Kov 0-9 az AZ.\n");
  EncTableCursor cur;
  stringEx name;
  EncInfo info;
  std::vector<std::string> unsupported;
  while (TTextConv::EnumEncInfo(cur, name, info)) {
    bool last = false;
    // The third argument receives whether no converter serves the name, and it must agree with the
    // mark in the listing.
    CRefPtr<TTextConv> c = TTextConv::Create(0, name, &last);
    EXPECT_EQ(MarkedUnsupported(info), last) << S(name) << ": " << S(info.strDescription);
    if (last) {
      unsupported.push_back(S(name));
      continue;
    }
    // Encoding and then decoding must give back exactly the original text.
    EXPECT_TRUE(c->MBtoWC(c->WCtoMB(text)) == text) << S(name);
  }
  // neither the C library's iconv nor ICU 72 has these code pages under any name
  EXPECT_EQ((std::vector<std::string>{"MacArabic", "MacCroatian", "MacHebrew", "MacIceland", "MacRomania",
                                      "MacThai"}),
            unsupported);
}

// A name the converters know only under another name reaches that name's
// code page: Mac OS Ukrainian is the C library's MACUKRAINIAN. It is ICU's
// Mac Cyrillic (which took the Ukrainian letters in) but for 0xFF: the
// currency sign there, where Mac Cyrillic later put the euro.
TEST(EncTable, MacUkraineReadsAsItsCodePage) {
  // All 128 bytes from 0x80 to 0xFF, one each, so that each decodes to exactly one character in a
  // single-byte code page.
  std::string high;
  for (int b = 0x80; b < 0x100; ++b) high += char(b);
  const stringEx bytes(high.data(), high.size());
  for (const char* name : {"MacUkraine", "CP10017"}) {
    // The flag starts as true, so ASSERT_FALSE proves that Create wrote it.
    bool last = true;
    CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx(name), &last);
    ASSERT_FALSE(last) << name;
    const wstringEx got = c->MBtoWC(bytes);
    std::u32string ref;
    ASSERT_TRUE(RefDecode("MACUKRAINIAN", high, ref));
    ASSERT_EQ(128u, ref.size());
    ASSERT_EQ(128u, got.size()) << name;
    for (size_t i = 0; i < 128; ++i) EXPECT_EQ(uint32_t(ref[i]), uint32_t(got[i])) << name << " " << i + 0x80;
    // The index is the byte minus 0x80: 0xA2 gives index 34, which must be U+0490, and 0xFF gives
    // index 127, which must be U+00A4.
    EXPECT_EQ(0x490u, uint32_t(got[0xA2 - 0x80]));
    EXPECT_EQ(0xA4u, uint32_t(got[0xFF - 0x80]));
    EXPECT_TRUE(c->WCtoMB(got) == bytes) << name;
    if (!CTextLibIcu::IsLibLoadable()) continue;
    CTextLibIcu mac{stringEx("x-mac-cyrillic")};
    const wstringEx later = mac.MBtoWC(bytes);
    ASSERT_EQ(128u, later.size());
    // Every index except 127 (byte 0xFF) must agree with ICU's Mac Cyrillic, which reads that byte
    // as the euro sign.
    for (size_t i = 0; i < 127; ++i) EXPECT_EQ(uint32_t(later[i]), uint32_t(got[i])) << name << " " << i + 0x80;
    EXPECT_EQ(0x20ACu, uint32_t(later[127]));
  }
}

// The dated names of Big5-HKSCS are served by the C library's BIG5-HKSCS,
// whose table holds the codes of every edition (0x8840 of the first, row
// 0x87 of the later ones): every code it reads, each read as it reads it,
// and the codes that are Big5's too as HKSCS has them (0xF9FE is U+FFED,
// not Big5's U+2593), none read as the code page 950 they are listed under.
TEST(EncTable, TheDatedHkscsNamesReadAsHkscs) {
  // Strict iconv is the reference. The loops try every lead from 0x81 to 0xFE with every trail
  // from 0x40 to 0xFE and keep each two-byte code it decodes, each followed by a newline.
  IConvStrict ref("BIG5-HKSCS");
  ASSERT_TRUE(ref.Usable());
  std::string all;
  for (int lead = 0x81; lead < 0xFF; ++lead)
    for (int trail = 0x40; trail < 0xFF; ++trail) {
      const char code[2] = {char(lead), char(trail)};
      std::u32string one;
      if (ref.Decode(std::string(code, 2), one)) all.append(code, 2).append("\n");
    }
  std::u32string want;
  ASSERT_TRUE(ref.Decode(all, want));
  // Each kept code adds at least two characters (its own and the newline), so this bound rejects a
  // reference that reads far fewer codes than expected.
  ASSERT_GT(want.size(), 18000u * 2);
  const stringEx text(all.data(), all.size());
  for (const char* name : {"BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "big5-hkscs:2004"}) {
    bool last = true;
    CRefPtr<TTextConv> c = TTextConv::Create(0, stringEx(name), &last);
    ASSERT_FALSE(last) << name;
    wstringEx got;
    // MBtoWCExact must accept the whole text, and its result must match the reference character
    // for character.
    ASSERT_TRUE(c->MBtoWCExact(got, text)) << name;
    EXPECT_TRUE(U(got) == want) << name;
    // Codes from the first edition, from row 0x87, and one shared with Big5; each must decode to
    // the given character and encode back to the same two bytes.
    const struct {
      const char* bytes;
      char32_t ch;
    } codes[] = {{"\x88\x40", U'\x31C0'}, {"\x87\x40", U'\x43F0'}, {"\xF9\xFE", U'\xFFED'}};
    for (const auto& k : codes) {
      wstringEx w;
      ASSERT_TRUE(c->MBtoWCExact(w, stringEx(k.bytes))) << name << " " << HexBytes(stringEx(k.bytes));
      EXPECT_TRUE(U(w) == std::u32string(1, k.ch)) << name << " " << HexBytes(stringEx(k.bytes));
      stringEx back;
      EXPECT_TRUE(c->WCtoMBExact(back, w, nullptr)) << name;
      EXPECT_EQ(k.bytes, S(back)) << name;
    }
    // the code page stays the table's
    EXPECT_EQ(950u, TTextConv::EncToCP(stringEx(name)));
    // ICU, where iconv is not to be had, serves them as its Big5-HKSCS too
    if (!CTextLibIcu::IsLibLoadable()) continue;
    // ICU is opened with the dated name itself.
    CTextLibIcu icu{stringEx(name)};
    EXPECT_TRUE(U(icu.MBtoWC(stringEx("\xF9\xFE"))) == U"\xFFED") << name;
  }
}

TEST(CharsetGroups, WalkYieldsTheGroupsInOrderThenRestarts) {
  const char* const expected[] = {"Unicode Charset",     "Standard English",   "West European", "Central and East European",
                                  "South European",      "North European",     "Cyrillic",      "Greek",
                                  "Arabic",              "Hebrew",             "Simplified Chinese",
                                  "Traditional Chinese", "Korean",             "Japanese",      "Thai",
                                  "Vietnamese",          "GB Special",         "CJK Charset"};
  CharsetGroupCursor cur;
  CharsetGroup g;
  size_t i = 0;
  while (TTextConv::EnumCharsetGroup(cur, g)) {
    // Guards the index into expected, so an extra group fails the test instead of reading past the
    // array.
    ASSERT_LT(i, 18u);
    EXPECT_EQ(expected[i], S(g.strName));
    // Only positions 2 through 15 (West European to Vietnamese) are symmetric, and a symmetric
    // group keeps setTo empty.
    EXPECT_EQ(i >= 2 && i <= 15, g.bSymmetric) << expected[i];
    if (g.bSymmetric) {
      EXPECT_TRUE(g.setTo.empty());
    }
    ++i;
  }
  // After the end, the cursor is null and the group's fields are cleared, as in the table walk.
  EXPECT_EQ(18u, i);
  EXPECT_TRUE(cur.IsNull());
  EXPECT_TRUE(g.strName.empty() && g.setFrom.empty() && g.setTo.empty() && !g.bSymmetric);
  // sets are unique ignoring case and hold names of the table
  const CharsetGroups& all = TTextConv::GetCharsetGroups();
  // GetCharsetGroups is indexed in walk order. Position 16 is GB Special, and position 10
  // (Simplified Chinese) finds "euc-cn" in lower case.
  EXPECT_EQ(21u, all[16].setFrom.size());
  EXPECT_EQ(1u, all[10].setFrom.count(stringEx("euc-cn")));
  // Every name in any from-set or to-set must be a key of the encoding table.
  for (const CharsetGroup& grp : all)
    for (const EncNameSet* set : {&grp.setFrom, &grp.setTo})
      for (const stringEx& name : *set) EXPECT_EQ(1u, TTextConv::GetEncTable().count(name)) << S(name);
  ASSERT_TRUE(TTextConv::EnumCharsetGroup(cur, g));
  EXPECT_EQ("Unicode Charset", S(g.strName));
}

TEST(CharsetGroups, CompatibilityAndTheAdmittingGroup) {
  // Names need not be in the table ("XYZ" to UTF-8 goes through Unicode Charset), and the same
  // name on both sides is not enough: ANSI-Cyrillic to itself and XYZ to XYZ fail, while UTF-8 and
  // C to themselves pass.
  const struct {
    const char* from;
    const char* to;
    const char* group;  // null: not compatible
  } cases[] = {
      {"ISO-8859-1", "ISO-8859-15", "West European"},  {"ISO-8859-15", "ISO-8859-1", "West European"},
      {"GBK", "GB18030", "Unicode Charset"},           {"GBK", "GB2312", "Simplified Chinese"},
      {"ISO-8859-9", "ISO-8859-3", "South European"},  {"ISO-8859-9", "ISO-8859-1", "West European"},
      {"KOI8-R", "GBK", "GB Special"},                 {"EUC-JP", "GBK", "GB Special"},
      {"BIG5", "GBK", "CJK Charset"},                  {"BIG5", "GB2312", nullptr},
      {"UTF-8", "ISO-8859-1", nullptr},                {"UCS-2", "ISO-8859-1", nullptr},
      {"iso-8859-1", "utf-8", "Unicode Charset"},      {"ASCII", "KOI8-R", "Standard English"},
      {"C", "XYZ", "Standard English"},                {"XYZ", "UTF-8", "Unicode Charset"},
      {"XYZ", "XYZ", nullptr},                         {"UTF-8", "UTF-8", "Unicode Charset"},
      {"C", "C", "Standard English"},                  {"ANSI-Cyrillic", "ANSI-Cyrillic", nullptr},
      {"ANSI-Cyrillic", "KOI8-R", nullptr},            {"cp1252", "ISO-8859-1", "West European"},
      {"CP936", "GBK", "Simplified Chinese"},          {"CPxyz", "UTF-8", "Unicode Charset"},
  };
  for (auto& c : cases) {
    // The preset value shows whether the call wrote the group: it does so only on success.
    stringEx group("unchanged");
    bool ok = TTextConv::IsCompatibleEnc(stringEx(c.from), stringEx(c.to), &group);
    EXPECT_EQ(c.group != nullptr, ok) << c.from << " -> " << c.to;
    EXPECT_EQ(c.group ? c.group : "unchanged", S(group)) << c.from << " -> " << c.to;
    // A null group pointer must not change the result.
    EXPECT_EQ(ok, TTextConv::IsCompatibleEnc(stringEx(c.from), stringEx(c.to), nullptr));
  }

  // The code page form: 99999, which has no entry, still reaches UTF-8 through Unicode Charset,
  // and 28594 to itself passes through North European.
  const struct {
    uint32_t from, to;
    const char* group;
  } cps[] = {{1252, 28591, "West European"},
             {28594, 28594, "North European"},
             {65001, 1252, nullptr},
             {99999, 65001, "Unicode Charset"}};
  for (auto& c : cps) {
    stringEx group("unchanged");
    EXPECT_EQ(c.group != nullptr, TTextConv::IsCompatibleCP(c.from, c.to, &group)) << c.from;
    EXPECT_EQ(c.group ? c.group : "unchanged", S(group)) << c.from;
  }
}

}  // namespace
