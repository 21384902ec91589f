// The tool's hot paths: sharing, growth, plain and ignore-case replace over a
// large wide text, narrow <-> wide conversion, whole-file read and write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TextConv/TextConv.h"
#include "files/files.h"
#include "strings/strings.h"

using namespace Vorn;

namespace {

// 10 MB of wide text: 2.5 M units of ASCII and Cyrillic words.
wstringEx MakeText(size_t units, const wchar_t* word, size_t every) {
  static const wchar_t kFill[] = L"lorem ipsum \x043f\x0440\x0438\x0432\x0435\x0442 dolor ";
  const size_t nf = sizeof(kFill) / sizeof(kFill[0]) - 1;
  wstringEx t;
  t.reserve(units);
  size_t i = 0;
  while (t.size() + nf + 8 <= units) {
    t.append(kFill, nf);
    if (++i % every == 0) t.append(word);
  }
  return t;
}

void BM_CopyShared(benchmark::State& state) {
  wstringEx big = MakeText(2500000, L"foo", 10);
  for (auto _ : state) {
    wstringEx copy(big);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyShared);

void BM_AppendGrowth(benchmark::State& state) {
  for (auto _ : state) {
    stringEx s;
    for (int i = 0; i < state.range(0); ++i) s.push_back('x');
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendGrowth)->Arg(1 << 20);

// Assignment and append of ordinary text, the shapes callers write; each
// loop turn does 16 of them. 0: a copy of another string, 1: a slice of
// another string, 2: a C text of known length into an owned body, 3: a
// slice of the string's own body, 4: short appends to a cleared string.
void BM_AssignAppend(benchmark::State& state) {
  const stringEx a("a line of ordinary text, as paths and messages are"),
      b("another line, of another length than the first");
  const char* lit = "a C text handed in by a caller";
  const size_t litLen = strlen(lit);
  const stringEx piece("piece/");
  stringEx s;
  s.reserve(200);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        for (int i = 0; i < 8; ++i) {
          s = a;
          s = b;
        }
        break;
      case 1:
        for (int i = 0; i < 8; ++i) {
          s = a.slice(2, 30);
          s = b.slice(5);
        }
        break;
      case 2:
        for (int i = 0; i < 16; ++i) s.assign(lit, litLen - (i & 3));
        break;
      case 3:
        for (int i = 0; i < 8; ++i) {
          s.assign(a.data(), a.size());
          s = s.slice(7, 20);
        }
        break;
      default:
        s.clear();
        for (int i = 0; i < 16; ++i) s.append(piece);
        break;
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_AssignAppend)->DenseRange(0, 4);

// few: a match every 1000 fills; many: every fill
void BM_FindReplaceTo(benchmark::State& state) {
  wstringEx text = MakeText(2500000, L"foo", static_cast<size_t>(state.range(0)));
  const wstringEx find(L"foo"), repl(L"barbaz");
  for (auto _ : state) {
    wstringEx out;
    benchmark::DoNotOptimize(text.FindReplaceTo(out, find, repl, 0));
  }
  state.SetBytesProcessed(state.iterations() * text.size() * 4);
}
BENCHMARK(BM_FindReplaceTo)->Arg(1000)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FindReplaceInPlace(benchmark::State& state) {
  wstringEx text = MakeText(2500000, L"foo", static_cast<size_t>(state.range(0)));
  const wstringEx find(L"foo"), repl(L"barbaz");
  for (auto _ : state) {
    state.PauseTiming();
    wstringEx work(text.c_str(), text.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(work.FindReplace(find, repl, 0, true));
  }
  state.SetBytesProcessed(state.iterations() * text.size() * 4);
}
BENCHMARK(BM_FindReplaceInPlace)->Arg(1000)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FindReplaceNoCaseTo(benchmark::State& state) {
  wstringEx text = MakeText(2500000, L"FoO", static_cast<size_t>(state.range(0)));
  const wstringEx find(L"foo"), repl(L"bar");
  for (auto _ : state) {
    wstringEx out;
    benchmark::DoNotOptimize(text.FindReplaceNoCaseTo(out, find, repl, 0));
  }
  state.SetBytesProcessed(state.iterations() * text.size() * 4);
}
BENCHMARK(BM_FindReplaceNoCaseTo)->Arg(1000)->Arg(1)->Unit(benchmark::kMillisecond);

// narrow -> wide and back through the iconv back-end
void BM_Convert(benchmark::State& state, const char* enc) {
  CRefPtr<TTextConv> conv = TTextConv::Create(0, enc);
  wstringEx text = MakeText(2500000, L"foo", 10);
  if (stringEx(enc) == "GBK") text.FindReplace(L"\x043f\x0440\x0438\x0432\x0435\x0442", L"\x4f60\x597d", 0, true);
  stringEx mb = conv->WCtoMB(text);
  for (auto _ : state) {
    wstringEx w = conv->MBtoWC(mb);
    stringEx back = conv->WCtoMB(w);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * mb.size() * 2);
}
BENCHMARK_CAPTURE(BM_Convert, utf8, "UTF-8")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, cp1251, "CP1251")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, gbk, "GBK")->Unit(benchmark::kMillisecond);

// 100 MB whole-file read and write
void BM_WholeFile(benchmark::State& state) {
  const std::string path = std::string(P_tmpdir) + "/kov-bench-" + std::to_string(getpid());
  byteEx data;
  data.resize_raw(100u << 20);
  unsigned char* p = data.get_buffer();
  for (size_t i = 0; i < data.size(); ++i) p[i] = static_cast<unsigned char>('a' + i % 26);
  for (auto _ : state) {
    CDir::WriteFile(path.c_str(), data, false, false);
    byteEx back;
    CDir::ReadFile(path.c_str(), back);
    benchmark::DoNotOptimize(back.data());
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * data.size() * 2);
}
BENCHMARK(BM_WholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
