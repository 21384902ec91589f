// The strict UTF-8 check: the library's (sixteen ASCII bytes at a time, then
// a run of multi-byte characters) against a check of eight ASCII bytes at a
// time and one character per step otherwise, on texts of random words.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

// 8 MB of random words; cyrillicPercent of them Cyrillic.
const stringEx& Text(int cyrillicPercent) {
  static stringEx texts[101];
  stringEx& t = texts[cyrillicPercent];
  if (t.empty()) {
    static const char* const kAscii[] = {"foo", "bar", "the", "quick", "user@host", "alpha", "42"};
    static const char* const kCyr[] = {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82",
                                       "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"};
    std::mt19937 rng(7);
    while (t.size() < (8u << 20)) {
      if (int(rng() % 100) < cyrillicPercent)
        t.append(kCyr[rng() % 3]);
      else
        t.append(kAscii[rng() % 7]);
      t.append(rng() % 12 ? " " : "\n");
    }
  }
  return t;
}

// Eight ASCII bytes at a time, else one character per step.
bool ByteWise(const unsigned char* p, size_t n) {
  const unsigned char* const end = p + n;
  while (p < end) {
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

void BM_Utf8CheckLibrary(benchmark::State& state) {
  const stringEx& t = Text(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(IMPL::IsUtf8(t.data(), t.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_Utf8CheckByteWise(benchmark::State& state) {
  const stringEx& t = Text(int(state.range(0)));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(t.data());
  for (auto _ : state) benchmark::DoNotOptimize(ByteWise(p, t.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

}  // namespace

// Arg: the share of Cyrillic words, in percent.
BENCHMARK(BM_Utf8CheckLibrary)->Arg(0)->Arg(5)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8CheckByteWise)->Arg(0)->Arg(5)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);
