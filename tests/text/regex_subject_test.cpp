// What a match sees of its subject: the text as it is at the call, however
// the caller changed it; nothing of it kept past the call; matching from
// destructors at exit; a caller's loop of single matches linear in the text.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "strings/strings.h"
#include "text/text_regex_engine.h"
#include "test_support.h"

using namespace Vorn;

namespace {

const uint8_t E = kRegExtended;

template <class S>
S Lit(const char* a) {
  S s;
  for (; *a; ++a) s.append(size_t(1), static_cast<typename S::value_type>(*a));
  return s;
}

// Where the first match of pat starts in s, by handle or by pattern; npos
// when there is none.
template <class S>
size_t ByHandle(const S& s, const RegExHandle& h) {
  RegExGroups g;
  return s.RegExExec(g, h, 0, 0, 0, false, true) ? g[0].first : npos;
}

template <class S>
size_t ByPattern(const S& s, const S& pat) {
  RegExGroups g;
  return s.RegExSearch(g, pat, 0, 0, false, true, E, 0, false, false, true) ? g[0].first : npos;
}

// Each change the string classes allow between two matches of one subject:
// the second match sees the new text.
template <class S>
void ChangesBetweenMatches() {
  typedef typename S::value_type U;
  const S pat = Lit<S>("b+");
  const RegExHandle h = S::RegExCompile(pat, false, true, E, false);
  ASSERT_TRUE(h);
  for (int byPattern = 0; byPattern < 2; ++byPattern) {
    auto first = [&](const S& s) { return byPattern ? ByPattern(s, pat) : ByHandle(s, h); };
    SCOPED_TRACE(byPattern ? "RegExSearch" : "RegExExec");

    // records read into one buffer in place: reserve, get_buffer once,
    // then per record the units and set_length
    const char* records[] = {"aabb", "bbaa", "abab", "aaaa"};
    const size_t want[] = {2, 0, 1, npos};
    S buf;
    buf.reserve(16);
    U* w = buf.get_buffer();
    for (size_t r = 0; r < 4; ++r) {
      for (size_t i = 0; i < 4; ++i) w[i] = static_cast<U>(records[r][i]);
      buf.set_length(4);
      EXPECT_EQ(want[r], first(buf)) << records[r];
    }

    // a pointer taken before the match, written through after it
    S s = Lit<S>("aaaa bbbb");
    U* p = s.get_buffer();
    EXPECT_EQ(5u, first(s));
    p[0] = U('b');
    EXPECT_EQ(0u, first(s));
    typename S::iterator it = s.begin();
    EXPECT_EQ(0u, first(s));
    *it = U('c');
    EXPECT_EQ(5u, first(s));
    for (size_t i = 0; i < s.size(); ++i) p[i] = U('c');
    EXPECT_EQ(npos, first(s));
  }
}

TEST(RegexSubject, ChangesBetweenMatchesAreSeen) {
  ChangesBetweenMatches<stringEx>();
  ChangesBetweenMatches<wstringEx>();
}

// Bytes in use by the heap (what the program holds, not what it mapped).
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Once the caller frees a subject, no memory of it or of its engine units
// stays behind.
TEST(RegexSubject, NothingOfASubjectOutlivesTheCall) {
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "the sanitizers' allocators do not report through mallinfo2";
#endif
  const size_t kBig = size_t(16) << 20;
  const RegExHandle hn = stringEx::RegExCompile("[q]+", false, true, E, false);
  const RegExHandle hw = wstringEx::RegExCompile(L"[q]+", false, true, E, false);
  RegExGroups g;
  const size_t before = HeapInUse();
  {
    stringEx s(kBig, 'a');
    s += "qq";
    EXPECT_TRUE(s.RegExExec(g, hn, 0, 0, 0, false, true));
    EXPECT_TRUE(s.RegExSearch(g, "[q]+", 0, 0, false, true, E, 0, false, false, true));
    wstringEx w(kBig / 4, L'a');
    w += L"qq";
    EXPECT_TRUE(w.RegExExec(g, hw, 0, 0, 0, false, true));
    EXPECT_TRUE(w.RegExSearch(g, L"[q]+", 0, 0, false, true, E, 0, false, false, true));
  }
  g.clear();
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + kBig / 16) << before << " -> " << after;
}

// Work of the engine: the match calls and the units handed to them, which
// bound what the engine examines and what is converted for it.
struct Work {
  uint64_t calls = 0, units = 0;
};

Work WorkSince(const Work& before) {
  Work w;
  w.calls = IMPL::CRegExProgram::ExecCount() - before.calls;
  w.units = IMPL::CRegExProgram::ExecUnits() - before.units;
  return w;
}

Work WorkNow() { return WorkSince(Work()); }

// A loop over four times the text does about four times the work; a loop
// whose calls read on to the end of the text or of a long run would do
// sixteen times as much.
void ExpectLinear(const Work& small, const Work& large, const std::string& what) {
  EXPECT_LE(large.calls, 5 * small.calls + 8) << what << ": engine calls " << small.calls
                                              << " then " << large.calls;
  EXPECT_LE(large.units, 5 * small.units + 4096) << what << ": units " << small.units
                                                 << " then " << large.units;
}

// Work of a caller's loop that takes two patterns in turn over one subject
// of n repeats of a short record, advancing past each match.
Work TwoPatternsInTurn(size_t n, size_t& matches) {
  wstringEx text;
  for (size_t i = 0; i < n; ++i) text += L"ab 12 cd\n";
  const RegExHandle words = wstringEx::RegExCompile(L"[[:alpha:]]+", false, true, E, false);
  const RegExHandle digits = wstringEx::RegExCompile(L"[0-9]+", false, true, E, false);
  const Work before = WorkNow();
  RegExGroups g;
  size_t p = 0;
  matches = 0;
  for (int turn = 0;; turn ^= 1) {
    bool found = turn ? text.RegExExec(g, digits, 0, p, 0, false, true)
                      : text.RegExSearch(g, L"[[:alpha:]]+", 0, p, false, true, E, 0, false,
                                         false, true);
    if (!found) found = text.RegExExec(g, words, 0, p, 0, false, true);
    if (!found) break;
    ++matches;
    p = g[0].first + g[0].second;
  }
  return WorkSince(before);
}

TEST(RegexSubject, TwoPatternsInTurnAreLinear) {
  const size_t n = 4000;
  size_t ms = 0, ml = 0;
  const Work small = TwoPatternsInTurn(n, ms);
  const Work large = TwoPatternsInTurn(4 * n, ml);
  EXPECT_GT(ms, n);
  EXPECT_GT(ml, 3 * ms);
  ExpectLinear(small, large, "two patterns");
}

// Work of a caller's loop of single matches from increasing offsets, each
// pattern taken by handle and by RegExSearch in turn, over reps records;
// the loop steps past each match (past an empty one by one unit). With
// nth, each call asks for the match after the next (RegExIsMatch and
// RegExReplaceNth alike), and the loop goes on from the one it found.
template <class S>
Work MatchesInTurn(const char* pat, uint8_t cflags, const char* record, size_t reps,
                   size_t& matches) {
  S text;
  const S rec = Lit<S>(record);
  for (size_t i = 0; i < reps; ++i) text += rec;
  const S p = Lit<S>(pat);
  const RegExHandle h = S::RegExCompile(p, false, true, cflags, false);
  EXPECT_TRUE(h) << pat;
  const Work before = WorkNow();
  RegExGroups g;
  size_t at = 0;
  matches = 0;
  for (int turn = 0; at < text.size(); turn = (turn + 1) % 4) {
    bool found = false;
    switch (turn) {
      case 0: found = text.RegExExec(g, h, 0, at, 0, false, true); break;
      case 1:
        found = text.RegExSearch(g, p, 0, at, false, true, cflags, 0, false, false, true);
        break;
      case 2:
        // the next match, by RegExIsMatch first, then found again by handle
        found = text.RegExIsMatch(p, 0, at, false, true, cflags, 0, false, false, true) &&
                text.RegExExec(g, h, 0, at, 0, false, true);
        break;
      default: {
        // replaced by itself: the text stays as it is
        S copy = text;
        found = copy.RegExReplaceNth(h, Lit<S>("\\0"), 0, at, 0, false, false, true) &&
                text.RegExExec(g, h, 0, at, 0, false, true);
        break;
      }
    }
    if (!found) break;
    ++matches;
    at = g[0].first + g[0].second + (g[0].second == 0 ? 1 : 0);
  }
  return WorkSince(before);
}

// Every kind of pattern: a call costs what it examines, not the rest of the
// subject or of a long run, so four times the records take about four
// times the work (quadratic would take sixteen).
TEST(RegexSubject, SingleMatchesInTurnAreLinearForEveryKindOfPattern) {
  const uint8_t A = kRegExtended | 2;  // the engine's advanced syntax
  const char* const kRecord = "foo ab xy 12\n\n";
  // one long run of units the pattern's atoms match, each match far
  // shorter than the run: digits, a long word, a long line
  const char* const kDigits = "0123456789";
  const char* const kWord = "Word_of_32_letters_and_digits_42";
  const char* const kAs = "aaaaaaaaaaaaaaaa";
  const char* const kLine = "a line, with: 12 (words) & more;";
  const struct {
    const char* pat;
    uint8_t cflags;
    size_t reps;  // records in the smaller subject
    const char* record;
  } kCases[] = {
      {"foo", E, 600, kRecord},
      {"\\w+", A, 600, kRecord},
      {"a|b", E, 600, kRecord},
      {"\\d+|\\w+", A, 600, kRecord},
      {"x(?=y)", A, 600, kRecord},
      {"(?=x)\\w+", A, 600, kRecord},
      {"(?!a)\\w+", A, 600, kRecord},
      {"\\mfoo\\M", A, 600, kRecord},
      {"\\yab\\y", A, 600, kRecord},
      {"[[:<:]]xy[[:>:]]", E, 600, kRecord},
      {"x*", E, 300, kRecord},
      {"b?", E, 300, kRecord},
      {"^foo", E, 600, kRecord},
      {"12$", E, 600, kRecord},
      {"^$", E, 600, kRecord},
      {"(1|x)[^ ]*$", E, 600, kRecord},
      // lazy and unbounded patterns inside one long run
      {"\\d+?", A, 800, kDigits},
      {"\\d*?", A, 800, kDigits},
      {"(\\d+?)\\d", A, 800, kDigits},
      {"\\w+?", A, 250, kWord},
      {"a+?", A, 500, kAs},
      {"[0-9]{2}?|x*", A, 800, kDigits},
      {"x+|[0-9]", A, 800, kDigits},
      {".+?", A, 250, kLine},
      // the same, each match starting after the attempt's position, inside
      // the run
      {"x\\d*?", A, 2500, "x1"},
      {"5\\d*?", A, 800, kDigits},
      {"=\\w+?", A, 1700, "=ab"},
      {"\\.\\d+?", A, 1700, ".12"},
      {"x[0-9a-f]{2,}?", A, 1000, "x12ab"},
      {"4[0-9]+?", A, 800, kDigits},
      {"x\\w*?_", A, 1500, "x1_2"},
      {"\\.[0-9]*?\\d", A, 1700, ".12"},
      // bounded matches inside one long run, with or without a literal
      // that every match holds
      {"\\d", A, 800, kDigits},
      {"a", E, 500, kAs},
      {"1[0-9]", E, 800, kDigits},
      {"[0-9]{1,3}5", A, 800, kDigits},
      {"\\w+?_", A, 250, kWord},
  };
  for (const auto& c : kCases) {
    for (int wide = 0; wide < 2; ++wide) {
      auto loop = [&](size_t reps, size_t& m) {
        return wide ? MatchesInTurn<wstringEx>(c.pat, c.cflags, c.record, reps, m)
                    : MatchesInTurn<stringEx>(c.pat, c.cflags, c.record, reps, m);
      };
      size_t ms = 0, ml = 0;
      const Work small = loop(c.reps, ms);
      const Work large = loop(4 * c.reps, ml);
      EXPECT_GE(ms, c.reps) << c.pat;
      EXPECT_EQ(4 * ms, ml) << c.pat;
      ExpectLinear(small, large, std::string(c.pat) + (wide ? " wide" : " narrow"));
    }
  }
}

// ---- matching from destructors at exit ----------------------------------------

// Matches by handle and by pattern in both widths and prints what it found.
struct CMatchAtExit {
  const char* m_name;
  explicit CMatchAtExit(const char* name) : m_name(name) {}
  ~CMatchAtExit() {
    RegExGroups g;
    stringEx s("xxab");
    wstringEx w(L"xxab");
    const RegExHandle hn = stringEx::RegExCompile("ab", false, true, E, false);
    const RegExHandle hw = wstringEx::RegExCompile(L"ab", false, true, E, false);
    int found = 0;
    found += s.RegExExec(g, hn, 0, 0, 0, false, true) && g[0].first == 2;
    found += w.RegExExec(g, hw, 0, 0, 0, false, true) && g[0].first == 2;
    found += s.RegExSearch(g, "ab", 0, 0, false, true, E, 0, false, false, true);
    found += w.RegExSearch(g, L"ab", 0, 0, false, true, E, 0, false, false, true);
    std::printf("%s %d\n", m_name, found);
    std::fflush(stdout);
  }
};

void MatchNow() {
  RegExGroups g;
  stringEx("aab").RegExSearch(g, "b", 0, 0, false, true, E, 0, false, false, true);
  wstringEx(L"aab").RegExSearch(g, L"b", 0, 0, false, true, E, 0, false, false, true);
  const RegExHandle h = stringEx::RegExCompile("b", false, true, E, false);
  stringEx("aab").RegExExec(g, h, 0, 0, 0, false, true);
}

// Run in a process of its own (below): objects made before the process's
// first match, so that they end after whatever the matches set up.
TEST(RegexSubjectChild, DISABLED_MatchFromDestructors) {
  static CMatchAtExit s_static("static");
  static thread_local CMatchAtExit t_main("main-thread-local");
  std::thread t([] {
    static thread_local CMatchAtExit t_other("thread-local");
    (void)t_other;
    MatchNow();
  });
  t.join();
  (void)t_main;
  MatchNow();
}

TEST(RegexSubject, MatchFromDestructorsAtExit) {
  const std::string cmd =
      "/proc/" + std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=RegexSubjectChild.DISABLED_MatchFromDestructors";
  std::string out;
  const int status = vntest::RunCommand(cmd, out);
  ASSERT_NE(-1, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  for (const char* line : {"\nthread-local 4\n", "\nmain-thread-local 4\n", "\nstatic 4\n"})
    EXPECT_NE(std::string::npos, ("\n" + out).find(line)) << line << " missing in\n" << out;
}

// ---- matching from a thread key's destructor ----------------------------------

// Thread keys' destructors run after every thread_local destructor, the
// engine's own release among them.
pthread_key_t g_lateKey;
std::atomic<int> g_lateFound{0};

void MatchLate(void*) {
  RegExGroups g;
  int found = 0;
  const RegExHandle hn = stringEx::RegExCompile("a(b)", false, true, E, false);
  const RegExHandle hw = wstringEx::RegExCompile(L"a(b)", false, true, E, false);
  found += stringEx("xxab").RegExExec(g, hn, 0, 0, 0, false, true) && g[1].first == 3;
  found += wstringEx(L"xxab").RegExExec(g, hw, 0, 0, 0, false, true) && g[1].first == 3;
  found += stringEx("xab").RegExSearch(g, "b", 0, 0, false, true, E, 0, false, false, true);
  found += wstringEx(L"xab").RegExSearch(g, L"b", 0, 0, false, true, E, 0, false, false, true);
  g_lateFound += found;
}

// n threads, a few at a time, half of them matching in their body too.
void RunLateThreads(size_t n) {
  const size_t kBatch = 8;
  for (size_t i = 0; i < n; i += kBatch) {
    std::vector<std::thread> ts;
    for (size_t k = i; k < std::min(n, i + kBatch); ++k)
      ts.emplace_back([k] {
        if (k % 2) MatchNow();
        pthread_setspecific(g_lateKey, &g_lateFound);
      });
    for (std::thread& t : ts) t.join();
  }
}

// Whatever a late match makes is given back before its thread ends: the
// heap grows no more over 4n such threads than over n.
TEST(RegexSubject, MatchFromAThreadKeyDestructorLeavesNothing) {
  ASSERT_EQ(0, pthread_key_create(&g_lateKey, &MatchLate));
  const size_t kWarm = 16, n = 40;
  RunLateThreads(kWarm);  // the heap's and the engine's shared pools
  const size_t a = HeapInUse();
  RunLateThreads(n);
  const size_t b = HeapInUse();
  RunLateThreads(4 * n);
  const size_t c = HeapInUse();
  pthread_key_delete(g_lateKey);
  EXPECT_EQ(static_cast<int>(4 * (kWarm + 5 * n)), g_lateFound.load());
#if defined(VN_SANITIZE_ADDRESS) || defined(VN_SANITIZE_THREAD)
  (void)a;
  (void)b;
  (void)c;  // the leak checker judges at exit
#else
  const double g1 = static_cast<double>(b) - static_cast<double>(a);
  const double g4 = static_cast<double>(c) - static_cast<double>(b);
  EXPECT_LT(g4, 2 * std::max(g1, 0.0) + (1 << 20))
      << "the heap grew " << g1 << " bytes over " << n << " threads, " << g4 << " over " << 4 * n;
#endif
}

}  // namespace
