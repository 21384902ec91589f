// Decoding and encoding whole texts, as kov does per file: the time per byte
// should stay flat as the text grows (large chunks into the output's own
// buffer, no call per character).
#include <benchmark/benchmark.h>
#include <locale.h>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

// Mixed ASCII and Cyrillic lines, in UTF-8.
stringEx MakeUtf8(size_t bytes) {
  static const char kLine[] = "the quick brown fox \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 0123\n";
  const size_t n = sizeof(kLine) - 1;
  stringEx t;
  t.reserve(bytes);
  while (t.size() + n <= bytes) t.append(kLine, n);
  return t;
}

template <class Make>
void Decode(benchmark::State& state, Make make) {
  stringEx text = MakeUtf8(static_cast<size_t>(state.range(0)));
  CRefPtr<TTextConv> conv = make();
  for (auto _ : state) {
    wstringEx out;
    conv->MBtoWC(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <class Make>
void Encode(benchmark::State& state, Make make) {
  stringEx bytes = MakeUtf8(static_cast<size_t>(state.range(0)));
  CRefPtr<TTextConv> conv = make();
  wstringEx text = conv->MBtoWC(bytes);
  for (auto _ : state) {
    stringEx out;
    conv->WCtoMB(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

CRefPtr<TTextConv> IConvUtf8() { return CRefPtr<TTextConv>(new CTextLibIConv(stringEx("UTF-8"))); }
CRefPtr<TTextConv> IcuUtf8() { return CRefPtr<TTextConv>(new CTextLibIcu(stringEx("UTF-8"))); }
CRefPtr<TTextConv> LocaleUtf8() {
  setlocale(LC_CTYPE, "C.UTF-8");
  return CRefPtr<TTextConv>(IMPL::NewLocaleConv());
}

void BM_IConvDecode(benchmark::State& s) { Decode(s, &IConvUtf8); }
void BM_IConvEncode(benchmark::State& s) { Encode(s, &IConvUtf8); }
void BM_IcuDecode(benchmark::State& s) { Decode(s, &IcuUtf8); }
void BM_IcuEncode(benchmark::State& s) { Encode(s, &IcuUtf8); }
void BM_LocaleDecode(benchmark::State& s) { Decode(s, &LocaleUtf8); }
void BM_LocaleEncode(benchmark::State& s) { Encode(s, &LocaleUtf8); }

}  // namespace

BENCHMARK(BM_IConvDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IcuDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IcuEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_LocaleDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_LocaleEncode)->Arg(64 << 10)->Arg(16 << 20);
