// Find and replace, replacing characters and runs of a set, trimming.
#include <gtest/gtest.h>

#include "strings/strings.h"

using namespace Vorn;

namespace {
// The largest size_t, used as a start position far past any text; the table expects it to find
// nothing and to leave the text unchanged.
const size_t kNone = size_t(-1);

// One row of a replace table: the start position pos, whether every match or only the first is
// replaced, the expected text, and the count the call must return.
struct ReplaceCase {
  const char* text;
  const char* find;
  const char* repl;
  size_t pos;
  bool all;
  const char* result;
  int64_t count;
};

// Both widths, in place and (for all = true) the copy form, which must leave
// the source alone.
void CheckReplace(const ReplaceCase& c, bool icase) {
  // One row drives up to four checks, so each failure names the row and whether case was ignored.
  SCOPED_TRACE(testing::Message() << c.text << " / " << c.find << " -> " << c.repl
                                  << " pos " << c.pos << (icase ? " nocase" : ""));
  stringEx s(c.text);
  EXPECT_EQ(c.count, icase ? s.FindReplaceNoCase(c.find, c.repl, c.pos, c.all)
                           : s.FindReplace(c.find, c.repl, c.pos, c.all));
  EXPECT_EQ(stringEx(c.result), s);
  // AppendCast widens the same narrow literals, so one row checks the wide forms against the same
  // count and result.
  wstringEx w, wr;
  w.AppendCast(c.text);
  wr.AppendCast(c.result);
  wstringEx wf, wp;
  wf.AppendCast(c.find);
  wp.AppendCast(c.repl);
  EXPECT_EQ(c.count, icase ? w.FindReplaceNoCase(wf, wp, c.pos, c.all)
                           : w.FindReplace(wf, wp, c.pos, c.all));
  EXPECT_EQ(wr, w);
  // The copy forms take no flag for a single replacement, so only rows with all set reach them.
  if (!c.all) return;
  // out starts with other text, so the check shows that the copy form replaces its contents and
  // does not append to them.
  stringEx src(c.text), out("old contents");
  EXPECT_EQ(c.count, icase ? src.FindReplaceNoCaseTo(out, c.find, c.repl, c.pos)
                           : src.FindReplaceTo(out, c.find, c.repl, c.pos));
  EXPECT_EQ(stringEx(c.result), out);
  EXPECT_EQ(stringEx(c.text), src);
  wstringEx wsrc, wout;
  wsrc.AppendCast(c.text);
  EXPECT_EQ(c.count, icase ? wsrc.FindReplaceNoCaseTo(wout, wf, wp, c.pos)
                           : wsrc.FindReplaceTo(wout, wf, wp, c.pos));
  EXPECT_EQ(wr, wout);
}
}  // namespace

TEST(SearchReplace, ExactTable) {
  // After a match, the search resumes past it: in "aaa" the match at 0 ends at 2, so one "aa" is
  // found and the result is "ba".
  const ReplaceCase cases[] = {
      {"abcabc", "bc", "X", 0, true, "aXaX", 2},
      {"abcabc", "bc", "X", 0, false, "aXabc", 1},
      {"aaa", "aa", "b", 0, true, "ba", 1},          // overlaps are not found
      {"aba", "a", "aa", 0, true, "aabaa", 2},       // inserted text is not searched
      {"aaa", "a", "", 0, true, "", 3},
      {"abab", "ab", "X", 1, true, "abX", 1},
      {"x-y-z", "-", "--", 0, false, "x--y-z", 1},
      {"a.b.c", ".", "::", 2, true, "a.b::c", 1},
      {"abc", "abc", "xyzxyz", 0, true, "xyzxyz", 1},
      {"abc", "d", "x", 0, true, "abc", 0},
      {"abc", "", "x", 0, true, "abc", 0},           // empty find: a full copy
      {"abc", "b", "x", 3, true, "abc", 0},          // pos at the end
      {"abc", "b", "x", kNone, true, "abc", 0},
      {"", "a", "x", 0, true, "", 0},
  };
  for (const ReplaceCase& c : cases) CheckReplace(c, false);
}

TEST(SearchReplace, NoCaseTable) {
  const ReplaceCase cases[] = {
      {"ABC", "b", "x", 0, true, "AxC", 1},
      {"aBcAbC", "BC", "-", 0, true, "a-A-", 2},
      {"Utf-8 utf-8", "UTF", "ascii", 0, false, "ascii-8 utf-8", 1},
      {"\xC4\xE4", "\xE4", "x", 0, true, "\xC4x", 1},  // bytes from 0x80 match themselves only
  };
  for (const ReplaceCase& c : cases) CheckReplace(c, true);
  // The wide form folds case beyond ASCII: the capital at the start matches the lower-case
  // pattern, so both words are replaced.
  wstringEx w(L"\x00C4rger \x00E4RGER");
  EXPECT_EQ(2, w.FindReplaceNoCase(L"\x00E4rger", L"x"));
  EXPECT_EQ(wstringEx(L"x x"), w);
}

TEST(SearchReplace, SourceKeptAndSelfReferences) {
  stringEx a("a/b/c");
  // b is copied from an owned a, and replacing in b must leave a as it was.
  a.make_own();
  stringEx b(a);
  EXPECT_EQ(2, b.FindReplace("/", "::"));
  EXPECT_EQ(stringEx("a/b/c"), a);
  EXPECT_EQ(stringEx("a::b::c"), b);

  stringEx s("ab");
  // The replacement is the string itself and is read as it was before the call: "b" becomes "ab",
  // giving "aab".
  EXPECT_EQ(1, s.FindReplace("b", s));
  EXPECT_EQ(stringEx("aab"), s);
  stringEx t("abab");
  // The find text is the whole string, so its single match replaces all of it.
  EXPECT_EQ(1, t.FindReplace(t, "x"));
  EXPECT_EQ(stringEx("x"), t);
  stringEx v("aXbXc");
  v.make_own();
  // The find text is a view of v's first X; it must still mean X after the first replacement, so
  // both X are found.
  EXPECT_EQ(2, v.FindReplace(v.slice(1, 1), "--"));   // a view into its own body
  EXPECT_EQ(stringEx("a--b--c"), v);

  stringEx src("a-b"), out;
  // The destination and the source are the same object.
  EXPECT_EQ(1, src.FindReplaceTo(src, "-", "+"));     // out is the source
  EXPECT_EQ(stringEx("a+b"), src);
  stringEx o("-");
  o.make_own();
  // The find text is a view into o, which is also the destination that receives the result.
  EXPECT_EQ(1, stringEx("a-b").FindReplaceTo(o, o.slice(0, 1), "+"));   // find inside out
  EXPECT_EQ(stringEx("a+b"), o);

  // a borrowed text is copied before it is changed
  static const char lit[] = "k=v";
  // The change must land in a body of borrowed's own, because lit is expected to keep its text.
  stringEx borrowed = stringEx::attach(lit);
  EXPECT_EQ(1, borrowed.FindReplace("=", ": "));
  EXPECT_EQ(stringEx("k: v"), borrowed);
  EXPECT_STREQ("k=v", lit);
}

TEST(SearchReplace, CopyFormsReserve) {
  // Each of the 100 'a' becomes "bb": 100 matches and 200 bytes.
  stringEx src(100, 'a'), out;
  EXPECT_EQ(100, src.FindReplaceTo(out, "a", "bb"));
  EXPECT_EQ(200u, out.size());
  stringEx same(100, 'a'), out2;
  // With no match, out2 still gets an equal text, and the pointer check shows it does not share
  // same's storage.
  same.FindReplaceTo(out2, "z", "y");
  EXPECT_EQ(same, out2);
  EXPECT_NE(same.data(), out2.data());
}

TEST(SearchReplace, Bytes) {
  // The data holds zero bytes, so the replace must follow the given length, not a terminator.
  const unsigned char raw[] = {1, 0, 2, 0, 3};
  byteEx b(raw, 5);
  const unsigned char z = 0, r[] = {9, 9};
  EXPECT_EQ(2, b.FindReplace(byteEx(&z, 1), byteEx(r, 2)));
  const unsigned char want[] = {1, 9, 9, 2, 9, 9, 3};
  EXPECT_EQ(byteEx(want, 7), b);
  byteEx c(raw, 5), out;
  // Starting at 2 skips the zero at index 1, so only the one at index 3 is removed, giving
  // {1,0,2,3}.
  EXPECT_EQ(1, c.FindReplace(byteEx(&z, 1), byteEx(), 2, true));
  EXPECT_EQ(0, c.FindReplace(byteEx(), byteEx(r, 1), true));
  EXPECT_EQ(2, byteEx(raw, 5).FindReplaceTo(out, byteEx(&z, 1), byteEx(r, 1)));
  const unsigned char want2[] = {1, 9, 2, 9, 3};
  EXPECT_EQ(byteEx(want2, 5), out);
  EXPECT_EQ(0, byteEx(raw, 5).FindReplaceTo(out, byteEx(), byteEx(r, 1)));
  EXPECT_EQ(byteEx(raw, 5), out);   // nothing can match: a full copy
  // A one-byte set used with ReplaceAnyOfTo gives the same result as FindReplace with that byte.
  EXPECT_EQ(2, byteEx(raw, 5).ReplaceAnyOfTo(out, byteEx(&z, 1), byteEx(r, 2)));
  EXPECT_EQ(byteEx(want, 7), out);
}

TEST(SearchSets, AnyOfAndRuns) {
  // runs selects ReplaceRunsOf, where a whole run of set characters counts once: in "a/b//c" the
  // "//" is one run, so the count is 2 instead of 3.
  struct { const char* text; const char* set; const char* repl; size_t pos; bool all; bool runs;
           const char* result; int64_t count; } cases[] = {
      {"a/b//c", "/", "\\", 0, true, false, "a\\b\\\\c", 3},
      {"a/b//c", "/", "\\", 0, true, true, "a\\b\\c", 2},
      {"a-b_c", "-_", " ", 0, true, false, "a b c", 2},
      {"a-b_c", "-_", " ", 0, false, false, "a b_c", 1},
      {"  a  b ", " ", "", 0, true, true, "ab", 3},
      {"a/b", "/", "//", 0, true, false, "a//b", 1},
      {"aa//b", "/", "X", 3, true, true, "aa/Xb", 1},
      {"abc", "", "X", 0, true, false, "abc", 0},
      {"abc", "c", "X", 3, true, false, "abc", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " set " << c.set << (c.runs ? " runs" : ""));
    stringEx s(c.text);
    EXPECT_EQ(c.count, c.runs ? s.ReplaceRunsOf(c.set, c.repl, c.pos, c.all)
                              : s.ReplaceAnyOf(c.set, c.repl, c.pos, c.all));
    EXPECT_EQ(stringEx(c.result), s);
    if (!c.all) continue;
    stringEx src(c.text), out("x");
    EXPECT_EQ(c.count, c.runs ? src.ReplaceRunsOfTo(out, c.set, c.repl, c.pos)
                              : src.ReplaceAnyOfTo(out, c.set, c.repl, c.pos));
    EXPECT_EQ(stringEx(c.result), out);
    wstringEx w, wset, wrepl, wres;
    w.AppendCast(c.text); wset.AppendCast(c.set); wrepl.AppendCast(c.repl); wres.AppendCast(c.result);
    // The wide calls pass no flag; only rows with all set reach them, and they expect the same
    // count.
    EXPECT_EQ(c.count, c.runs ? w.ReplaceRunsOf(wset, wrepl, c.pos) : w.ReplaceAnyOf(wset, wrepl, c.pos));
    EXPECT_EQ(wres, w);
  }
  stringEx n("ABC");
  EXPECT_EQ(1, n.ReplaceAnyOfNoCase("b", "x"));
  EXPECT_EQ(stringEx("AxC"), n);
  stringEx r("xaAbBy"), out;
  // "aAbB" is a single run of the set {a, b} when case is ignored, so it becomes one "-".
  EXPECT_EQ(1, r.ReplaceRunsOfNoCaseTo(out, "ab", "-"));
  EXPECT_EQ(stringEx("x-y"), out);
  stringEx self("a/b");
  // The string used as its own replacement is read before the change: "/" becomes "a/b", giving
  // "aa/bb".
  EXPECT_EQ(1, self.ReplaceAnyOf("/", self));
  EXPECT_EQ(stringEx("aa/bb"), self);
  const unsigned char raw[] = {'a', '/', 'b'}, sl = '/';
  byteEx b(raw, 3);
  EXPECT_EQ(1, b.ReplaceAnyOf(byteEx(&sl, 1), byteEx(raw, 1)));
  EXPECT_EQ(byteEx((const unsigned char*)"aab", 3), b);
}

TEST(SearchTrim, WhiteSpaceSets) {
  stringEx n(" \t\r\nabc\v", 9);   // ... and a NUL
  n.TrimLeft();
  // TrimLeft removes the leading space, tab, CR and LF but keeps the trailing "\v" and NUL, so the
  // length is 5.
  EXPECT_EQ(stringEx("abc\v", 5), n);
  n.TrimRight();
  EXPECT_EQ(stringEx("abc"), n);
  // The narrow trims keep a form feed at either end.
  EXPECT_EQ(stringEx("\fx\f"), stringEx("\fx\f").TrimLeft().TrimRight());
  // Spaces go, but the byte 0xA0 stays in the narrow form.
  EXPECT_EQ(stringEx("\xA0x\xA0"), stringEx(" \xA0x\xA0 ").TrimRight().TrimLeft());

  // The wide trims remove each of these, including the controls 0x01 and 0x7F.
  const wchar_t trimmed[] = {0x000C, 0x00A0, 0x3000, 0x2028, 0x2029, 0x0085, 0x200B, 0x0001, 0x007F};
  for (wchar_t c : trimmed) {
    wstringEx w(1, c);
    w += L"x";
    w.append(1, c);
    EXPECT_EQ(wstringEx(L"x"), w.TrimLeft().TrimRight()) << std::hex << int(c);
  }
  // The wide trims keep these characters at either end.
  const wchar_t kept[] = {0xFEFF, 0x0903, 0x10020, 0x2000A};
  for (wchar_t c : kept) {
    wstringEx w(1, c);
    w += L"x";
    w.append(1, c);
    wstringEx before(w);
    EXPECT_EQ(before, w.TrimLeft().TrimRight()) << std::hex << int(c);
  }
}

TEST(SearchTrim, BodiesAndViews) {
  stringEx empty;
  empty.TrimLeft().TrimRight();
  // Trimming an empty string leaves its data pointer null.
  EXPECT_EQ(nullptr, empty.data());
  EXPECT_TRUE(empty.TrimmedLeft().empty());

  stringEx blanks("   ");
  blanks.make_own();
  stringEx copy(blanks);
  copy.TrimLeft();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(stringEx("   "), blanks);
  // An all-blank string trimmed from the left gives the empty string with a null pointer, while
  // TrimmedRight keeps the start pointer with size 0.
  EXPECT_EQ(nullptr, blanks.TrimmedLeft().data());   // the shared empty string
  EXPECT_EQ(blanks.data(), blanks.TrimmedRight().data());
  EXPECT_EQ(0u, blanks.TrimmedRight().size());

  static const char lit[] = "ab";
  stringEx borrowed = stringEx::attach(lit);
  borrowed.TrimRight();
  EXPECT_TRUE(borrowed.is_borrowed());   // nothing to remove: still borrowed

  stringEx s("ab  ");
  // TrimmedRight returns a view into s's body: same pointer, size 2, and the byte after the end is
  // still a space, so the view is not terminated.
  stringEx v = s.TrimmedRight();
  EXPECT_EQ(2u, v.size());
  EXPECT_EQ(s.data(), v.data());
  EXPECT_EQ(' ', v.data()[2]);
  stringEx l("  ab");
  stringEx lv = l.TrimmedLeft();
  // The left-trimmed view starts two bytes into l's body.
  EXPECT_EQ(l.data() + 2, lv.data());
  EXPECT_EQ(stringEx("ab"), lv);
  wstringEx w(L"\x3000 text\x2029");
  EXPECT_EQ(wstringEx(L"text"), w.TrimmedLeft().TrimmedRight());
}
