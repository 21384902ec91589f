// The calls for memory and output that the build's copies of the engine's objects make.
#include "text/text_regex_engine_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Vorn {
namespace IMPL {

thread_local int t_parse = kCompiling;

namespace {

inline void ParseSeenEnd() {
  if (t_parse == kParsing) t_parse = kParsed;
}

// The engine's matcher (its exec, linked with its two allocation calls
// renamed to VnEngineMatchAlloc and VnEngineMatchFree) makes its automata's
// state caches afresh on every call, sized by the pattern: past a few
// hundred states, blocks of hundreds of KiB and more, which the C library
// maps and unmaps, or grows and trims the heap for, on each call, faulting
// their pages in again. A thread keeps its freed large blocks for its next
// calls instead, up to kAreaSlots of them and kAreaKeepMax bytes.
const size_t kAreaKeepMin = 16 << 10;   // smaller ones the allocator keeps well
const size_t kAreaSlots = 16;
const size_t kAreaKeepMax = size_t(256) << 20;
struct CAreaHead {  // also of the compiler's blocks
  size_t cap;
  size_t pad;  // keeps the area aligned as malloc's
};
thread_local void* t_areas[kAreaSlots];  // kept blocks, heads first
thread_local size_t t_areaCount = 0, t_areaBytes = 0;
thread_local uint64_t t_areasMade = 0;
thread_local uint64_t t_blockGrowths = 0;

}  // namespace

void FreeMatchAreas() {
  while (t_areaCount) std::free(t_areas[--t_areaCount]);
  t_areaBytes = 0;
}

uint64_t CRegExProgram::MatchAreasMade() { return t_areasMade; }

uint64_t CRegExProgram::CompileBlockGrowths() { return t_blockGrowths; }

}  // namespace IMPL
}  // namespace Vorn

// The engine matcher's allocations (see kAreaSlots): 0 when memory ran out,
// which the engine reports as such.
extern "C" __attribute__((visibility("hidden"))) char* VnEngineMatchAlloc(unsigned int n) {
  using namespace Vorn::IMPL;
  if (n >= kAreaKeepMin) {
    // the smallest kept block that holds n
    size_t best = kAreaSlots;
    for (size_t k = 0; k < t_areaCount; ++k) {
      const size_t cap = static_cast<CAreaHead*>(t_areas[k])->cap;
      if (cap >= n && (best == kAreaSlots || cap < static_cast<CAreaHead*>(t_areas[best])->cap))
        best = k;
    }
    if (best != kAreaSlots) {
      CAreaHead* h = static_cast<CAreaHead*>(t_areas[best]);
      t_areas[best] = t_areas[--t_areaCount];
      t_areaBytes -= h->cap;
      return reinterpret_cast<char*>(h + 1);
    }
    ++t_areasMade;
  }
  CAreaHead* h = static_cast<CAreaHead*>(std::malloc(sizeof(CAreaHead) + n));
  if (!h) return nullptr;
  h->cap = n;
  return reinterpret_cast<char*>(h + 1);
}

extern "C" __attribute__((visibility("hidden"))) void VnEngineMatchFree(char* p) {
  using namespace Vorn::IMPL;
  if (!p) return;
  CAreaHead* h = reinterpret_cast<CAreaHead*>(p) - 1;
  if (h->cap >= kAreaKeepMin && h->cap <= kAreaKeepMax) {
    // room made by giving back the smallest kept blocks
    while (t_areaCount && (t_areaCount == kAreaSlots || t_areaBytes + h->cap > kAreaKeepMax)) {
      size_t least = 0;
      for (size_t k = 1; k < t_areaCount; ++k)
        if (static_cast<CAreaHead*>(t_areas[k])->cap < static_cast<CAreaHead*>(t_areas[least])->cap)
          least = k;
      CAreaHead* l = static_cast<CAreaHead*>(t_areas[least]);
      t_areas[least] = t_areas[--t_areaCount];
      t_areaBytes -= l->cap;
      std::free(l);
    }
    t_areas[t_areaCount++] = h;
    t_areaBytes += h->cap;
    return;
  }
  std::free(h);
}

// The engine compiler's allocations, which fail once a syntax check has
// seen its parse end (see EngineSyntax), and its progress output, asked for
// only by a syntax check: its first line marks that end. The engine grows
// some arrays one element at a time (one per lookahead constraint): a block
// keeps its room in its head and grows by half its room at least, so that
// a run of such steps costs linear time with any allocator (one that moves
// every block it grows made it quadratic).
extern "C" __attribute__((visibility("hidden"))) char* VnEngineCompileAlloc(unsigned int n) {
  using namespace Vorn::IMPL;
  if (t_parse == kParsed) return nullptr;
  CAreaHead* h = static_cast<CAreaHead*>(std::malloc(sizeof(CAreaHead) + n));
  if (!h) return nullptr;
  h->cap = n;
  return reinterpret_cast<char*>(h + 1);
}

extern "C" __attribute__((visibility("hidden"))) char* VnEngineCompileRealloc(char* p,
                                                                              unsigned int n) {
  using namespace Vorn::IMPL;
  if (t_parse == kParsed) return nullptr;
  if (!p) return VnEngineCompileAlloc(n);
  CAreaHead* h = reinterpret_cast<CAreaHead*>(p) - 1;
  if (n <= h->cap) return p;
  ++t_blockGrowths;
  // the room to spare only while memory lasts
  size_t cap = std::max<size_t>(n, h->cap + h->cap / 2);
  CAreaHead* g = static_cast<CAreaHead*>(std::realloc(h, sizeof(CAreaHead) + cap));
  if (!g && cap > n) g = static_cast<CAreaHead*>(std::realloc(h, sizeof(CAreaHead) + (cap = n)));
  if (!g) return nullptr;
  g->cap = cap;
  return reinterpret_cast<char*>(g + 1);
}

extern "C" __attribute__((visibility("hidden"))) void VnEngineCompileFree(char* p) {
  if (p) std::free(reinterpret_cast<Vorn::IMPL::CAreaHead*>(p) - 1);
}

extern "C" __attribute__((visibility("hidden"))) size_t VnEngineCompileWrite(const void*, size_t,
                                                                             size_t n, FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return n;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompilePutc(int c, FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return c;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompilePrintf(FILE*, int,
                                                                           const char*, ...) {
  Vorn::IMPL::ParseSeenEnd();
  return 0;
}

extern "C" __attribute__((visibility("hidden"))) int VnEngineCompileFlush(FILE*) {
  Vorn::IMPL::ParseSeenEnd();
  return 0;
}
