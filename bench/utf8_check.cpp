// The strict UTF-8 check: the library's, each of its roads forced (by 32-
// and by 16-byte vectors; by characters: sixteen ASCII bytes at a time, then
// a run of multi-byte characters), and a check of eight ASCII bytes at a
// time and one character per step otherwise, over 8 MB texts of random
// words: compare.sh's mixed ASCII and Cyrillic lines, pure ASCII, Cyrillic,
// CJK and emoji.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "text/text_utf.h"
#include "text/text_utf_impl.h"

using namespace Vorn;

namespace {

enum Kind { kMixed, kAscii, kCyrillic, kCjk, kEmoji, kKinds };

const char* const kMixedWords[] = {"foo", "bar", "Foo", "the", "quick", "мир", "привет", "данные", "user@host",
                                   "alpha", "beta", "FOO", "текст", "x@y", "lorem", "ipsum", "42", "2026"};
const char* const kAsciiWords[] = {"foo", "bar", "the", "quick", "user@host", "alpha", "42"};
const char* const kCyrillicWords[] = {"мир", "привет", "данные", "текст", "слово"};
const char* const kCjkWords[] = {"文字", "日本語", "中文字符", "한국어", "漢字"};
const char* const kEmojiWords[] = {"😀", "🚀🌍", "𝄞𝄢", "🙂👍🏽", "🐍"};

template <size_t N>
void Words(stringEx& t, const char* const (&w)[N], std::mt19937& rng) {
  // twelve words a line, as compare.sh writes them
  for (int i = 0; i < 12; ++i) {
    if (i) t.append(" ");
    t.append(w[rng() % N]);
  }
  t.append("\n");
}

const stringEx& Text(int kind) {
  static stringEx texts[kKinds];
  stringEx& t = texts[kind];
  if (t.empty()) {
    std::mt19937 rng(7);
    while (t.size() < (8u << 20)) {
      switch (kind) {
        case kMixed: Words(t, kMixedWords, rng); break;
        case kAscii: Words(t, kAsciiWords, rng); break;
        case kCyrillic: Words(t, kCyrillicWords, rng); break;
        case kCjk: Words(t, kCjkWords, rng); break;
        default: Words(t, kEmojiWords, rng); break;
      }
    }
  }
  return t;
}

const char* const kNames[] = {"mixed", "ascii", "cyrillic", "cjk", "emoji"};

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
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(IsUtf8(t.data(), t.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// One road of the check, forced.
void BM_Utf8CheckRoad(benchmark::State& state, IMPL::Utf8Road road) {
  const stringEx& t = Text(int(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  if (!IMPL::HasUtf8Road(road)) {
    state.SkipWithError("no such road here");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(IMPL::IsUtf8On(road, t.data(), t.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_Utf8CheckByteWise(benchmark::State& state) {
  const stringEx& t = Text(int(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(t.data());
  for (auto _ : state) benchmark::DoNotOptimize(ByteWise(p, t.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

}  // namespace

// Arg: the text (Kind).
BENCHMARK(BM_Utf8CheckLibrary)->DenseRange(kMixed, kKinds - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8CheckRoad, by32, IMPL::kUtf8By32)->DenseRange(kMixed, kKinds - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8CheckRoad, by16, IMPL::kUtf8By16)->DenseRange(kMixed, kKinds - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Utf8CheckRoad, byChars, IMPL::kUtf8ByChars)
    ->DenseRange(kMixed, kKinds - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8CheckByteWise)->DenseRange(kMixed, kKinds - 1)->Unit(benchmark::kMillisecond);
