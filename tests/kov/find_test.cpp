// Unit tests of the plain find's scan: the candidates by each vector width
// against a byte-at-a-time reference, and every match over texts long
// enough for many spans, dense enough to fill a span's batch.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kov/kov.h"

namespace {

// What the scan must give: blocks of 64 places, each taken whole while
// fewer than cap are in.
const char* Reference(const char* p, const char* stop, size_t n, char a, char z,
                      std::vector<const char*>& out, size_t cap) {
  for (; p < stop && out.size() < cap; p += 64)
    for (size_t i = 0; i < 64; ++i)
      if (p[i] == a && p[i + n - 1] == z) out.push_back(p + i);
  return p;
}

TEST(Candidates, EachWidthAsByBytes) {
  std::mt19937 rng(3);
  for (size_t width : {16, 32}) {
    if (!Kov::IMPL::HasCandidatesBy(width)) {
      std::cout << "no " << width << "-byte vectors here\n";
      continue;
    }
    for (int round = 0; round < 2000; ++round) {
      // finds longer than a block now and then: the last byte's loads run ahead
      const size_t n = round % 10 ? 1 + rng() % 40 : 41 + rng() % 300, blocks = 1 + rng() % 8;
      // the bytes to stop + n - 1 are all the scan may read: a text of
      // exactly that many, so the sanitizers see any read past it
      std::vector<char> text(64 * blocks + n - 1);
      const bool dense = round % 2;
      for (auto& c : text) c = "abcdefgh"[rng() % (dense ? 2 : 8)];
      const char a = "ab"[rng() % 2], z = "ab"[rng() % 2];
      const size_t cap = 1 + rng() % 300;
      std::vector<const char*> got(cap + 64), want;
      size_t k = 0;
      const char* const stop = text.data() + 64 * blocks;
      const char* end =
          Kov::IMPL::CandidatesBy(width, text.data(), stop, n, a, z, got.data(), cap, k);
      got.resize(k);
      EXPECT_EQ(Reference(text.data(), stop, n, a, z, want, cap), end);
      ASSERT_EQ(want, got) << width << "-byte vectors, n " << n << ", cap " << cap << ", "
                           << std::string(text.begin(), text.end());
    }
  }
}

// Left to right, none overlapping, as a plain search takes them; and a
// stop asked for after the j-th match is where the matches end.
TEST(EachMatch, EveryMatchLikeAPlainSearch) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 20000, 'a'), find(round % 10 ? 1 + rng() % 12 : 60 + rng() % 100, 'a');
    // two letters, one rare: dense candidates and sparse ones
    const int rare = 2 + static_cast<int>(rng() % 30);
    for (auto& c : text) c = "ab"[rng() % rare == 0];
    for (auto& c : find) c = "ab"[rng() % 4 == 0];
    std::vector<size_t> want;
    for (size_t m = 0; (m = text.find(find, m)) != std::string::npos; m += find.size())
      want.push_back(m);
    const Vorn::stringEx f(find.c_str());
    const size_t from = text.empty() ? 0 : rng() % (text.size() / 50 + 1);
    std::vector<size_t> got;
    EXPECT_TRUE(Kov::EachMatch(text.data() + from, text.data() + text.size(), f, [&](const char* m) {
      got.push_back(static_cast<size_t>(m - text.data()));
      return true;
    }));
    std::vector<size_t> wantFrom;
    for (size_t m = from; (m = text.find(find, m)) != std::string::npos; m += find.size())
      wantFrom.push_back(m);
    ASSERT_EQ(wantFrom, got) << "[" << find << "] from " << from << " in " << text.size() << " bytes";
    if (want.empty()) continue;
    const size_t j = rng() % want.size();
    got.clear();
    EXPECT_FALSE(Kov::EachMatch(text.data(), text.data() + text.size(), f, [&](const char* m) {
      got.push_back(static_cast<size_t>(m - text.data()));
      return got.size() <= j;
    }));
    ASSERT_EQ(std::vector<size_t>(want.begin(), want.begin() + static_cast<long>(j) + 1), got);
  }
}

}  // namespace
