// Decoding and encoding whole texts, as kov does per file: the time per byte
// should stay flat as the text grows (large chunks into the output's own
// buffer, no call per character). The "Lib" cases run the same texts
// through iconv alone, against the native UTF-8 and single-byte paths.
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
  // Lines are appended whole, so the text is the largest multiple of the line that fits in bytes.
  // The line is 38 bytes (20 ASCII, 12 Cyrillic, 6 ASCII), so 64 << 10 = 65536 gives 1724 lines,
  // or 65512 bytes. A size below 38 gives an empty text.
  t.reserve(bytes);
  while (t.size() + n <= bytes) t.append(kLine, n);
  return t;
}

template <class Make>
void Decode(benchmark::State& state, Make make) {
  // The input is built before the timed loop, so only the conversion is measured.
  stringEx text = MakeUtf8(static_cast<size_t>(state.range(0)));
  CRefPtr<TTextConv> conv = make();
  for (auto _ : state) {
    // A fresh output on each turn makes every pass convert into an empty string rather than reuse
    // the last result.
    wstringEx out;
    conv->MBtoWC(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the UTF-8 input bytes, not the wide units produced.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <class Make>
void Encode(benchmark::State& state, Make make) {
  stringEx bytes = MakeUtf8(static_cast<size_t>(state.range(0)));
  CRefPtr<TTextConv> conv = make();
  // The wide text comes from the same converter, once and outside the timed loop. Its throughput
  // is still counted in UTF-8 input bytes, so the encode and decode cases compare.
  wstringEx text = conv->MBtoWC(bytes);
  for (auto _ : state) {
    stringEx out;
    conv->WCtoMB(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Texts in another encoding: the UTF-8 text recoded.
template <class Make>
void DecodeIn(benchmark::State& state, Make make) {
  CRefPtr<TTextConv> conv = make();
  // The UTF-8 text is decoded by Utf8ToWC and then encoded by the converter under test. The timed
  // loop therefore reads bytes in that converter's own encoding, and their count sizes the
  // throughput.
  stringEx text = conv->WCtoMB(Utf8ToWC(MakeUtf8(static_cast<size_t>(state.range(0)))));
  for (auto _ : state) {
    wstringEx out;
    conv->MBtoWC(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <class Make>
void EncodeIn(benchmark::State& state, Make make) {
  CRefPtr<TTextConv> conv = make();
  wstringEx text = Utf8ToWC(MakeUtf8(static_cast<size_t>(state.range(0))));
  // This encoding runs once, before the loop, only to size the throughput by the encoded length.
  stringEx bytes = conv->WCtoMB(text);
  for (auto _ : state) {
    stringEx out;
    conv->WCtoMB(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The exact decode, as kov reads a file.
template <class Make>
void DecodeExact(benchmark::State& state, Make make) {
  stringEx text = MakeUtf8(static_cast<size_t>(state.range(0)));
  CRefPtr<TTextConv> conv = make();
  for (auto _ : state) {
    wstringEx out;
    // The exact decode's result is passed to DoNotOptimize, so the call cannot be dropped even
    // though out is discarded.
    benchmark::DoNotOptimize(conv->MBtoWCExact(out, text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// With fast set to false, the converter skips its fast paths and runs iconv alone. These are the
// "Lib" cases compared against the native UTF-8 and single-byte paths.
CRefPtr<TTextConv> IConv(const char* enc, bool fast) {
  CTextLibIConv* c = new CTextLibIConv(stringEx(enc));
  c->UseFastPaths(fast);
  return CRefPtr<TTextConv>(c);
}
CRefPtr<TTextConv> IConvUtf8() { return IConv("UTF-8", true); }
CRefPtr<TTextConv> IConvUtf8Lib() { return IConv("UTF-8", false); }
CRefPtr<TTextConv> IConvCp1251() { return IConv("CP1251", true); }
CRefPtr<TTextConv> IConvCp1251Lib() { return IConv("CP1251", false); }
CRefPtr<TTextConv> IcuUtf8() { return CRefPtr<TTextConv>(new CTextLibIcu(stringEx("UTF-8"))); }
CRefPtr<TTextConv> LocaleUtf8() {
  // This changes the process-wide character-type locale before the locale converter is made. It is
  // not restored, so cases that run later run under it.
  setlocale(LC_CTYPE, "C.UTF-8");
  return CRefPtr<TTextConv>(IMPL::NewLocaleConv());
}

// Each wrapper binds one driver to one factory. The factory is called once per run, outside the
// timed loop.
void BM_IConvDecode(benchmark::State& s) { Decode(s, &IConvUtf8); }
void BM_IConvEncode(benchmark::State& s) { Encode(s, &IConvUtf8); }
void BM_IConvLibDecode(benchmark::State& s) { Decode(s, &IConvUtf8Lib); }
void BM_IConvLibEncode(benchmark::State& s) { Encode(s, &IConvUtf8Lib); }
void BM_IConvDecodeExact(benchmark::State& s) { DecodeExact(s, &IConvUtf8); }
void BM_IConvCp1251Decode(benchmark::State& s) { DecodeIn(s, &IConvCp1251); }
void BM_IConvCp1251Encode(benchmark::State& s) { EncodeIn(s, &IConvCp1251); }
void BM_IConvCp1251LibDecode(benchmark::State& s) { DecodeIn(s, &IConvCp1251Lib); }
void BM_IConvCp1251LibEncode(benchmark::State& s) { EncodeIn(s, &IConvCp1251Lib); }
void BM_IcuDecode(benchmark::State& s) { Decode(s, &IcuUtf8); }
void BM_IcuEncode(benchmark::State& s) { Encode(s, &IcuUtf8); }
void BM_LocaleDecode(benchmark::State& s) { Decode(s, &LocaleUtf8); }
void BM_LocaleEncode(benchmark::State& s) { Encode(s, &LocaleUtf8); }

}  // namespace

// Each case runs on a 64 KiB text and a 16 MiB one, to show whether the time per byte stays flat
// as the text grows.
BENCHMARK(BM_IConvDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvLibDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvLibEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvDecodeExact)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvCp1251Decode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvCp1251Encode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvCp1251LibDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IConvCp1251LibEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IcuDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_IcuEncode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_LocaleDecode)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_LocaleEncode)->Arg(64 << 10)->Arg(16 << 20);
