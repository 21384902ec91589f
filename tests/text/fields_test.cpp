// Split, fields, tails, spans between delimiters and their in-place
// replacement.
#include <gtest/gtest.h>

#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// Copies by length, so borrowed views that are not terminated at their length convert correctly.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }
std::wstring W(const wstringEx& s) { return std::wstring(s.c_str(), s.length()); }

const long kNone = -100;  // table marker: the shared empty string expected

// A result that is the shared empty string: no body at all.
bool IsSharedEmpty(const stringEx& s) { return s.empty() && s.data() == nullptr; }

// The view, Copy and To results of one pick; want nullptr: the shared empty
// string (and a cleared output).
void ExpectForms(const char* want, const stringEx& view, const stringEx& copy,
                 const stringEx& out) {
  // A null want demands that view and copy carry no body at all, while the To output only has to
  // be empty.
  if (!want) {
    EXPECT_TRUE(IsSharedEmpty(view));
    EXPECT_TRUE(IsSharedEmpty(copy));
    EXPECT_TRUE(out.empty());
  } else {
    EXPECT_EQ(want, S(view));
    EXPECT_EQ(want, S(copy));
    EXPECT_EQ(want, S(out));
  }
}

// A field or tail picked by delimiter and count.
struct PickCase {
  const char* text;
  const char* delim;
  long n;
  bool fromRight, nocase;
  const char* want;  // nullptr: the shared empty string
};

// The three forms of one pick member, by [fromRight][nocase].
typedef stringEx (stringEx::*PickFn)(const stringEx&, long) const;
typedef void (stringEx::*PickToFn)(stringEx&, const stringEx&, long) const;
struct PickForms {
  PickFn view, copy;
  PickToFn to;
};
// Builds the member-pointer table as [fromRight][nocase]. The outer index 0 is the from-start
// family and 1 the FromRight family; the inner index 0 is case-sensitive and 1 NoCase. Each cell
// holds the view, Copy and To members.
#define PICK_FORMS(NAME)                                                         \
  {{{&stringEx::NAME, &stringEx::NAME##Copy, &stringEx::NAME##To},               \
    {&stringEx::NAME##NoCase, &stringEx::NAME##NoCaseCopy, &stringEx::NAME##NoCaseTo}}, \
   {{&stringEx::NAME##FromRight, &stringEx::NAME##FromRightCopy,                 \
     &stringEx::NAME##FromRightTo},                                              \
    {&stringEx::NAME##FromRightNoCase, &stringEx::NAME##FromRightNoCaseCopy,     \
     &stringEx::NAME##FromRightNoCaseTo}}}

// Runs the three forms of one pick on the same text and arguments. out starts as "junk", so a
// missing field has to clear it.
void ExpectPick(const PickCase& c, const PickForms (&forms)[2][2]) {
  stringEx t(c.text), d(c.delim);
  SCOPED_TRACE(std::string(c.text) + " / " + c.delim + " / " + std::to_string(c.n) +
               (c.fromRight ? " right" : "") + (c.nocase ? " nocase" : ""));
  // The two bools serve directly as 0 or 1 array indices.
  const PickForms& f = forms[c.fromRight][c.nocase];
  stringEx out("junk");
  stringEx view = (t.*f.view)(d, c.n);
  stringEx copy = (t.*f.copy)(d, c.n);
  (t.*f.to)(out, d, c.n);
  ExpectForms(c.want, view, copy, out);
}

// Split fills (start, length) spans and returns whether any delimiter was found. In "xaaay", "aa"
// matches at 1, and the search resumes at 3, so the second field is "ay" at {3, 2]: matches do not
// overlap. Empty text yields one empty field and false.
TEST(FieldsSplit, PairsAndCounts) {
  struct Case {
    const char* text;
    const char* delim;
    FieldSpans want;
    bool more;
  } cases[] = {
      {"a,b,,c,", ",", {{0, 1}, {2, 1}, {4, 0}, {5, 1}, {7, 0}}, true},
      {"", ",", {{0, 0}}, false},
      {"abc", "x", {{0, 3}}, false},
      {",", ",", {{0, 0}, {1, 0}}, true},
      {"xaaay", "aa", {{0, 1}, {3, 2}}, true},
  };
  for (const Case& c : cases) {
    stringEx t(c.text);
    FieldSpans parts;
    EXPECT_EQ(c.more, t.Split(parts, c.delim)) << c.text;
    EXPECT_EQ(c.want, parts) << c.text;
    // CountFields must equal the number of spans that Split produces for the same delimiter.
    EXPECT_EQ(c.want.size(), t.CountFields(c.delim)) << c.text;
  }
  stringEx t("aXbxc");
  FieldSpans parts;
  EXPECT_TRUE(t.SplitNoCase(parts, "x"));
  EXPECT_EQ(3u, parts.size());
  EXPECT_EQ(3u, t.CountFieldsNoCase("x"));
  // Case-sensitively, "x" occurs once in "aXbxc", giving two fields, while NoCase finds both and
  // gives three.
  EXPECT_EQ(2u, t.CountFields("x"));

  byteEx b(reinterpret_cast<const unsigned char*>("1;2;3"), 5);
  EXPECT_TRUE(b.Split(parts, byteEx(reinterpret_cast<const unsigned char*>(";"), 1)));
  EXPECT_EQ(3u, parts.size());
}

// An index past the last field gives the shared empty string, while the empty final field of
// "a,b," at index 2 is an ordinary empty result. From the start, n = -1 returns the whole text;
// FromRight with -1 gives nothing. In "xaaay" from the right, "aa" is matched at 2, so field 0 is
// "y" and field 1 is "xa".
TEST(FieldsField, FromStartAndFromEnd) {
  const PickForms forms[2][2] = PICK_FORMS(Field);
  const PickCase cases[] = {
      {"a,b,c", ",", 0, false, false, "a"},
      {"a,b,c", ",", 2, false, false, "c"},
      {"a,b,c", ",", 3, false, false, nullptr},
      {"a,b,c", ",", -1, false, false, "a,b,c"},
      {"a,b,", ",", 2, false, false, ""},
      {"abc", ",", 0, false, false, "abc"},
      {"abc", ",", 1, false, false, nullptr},
      {"xaaay", "aa", 0, false, false, "x"},
      {"xaaay", "aa", 1, false, false, "ay"},
      {"xaaay", "aa", 0, true, false, "y"},
      {"xaaay", "aa", 1, true, false, "xa"},
      {"a/b/c", "/", 0, true, false, "c"},
      {"a/b/c", "/", 1, true, false, "b"},
      {"a/b/c", "/", 2, true, false, "a"},
      {"a/b/c", "/", 3, true, false, nullptr},
      {"a/b/c", "/", -1, true, false, nullptr},
      {"a,b,", ",", 0, true, false, nullptr},
      {"abc", ",", 0, true, false, "abc"},
      {"aXbxc", "x", 1, false, true, "b"},
      {"aXbxc", "x", 2, false, true, "c"},
      {"aXbxc", "x", 0, false, false, "aXb"},
      {"aXbxc", "X", 0, true, true, "c"},
      {"aXbxc", "X", 1, true, true, "b"},
  };
  for (const PickCase& c : cases) ExpectPick(c, forms);
}

TEST(FieldsField, ViewsBorrowAndCopiesOwn) {
  stringEx t("a,b,c");
  // The view points into t's body and is borrowed. v.data()[1] is the comma, proving the view is
  // not terminated at its length.
  stringEx v = t.Field(",", 0);
  EXPECT_TRUE(v.is_borrowed());
  EXPECT_EQ(t.data(), v.data());
  EXPECT_EQ(',', v.data()[1]);  // not terminated at its length
  stringEx c = t.FieldCopy(",", 1);
  EXPECT_FALSE(c.is_borrowed());
  EXPECT_TRUE(c.has_terminator());
  // With no delimiter present, the result shares t's body as a non-borrowed string rather than a
  // view.
  stringEx whole = t.Field(";", 0);  // no delimiter: the text itself, shared
  EXPECT_EQ(t.data(), whole.data());
  EXPECT_FALSE(whole.is_borrowed());
  stringEx end = stringEx("a,b,").Field(",", 2);
  EXPECT_TRUE(end.empty());

  // byte buffers share a prefix piece instead of copying it
  byteEx b(reinterpret_cast<const unsigned char*>("ab;cd"), 5);
  byteEx sep(reinterpret_cast<const unsigned char*>(";"), 1);
  // For byteEx, even FieldCopy of the first field returns a piece sharing b's body, starting at
  // b.data().
  byteEx f0 = b.FieldCopy(sep, 0);
  EXPECT_EQ(b.data(), f0.data());
  EXPECT_EQ(2u, f0.length());
  EXPECT_EQ(2u, b.CutField(sep, 1).length());
  // out shares b's body. A missing field must leave out with no body at all while b keeps "ab;cd".
  byteEx out(b);  // shares b's body: a missing field lets it go
  b.FieldTo(out, sep, 9);
  EXPECT_EQ(nullptr, out.data());
  EXPECT_EQ("ab;cd", std::string(reinterpret_cast<const char*>(b.data()), b.length()));

  stringEx in("a,b,c");
  // The destination is the string itself, and a missing field (index 5) must empty it.
  in.FieldTo(in, ",", 1);
  EXPECT_EQ("b", S(in));
  in = "a,b,c";
  in.FieldTo(in, ",", 5);
  EXPECT_TRUE(in.empty());
}

TEST(FieldsField, LocateAndIndexAt) {
  size_t st, len;
  stringEx ab("a,b");
  // On success st and len give the field's span; on failure both are set to npos. n = -1 selects
  // the whole text, so len is 3.
  EXPECT_TRUE(ab.LocateField(",", 1, st, len));
  EXPECT_EQ(2u, st);
  EXPECT_EQ(1u, len);
  EXPECT_FALSE(ab.LocateField(",", 2, st, len));
  EXPECT_EQ(stringEx::npos, st);
  EXPECT_EQ(stringEx::npos, len);
  EXPECT_TRUE(ab.LocateField(",", -1, st, len));
  EXPECT_EQ(3u, len);

  // FieldIndexAt maps a position to a field index and an offset inside it. A position on a
  // delimiter or at the end fails with npos. In ",a", position 1 is field 1 at offset 0.
  struct Case {
    const char* text;
    size_t pos;
    bool ok;
    size_t index, offset;
  } cases[] = {
      {"ab,cd", 1, true, 0, 1},      {"ab,cd", 3, true, 1, 0},
      {"ab,cd", 2, false, stringEx::npos, stringEx::npos},
      {"ab,cd", 5, false, stringEx::npos, stringEx::npos}, {",a", 1, true, 1, 0},
  };
  for (const Case& c : cases) {
    size_t idx, off;
    EXPECT_EQ(c.ok, stringEx(c.text).FieldIndexAt(c.pos, ",", idx, off)) << c.text << c.pos;
    EXPECT_EQ(c.index, idx) << c.text << c.pos;
    // The offset is compared only on success; on failure only idx is checked against npos.
    if (c.ok) {
      EXPECT_EQ(c.offset, off) << c.text << c.pos;
    }
  }
}

// From the start, the n-th open is paired with the first close after it. In "[a[b]c]", n = 0 gives
// "a[b" and n = 1 gives "b". In "abcb", the close search begins after "ab", so "c" is found. From
// the right, the last close pairs with the nearest open before it, giving "b]c". Overlapping
// delimiters, as in "abcd" with "abc" and "cd", find nothing.
TEST(FieldsBetween, SpansFromStartAndFromEnd) {
  struct Case {
    const char* text;
    const char* open;
    const char* close;
    long n;
    bool fromRight;
    const char* want;
  } cases[] = {
      {"[a[b]c]", "[", "]", 0, false, "a[b"},
      {"[a[b]c]", "[", "]", 1, false, "b"},
      {"k=[one] [two]", "[", "]", 1, false, "two"},
      {"k=[one] [two]", "[", "]", 2, false, nullptr},
      {"abcb", "ab", "b", 0, false, "c"},
      {"a|b|c", "|", "|", 0, false, nullptr},
      {"a[b]", "", "]", 0, false, nullptr},
      {"[a][b][c]", "[", "]", 0, true, "c"},
      {"[a][b][c]", "[", "]", 2, true, "a"},
      {"[a][b][c]", "[", "]", 3, true, nullptr},
      {"[a][b][c]", "[", "]", -1, true, nullptr},
      {"[a[b]c]", "[", "]", 0, true, "b]c"},
      {"[a[b]c]", "[", "]", 1, true, nullptr},
      {"][", "[", "]", 0, true, nullptr},
      {"a[]b", "[", "]", 0, true, ""},
      {"abcd", "abc", "cd", 0, true, nullptr},
  };
  for (const Case& c : cases) {
    stringEx t(c.text);
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.n));
    stringEx view = c.fromRight ? t.BetweenFromRight(c.open, c.close, c.n)
                                : t.Between(c.open, c.close, c.n);
    stringEx copy = c.fromRight ? t.BetweenFromRightCopy(c.open, c.close, c.n)
                                : t.BetweenCopy(c.open, c.close, c.n);
    stringEx out("junk");
    if (c.fromRight)
      t.BetweenFromRightTo(out, c.open, c.close, c.n);
    else
      t.BetweenTo(out, c.open, c.close, c.n);
    ExpectForms(c.want, view, copy, out);
  }
  stringEx nested("[a[b]c]");
  FieldSpans spans;
  // BetweenAll reports every open with its first following close, so the spans {1, 3} and {3, 1}
  // overlap. An identical open and close ("[" with "[") counts zero pairs.
  EXPECT_TRUE(nested.BetweenAll(spans, "[", "]"));
  EXPECT_EQ((FieldSpans{{1, 3}, {3, 1}}), spans);
  EXPECT_EQ(2u, nested.CountBetween("[", "]"));
  EXPECT_EQ(0u, nested.CountBetween("[", "["));
  size_t st, len;
  EXPECT_TRUE(nested.LocateBetween("[", "]", st, len, -1));
  EXPECT_EQ(0u, st + len);
  EXPECT_FALSE(nested.LocateBetween("(", ")", st, len, 0));
  EXPECT_EQ(stringEx::npos, st);
  EXPECT_TRUE(nested.Between("[", "]", -1).is_borrowed());

  stringEx kv("KEY=1;key=2;");
  EXPECT_EQ("2", S(kv.BetweenFromRightNoCase("key=", ";", 0)));
  EXPECT_EQ("1", S(kv.BetweenFromRightNoCase("key=", ";", 1)));
  // Case-sensitively, "key=" occurs only once, so the second pair from the right is the shared
  // empty string.
  EXPECT_TRUE(IsSharedEmpty(kv.BetweenFromRight("key=", ";", 1)));
  stringEx x("x(12)y");
  x.BetweenFromRightTo(x, "(", ")", 0);
  EXPECT_EQ("12", S(x));
}

// From the start, Tail n returns the text after the n-th delimiter, with 0 and -1 giving the whole
// text. From the right, n = 0 is the text after the last delimiter, and "a:b:c" with n = 2 gives
// the whole text. With an empty delimiter from the right, n counts units: 1 gives "c" and 3 gives
// "abc".
TEST(FieldsTail, FromStartAndFromEnd) {
  const PickForms forms[2][2] = PICK_FORMS(Tail);
  const PickCase cases[] = {
      {"a:b:c", ":", 0, false, false, "a:b:c"},
      {"a:b:c", ":", 1, false, false, "b:c"},
      {"a:b:c", ":", 3, false, false, nullptr},
      {"a:b:c", ":", -1, false, false, "a:b:c"},
      {"a:b:", ":", 2, false, false, ""},
      {"xaaay", "aa", 1, false, false, "ay"},
      {"xaaay", "aa", 2, false, false, nullptr},
      {"Key=Value;KEY=x", "key=", 2, false, true, "x"},
      {"Key=Value;KEY=x", "key=", 2, false, false, nullptr},
      {"abc", "", 1, false, false, "abc"},
      {"a:b:c", ":", 0, true, false, "c"},
      {"a:b:c", ":", 1, true, false, "b:c"},
      {"a:b:c", ":", 2, true, false, "a:b:c"},
      {"a:b:c", ":", 3, true, false, nullptr},
      {"a:b:", ":", 0, true, false, nullptr},
      {"a:b:", ":", 1, true, false, "b:"},
      {"xaaay", "aa", 0, true, false, "y"},
      {"xaaay", "aa", 1, true, false, "xaaay"},
      {"abc", "", 0, true, false, nullptr},
      {"abc", "", 1, true, false, "c"},
      {"abc", "", 3, true, false, "abc"},
      {"abc", "", 4, true, false, "abc"},
      {"abc", "", 5, true, false, nullptr},
      {"abc", "", 0, true, true, "c"},
      {"abc", "", 2, true, true, "abc"},
      {"abc", "", 4, true, true, nullptr},
  };
  for (const PickCase& c : cases) ExpectPick(c, forms);
  stringEx t("a:b:c");
  // Tail 0 shares t's body without borrowing, while Tail -1 is a borrowed view.
  EXPECT_EQ(t.data(), t.Tail(":", 0).data());
  EXPECT_FALSE(t.Tail(":", 0).is_borrowed());
  EXPECT_TRUE(t.Tail(":", -1).is_borrowed());
  t.TailTo(t, ":", 1);
  EXPECT_EQ("b:c", S(t));
  t.TailTo(t, ":", 5);
  EXPECT_TRUE(t.empty());
}

// An index out of range leaves the text unchanged, and n = -1 replaces the whole text. For
// Between, -1 inserts at the start ("Xk[v]w"), matching the empty span that LocateBetween reports
// for -1.
TEST(FieldsReplace, InPlace) {
  enum Kind { kField, kFieldR, kTail, kTailR, kBetween, kBetweenR };
  struct Case {
    Kind kind;
    const char* text;
    const char* d1;
    const char* d2;
    long n;
    const char* want;
  } cases[] = {
      {kField, "a:b:c", ":", "", 0, "X:b:c"},    {kField, "a:b:c", ":", "", 1, "a:X:c"},
      {kField, "a:b:c", ":", "", 2, "a:b:X"},    {kField, "a:b:c", ":", "", 3, "a:b:c"},
      {kField, "a:b:c", ":", "", -1, "X"},       {kField, "abc", ":", "", 0, "X"},
      {kField, "abc", ":", "", 1, "abc"},        {kField, "abc", "", "", 2, "Xabc"},
      {kField, "a:b:", ":", "", 2, "a:b:X"},     {kField, "a:b:", ":", "", 3, "a:b:"},
      {kFieldR, "a:b:c", ":", "", 0, "a:b:X"},   {kFieldR, "a:b:c", ":", "", 1, "a:X:c"},
      {kFieldR, "a:b:c", ":", "", 2, "X:b:c"},   {kFieldR, "a:b:c", ":", "", 3, "a:b:c"},
      {kFieldR, "a:b:c", ":", "", -1, "a:b:c"},  {kFieldR, "a:b:", ":", "", 0, "a:b:X"},
      {kTail, "a:b:c", ":", "", 1, "a:X"},       {kTail, "a:b:c", ":", "", 3, "a:b:c"},
      {kTail, "a:b:c", ":", "", 0, "X"},         {kTail, "a:b:c", ":", "", -2, "X"},
      {kTail, "a:b:", ":", "", 2, "a:b:X"},      {kTailR, "a:b:c", ":", "", 0, "a:b:X"},
      {kTailR, "a:b:c", ":", "", 1, "a:X"},      {kTailR, "a:b:c", ":", "", 2, "X"},
      {kTailR, "a:b:c", ":", "", 3, "a:b:c"},    {kTailR, "a:b:c", ":", "", -1, "a:b:c"},
      {kBetween, "k[v]w", "[", "]", 0, "k[X]w"}, {kBetween, "k[v]w", "[", "]", 1, "k[v]w"},
      {kBetween, "k[v]w", "[", "]", -1, "Xk[v]w"}, {kBetween, "k|v|w", "|", "|", 0, "k|v|w"},
      {kBetweenR, "[a][b]", "[", "]", 0, "[a][X]"}, {kBetweenR, "[a][b]", "[", "]", 1, "[X][b]"},
      {kBetweenR, "[a][b]", "[", "]", 2, "[a][b]"},
  };
  for (const Case& c : cases) {
    stringEx t(c.text), keep(t);
    stringEx x("X");
    switch (c.kind) {
      case kField: t.ReplaceField(c.d1, c.n, x); break;
      case kFieldR: t.ReplaceFieldFromRight(c.d1, c.n, x); break;
      case kTail: t.ReplaceTail(c.d1, c.n, x); break;
      case kTailR: t.ReplaceTailFromRight(c.d1, c.n, x); break;
      case kBetween: t.ReplaceBetween(c.d1, c.d2, x, c.n); break;
      case kBetweenR: t.ReplaceBetweenFromRight(c.d1, c.d2, x, c.n); break;
    }
    EXPECT_EQ(c.want, S(t)) << c.kind << " " << c.text << " " << c.n;
    EXPECT_EQ(c.text, S(keep)) << "a copy sharing the body keeps its text";
  }
  stringEx self("a:b");
  // The replacement is the string itself, and it is read as it was before the call: field 1 of
  // "a:b" becomes "a:b", giving "a:a:b".
  self.ReplaceField(":", 1, self);
  EXPECT_EQ("a:a:b", S(self));
  stringEx ic("aXbxc");
  ic.ReplaceFieldNoCase("x", 1, "_");
  EXPECT_EQ("aX_xc", S(ic));
  stringEx alias("a:b:c");
  // ReplaceNth replaces the n-th occurrence of the delimiter itself, not a field: ":" at index 1
  // gives "a:Q:c".
  alias.ReplaceNth(":", 1, "Q");
  EXPECT_EQ("a:Q:c", S(alias));
}

TEST(FieldsWide, SameRulesOverWideUnits) {
  wstringEx t(L"a\u00e9b\u00c9c");
  EXPECT_EQ(L"b", W(t.FieldNoCase(L"\u00e9", 1)));
  EXPECT_EQ(L"a\u00e9b", W(t.Field(L"\u00c9", 0)));
  EXPECT_EQ(L"c", W(t.TailFromRightNoCase(L"\u00e9", 0)));
  EXPECT_EQ(3u, t.CountFieldsNoCase(L"\u00c9"));
  EXPECT_EQ(nullptr, t.Field(L"x", 4).data());
  wstringEx r(L"[a][b]");
  r.ReplaceBetweenFromRight(L"[", L"]", L"X", 1);
  EXPECT_EQ(L"[X][b]", W(r));
}

TEST(FieldsAliases, NamesOtherModulesUse) {
  stringEx t("a b c");
  // CutField, CutFieldChar and CutFieldFromRight give the same results as the corresponding Field
  // forms. The overload at 611 writes into out.
  EXPECT_EQ("b", S(t.CutField(" ", 1)));
  EXPECT_EQ("c", S(t.CutFieldChar(' ', 2)));
  EXPECT_EQ("c", S(t.CutFieldFromRight(" ", 0)));
  stringEx out;
  t.CutFieldFromRight(out, " ", 1);
  EXPECT_EQ("b", S(out));
  EXPECT_EQ("b", S(t.FieldCopy(' ', 1)));
}

}  // namespace
