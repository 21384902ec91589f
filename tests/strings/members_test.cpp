// Standard members: sources inside the string, find, compare, sharing rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// Reads the shared count behind the count pointer, or gives 0 where the string has none, so tests
// can check how many strings hold one body.
uint64_t Count(const stringEx& s) { return s._count_ptr() ? *s._count_ptr() : 0; }

// Each edit is also run on a std::string copy of the text, with its source
// copied first: the result must be the same.
struct SelfSourceCase {
  // Label added to every failure message of the case.
  const char* name;
  // Starting text; it is also the literal that the borrowed run attaches to.
  const char* text;
  std::function<void(stringEx&)> edit;
  // Expected text. For example, "replace(1,1, itself)" on "xyz" puts the whole "xyz" in place of
  // the 'y', giving "x" + "xyz" + "z" = "xxyzz".
  const char* want;
};

// Each case runs three times: on an owned string, on one that shares its body with another holder,
// and on a string borrowed from the literal through attach.
TEST(SourceInside, GivesTheResultOfACopy) {
  const SelfSourceCase cases[] = {
      {"insert own [1,3) at 2", "abcd", [](stringEx& s) { s.insert(2, s, 1, 2); }, "abbccd"},
      {"insert own all at 0", "ab", [](stringEx& s) { s.insert(0, s); }, "abab"},
      {"insert own tail at 1", "abcdef", [](stringEx& s) { s.insert(1, s.c_str() + 4, 2); }, "aefbcdef"},
      {"replace(1,1, itself)", "xyz", [](stringEx& s) { s.replace(1, 1, s, 0, stringEx::npos); }, "xxyzz"},
      {"replace shrinking", "abcdef", [](stringEx& s) { s.replace(0, 4, s, 4, 2); }, "efef"},
      {"replace source inside range", "abcdef", [](stringEx& s) { s.replace(1, 2, s, 2, 4); }, "acdefdef"},
      {"replace source after range", "abcdef", [](stringEx& s) { s.replace(0, 1, s.c_str() + 3, 3); }, "defbcdef"},
      {"replace source before range", "abcdef", [](stringEx& s) { s.replace(4, 1, s.c_str(), 3); }, "abcdabcf"},
      {"append itself", "ab", [](stringEx& s) { s.append(s); }, "abab"},
      {"+= itself", "xy", [](stringEx& s) { s += s; }, "xyxy"},
      {"append p, 10 past end", "abcdef", [](stringEx& s) { s.append(s.c_str() + 3, 10); }, "abcdefdef"},
      {"assign c_str()+2", "abcdef", [](stringEx& s) { s.assign(s.c_str() + 2); }, "cdef"},
      {"operator= c_str()+1", "abc", [](stringEx& s) { s = s.c_str() + 1; }, "bc"},
      {"assign own range", "abcdef", [](stringEx& s) { s.assign(s, 1, 3); }, "bcd"},
      {"assign slice of own body", "abcdef", [](stringEx& s) { s.assign(s.slice(2, 2)); }, "cd"},
      {"append slice of own body", "abcdef", [](stringEx& s) { s.append(s.slice(4)); }, "abcdefef"},
  };
  for (const SelfSourceCase& c : cases) {
    stringEx s(c.text);
    c.edit(s);
    EXPECT_STREQ(c.want, s.c_str()) << c.name;
    // The size must match too, so a result that is only cut short by an early zero still fails.
    EXPECT_EQ(strlen(c.want), s.size()) << c.name;
    // the same on a shared and on a borrowed body
    stringEx shared(c.text), other(shared);
    // Editing a sharer must split off a private body before it reads its own source.
    c.edit(shared);
    EXPECT_EQ(0, shared.compare(c.want)) << c.name << " (shared)";
    // The other holder must still see the text from before the edit.
    EXPECT_STREQ(c.text, other.c_str()) << c.name << " (other holder)";
    // attach borrows c.text, so the edit must copy the text into a body of its own rather than
    // write into the literal.
    stringEx borrowed = stringEx::attach(c.text);
    c.edit(borrowed);
    EXPECT_EQ(0, borrowed.compare(c.want)) << c.name << " (borrowed)";
  }
}

TEST(SourceInside, MovedBodyStillReadsTheSource) {
  // large enough that the growth reallocates
  stringEx s(std::string(1000, 'a').c_str());
  // s is 1000 'a' then "XYZ", 1003 units; want below starts as a sharer of it.
  s.append("XYZ");
  stringEx want(s);
  // This append splits want from s, leaving want as the 1000 'a' followed by "XYZXYZ".
  want.append("XYZ");
  // The source is s's own last three units, so growth may move the body; the units must be read
  // before the old block is let go.
  s.append(s.c_str() + 1000, 3);
  EXPECT_EQ(want, s);
  // The source runs to the terminator, so "XYZ" is inserted at the front.
  s.insert(0, s.c_str() + s.size() - 3);
  EXPECT_EQ(0, s.compare(0, 6, "XYZaaa"));
}

TEST(SharingRules, SubstringAndAssign) {
  stringEx a("abcdef");
  // A substring of the whole text is a further holder of the same body: same data and a count of
  // 2.
  stringEx whole = a.substr(0, stringEx::npos);
  EXPECT_EQ(a.data(), whole.data());
  EXPECT_EQ(2u, Count(a));
  // Any other substring is a copy sized exactly, with no spare room.
  stringEx part = a.substr(1);
  EXPECT_NE(a.data(), part.data());
  EXPECT_EQ(6u, part.capacity());   // 5 units and the terminator
  stringEx ctor(a, 2, 2);
  EXPECT_STREQ("cd", ctor.c_str());
  // "cd" takes two units plus the terminator.
  EXPECT_EQ(3u, ctor.capacity());

  // a byte buffer shares a prefix
  const unsigned char ten[] = "0123456789";
  byteEx b(ten, 10);
  // A byte prefix needs no terminator, so it can share the body and keep only a shorter length.
  byteEx head = b.substr(0, 3);
  EXPECT_EQ(b.data(), head.data());
  EXPECT_EQ(3u, head.size());
  // Growing the shared prefix splits it off; b keeps its 10 bytes unchanged.
  head.append(ten, 1);
  EXPECT_NE(b.data(), head.data());
  EXPECT_EQ(10u, b.size());
  EXPECT_EQ(0, memcmp(b.data(), ten, 10));
  EXPECT_EQ(0, memcmp(head.data(), "0120", 4));
  byteEx mid(b, 4, 3);
  // Byte bodies have no terminator, so three units take exactly 3.
  EXPECT_EQ(3u, mid.capacity());
  // The count 100 is clipped to the 3 units left after position 7.
  b.assign(b, 7, 100);   // moves to the front in place
  EXPECT_EQ(3u, b.size());
  EXPECT_EQ(0, memcmp(b.data(), "789", 3));
}

TEST(SharingRules, AssignSizes) {
  stringEx s(5, 'x');
  EXPECT_EQ(6u, s.capacity());
  // Even an empty text gets a one-unit body holding just the terminator, unlike a default string.
  stringEx e("");
  EXPECT_EQ(1u, e.capacity());
  EXPECT_NE(nullptr, e.data());
  s = 'c';
  EXPECT_STREQ("c", s.c_str());
  EXPECT_EQ(6u, s.capacity());   // owned and large enough
  stringEx t;
  t = 'c';
  // A string with no body gets one sized for one unit and the terminator.
  EXPECT_EQ(2u, t.capacity());
  // Concatenating two empty strings still yields a counted body, held once.
  stringEx empty2 = stringEx() + stringEx();
  EXPECT_EQ(1u, empty2.capacity());
  EXPECT_EQ(1u, Count(empty2));
  stringEx sum = stringEx("ab") + stringEx("cde");
  // Five units plus the terminator, with no growth rounding.
  EXPECT_EQ(6u, sum.capacity());
  EXPECT_STREQ("abcde", sum.c_str());
  wstringEx wsum = L"ab" + wstringEx(L"c");
  EXPECT_STREQ(L"abc", wsum.c_str());
  EXPECT_EQ(7u, wsum.capacity());   // copy of L"ab" (3), then grown: 4 | 7
  // A single unit on the left of + is accepted too.
  EXPECT_STREQ("xab", ('x' + stringEx("ab")).c_str());
  EXPECT_STREQ("abx", (stringEx("ab") + "x").c_str());
}

// Each edit runs on "abcdef" in both classes; for example "replace grow" turns it into
// "a12345def".
TEST(Members, EditsMatchTheStandardString) {
  struct Case {
    const char* name;
    std::function<void(stringEx&)> ours;
    std::function<void(std::string&)> std_;
  };
  const Case cases[] = {
      {"insert fill", [](stringEx& s) { s.insert(2, 3, 'z'); }, [](std::string& s) { s.insert(2, 3, 'z'); }},
      {"insert p", [](stringEx& s) { s.insert(6, "++"); }, [](std::string& s) { s.insert(6, "++"); }},
      {"erase mid", [](stringEx& s) { s.erase(1, 3); }, [](std::string& s) { s.erase(1, 3); }},
      {"erase tail", [](stringEx& s) { s.erase(4); }, [](std::string& s) { s.erase(4); }},
      {"erase clipped", [](stringEx& s) { s.erase(5, 100); }, [](std::string& s) { s.erase(5, 100); }},
      {"replace grow", [](stringEx& s) { s.replace(1, 2, "12345"); }, [](std::string& s) { s.replace(1, 2, "12345"); }},
      {"replace shrink", [](stringEx& s) { s.replace(0, 5, "Q"); }, [](std::string& s) { s.replace(0, 5, "Q"); }},
      {"replace fill", [](stringEx& s) { s.replace(2, 1, 4, '#'); }, [](std::string& s) { s.replace(2, 1, 4, '#'); }},
      {"resize up", [](stringEx& s) { s.resize(10, '.'); }, [](std::string& s) { s.resize(10, '.'); }},
      {"resize down", [](stringEx& s) { s.resize(2); }, [](std::string& s) { s.resize(2); }},
      {"pop_back", [](stringEx& s) { s.pop_back(); }, [](std::string& s) { s.pop_back(); }},
      {"append fill", [](stringEx& s) { s.append(3, '!'); }, [](std::string& s) { s.append(3, '!'); }},
      {"append range", [](stringEx& s) { s.append(stringEx("wxyz"), 1, 2); }, [](std::string& s) { s.append("wxyz", 1, 2); }},
      {"iterator erase", [](stringEx& s) { s.erase(s.begin() + 1, s.begin() + 3); },
       [](std::string& s) { s.erase(s.begin() + 1, s.begin() + 3); }},
      {"iterator insert", [](stringEx& s) { s.insert(s.begin() + 2, 'I'); },
       [](std::string& s) { s.insert(s.begin() + 2, 'I'); }},
      {"iterator replace", [](stringEx& s) { s.replace(s.begin(), s.begin() + 2, "RR"); },
       [](std::string& s) { s.replace(s.begin(), s.begin() + 2, "RR"); }},
  };
  for (const Case& c : cases) {
    stringEx ours("abcdef");
    std::string theirs("abcdef");
    c.ours(ours);
    c.std_(theirs);
    EXPECT_STREQ(theirs.c_str(), ours.c_str()) << c.name;
    EXPECT_EQ(theirs.size(), ours.size()) << c.name;
  }
  const std::string src("12");
  // The iterator-range members are traced by hand: "12", then "1212", then "112212" after the
  // insert at 1, then "1212212" after the replace of [0,1).
  stringEx r(src.begin(), src.end());
  r.append(src.begin(), src.end());
  r.insert(r.cbegin() + 1, src.begin(), src.end());
  r.replace(r.cbegin(), r.cbegin() + 1, src.begin(), src.end());
  std::string sr(src.begin(), src.end());
  sr.append(src.begin(), src.end());
  sr.insert(sr.begin() + 1, src.begin(), src.end());
  sr.replace(sr.begin(), sr.begin() + 1, src.begin(), src.end());
  EXPECT_STREQ(sr.c_str(), r.c_str());
  // An empty source range makes replace a plain erase of the first two units, leaving "12212".
  r.replace(r.cbegin(), r.cbegin() + 2, src.end(), src.end());   // empty range: erase
  EXPECT_STREQ(sr.substr(2).c_str(), r.c_str());

  stringEx s("abc");
  // insert returns an iterator to the inserted unit, here index 1.
  auto it = s.insert(s.cbegin() + 1, 'X');
  EXPECT_EQ(1, it - s.begin());
  // Erasing at cend removes nothing and returns end.
  stringEx::iterator e = s.erase(s.cend());
  EXPECT_EQ(s.end(), e);
  EXPECT_STREQ("aXbc", s.c_str());
}

TEST(Members, Find) {
  // The text is 8 units long, so 8 is its end position.
  const stringEx s("abcabcab");
  struct Case {
    size_t got, want;
  };
  const Case cases[] = {
      {s.find("bc"), 1},
      {s.find("bc", 2), 4},
      {s.find("abx"), stringEx::npos},
      {s.find("", 8), 8},
      {s.find("", 9), stringEx::npos},
      {s.find('c', 6), stringEx::npos},
      {s.find("ab", 6), 6},
      {s.rfind("ab"), 6},
      {s.rfind("ab", 5), 3},
      {s.rfind(""), 8},
      {s.rfind('a', 0), 0},
      {s.rfind("abcabcabc"), stringEx::npos},
      {s.find_first_of("cx"), 2},
      {s.find_first_of(""), stringEx::npos},
      {s.find_first_not_of("ab"), 2},
      {s.find_first_not_of("", 3), 3},
      {s.find_last_of("c"), 5},
      {s.find_last_of("c", 4), 2},
      {s.find_last_not_of("b"), 6},
      {stringEx().find_last_of("a"), stringEx::npos},
      {stringEx().find_last_not_of(""), stringEx::npos},
  };
  // The index in the message identifies the failing case.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].want, cases[i].got) << "case " << i;
  // Wide units above the byte range are found as whole units: the second euro sign is at 2.
  wstringEx w(L"\u20ACx\u20AC");
  EXPECT_EQ(2u, w.find(wchar_t(0x20AC), 1));
}

TEST(Members, Compare) {
  const char a[] = {'a', 0};
  const char e9[] = {char(0xE9), 0};
  // Signed, 0xE9 would sort before 'a'; compared as unsigned bytes, 0x61 is less.
  EXPECT_EQ(-1, stringEx(a).compare(stringEx(e9)));   // bytes compare unsigned
  EXPECT_EQ(1, stringEx("abd").compare("abc"));
  EXPECT_EQ(-1, stringEx("ab").compare("abc"));
  EXPECT_EQ(0, stringEx("xabcx").compare(1, 3, "abc"));
  // Both sides compare the range [1,4), "abc" against "abc".
  EXPECT_EQ(0, stringEx("xabcx").compare(1, 3, stringEx("zabc"), 1, 3));
  stringEx s("abc");
  stringEx pre = s.slice(0, 2);
  EXPECT_EQ(-1, pre.compare(s));   // same memory: lengths only
  EXPECT_LT(wstringEx(L"a").compare(wstringEx(L"b")), 0);
  EXPECT_TRUE(stringEx("a") < stringEx("b"));
  EXPECT_TRUE(stringEx("a") == "a");
  EXPECT_TRUE("b" != stringEx("a"));
  EXPECT_TRUE(stringEx("b") >= stringEx("a"));
}

TEST(Members, CopyToSwapBack) {
  stringEx s("hello");
  char buf[4];
  // With room for 4, at most 3 units from position 1 are copied and a zero is written after them.
  EXPECT_EQ(3u, s.copy_to(buf, sizeof(buf), 1));
  EXPECT_STREQ("ell", buf);
  // Room for one holds only the terminator: nothing is copied.
  EXPECT_EQ(0u, s.copy_to(buf, 1));
  EXPECT_STREQ("", buf);
  buf[0] = 'q';
  // With no room, the buffer is not written at all.
  EXPECT_EQ(0u, s.copy_to(buf, 0));
  EXPECT_EQ('q', buf[0]);

  stringEx t("world");
  const char* sd = s.data();
  s.swap(t);
  // swap exchanges bodies, so t now holds the block s had.
  EXPECT_EQ(sd, t.data());
  EXPECT_STREQ("world", s.c_str());
  const stringEx& cs = s;
  EXPECT_EQ('d', cs.back());
  EXPECT_EQ('w', cs[0]);
  std::string rev(cs.rbegin(), cs.rend());
  EXPECT_EQ("dlrow", rev);
}

}  // namespace

// ---- positions past the end ------------------------------------------------------
// One rule for every position argument: a position past the end counts as
// the end. Checked for the three classes, on an owned and a borrowed body.
namespace {

template <class S>
S Units(const char* ascii) {
  S s;
  for (; *ascii; ++ascii) s.push_back(typename S::value_type(*ascii));
  return s;
}

template <class S>
std::string Ascii(const S& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) r += char(s.data()[i]);
  return r;
}

template <class S>
void PositionsPastTheEndCountAsTheEnd() {
  typedef typename S::value_type U;
  const S abc = Units<S>("abc");
  const S xy = Units<S>("xy");
  // npos - 1 and npos make any position-plus-count sum overflow, so clipping must not rely on that
  // addition.
  const size_t far[] = {4, 5, 1000, S::npos - 1, S::npos};
  for (const size_t p : far) {
    SCOPED_TRACE(p);
    // Each read runs on the owned text and on a borrowed view of the same three units.
    for (const S& src : {abc, S::attach_n(abc.data(), 3)}) {
      EXPECT_EQ("", Ascii(src.substr(p, 2)));
      EXPECT_EQ("", Ascii(src.substr(p)));
      EXPECT_EQ(0u, src.slice(p).size());
      EXPECT_EQ(0u, src.slice(p, 2).size());
      EXPECT_EQ("", Ascii(S(src, p, 2)));
      EXPECT_EQ(0u, src.compare(p, 2, S()));
      // An empty piece compares below "xy", so the result is negative.
      EXPECT_GT(0, src.compare(p, 1, xy));
      EXPECT_LT(0, xy.compare(0, 2, src, p, 2));
      S t = xy;
      t.assign(src, p, 2);
      EXPECT_EQ("", Ascii(t));
      t = xy;
      t.append(src, p, 2);
      EXPECT_EQ("xy", Ascii(t));
      t = xy;
      t.insert(1, src, p, 2);
      EXPECT_EQ("xy", Ascii(t));
      t = xy;
      t.replace(0, 1, src, p, 2);
      EXPECT_EQ("y", Ascii(t));
      t = xy;
      t.assign_borrowed(src, p, 2);
      EXPECT_EQ(0u, t.size());
    }
    // Edits aimed past the end act at the end: insert and replace append.
    S t = abc;
    t.insert(p, xy);
    EXPECT_EQ("abcxy", Ascii(t));
    t = abc;
    t.insert(p, xy.data(), 2);
    EXPECT_EQ("abcxy", Ascii(t));
    t = abc;
    t.insert(p, 2, U('z'));
    EXPECT_EQ("abczz", Ascii(t));
    t = abc;
    t.erase(p, 2);
    EXPECT_EQ("abc", Ascii(t));
    t = abc;
    t.replace(p, 2, xy);
    EXPECT_EQ("abcxy", Ascii(t));
    t = abc;
    t.replace(p, 2, xy.data(), 2);
    EXPECT_EQ("abcxy", Ascii(t));
    t = abc;
    t.replace(p, 2, 1, U('z'));
    EXPECT_EQ("abcz", Ascii(t));
    U buf[4] = {U('q'), U('q'), U('q'), U('q')};
    // Nothing is copied from past the end, but the terminator still goes into buf[0].
    EXPECT_EQ(0u, abc.copy_to(buf, 4, p));
    EXPECT_EQ(U(0), buf[0]);
    // The find family keeps its own answers.
    EXPECT_EQ(S::npos, abc.find(xy, p));
    // Past the end even an empty needle is not found, whereas at 3 it is.
    EXPECT_EQ(S::npos, abc.find(S(), p));
    EXPECT_EQ(S::npos, abc.find_first_of(xy, p));
  }
  // The end itself is a valid position.
  EXPECT_EQ("", Ascii(abc.substr(3)));
  EXPECT_EQ(3u, abc.find(S(), 3));
}

}  // namespace

TEST(Positions, PastTheEndCountAsTheEnd) {
  // The same rules are run for the narrow, wide and byte classes.
  PositionsPastTheEndCountAsTheEnd<stringEx>();
  PositionsPastTheEndCountAsTheEnd<wstringEx>();
  PositionsPastTheEndCountAsTheEnd<byteEx>();
}
