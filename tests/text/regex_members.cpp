// Regular-expression members of stringEx and wstringEx.
#include <gtest/gtest.h>

#include <thread>

#include "strings/strings.h"
#include "text/text_regex_engine.h"

using namespace Vorn;
using IMPL::CRegExProgram;

namespace {

// Every compile here passes kRegExtended as its flag byte, so a pattern without a "***" director
// is read as ERE.
const uint8_t E = kRegExtended;
// A match or group is (offset, length), not (start, end): "a.b" found in "xa.b" is Span(1, 3).
typedef std::pair<size_t, size_t> Span;

// Comp takes translate first, but RegExCompile takes it last, so Comp reorders the arguments;
// Comp(p, false, false, true) asks for newline mode with translation and case folding off.
RegExHandle Comp(const stringEx& p, bool translate = false, bool icase = false,
                 bool newline = true) {
  return stringEx::RegExCompile(p, icase, newline, E, translate);
}

// First match (or the nth) as a span; (npos, npos) when none.
Span Match(const stringEx& subject, const RegExHandle& h, size_t nth = 0, size_t start = 0,
           bool bolFromText = true, uint8_t eflags = 0) {
  RegExGroups g;
  // The check below requires a failed exec to leave no groups in g, so a caller can never read
  // stale spans after a miss.
  if (!subject.RegExExec(g, h, nth, start, eflags, false, bolFromText)) {
    EXPECT_TRUE(g.empty());
    return Span(npos, npos);
  }
  // g[0] is the whole match; captured groups follow from index 1.
  return g[0];
}

const Span kNone(npos, npos);

}  // namespace

// With translate set, Perl-style escapes become ERE classes before compiling: "\d+" over "ab12"
// finds Span(2, 2). "***=" makes the rest a literal, and "***:" keeps ARE escapes untranslated.
TEST(RegexCompile, PatternsDirectorsAndTranslation) {
  struct Case {
    const char* pat;
    bool translate;
    const char* subject;
    Span want;
  } cases[] = {
      {"***=a.b", false, "axb", kNone},
      {"***=a.b", false, "xa.b", Span(1, 3)},
      {"\\d+", true, "ab12", Span(2, 2)},
      {"\\d+", false, "ab12", kNone},           // ERE: \d is a plain d
      {"\\w\\d", true, "-a1", Span(1, 2)},      // [[:alnum:]_][[:digit:]]
      {"\\\\d", true, "a\\d", Span(1, 2)},      // a doubled backslash stays
      {"\\x41", true, "zF41", Span(1, 3)},      // [[:xdigit:]]41
      {"***:\\d", true, "a1", Span(1, 1)},      // ARE's own escape, not translated
      {"a\\.b", true, "axb a.b", Span(4, 3)},   // unmatched escape stays
  };
  for (const auto& c : cases) {
    RegExHandle h = Comp(c.pat, c.translate);
    ASSERT_TRUE(h) << c.pat;
    EXPECT_EQ(c.want, Match(c.subject, h)) << c.pat << " over " << c.subject;
  }
  // An empty pattern is refused with a null handle.
  EXPECT_FALSE(Comp(""));

  // reason starts non-empty so a later success can be seen to clear it; the wide compile below
  // reuses this narrow reason string and must leave it empty.
  stringEx reason("stale");
  EXPECT_FALSE(stringEx::RegExCompile("a(b", false, false, E, true, reason));
  EXPECT_NE(npos, reason.find("parentheses")) << reason.c_str();
  EXPECT_TRUE(wstringEx::RegExCompile(L"a(b)", false, false, E, true, reason));
  EXPECT_TRUE(reason.empty());
}

TEST(RegexCompile, NewlineModeFromDirectors) {
  struct Case {
    const char* pat;
    bool newline;
    bool want;
  } cases[] = {
      {"***:(?sn)x", false, true}, {"***:(?ps)x", true, false}, {"***:(?i)x", true, true},
      {"***:(?i)x", false, false}, {"***:(?x)a b", true, true}, {"***=a.b", true, false},
      {"***:a.b", true, false},    {"a.b", true, true},         {"a.b", false, false},
  };
  for (const auto& c : cases) {
    RegExHandle h = stringEx::RegExCompile(c.pat, false, c.newline, E, true);
    ASSERT_TRUE(h) << c.pat;
    // The last of s, n or p in embedded options wins: (?sn) gives on and (?ps) gives off. (?i) and
    // (?x) keep the caller's choice, while a bare "***:" or "***=" prefix reports off even when
    // newline was asked.
    EXPECT_EQ(c.want, h->NewlineMode()) << c.pat;
  }
}

TEST(RegexExec, NthMatchGroupsAndLineStarts) {
  RegExHandle xs = Comp("x*");
  // Each further match starts one unit past an empty one, and no attempt is made at the text's
  // very end, so "x*" over "ab" gives empty matches at 0 and 1 and no third.
  EXPECT_EQ(Span(0, 0), Match("ab", xs, 0));
  EXPECT_EQ(Span(1, 0), Match("ab", xs, 1));
  EXPECT_EQ(kNone, Match("ab", xs, 2));
  // an empty match away from the attempt's start is counted once
  RegExHandle end = Comp("$");
  // The attempt from 0 reaches the end and finds "$" there, giving Span(2, 0); a second search
  // finds nothing more.
  EXPECT_EQ(Span(2, 0), Match("ab", end, 0));
  EXPECT_EQ(kNone, Match("ab", end, 1));
  EXPECT_EQ(Span(3, 1), Match("abab", Comp("b"), 1));
  // An empty subject gets no attempt at all, so even "x*" finds nothing.
  EXPECT_EQ(kNone, Match("", Comp("x*")));
  EXPECT_EQ(kNone, Match("ab", Comp("a"), 0, 2));

  RegExGroups g;
  ASSERT_TRUE(stringEx("b").RegExExec(g, Comp("(a)|(b)"), 0, 0, 0, false, true));
  ASSERT_EQ(3u, g.size());
  // Group 1 took no part in the match, so its length is 0; only group 2 holds "b".
  EXPECT_EQ(0u, g[1].second);
  EXPECT_EQ(Span(0, 1), g[2]);

  // ^b over a LF b from 2: the unit before the start decides only when asked
  RegExHandle nl = Comp("^b", false, false, true), flat = Comp("^b", false, false, false);
  // With bolFromText set, the unit before the start decides "^": the LF makes a line start in
  // newline mode but not in flat mode. Cleared, the start itself counts as a line start unless
  // kRegNotBol is passed.
  EXPECT_EQ(Span(2, 1), Match("a\nb", nl, 0, 2, true));
  EXPECT_EQ(kNone, Match("a\nb", flat, 0, 2, true));
  EXPECT_EQ(Span(2, 1), Match("a\nb", flat, 0, 2, false));
  EXPECT_EQ(kNone, Match("a\nb", flat, 0, 2, false, kRegNotBol));

  EXPECT_TRUE(stringEx().RegExTest(Comp("^$"), 0, false));
  EXPECT_FALSE(stringEx("a").RegExTest(Comp("a$"), 0, true));
  // A null handle yields false rather than an error.
  EXPECT_FALSE(stringEx("a").RegExTest(RegExHandle(), 0, false));
  long so = -5, eo = -5;
  // A miss leaves so and eo untouched, still -5. A hit gives end offsets rather than lengths: "y+"
  // in "xyz" is so 1, eo 2.
  EXPECT_FALSE(stringEx("xyz").RegExExecRaw(Comp("q"), so, eo, 0, false));
  EXPECT_EQ(-5, so);
  EXPECT_TRUE(stringEx("xyz").RegExExecRaw(Comp("y+"), so, eo, 0, false));
  EXPECT_EQ(1, so);
  EXPECT_EQ(2, eo);
}

TEST(RegexExec, CaseAndWideText) {
  RegExGroups g;
  EXPECT_TRUE(wstringEx(L"x\u00E4").RegExExec(
      g, wstringEx::RegExCompile(L"\u00C4", true, true, E, false), 0, 0, 0, false, true));
  EXPECT_EQ(Span(1, 1), g[0]);
  // narrow high bytes fold only to themselves and are no letters
  EXPECT_EQ(kNone, Match("\xE4", Comp("\xC4", false, true)));
  EXPECT_EQ(Span(1, 1), Match("\xC4z", Comp("[[:alpha:]]")));

  // The test expects this character to count as one unit of wstringEx, so "a.b" spans 3 and
  // "smile+" over two of them spans 2.
  const wchar_t smile = 0x1F600;
  wstringEx text;
  text += L'a';
  text += smile;
  text += L'b';
  ASSERT_TRUE(text.RegExExec(g, wstringEx::RegExCompile(L"a.b", false, true, E, false), 0, 0,
                             0, false, true));
  EXPECT_EQ(Span(0, 3), g[0]);
  wstringEx pat;
  pat += smile;
  pat += L'+';
  wstringEx two(size_t(2), smile);
  ASSERT_TRUE(two.RegExExec(g, wstringEx::RegExCompile(pat, false, true, E, false), 0, 0, 0,
                            false, true));
  EXPECT_EQ(Span(0, 2), g[0]);
}

TEST(RegexSubstitute, Templates) {
  struct Case {
    const char* tmpl;
    bool translate;
    const char* want;
  } cases[] = {
      {"\\0-\\0", false, "ab-ab"}, {"[\\5]", false, "[]"},    {"\\q", false, "q"},
      {"a\\\\b", false, "a\\b"},   {"ab\\", false, "ab"},     {"$&", false, "$&"},
      {"\\2\\1", false, "ba"},     {"x\\ny", true, "x\ny"},   {"\\\\n", true, "\\n"},
      {"\\1\\t", true, "a\t"},     {"\\n", false, "n"},
  };
  // Subject "ab" against "(a)(b)". A missing group such as \5 writes nothing, an unknown escape
  // keeps only its character, and a trailing backslash is dropped. "$&" is literal, and only with
  // translate does "\n" become a LF.
  for (const auto& c : cases) {
    stringEx s("ab"), out;
    EXPECT_EQ(1u, s.RegExReplaceAllTo(out, Comp("(a)(b)"), c.tmpl, 0, false, c.translate))
        << c.tmpl;
    EXPECT_STREQ(c.want, out.c_str()) << c.tmpl;
  }
  RegExGroups g;
  g.push_back(Span(1, 2));
  // A hand-built group list works without a match: Span(1, 2) over "abcd" gives "bc" for \0.
  EXPECT_STREQ("<bc>", stringEx("abcd").RegExSubstitute(g, "<\\0>").c_str());
}

TEST(RegexReplace, AllMatchesBothForms) {
  struct Case {
    const char* pat;
    bool newline;
    const char* subject;
    const char* tmpl;
    const char* want;
    size_t count;
  } cases[] = {
      {"x*", true, "abc", "-", "-a-b-c", 3},
      {"a", true, "aaa", "aa", "aaaaaa", 3},
      {"^a", true, "aaa", "", "aa", 1},
      {"^a", true, "aa\naa", "b", "ba\nba", 2},
      {"^a", false, "aa\naa", "b", "ba\naa", 1},
      {"^a", true, "a\na", "b\n", "b\n\nb\n", 2},
      {"b", true, "", "x", "", 0},
      {"(\\w+) (\\w+)", true, "john smith", "\\2, \\1", "smith, john", 1},
  };
  for (const auto& c : cases) {
    RegExHandle h = Comp(c.pat, true, false, c.newline);
    // out starts as "old" to show the result replaces its contents rather than being appended to
    // them.
    stringEx src(c.subject), out("old"), in(c.subject);
    EXPECT_EQ(c.count, src.RegExReplaceAllTo(out, h, c.tmpl, 0, false, true)) << c.pat;
    EXPECT_STREQ(c.want, out.c_str()) << c.pat;
    // The copying form must leave its source untouched.
    EXPECT_STREQ(c.subject, src.c_str());
    EXPECT_EQ(c.count, in.RegExReplaceAll(h, c.tmpl, 0, false, true)) << c.pat;
    EXPECT_STREQ(c.want, in.c_str()) << c.pat;
    // pattern forms
    out = "old";
    in = c.subject;
    EXPECT_EQ(c.count, src.RegExReplaceAllTo(out, c.pat, c.tmpl, false, c.newline, E, 0, false,
                                              true));
    EXPECT_STREQ(c.want, out.c_str());
    EXPECT_EQ(c.count, in.RegExReplaceAll(c.pat, c.tmpl, false, c.newline, E, 0, false, true));
    EXPECT_STREQ(c.want, in.c_str());
  }
  // a caller's "no sub-expressions" flag still leaves the offsets to step by
  stringEx nosub("aXbX");
  // Even with that flag, the two "X" are still found and replaced, giving a count of 2.
  EXPECT_EQ(2u, nosub.RegExReplaceAll("(X)", "-", false, true, E | 020, 0, false, false));
  EXPECT_STREQ("a-b-", nosub.c_str());
  // the copy form into the subject itself
  stringEx self("abc");
  // Writing into the subject itself still reads the original text, so each letter is doubled once.
  EXPECT_EQ(3u, self.RegExReplaceAllTo(self, Comp("[a-c]"), "\\0\\0", 0, false, false));
  EXPECT_STREQ("aabbcc", self.c_str());
}

TEST(RegexReplace, CaseAndWide) {
  stringEx s("ABC abc");
  // ASCII folding makes "b" match both "B" and "b".
  EXPECT_EQ(2u, s.RegExReplaceAll("b", "x", true, true, E, 0, false, true));
  EXPECT_STREQ("AxC axc", s.c_str());
  stringEx hi("\xC4\xE4");
  // Only the upper-case byte is replaced; narrow high bytes do not fold.
  EXPECT_EQ(1u, hi.RegExReplaceAll("\xC4", "x", true, true, E, 0, false, false));
  EXPECT_STREQ("x\xE4", hi.c_str());

  wstringEx w(L"\u00C4\u00E4");
  EXPECT_EQ(2u, w.RegExReplaceAll(L"\u00E4", L"x", true, true, E, 0, false, false));
  EXPECT_TRUE(w == L"xx");
  wstringEx smile(size_t(1), wchar_t(0x1F600)), out;
  EXPECT_EQ(1u, smile.RegExReplaceAllTo(out, wstringEx::RegExCompile(L".", false, true, E, false),
                                        L"x", 0, false, false));
  EXPECT_TRUE(out == L"x");
}

TEST(RegexReplace, RefusedPatternsAndEngineErrors) {
  stringEx src("abc"), out("old");
  // On any refusal the count is 0 and out receives an unchanged copy of the source ("abc", not
  // "old").
  EXPECT_EQ(0u, src.RegExReplaceAllTo(out, RegExHandle(), "x", 0, false, true));
  EXPECT_STREQ("abc", out.c_str());
  out = "old";
  EXPECT_EQ(0u, src.RegExReplaceAllTo(out, "", "x", false, true, E, 0, false, true));
  EXPECT_STREQ("abc", out.c_str());
  out = "old";
  EXPECT_EQ(0u, src.RegExReplaceAllTo(out, "(", "x", false, true, E, 0, false, true));
  EXPECT_STREQ("abc", out.c_str());
  EXPECT_EQ(0u, src.RegExReplaceAll("(", "x", false, true, E, 0, false, true));
  EXPECT_FALSE(src.RegExReplaceNth(RegExHandle(), "x", 0, 0, 0, false, false, true));

  // the engine fails on the second attempt: nothing is half-replaced
  RegExHandle h = Comp("b");
  stringEx multi("abab");
  out = "old";
  // One exec is allowed, then the engine fails; the result is kRegExFailed and out holds only the
  // unchanged source.
  CRegExProgram::FailExecAfter(1);
  EXPECT_EQ(kRegExFailed, multi.RegExReplaceAllTo(out, h, "x", 0, false, false));
  EXPECT_STREQ("abab", out.c_str());
  CRegExProgram::FailExecAfter(1);
  EXPECT_EQ(kRegExFailed, multi.RegExReplaceAll(h, "x", 0, false, false));
  EXPECT_STREQ("abab", multi.c_str());
  // -1 turns the injected failure off again, so later tests run the real engine.
  CRegExProgram::FailExecAfter(-1);
  // kRegExFailed is -1 as a signed value, so it can't be confused with a real count.
  EXPECT_EQ(-1, static_cast<int64_t>(kRegExFailed));
}

TEST(RegexReplace, NthMatch) {
  stringEx s("a1b2c3");
  // nth 1 is the second digit, so "2" is replaced.
  EXPECT_TRUE(s.RegExReplaceNth(Comp("[0-9]"), "<\\0>", 1, 0, 0, false, false, true));
  EXPECT_STREQ("a1b<2>c3", s.c_str());
  EXPECT_FALSE(s.RegExReplaceNth(Comp("[0-9]"), "x", 5, 0, 0, false, false, true));
  // From offset 3 the first digit is the "2" inside "<2>", which becomes "#".
  EXPECT_TRUE(s.RegExReplaceNth("\\d", "#", 0, 3, false, true, E, 0, false, true, true));
  EXPECT_STREQ("a1b<#>c3", s.c_str());
  stringEx shared(s);
  EXPECT_TRUE(s.RegExReplaceNth("c", "C", 0, 0, false, true, E, 0, false, false, true));
  EXPECT_STREQ("a1b<#>C3", s.c_str());
  // A copy taken earlier keeps the old text after the original is replaced.
  EXPECT_STREQ("a1b<#>c3", shared.c_str());
}

TEST(RegexSearch, PerThreadCache) {
  stringEx::RegExFreeThreadCache();
  RegExGroups g;
  stringEx text("a1 b2");
  uint64_t base = CRegExProgram::CompileCount();
  auto compiles = [&] { return CRegExProgram::CompileCount() - base; };
  auto search = [&](const char* pat, bool icase, bool newline, uint8_t cflags, bool tr) {
    return text.RegExSearch(g, pat, 0, 0, icase, newline, cflags, 0, false, tr, true);
  };
  EXPECT_TRUE(search("\\d", false, true, E, true));
  EXPECT_EQ(Span(1, 1), g[0]);
  EXPECT_TRUE(search("\\d", false, true, E, true));
  // The second identical search reuses the thread's cached program, so only one compile is
  // counted.
  EXPECT_EQ(1u, compiles());
  struct Change {
    bool icase, newline;
    uint8_t cflags;
    bool tr;
  } changes[] = {{true, true, E, true}, {true, false, E, true}, {true, false, 0, true},
                 {true, false, 0, false}};
  uint64_t want = 1;
  for (const auto& c : changes) {
    // Each change of case, newline mode, flags or translation misses the cache and compiles once
    // more.
    search("\\d", c.icase, c.newline, c.cflags, c.tr);
    EXPECT_EQ(++want, compiles());
  }
  // "***" turns translation off, so asking without it is a hit
  EXPECT_TRUE(search("***:\\d", false, true, E, true));
  EXPECT_TRUE(search("***:\\d", false, true, E, false));
  EXPECT_EQ(want + 1, compiles());

  // another thread's pattern leaves this thread's record alone
  std::thread([] {
    RegExGroups tg;
    EXPECT_TRUE(wstringEx(L"xy").RegExSearch(tg, L"y", 0, 0, false, true, E, 0, false, false,
                                             true));
    EXPECT_TRUE(stringEx("xy").RegExSearch(tg, "x", 0, 0, false, true, E, 0, false, false,
                                           true));
    stringEx::RegExFreeThreadCache();
    wstringEx::RegExFreeThreadCache();
  }).join();
  EXPECT_TRUE(search("***:\\d", false, true, E, false));
  EXPECT_EQ(want + 1, compiles());

  // a start past the end keeps the record; a refused pattern compiles every time
  EXPECT_FALSE(text.RegExSearch(g, "***:\\d", 0, 9, false, true, E, 0, false, false, true));
  EXPECT_TRUE(search("***:\\d", false, true, E, false));
  EXPECT_EQ(want + 1, compiles());
  // A refused pattern is not cached, so each try compiles again: two more compiles.
  EXPECT_FALSE(search("(", false, true, E, false));
  EXPECT_FALSE(search("(", false, true, E, false));
  EXPECT_EQ(want + 3, compiles());

  // freeing (or an empty pattern) drops the record: the next search compiles
  EXPECT_TRUE(search("b", false, true, E, false));
  stringEx::RegExFreeThreadCache();
  EXPECT_TRUE(search("b", false, true, E, false));
  EXPECT_FALSE(search("", false, true, E, false));
  EXPECT_TRUE(search("b", false, true, E, false));
  // The count rises by three: "b" compiles, freeing forces "b" to compile again, and the empty
  // pattern adds no compile but drops the record, so the last "b" compiles once more.
  EXPECT_EQ(want + 6, compiles());
  EXPECT_TRUE(text.RegExIsMatch("b2", 0, 0, false, true, E, 0, false, false, true));
  EXPECT_FALSE(text.RegExIsMatch("b3", 0, 0, false, true, E, 0, false, false, true));

  // line starts take newline mode from the pattern's options
  EXPECT_TRUE(stringEx("a\nb").RegExSearch(g, "***:(?n)^b", 0, 2, false, false, E, 0, false,
                                           false, true));
  EXPECT_FALSE(stringEx("a\nb").RegExSearch(g, "^b", 0, 2, false, false, E, 0, false, false,
                                            true));
  stringEx::RegExFreeThreadCache();
}

TEST(RegexTables, EndMarkersAndWideTwins) {
  size_t n = 0;
  while (!g_regPerlEscTable[n].key.empty()) ++n;
  EXPECT_EQ(27u, n);
  EXPECT_TRUE(g_regPerlEscTable[27].value.empty());
  n = 0;
  while (!g_regReplEscTable[n].key.empty()) ++n;
  EXPECT_EQ(7u, n);
  // The narrow and wide tables must agree entry by entry, end marker included, hence 28 and 8
  // entries compared.
  for (size_t i = 0; i < 28; ++i) {
    EXPECT_TRUE(g_regPerlEscTable[i].key.CastCopy() == g_regPerlEscTableW[i].key);
    EXPECT_TRUE(g_regPerlEscTable[i].value.CastCopy() == g_regPerlEscTableW[i].value);
  }
  for (size_t i = 0; i < 8; ++i)
    EXPECT_TRUE(g_regReplEscTable[i].value.CastCopy() == g_regReplEscTableW[i].value);
  EXPECT_STREQ("***", g_strAREPrefix.c_str());
}

TEST(RegexExec, OneHandleManyThreads) {
  RegExHandle h = wstringEx::RegExCompile(L"(\\w+)@(\\w+)", false, true, E, true);
  wstringEx text;
  // The text holds 200 addresses, so every thread must count 200 replacements.
  for (int i = 0; i < 200; ++i) text += L"mail bob@host, ";
  std::vector<std::thread> threads;
  std::vector<size_t> counts(4);
  std::vector<wstringEx> outs(4);
  for (size_t t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the handle; once all threads have joined and their
    // lambdas are destroyed, the count returns to 1.
    RegExHandle mine(h);  // copies share the block
    threads.emplace_back([&, t, mine] {
      counts[t] = text.RegExReplaceAllTo(outs[t], mine, L"\\2:\\1", 0, false, true);
      RegExGroups g;
      EXPECT_TRUE(text.RegExSearch(g, L"b.b", 0, 0, false, true, E, 0, false, false, true));
      // Each thread frees its own search cache before it exits.
      wstringEx::RegExFreeThreadCache();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(200u, counts[t]);
    EXPECT_EQ(0u, outs[t].find(L"mail host:bob, "));
  }
  EXPECT_EQ(1u, h.use_count());
}
