// Values, string sets, reads, enumeration, comparison and search.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "envMgr/envMgr.h"
#include "registry/registry.h"
#include "registry_helpers.h"

using namespace Vorn;

namespace {

// Builds a RegStringList from literals for the table rows.
RegStringList List(std::initializer_list<const char*> l) {
  RegStringList r;
  for (auto s : l) r.push_back(stringEx(s));
  return r;
}

}  // namespace

TEST(RegistryValues, WriteReplaceDeleteAndMarking) {
  CFakeRegistry k;
  // Names compare case-insensitively but keep their first spelling. Writing "ALPHA" as a DWORD
  // replaces both the data and the type of "Alpha", still leaving one value that enumerates as
  // "Alpha".
  k.WriteValue("Alpha", stringEx("abc"), false);
  k.WriteValue("ALPHA", uint32_t(7));
  EXPECT_EQ(1u, k.GetValueCount());
  stringEx name;
  k.stValueName(0, name);
  EXPECT_STREQ("Alpha", name.c_str());
  EXPECT_EQ(uint32_t(T_DWORD), k.GetValueType("alpha"));

  uint32_t type;
  byteEx data;
  k.WriteValue("s", stringEx("abc"), true);
  // An expandable string read raw keeps type T_EXP_STR and stores its three characters with no
  // terminator.
  k.ReadRawValue("S", data, type);
  EXPECT_EQ(uint32_t(T_EXP_STR), type);
  EXPECT_EQ(Bytes({'a', 'b', 'c'}), data);
  k.WriteValue("", true);
  EXPECT_TRUE(k.ValueExists(""));

  k._NodePtr()->m_bModified = false;
  CTime before = k._NodePtr()->m_tmLastWrite;
  // Deleting a missing value neither marks the key nor changes its last-write time; deleting an
  // existing one marks it.
  k.DeleteValue("missing");
  EXPECT_FALSE(k.IsModified());
  EXPECT_EQ(before, k._NodePtr()->m_tmLastWrite);
  k.DeleteValue("s");
  EXPECT_TRUE(k.IsModified());
  k._NodePtr()->m_bModified = false;
  k.WriteValue("", true);   // same bytes again still marks
  EXPECT_TRUE(k.IsModified());

  // Borrowed views given to a write are stored as owned copies.
  {
    // "name-and-data" sliced at 0..4 gives "name" and from 9 gives "data". The string is deleted
    // before the reads, so they only succeed if both writes stored copies.
    stringEx* big = new stringEx("name-and-data");
    k.WriteValue(big->slice(0, 4), big->slice(9).AsByteEx());
    k.CreateSubkey(big->slice(0, 4));
    delete big;
  }
  byteEx got;
  k.ReadValue("name", got);
  EXPECT_EQ(Bytes({'d', 'a', 't', 'a'}), got);
  k.stValueName(k.GetValueCount() - 1, name);
  EXPECT_STREQ("name", name.c_str());
  EXPECT_TRUE(k.SubkeyExists("NAME"));

  CFakeRegistry e(k);
  // Closing the copy leaves it empty, so the lookup fails on it even though k still has the value.
  e.Close(false);
  EXPECT_FALSE(e.ValueExists("Alpha"));
}

TEST(RegistryValues, StringSetForms) {
  // The expected bytes show the layout: a 4-byte count (low byte first), then each string as a
  // 4-byte length and its bytes, with no terminators. For {"ab","c"}: 2, then 2,'a','b', then
  // 1,'c', 15 bytes in all. An empty list encodes to nothing.
  EXPECT_TRUE(EncodeStringSet(RegStringList()).empty());
  EXPECT_EQ(Bytes({1, 0, 0, 0, 0, 0, 0, 0}), EncodeStringSet(List({""})));
  EXPECT_EQ(Bytes({2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}),
            EncodeStringSet(List({"ab", "c"})));
  // The multi-string form writes each string followed by one 0 byte and adds no final extra 0:
  // "ab","","c" becomes a b 0 0 c 0.
  byteEx multi = StringSetToMultiSz(EncodeStringSet(List({"ab", "", "c"})));
  EXPECT_EQ(Bytes({'a', 'b', 0, 0, 'c', 0}), multi);

  // Each 0 byte ends a string. Trailing bytes with no 0 still form a last string, as with "abc",
  // and empty input yields an empty list.
  const struct {
    byteEx in;
    RegStringList out;
  } rows[] = {{Bytes({'a', 'b', 0, 0, 'c', 0}), List({"ab", "", "c"})},
              {Bytes({'a', 'b', 'c'}), List({"abc"})},
              {Bytes({'a', 0, 0}), List({"a", ""})},
              {Bytes({0}), List({""})},
              {byteEx(), RegStringList()}};
  for (auto& r : rows) {
    RegStringList got;
    DecodeStringSet(MultiSzToStringSet(r.in), got);
    EXPECT_EQ(r.out, got);
  }
  RegStringList got = List({"x"});
  // Decoding replaces the list's old contents, so the empty set clears {"x"}.
  DecodeStringSet(g_emptyStringSet, got);
  EXPECT_TRUE(got.empty());
  // Malformed data: nothing is read past its end.
  DecodeStringSet(Bytes({3, 0, 0, 0, 1, 0, 0, 0, 'a', 9, 0, 0, 0, 'b'}), got);
  EXPECT_EQ(List({"a"}), got);
}

TEST(RegistryRead, TypedReadsAndMismatch) {
  CFakeRegistry k;
  k.WriteValue("s", stringEx("text"), false);
  k.WriteValue("b", true);
  k.WriteValue("d", 2.5);
  k.WriteValue("q", uint64_t(1) << 40);
  k.WriteValue("w", uint32_t(9));
  k.WriteValue("blob", Bytes({1, 2}));
  k.WriteValue("set", List({"x", "y"}));
  // Eight bytes stored as a DWORD are read as a 4-byte value, giving 5 from the first four. One
  // byte stored as a QWORD reads as 5 with the upper bytes zero.
  k.WriteBinValue("long", "\x05\0\0\0\x07\0\0\0", 8, T_DWORD);
  k.WriteBinValue("short", "\x05", 1, T_QWORD);
  // Type 9 has no name, so later reads of this value fail with type mismatch.
  k.WriteRawValue("odd", Bytes({1}), 9);

  bool b = false;
  double d = 0;
  uint64_t q = 0;
  uint32_t w = 0;
  stringEx s;
  byteEx blob;
  RegStringList set;
  k.ReadValueEx("b", b);
  k.ReadValueEx("d", d);
  k.ReadValue("q", q);
  k.ReadValue("w", w);
  k.ReadValue("s", s, true);
  k.ReadValue("blob", blob);
  k.ReadValue("set", set);
  EXPECT_TRUE(b);
  EXPECT_EQ(2.5, d);
  EXPECT_EQ(uint64_t(1) << 40, q);
  EXPECT_EQ(9u, w);
  EXPECT_STREQ("text", s.c_str());
  EXPECT_EQ(Bytes({1, 2}), blob);
  EXPECT_EQ(List({"x", "y"}), set);
  // Text stored as raw bytes reads back as a terminated string.
  k.WriteRawValue("raw", byteEx(reinterpret_cast<const unsigned char*>("xyz!"), 3), T_STRING);
  k.ReadValue("raw", s, false);
  EXPECT_EQ(3u, strlen(s.c_str()));
  k.ReadValue("long", w);
  EXPECT_EQ(5u, w);
  k.ReadValue("short", q);   // short data: zero-filled, nothing read past it
  EXPECT_EQ(5u, q);

  // A string read as a DWORD throws code 11 and leaves w at 5 from the previous read.
  regExp e = Catch([&] { k.ReadValue("s", w); });
  EXPECT_EQ(11u, e.m_nCode);
  EXPECT_EQ("CFakeRegistry::ReadValue - value type missmatch\n"
            "  value name   = s\n"
            "  expect type  = T_DWORD\n"
            "  value's type = 1 (string)",
            Msg(e));
  EXPECT_EQ(5u, w);
  e = Catch([&] { k.ReadValueEx("odd", b); });
  EXPECT_NE(std::string::npos, Msg(e).find("CFakeRegistry::ReadValueEx - value type missmatch"));
  EXPECT_NE(std::string::npos, Msg(e).find("value's type = 9 (unknown)"));
  k.WriteRawValue("neg", byteEx(), 0xFFFFFFFF);
  // Type 0xFFFFFFFF is printed as signed, -1.
  EXPECT_NE(std::string::npos, Msg(Catch([&] { k.ReadValue("neg", s, false); })).find("= -1 (unknown)"));

  // Outputs after failures.
  Catch([&] { k.ReadValue("w", blob); });
  // After the failed reads the blob and list outputs come back empty, while the string output ends
  // with size 4, the size of the stored DWORD.
  EXPECT_TRUE(blob.empty());
  Catch([&] { k.ReadValue("w", s, false); });
  EXPECT_EQ(4u, s.size());
  Catch([&] { k.ReadValue("w", set); });
  EXPECT_TRUE(set.empty());

  // A missing value is reported by ReadInternalValue for typed reads and by ReadRawValue for byte
  // reads. GetValueType throws 0x13.
  e = Catch([&] { k.ReadValue("none", w); });
  EXPECT_EQ("CFakeRegistry::ReadInternalValue - failed found specified value\n  value name = none",
            Msg(e));
  e = Catch([&] { k.ReadValue("none", blob); });
  EXPECT_EQ("CFakeRegistry::ReadRawValue - failed found specified value\n  value name = none",
            Msg(e));
  e = Catch([&] { k.GetValueType("none"); });
  EXPECT_EQ(0x13u, e.m_nCode);
}

TEST(RegistryRead, DefaultsPathsAndExpansion) {
  setenv("VN_REG_TEST_VAR", "expanded", 1);
  CFakeRegistry k;
  k.WriteValue("e", stringEx("<$VN_REG_TEST_VAR>"), true);
  k.WriteValue("p", stringEx("<$VN_REG_TEST_VAR>"), false);
  k.CreateSubkey("sub").WriteValue("w", uint32_t(3));
  stringEx s;
  // Expansion happens only when the value was written as expandable and the read asks for it; the
  // plain string p stays unexpanded even with expand set.
  k.ReadValue("e", s, false);
  EXPECT_STREQ("<$VN_REG_TEST_VAR>", s.c_str());
  k.ReadValue("e", s, true);
  EXPECT_STREQ("<expanded>", s.c_str());
  k.ReadValue("p", s, true);
  EXPECT_STREQ("<$VN_REG_TEST_VAR>", s.c_str());

  const stringEx def("$VN_REG_TEST_VAR");
  const struct {
    bool defExp, expand;
    const char* want;
  } rows[] = {{true, true, "expanded"}, {true, false, "$VN_REG_TEST_VAR"},
              {false, true, "$VN_REG_TEST_VAR"}};
  // A missing value falls back to the default, which is expanded only when both defExp and expand
  // are true.
  for (auto& r : rows) {
    k.ReadValue("missing", s, def, r.defExp, r.expand);
    EXPECT_STREQ(r.want, s.c_str());
  }
  uint32_t w = 0;
  // Path reads fall back to the default when either the subkey or the value is missing, and an
  // empty path reads from k itself.
  k.ReadValue("sub", "w", w, uint32_t(1));
  EXPECT_EQ(3u, w);
  k.ReadValue("nosub", "w", w, uint32_t(1));
  EXPECT_EQ(1u, w);
  k.ReadValue("sub", "none", w, uint32_t(2));
  EXPECT_EQ(2u, w);
  k.ReadValue("", "none", w, uint32_t(4));
  EXPECT_EQ(4u, w);
  // A default covers only missing values: p exists as a string, so reading it as a DWORD still
  // throws 11.
  EXPECT_EQ(11u, Catch([&] { k.ReadValue("p", w, uint32_t(0)); }).m_nCode);
}

TEST(RegistryEnum, IndexCursorAndInfo) {
  CFakeRegistry k;
  stringEx name;
  // With no values, the reported max index is 0 minus 1 in 32 unsigned bits, 4294967295. With
  // three values it is 2.
  regExp e = Catch([&] { k.stValueName(0, name); });
  EXPECT_EQ(2u, e.m_nCode);
  EXPECT_EQ("CFakeRegistry::stValueName - out of index\n"
            "  max index       = 4294967295\n"
            "  specified index = 0",
            Msg(e));
  k.WriteValue("B", true);
  k.WriteValue("a", true);
  k.WriteValue("c", true);
  k.stValueName(2, name);
  EXPECT_STREQ("c", name.c_str());
  e = Catch([&] { k.stValueName(3, name); });
  EXPECT_NE(std::string::npos, Msg(e).find("max index       = 2\n  specified index = 3"));

  // A cursor walk that deletes what it was just given, and starts over.
  CFakeRegistry::ValueCursor cur;
  std::vector<std::string> seen;
  // The cursor yields names in case-insensitive order a, B, c, and deleting the name just returned
  // does not disturb the walk. At the end NextValue returns false, the cursor tests false and name
  // is cleared; the next call starts over at the first remaining name, B.
  while (k.NextValue(cur, name)) {
    seen.push_back(name.c_str());
    if (name == "a") k.DeleteValue("a");
  }
  EXPECT_EQ((std::vector<std::string>{"a", "B", "c"}), seen);
  EXPECT_TRUE(!cur);
  EXPECT_TRUE(name.empty());
  ASSERT_TRUE(k.NextValue(cur, name));
  EXPECT_STREQ("B", name.c_str());

  CFakeRegistry i;
  CFakeRegistry::KeyInfo info;
  // On an empty key every field is zero.
  i.QueryKeyInfo(info);
  EXPECT_EQ(0u, info.m_nValues + info.m_nSubkeys + info.m_nMaxValueLen + info.m_nMaxValueNameLen +
                    info.m_nMaxSubkeyLen);
  i.WriteValue("ab", uint32_t(1));
  i.WriteValue("abc", true);
  i.CreateSubkey("sub\\deeper\\x");
  i.QueryKeyInfo(info);
  // The longest value name is "abc" (3), and the largest data is the 4-byte DWORD. Only direct
  // subkeys count, so there is 1 subkey with name length 3 ("sub"), even though deeper keys exist.
  EXPECT_EQ(3u, info.m_nMaxValueNameLen);
  EXPECT_EQ(4u, info.m_nMaxValueLen);
  EXPECT_EQ(1u, info.m_nSubkeys);
  EXPECT_EQ(3u, info.m_nMaxSubkeyLen);
  // A missing subkey throws 13; for "sub" the info counts its one child, deeper.
  e = Catch([&] { i.GetSubkeyInfo("nope", info); });
  EXPECT_EQ(13u, e.m_nCode);
  EXPECT_EQ("CFakeRegistry::GetSubkeyInfo - specified subkey doesn't exist\n  subkey = nope", Msg(e));
  i.GetSubkeyInfo("sub", info);
  EXPECT_EQ(1u, info.m_nSubkeys);
}

TEST(RegistryEnum, BindingLimitAndComparison) {
  CFakeRegistry k;
  // A relative path is resolved against the working directory and "x/.." is folded away; an empty
  // path unbinds the key.
  k.SetFilePath("x/../reg.dat");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd) + "/reg.dat", k.GetFilePath().c_str());
  EXPECT_TRUE(k.IsFileBound());
  k.SetFilePath("");
  EXPECT_FALSE(k.IsFileBound());
  EXPECT_TRUE(k.GetFilePath().empty());
  // A limit of -1 restores 0x40000000, while 0 is kept as 0.
  k.SetSizeLimit(-1);
  EXPECT_EQ(0x40000000, k.GetSizeLimit());
  k.SetSizeLimit(0);
  EXPECT_EQ(0, k.GetSizeLimit());

  CFakeRegistry a, b;
  a.WriteValue("Name", uint32_t(1));
  b.WriteValue("nAME", uint32_t(1));
  // Names compare case-insensitively, and the second argument decides whether subkeys take part.
  EXPECT_TRUE(a.IsEqual(b, true));
  b.CreateSubkey("s");
  EXPECT_TRUE(a.IsEqual(b, false));
  EXPECT_FALSE(a.IsEqual(b, true));
  CFakeRegistry c;
  // The same four bytes under a different type do not compare equal.
  c.WriteBinValue("name", "\x01\0\0\0", 4, T_BLOB);
  EXPECT_FALSE(a.IsEqual(c, false));
  CFakeRegistry e1(CFakeRegistry::EmptyTag{}), e2(CFakeRegistry::EmptyTag{});
  // Two empty handles are equal, but an empty handle differs from a real empty key.
  EXPECT_TRUE(e1.IsEqual(e2, true));
  EXPECT_FALSE(e1.IsEqual(CFakeRegistry(), true));
  EXPECT_FALSE(e1.IsFileBound());
  // With a path, the subkey there is compared. A missing path matches only an empty handle, and an
  // empty path compares the key itself.
  EXPECT_TRUE(b.IsEqual("s", CFakeRegistry(), true));
  EXPECT_FALSE(b.IsEqual("missing", CFakeRegistry(), true));
  EXPECT_TRUE(b.IsEqual("missing", e1, true));
  EXPECT_EQ(a.IsEqual(b, true), a.IsEqual("", b, true));
}

TEST(RegistrySearch, WalkOrderAndPrefixes) {
  CFakeRegistry k;
  k.WriteValue("b", true);
  k.WriteValue("A", uint32_t(1));
  k.CreateSubkey("y").WriteValue("v", true);
  k.CreateSubkey("X").WriteValue("w", true);
  RegValuePaths vals;
  // Values are listed with their own key first, then each subkey's with a "name\" prefix, sorted
  // case-insensitively (A before b, X before y). Passing false keeps only the key's own values.
  k.EnumAllValues(vals, true, "");
  RegValuePaths want = {{"", "A"}, {"", "b"}, {"X\\", "w"}, {"y\\", "v"}};
  EXPECT_EQ(want, vals);
  vals.clear();
  k.EnumAllValues(vals, false, "");
  EXPECT_EQ(2u, vals.size());

  CFakeRegistry t;
  t.CreateSubkey("a\\c");
  t.CreateSubkey("b");
  RegKeyPaths keys;
  // The prefix is prepended to every path, and keys are listed depth-first: a, then a\c, then b.
  t.EnumAllSubkeys(keys, true, "R\\");
  EXPECT_EQ((RegKeyPaths{"R\\a", "R\\a\\c", "R\\b"}), keys);

  CFakeRegistry d;
  d.CreateSubkey("a\\b\\c");
  keys.clear();
  d.FindSubkey(keys, "c", true, false, true, "");
  EXPECT_EQ((RegKeyPaths{"a\\b\\c"}), keys);

  // The same tree linked at two paths is reported under each.
  CFakeRegistry l, shared;
  shared.WriteValue("z", true);
  l.LinkSubkey("p", shared);
  l.LinkSubkey("q", shared);
  vals.clear();
  // The shared key is visited once under each link, so the same value is reported twice.
  l.FindValue(vals, "z", 0xFFFFFFFF, true, false, true, "");
  EXPECT_EQ((RegValuePaths{{"p\\", "z"}, {"q\\", "z"}}), vals);
}

TEST(RegistrySearch, NameTests) {
  CFakeRegistry k;
  k.WriteValue("", true);
  k.WriteValue("xaby", uint32_t(1));
  k.WriteValue("abc", uint32_t(2));
  k.WriteValue("a\nb", stringEx("s"), false);
  // The key holds four values: "", "xaby", "abc" and "a\nb". kind selects plain, wildcard or regex
  // search, and the count is the number of matches.
  auto count = [&](int kind, const char* pat, bool icase, bool whole, uint32_t filter = 0xFFFFFFFF) {
    RegValuePaths v;
    switch (kind) {
      case 0: k.FindValue(v, pat, filter, false, icase, whole, ""); break;
      case 1: k.FindValueWildcard(v, pat, filter, false, icase, ""); break;
      default: k.FindValueRegex(v, pat, filter, false, icase, whole, false, ""); break;
    }
    return v.size();
  };
  const struct {
    int kind;
    const char* pat;
    bool icase, whole;
    size_t want;
  } rows[] = {
      {0, "", false, false, 4}, {0, "", true, false, 3},    {0, "", false, true, 1},
      {0, "", true, true, 1},   {0, "AB", true, false, 2},  {0, "AB", false, false, 0},
      {1, "*", false, false, 3}, {1, "a?c", false, false, 1}, {1, "A*", false, false, 0},
      {1, "A*", true, false, 2}, {1, "", false, false, 0},
      {2, "", false, true, 0},  {2, "(", false, true, 0},   {2, "^b", false, true, 1},
      {2, "B", false, true, 0}, {2, "B", true, true, 3},
  };
  // In the wildcard rows, "A*" ignoring case matches both abc and a\nb, so * also spans the
  // newline. An invalid regex such as "(" yields no matches instead of throwing.
  for (auto& r : rows)
    EXPECT_EQ(r.want, count(r.kind, r.pat, r.icase, r.whole)) << r.kind << " '" << r.pat << "'";
  // The type filter keeps only the two DWORD values, and T_NONE matches none of them.
  EXPECT_EQ(2u, count(0, "", false, false, T_DWORD));
  EXPECT_EQ(0u, count(0, "", false, false, T_NONE));
}

// Expansion mode 1 takes variables from the current environment store.
TEST(RegistryRead, ExpansionThroughTheEnvironmentStore) {
  // The store uses "${" and "}" as its delimiters. Mode 1 and the instance are reset before the
  // assertions, so a failed check leaves no state behind for other tests.
  CRefPtr<CEnvMgr> mgr(new CEnvMgr("${", "}"));
  mgr->WriteValue("VN_REG_STORE_VAR", "from store");
  CEnvMgr::SetInstance(mgr);
  CFakeRegistry k;
  k.WriteValue("e", stringEx("<${VN_REG_STORE_VAR}>"), true);
  stringEx s;
  g_nRegExpandMode = 1;
  k.ReadValue("e", s, true);
  g_nRegExpandMode = 0;
  CEnvMgr::SetInstance(CRefPtr<CEnvMgr>());
  EXPECT_STREQ("<from store>", s.c_str());
  k.ReadValue("e", s, true);   // mode 0: the process environment only
  EXPECT_STREQ("<${VN_REG_STORE_VAR}>", s.c_str());
}
