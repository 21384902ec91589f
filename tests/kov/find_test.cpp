// Unit tests of the plain find's scan: every match over texts long enough
// for many vectors, with candidates dense and sparse.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kov/kov.h"

namespace {

// Left to right, none overlapping, as a plain search takes them; and a
// stop asked for after the j-th match is where the matches end.
TEST(EachMatch, EveryMatchLikeAPlainSearch) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 20000, 'a'), find(1 + rng() % 12, 'a');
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
