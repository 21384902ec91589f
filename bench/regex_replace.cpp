// Replacing every match of a compiled pattern in a large wide text: the time
// per unit should stay flat as the text grows (one conversion per call, each
// attempt starting where the last match ended).
#include <benchmark/benchmark.h>

#include "strings/strings.h"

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

}  // namespace
