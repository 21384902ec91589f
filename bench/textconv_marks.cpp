// Encodes with a mark for every character without a form, as kov does
// under -force: the time per character with marks should stay within a
// few times that of a text that converts whole, and flat as the text
// grows. Through iconv throughout (no native table), to CP1251 (a
// multi-step conversion in glibc) and to ISO-2022-JP (read back).
#include <benchmark/benchmark.h>

#include <memory>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

// Every character a mark (CJK to CP1251, Hangul to ISO-2022-JP), or none.
wstringEx Text(size_t n, wchar_t first, size_t spread) {
  wstringEx t;
  t.reserve(n);
  for (size_t i = 0; i < n; ++i) t += wchar_t(first + wchar_t(i % spread));
  return t;
}

void Run(benchmark::State& state, const char* enc, wchar_t first, size_t spread) {
  std::unique_ptr<CTextLibIConv> conv(new CTextLibIConv(stringEx(enc)));
  conv->UseFastPaths(false);
  const wstringEx text = Text(static_cast<size_t>(state.range(0)), first, spread);
  for (auto _ : state) {
    stringEx out;
    benchmark::DoNotOptimize(conv->WCtoMBExact(out, text, nullptr));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_Cp1251Whole(benchmark::State& s) { Run(s, "CP1251", 0x0430, 32); }
void BM_Cp1251AllMarks(benchmark::State& s) { Run(s, "CP1251", 0x4E00, 512); }
void BM_Iso2022JpWhole(benchmark::State& s) { Run(s, "ISO-2022-JP", 0x65E5, 1); }
void BM_Iso2022JpAllMarks(benchmark::State& s) { Run(s, "ISO-2022-JP", 0xAC00, 64); }

}  // namespace

BENCHMARK(BM_Cp1251Whole)->Arg(20000)->Arg(200000);
BENCHMARK(BM_Cp1251AllMarks)->Arg(20000)->Arg(200000);
BENCHMARK(BM_Iso2022JpWhole)->Arg(20000)->Arg(200000);
BENCHMARK(BM_Iso2022JpAllMarks)->Arg(20000)->Arg(200000);
