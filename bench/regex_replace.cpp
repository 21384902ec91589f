// Replacing every match of a compiled pattern in a large wide text: the time
// per unit should stay flat as the text grows (one conversion per call, each
// attempt starting where the last match ended).
#include <benchmark/benchmark.h>

#include "strings/strings.h"
#include "TextConv/TextConv.h"
#include "text/text_regex_engine.h"

using namespace Vorn;

namespace {

wstringEx MakeText(size_t units) {
  static const wchar_t kLine[] = L"the quick brown fox jumps over the lazy dog 0123\n";
  const size_t n = sizeof(kLine) / sizeof(kLine[0]) - 1;
  wstringEx t;
  t.reserve(units);
  while (t.size() + n <= units) t.append(kLine, n);
  return t;
}

void BM_RegExReplaceAllTo(benchmark::State& state) {
  wstringEx text = MakeText(static_cast<size_t>(state.range(0)));
  RegExHandle h = wstringEx::RegExCompile(L"o(\\w)", false, true, kRegExtended, true);
  size_t count = 0;
  for (auto _ : state) {
    wstringEx out;
    count = text.RegExReplaceAllTo(out, h, L"0\\1", 0, false, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
// 10 MB of wide text is 2.5 M units
BENCHMARK(BM_RegExReplaceAllTo)->Arg(1 << 18)->Arg(1 << 20)->Arg(10 << 18)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A caller's loop of single matches, two patterns in turn, over one text:
// each call converts only as far as its match, so the time per unit stays
// flat as the text grows.
void BM_RegExSingleMatchesInTurn(benchmark::State& state) {
  wstringEx text = MakeText(static_cast<size_t>(state.range(0)));
  RegExHandle words = wstringEx::RegExCompile(L"[[:alpha:]]+", false, true, kRegExtended, false);
  RegExHandle digits = wstringEx::RegExCompile(L"[0-9]+", false, true, kRegExtended, false);
  size_t count = 0;
  for (auto _ : state) {
    RegExGroups g;
    size_t p = 0;
    count = 0;
    for (int turn = 0;; turn ^= 1) {
      if (!text.RegExExec(g, turn ? digits : words, 0, p, 0, false, true) &&
          !text.RegExExec(g, turn ? words : digits, 0, p, 0, false, true))
        break;
      ++count;
      p = g[0].first + g[0].second;
    }
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegExSingleMatchesInTurn)->Arg(1 << 16)->Arg(1 << 18)->Arg(1 << 20)
    ->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The same loop with one pattern of each kind that no run of its atoms
// bounds (alternation, word bounds, lookahead, empty matches): each call
// grows a window from its position only as far as its match needs.
// Single matches in turn over text, each call from the end of the last.
void MatchOneByOne(benchmark::State& state, const wstringEx& text, const RegExHandle& h) {
  size_t count = 0;
  for (auto _ : state) {
    RegExGroups g;
    size_t p = 0;
    count = 0;
    while (text.RegExExec(g, h, 0, p, 0, false, true)) {
      ++count;
      p = g[0].first + g[0].second + (g[0].second ? 0 : 1);
    }
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_RegExSingleMatchesOfEachKind(benchmark::State& state) {
  static const wchar_t* const kPatterns[] = {L"fox|dog", L"\\mthe\\M", L"o(?=[vx])", L"z*"};
  const wchar_t* pat = kPatterns[state.range(1)];
  wstringEx text = MakeText(static_cast<size_t>(state.range(0)));
  RegExHandle h = wstringEx::RegExCompile(pat, false, true, kRegExtended | 2, false);
  MatchOneByOne(state, text, h);
}
BENCHMARK(BM_RegExSingleMatchesOfEachKind)
    ->ArgsProduct({{1 << 14, 1 << 16}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// The same loop inside one long run of the pattern's atoms: a long number,
// a long word, a long line. Each match is far shorter than the run; a call
// reads about what its match needs, not the rest of the run.
void BM_RegExSingleMatchesInALongRun(benchmark::State& state) {
  static const struct {
    const wchar_t* pat;
    const wchar_t* unit;  // the run repeats it
  } kCases[] = {{L"\\d+?", L"0123456789"},     {L"\\w+?", L"Word_42"},
                {L"[0-9]{2}?|x*", L"0123456789"}, {L".+?", L"a line, 12 (words);"},
                {L"\\d", L"0123456789"},         {L"1[0-9]", L"0123456789"}};
  const auto& c = kCases[state.range(1)];
  wstringEx text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += c.unit;
  RegExHandle h = wstringEx::RegExCompile(c.pat, false, true, kRegExtended | 2, false);
  MatchOneByOne(state, text, h);
}
BENCHMARK(BM_RegExSingleMatchesInALongRun)
    ->ArgsProduct({{1 << 14, 1 << 16}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

// The same inside one long run, each match starting after the attempt's
// position (past the unit after the last match): the shortest match of
// a leading literal or class, or of more where no unit before it could
// start one; the last case reads on to the run's end in every call.
void BM_RegExShortestAfterTheAttempt(benchmark::State& state) {
  static const struct {
    const wchar_t* pat;
    const wchar_t* unit;
  } kCases[] = {{L"x\\d*?", L"x1"},           {L"5\\d*?", L"0123456789"},
                {L"=\\w+?", L"=ab"},          {L"\\.\\d+?", L".12"},
                {L"x[0-9a-f]{2,}?", L"x12ab"}, {L"x\\w*?_", L"x1_2"},
                {L"[a-z]\\d*?_", L"a1_b"}};
  const auto& c = kCases[state.range(1)];
  wstringEx text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += c.unit;
  RegExHandle h = wstringEx::RegExCompile(c.pat, false, true, kRegExtended | 2, false);
  MatchOneByOne(state, text, h);
}
BENCHMARK(BM_RegExShortestAfterTheAttempt)
    ->ArgsProduct({{1 << 14, 1 << 16}, {0, 1, 2, 3, 4, 5, 6}})
    ->Unit(benchmark::kMillisecond);

void BM_RegExReplaceAllInPlace(benchmark::State& state) {
  wstringEx text = MakeText(static_cast<size_t>(state.range(0)));
  RegExHandle h = wstringEx::RegExCompile(L"^the", false, true, kRegExtended, true);
  for (auto _ : state) {
    wstringEx t(text);
    benchmark::DoNotOptimize(t.RegExReplaceAll(h, L"THE", 0, false, true));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegExReplaceAllInPlace)->Arg(1 << 18)->Arg(1 << 20)->Arg(10 << 18)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// kov's regex case: words of mixed scripts, some "user@host", twelve words a
// line; the pattern's required "@" lets the wrapper match only the runs of
// word characters around each "@" (arg 1), or the whole text (arg 0).
wstringEx MakeMixedText(size_t units) {
  static const wchar_t* const kWords[] = {
      L"foo", L"bar", L"Foo", L"the", L"quick", L"\u043c\u0438\u0440", L"\u043f\u0440\u0438\u0432\u0435\u0442",
      L"\u0434\u0430\u043d\u043d\u044b\u0435", L"user@host", L"alpha", L"beta", L"FOO",
      L"\u0442\u0435\u043a\u0441\u0442", L"x@y", L"lorem", L"ipsum"};
  wstringEx t;
  t.reserve(units + 64);
  uint32_t r = 7;
  while (t.size() < units) {
    for (int w = 0; w < 12; ++w) {
      r = r * 1103515245u + 12345u;
      if (w) t += L' ';
      t += kWords[(r >> 16) % 16];
    }
    t += L'\n';
  }
  return t;
}

void BM_RegExSwapAroundAt(benchmark::State& state) {
  wstringEx text = MakeMixedText(static_cast<size_t>(state.range(0)));
  RegExHandle h = wstringEx::RegExCompile(L"(\\w+)@(\\w+)", false, true, kRegExtended, true);
  IMPL::CRegExProgram::SetWindowUse(state.range(1) ? IMPL::CRegExProgram::kWindowsLarge
                                                    : IMPL::CRegExProgram::kWindowsNever);
  size_t count = 0;
  for (auto _ : state) {
    wstringEx out;
    count = text.RegExReplaceAllTo(out, h, L"\\2 at \\1", 0, false, true);
    benchmark::DoNotOptimize(out.data());
  }
  IMPL::CRegExProgram::SetWindowUse(IMPL::CRegExProgram::kWindowsLarge);
  state.counters["matches"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegExSwapAroundAt)->Args({10 << 18, 0})->Args({10 << 18, 1})
    ->Unit(benchmark::kMillisecond);

// The same text as UTF-8, replaced where it lies into an edit script (kov's
// road for a file): "(\w+)@(\w+)" (arg 0), which the windows and the
// sequence matcher take, and "\d+" (arg 1), whose text outside the digits
// is skipped; with the sequence matcher off (arg 2 = 0), the engine matches.
void BM_RegExEditsUtf8(benchmark::State& state) {
  const bool digits = state.range(1) != 0;
  wstringEx mixed = MakeMixedText(static_cast<size_t>(state.range(0))), wide;
  for (size_t i = 0; i < mixed.size(); ++i) {
    // numbers on every line, as in kov's benchmark text
    if (mixed[i] == L'\n') wide.append(L" 42 x 2026");
    wide += mixed[i];
  }
  stringEx text;
  EncodeUtf8(text, wide);
  RegExHandle h = wstringEx::RegExCompile(digits ? L"\\d+" : L"(\\w+)@(\\w+)", false, true,
                                          kRegExtended, true);
  IMPL::CRegExProgram::SetSequenceUse(state.range(2) != 0);
  size_t count = 0;
  for (auto _ : state) {
    stringEx script;
    uint64_t size = 0;
    count = RegExEditsUtf8(script, size, h, text.data(), text.size(),
                                 digits ? L"#" : L"\\2 at \\1", true);
    benchmark::DoNotOptimize(script.data());
  }
  IMPL::CRegExProgram::SetSequenceUse(true);
  state.counters["matches"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegExEditsUtf8)->Args({10 << 18, 0, 1})->Args({10 << 18, 1, 1})
    ->Args({10 << 18, 0, 0})->Args({10 << 18, 1, 0})->Unit(benchmark::kMillisecond);

}  // namespace
