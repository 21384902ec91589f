// Escape-table coding, and escape / token expansion through IStrMatchCmd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// Builds the std::string from the explicit length rather than from the terminator, so embedded
// NULs and borrowed, unterminated bodies compare exactly.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }

// ---- escape tables ------------------------------------------------------------
const ESC_ENTRY<stringEx> kTable[] = {{" ", "20"}, {"\t", "09"}, {"", ""}};
// The escape character itself is a key here, so "~7E" decodes to a lone tilde. The case "a~7E20"
// expects "a~20", which shows that decoded output is not scanned again for escapes.
const ESC_ENTRY<stringEx> kTildeFirst[] = {{"~", "7E"}, {" ", "20"}, {"", ""}};
// "2" comes before "20" in this table, and "a~20" gives "aX0". The first entry whose key starts
// the text after the escape wins, not the longest key.
const ESC_ENTRY<stringEx> kPrefixKey[] = {{"X", "2"}, {" ", "20"}, {"", ""}};
// Holds only the terminating {"", ""} entry, so with this table only a doubled escape can decode.
const ESC_ENTRY<stringEx> kEmpty[] = {{"", ""}};

// drop removes a lone escape that matches no key, and keepDoubled leaves "~~" as two units. For
// example, "a~2" stays "a~2" with drop false and becomes "a2" with drop true. A trailing escape
// follows the same rule.
TEST(EscapeTable, Decode) {
  struct Case {
    const ESC_ENTRY<stringEx>* table;
    const char* text;
    bool drop, keepDoubled;
    const char* want;
  } cases[] = {
      {kTable, "a~20b", false, false, "a b"},
      {kTable, "a~09", false, false, "a\t"},
      {kTable, "a~~20", false, false, "a~20"},
      {kTable, "a~~20", false, true, "a~~20"},
      {kTable, "a~2", false, false, "a~2"},
      {kTable, "a~2", true, false, "a2"},
      {kTable, "a~", false, false, "a~"},
      {kTable, "a~", true, false, "a"},
      {kTable, "a~x~20", true, false, "ax "},
      {kTildeFirst, "a~7E20", false, false, "a~20"},
      {kPrefixKey, "a~20", false, false, "aX0"},
      {kEmpty, "a~~b~c", false, false, "a~b~c"},
      {kEmpty, "a~~b~c", true, false, "a~bc"},
  };
  for (const Case& c : cases) {
    // keep is built from t before the in-place call. The second expectation requires that
    // expanding t leave keep with its original text.
    stringEx t(c.text), keep(t);
    EXPECT_EQ(c.want, S(t.ExpandEscapes('~', c.table, c.drop, c.keepDoubled))) << c.text;
    EXPECT_EQ(c.text, S(keep));
  }
  // any unit can be the escape, NUL included
  stringEx nul(std::string("a\0" "20b", 5).c_str(), 5);
  // The length 5 is passed explicitly so the NUL stays inside the text. With NUL as the escape,
  // "\0" followed by "20" decodes to a space through kTable.
  EXPECT_EQ("a b", S(nul.ExpandEscapes('\0', kTable, true, false)));
}

// doubleEsc doubles literal escape characters on encoding. Each case is then decoded with drop and
// keepDoubled both false and must give back the original. With doubleEsc false, "a b~" encodes to
// "a~20b~" and still round-trips, because a trailing lone tilde survives decoding.
TEST(EscapeTable, Encode) {
  struct Case {
    const ESC_ENTRY<stringEx>* table;
    const char* text;
    bool doubleEsc;
    const char* want;
  } cases[] = {
      {kTable, "a b~", true, "a~20b~~"},
      {kTable, "a b~", false, "a~20b~"},
      {kEmpty, "a~", true, "a~~"},
      {kTable, "\t \t", false, "~09~20~09"},
  };
  for (const Case& c : cases) {
    stringEx t(c.text);
    EXPECT_EQ(c.want, S(t.EncodeEscapes('~', c.table, c.doubleEsc))) << c.text;
    stringEx back(t);
    EXPECT_EQ(c.text, S(back.ExpandEscapes('~', c.table, false, false)));
  }
  // wide and byte twins
  const ESC_ENTRY<wstringEx> wt[] = {{L" ", L"20"}, {L"", L""}};
  wstringEx w(L"a b");
  EXPECT_EQ(L"a~20b", std::wstring(w.EncodeEscapes(L'~', wt, true).c_str()));
  const unsigned char sp[] = {' '}, key[] = {'2', '0'};
  // The byte table ends with a pair of default-constructed byteEx, which plays the role of the
  // empty terminator entry.
  const ESC_ENTRY<byteEx> bt[] = {{byteEx(sp, 1), byteEx(key, 2)}, {byteEx(), byteEx()}};
  const unsigned char raw[] = {'~', '2', '0'};
  byteEx b(raw, 3);
  b.ExpandEscapes('~', bt, false, false);
  ASSERT_EQ(1u, b.length());
  EXPECT_EQ(' ', b[0]);
}

// ---- expansion through a command -------------------------------------------------
// Takes the capital letters after the escape as a name; A stands for "x".
class Caps : public IStrMatchCmd<stringEx> {
 public:
  // Records each text it is handed in names and sets m_len to the count of leading capitals. With
  // stop set, a text starting with 'S' returns 2. If the leading capitals are exactly "A" (or, in
  // tokens mode, the whole text is "A"), it writes "x" and returns 1. Otherwise it returns 0,
  // which the cases show leaves the escape in place.
  int32_t Match(const stringEx& text, stringEx& out) override {
    names.push_back(S(text));
    size_t n = 0;
    while (n < text.length() && text[n] >= 'A' && text[n] <= 'Z') ++n;
    m_len = n;
    if (stop && text.length() && text[0] == 'S') return 2;
    // In token mode the command receives the whole token body, so the exact whole-text compare is
    // what accepts "A" there.
    if (S(text.slice(0, n)) == "A" || (tokens && S(text) == "A")) {
      out = "x";
      return 1;
    }
    return 0;
  }
  // The expander reads this after Match as the number of units after the escape that the match
  // consumes.
  uint64_t GetMatchLength() override { return m_len; }
  bool stop = false;
  bool tokens = false;
  std::vector<std::string> names;

 private:
  size_t m_len = 0;
};

// Traced case "$A$S$A": the first "$A" becomes "x". Then "$S" returns 2, which ends expansion, so
// "$S$A" is copied through unchanged and the result is "x$S$A".
TEST(EscapeCmds, InPlaceAndTo) {
  struct Case {
    const char* text;
    bool drop, keepDoubled;
    const char* want;
  } cases[] = {
      {"a$Ab", false, false, "axb"},   {"a$Qb", false, false, "a$Qb"},
      {"a$", true, false, "a"},        {"a$", false, false, "a$"},
      {"a$$A", false, false, "a$A"},   {"a$$A", false, true, "a$$A"},
      {"$A$A", false, false, "xx"},    {"$S$A", false, false, "$S$A"},
      {"$A$S$A", false, false, "x$S$A"},
  };
  for (const Case& c : cases) {
    Caps cmd;
    cmd.stop = true;
    stringEx t(c.text);
    EXPECT_EQ(c.want, S(t.ExpandEscapeCmds('$', cmd, c.drop, c.keepDoubled))) << c.text;
    // dest starts as "junk", so the To form must replace the destination, not append to it. The
    // last check requires src to keep its text.
    stringEx src(c.text), dest("junk");
    src.ExpandEscapeCmdsTo(dest, '$', cmd, c.drop, c.keepDoubled);
    EXPECT_EQ(c.want, S(dest)) << c.text << " (To)";
    EXPECT_EQ(c.text, S(src));
  }
  // a match length past the end stops at the end; inserted text is not rescanned
  class Long : public IStrMatchCmd<stringEx> {
    int32_t Match(const stringEx&, stringEx& out) override {
      out = "$A";
      return 1;
    }
    // A length of all ones is cut at the end of the text. For "a$bcd" the whole "bcd" is consumed
    // and "$A" is inserted, giving "a$A". The inserted "$A" is not expanded again.
    uint64_t GetMatchLength() override { return ~0ULL; }
  } lng;
  stringEx t("a$bcd");
  EXPECT_EQ("a$A", S(t.ExpandEscapeCmds('$', lng, false, false)));
  stringEx dest;
  stringEx("a$bcd").ExpandEscapeCmdsTo(dest, '$', lng, false, false);
  EXPECT_EQ("a$A", S(dest));
  // the source itself as destination keeps its text
  stringEx same("a$Ab");
  Caps cmd;
  // Source and destination are the same object here, and the result must still be the expansion of
  // the original text.
  same.ExpandEscapeCmdsTo(same, '$', cmd, false, false);
  EXPECT_EQ("axb", S(same));
}

// A token needs the full "${" lead and a closing "}". "a${A" (unclosed) and "$x{A}" (wrong lead)
// stay as written. "$$" collapses to "$" unless keepDoubled is set, and a trailing lone "$" stays
// either way.
TEST(EscapeTokens, InPlaceAndTo) {
  struct Case {
    const char* text;
    bool keepDoubled;
    const char* want;
  } cases[] = {
      {"a${A}b", false, "axb"},      {"a${A", false, "a${A"},
      {"a${Q}b", false, "a${Q}b"},  // declined tokens stay, in both forms
      {"a$", false, "a$"},           {"a$", true, "a$"},  // a trailing lead stays
      {"cost 5$", false, "cost 5$"}, {"a$$", false, "a$"},
      {"a$$", true, "a$$"},          {"$${A}", false, "${A}"},
      {"$x{A}", false, "$x{A}"},     {"${A}${A}", false, "xx"},
  };
  for (const Case& c : cases) {
    Caps cmd;
    cmd.tokens = true;
    stringEx t(c.text);
    EXPECT_EQ(c.want, S(t.ExpandTokens("${", "}", cmd, c.keepDoubled))) << c.text;
    stringEx dest("junk");
    stringEx(c.text).ExpandTokensTo(dest, "${", "}", cmd, c.keepDoubled);
    EXPECT_EQ(c.want, S(dest)) << c.text << " (To)";
  }
  Caps cmd;
  stringEx nest("${A${B}}");
  // A fresh Caps with tokens false is used. The body runs from the lead to the first "}", so the
  // command sees "A${B" once and nothing is expanded inside it.
  nest.ExpandTokens("${", "}", cmd, false);
  ASSERT_EQ(1u, cmd.names.size());
  EXPECT_EQ("A${B", cmd.names[0]);
  Caps empty;
  stringEx e("${}");
  // An empty body is still passed to the command, as an empty text.
  e.ExpandTokens("${", "}", empty, false);
  ASSERT_EQ(1u, empty.names.size());
  EXPECT_EQ("", empty.names[0]);
  stringEx keep("a${A}"), dest("junk");
  keep.ExpandTokens("", "}", cmd, false);
  EXPECT_EQ("a${A}", S(keep));
  keep.ExpandTokensTo(dest, "${", "", cmd, false);
  EXPECT_EQ("a${A}", S(dest));
}

TEST(EscapeTokens, CommandExceptionsPass) {
  class Throws : public IStrMatchCmd<stringEx> {
    int32_t Match(const stringEx&, stringEx&) override { throw 7; }
  } cmd;
  stringEx t("a${A}");
  // The exception thrown from Match must leave ExpandTokens unchanged, and t must keep its text
  // afterwards.
  EXPECT_THROW(t.ExpandTokens("${", "}", cmd, false), int);
  EXPECT_EQ("a${A}", S(t));
}

}  // namespace

namespace {

// The wide and byte twins follow the same rules.
template <class S>
class Upper : public IStrMatchCmd<S> {
 public:
  int32_t Match(const S& text, S& out) override {
    out.assign(text.c_str(), text.length());
    for (size_t i = 0; i < out.length(); ++i) out.get_buffer()[i] -= 32;
    return 1;
  }
};

TEST(EscapeTwins, WideAndBytes) {
  Upper<wstringEx> wu;
  wstringEx w(L"a${bc}d$");
  // The trailing "$" is not a token lead, so it stays.
  EXPECT_EQ(std::wstring(L"aBCd$"), std::wstring(w.ExpandTokens(L"${", L"}", wu, false).c_str()));
  wstringEx dest;
  wstringEx(L"${x}").ExpandTokensTo(dest, L"${", L"}", wu, false);
  EXPECT_EQ(std::wstring(L"X"), std::wstring(dest.c_str()));

  Upper<byteEx> bu;
  const unsigned char raw[] = {'%', 'a', 'b'};
  byteEx b(raw, 3), out;
  // With a match length of 0, Match still receives "ab" and returns "AB", but only the escape unit
  // is replaced. "ab" is then copied as well, giving "ABab".
  b.ExpandEscapeCmdsTo(out, '%', bu, true, false);
  // default match length 0: only the escape is replaced, "ab" stays
  EXPECT_EQ(std::string("ABab"), std::string(reinterpret_cast<const char*>(out.data()), out.length()));

  stringEx src("x%ab"), to;
  Upper<stringEx> su;
  // The static form takes the source, the destination and a pointer to the command, and it leaves
  // src untouched.
  stringEx::ExpandEscapeCmdsTo(src, to, '%', &su, true, false);  // the static form
  EXPECT_EQ("xABab", S(to));
}

}  // namespace
