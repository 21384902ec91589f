// Operations on keys that several trees share, run against each other from
// several threads: every one of them must keep making progress.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "registry_helpers.h"

using namespace Vorn;

namespace {

// Runs each body in a thread of its own, each until it has done `rounds`
// rounds or `seconds` have passed. A deadlock cannot be undone, so no round
// finished anywhere for `stuck` seconds ends the process as a failure.
void RunWatched(const std::vector<std::function<void(int)>>& bodies, int rounds, double seconds,
                const char* what, int stuck = 60) {
  std::atomic<uint64_t> progress(0);
  std::atomic<int> running(int(bodies.size()));
  std::mutex m;
  std::condition_variable cv;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(int64_t(seconds * 1000));
  std::vector<std::thread> ts;
  for (auto& body : bodies) {
    ts.emplace_back([&, body] {
      for (int i = 0; i < rounds && std::chrono::steady_clock::now() < end; ++i) {
        body(i);
        ++progress;
      }
      std::lock_guard<std::mutex> l(m);
      --running;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(m);
  uint64_t seen = progress.load();
  while (running.load() != 0) {
    if (!cv.wait_for(l, std::chrono::seconds(stuck), [&] { return running.load() == 0; })) {
      if (progress.load() == seen) {
        ADD_FAILURE() << what << ": no progress for " << stuck << " s (deadlock)";
        fprintf(stderr, "%s: no progress for %d s, giving up\n", what, stuck);
        fflush(stderr);
        _exit(1);
      }
      seen = progress.load();
    }
  }
  l.unlock();
  for (auto& t : ts) t.join();
}

// Ignores the refusals a racing operation may meet (a cycle another link
// would close, a key removed meanwhile, a tree grown too deep).
template <class F>
void Tolerant(F f) {
  try {
    f();
  } catch (const regExp& e) {
    if (e.m_nCode != kRegErrCycle && e.m_nCode != kRegErrMissing && e.m_nCode != kRegErrTooDeep)
      ADD_FAILURE() << e.m_strMsg.c_str();
  }
}

}  // namespace

// The cycle check of a link, copy or merge gathers every key the tree
// reaches; with keys reachable by two roads it must not take a lock out of
// the ancestor-to-descendant order that a plain walk keeps.
TEST(RegistryConcurrency, CycleCheckAgainstWalkBelowSharedKey) {
  struct Case {
    const char* name;
    std::function<void(CFakeRegistry& other, CFakeRegistry& t)> op;
  } cases[] = {
      {"LinkSubkey", [](CFakeRegistry& o, CFakeRegistry& t) { o.LinkSubkey("q", t); }},
      {"CopySubkey", [](CFakeRegistry& o, CFakeRegistry& t) { o.CopySubkey("q", t, true); }},
      {"CopyFrom", [](CFakeRegistry& o, CFakeRegistry& t) { o.CopyFrom(t, true); }},
      {"Merge", [](CFakeRegistry& o, CFakeRegistry& t) { o.Merge(t, true, true); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeRegistry t, other;
    CFakeRegistry m = t.CreateSubkey("m");
    CFakeRegistry n = t.CreateSubkey("n");
    m.LinkSubkey("n", n);
    n.CreateSubkey("c1");
    n.CreateSubkey("c2");
    RunWatched({[&](int) { c.op(other, t); },
                [&](int) { EXPECT_TRUE(m.SubkeyExists("n\\c1")); }},
               3000, 1.0, c.name);
  }
}

// A save lets each subkey go before it takes the next sibling, and a walk
// that enters a shared subtree by the other road meets no held branch.
TEST(RegistryConcurrency, SaveAgainstWalksBelowSharedSubtree) {
  CFakeRegistry r, s;
  s.CreateSubkey("z").WriteValue("v", uint32_t(1));
  CFakeRegistry a = r.CreateSubkey("a");
  CFakeRegistry b = r.CreateSubkey("b");
  a.LinkSubkey("s", s);
  b.LinkSubkey("s", s);
  RunWatched({[&](int) {
                byteEx img;
                r.Save(img);
              },
              [&](int i) {
                switch (i % 3) {
                  case 0:
                    EXPECT_TRUE(b.SubkeyExists("s\\z"));
                    break;
                  case 1:
                    b.IsModified();
                    break;
                  default: {
                    byteEx img2;
                    b.Save(img2);
                  }
                }
              }},
             3000, 1.0, "Save against walks");
}

// Two-key operations with their roles swapped below each other's roots.
TEST(RegistryConcurrency, CrosswiseTwoKeyOperations) {
  {
    // fresh trees A{x}, B{y} each round, both merges let go at once
    struct Pair {
      CFakeRegistry a, b, x, y;
    };
    const int kRounds = 300;
    std::vector<Pair> pairs(kRounds);
    for (Pair& p : pairs) {
      p.x = p.a.CreateSubkey("x");
      p.y = p.b.CreateSubkey("y");
      p.x.WriteValue("vx", uint32_t(1));
      p.y.WriteValue("vy", uint32_t(2));
    }
    std::atomic<int> arrived(0);
    auto together = [&](int i) {
      ++arrived;
      while (arrived.load() < 2 * (i + 1)) std::this_thread::yield();
    };
    RunWatched({[&](int i) {
                  together(i);
                  pairs[size_t(i)].x.Merge(pairs[size_t(i)].b, true, true);
                },
                [&](int i) {
                  together(i);
                  pairs[size_t(i)].y.Merge(pairs[size_t(i)].a, true, true);
                }},
               kRounds, 1e6, "crosswise Merge");   // the rounds end it: both threads do all
    for (Pair& p : pairs) {
      EXPECT_TRUE(p.a.SubkeyExists("x\\y"));
      EXPECT_TRUE(p.b.SubkeyExists("y\\x"));
    }
  }
  {
    CFakeRegistry a, b;
    CFakeRegistry x = a.CreateSubkey("x");
    CFakeRegistry y = b.CreateSubkey("y");
    x.CreateSubkey("y\\x");
    y.CreateSubkey("x\\y");
    RunWatched({[&](int) { EXPECT_FALSE(x.IsEqual(b, true)); },
                [&](int) { EXPECT_FALSE(y.IsEqual(a, true)); }},
               3000, 1.0, "crosswise IsEqual");
  }
}

// A save holds one branch at a time; a key it has written and let go may
// change before the save ends, and then it stays modified.
TEST(RegistryConcurrency, KeyChangedAfterItWasWrittenStaysModified) {
  CFakeRegistry r;
  CFakeRegistry a = r.CreateSubkey("a");
  CFakeRegistry b = r.CreateSubkey("b");
  b.Lock();
  std::thread saver([&] {
    byteEx img;
    r.Save(img);
  });
  // the save has written a and now waits for b
  for (int i = 0; i < 60000 && b.GetLockCount() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(b.GetLockCount(), 1);
  bool taken = a.TryLock(5000);
  EXPECT_TRUE(taken) << "the save still holds a key it has written";
  if (taken) {
    a.WriteValue("late", true);
    a.Unlock();
  }
  b.Unlock();
  saver.join();
  EXPECT_EQ(a.IsModified(), taken);
  EXPECT_FALSE(b.IsModified());
}

// Several threads link, copy, merge, save, clone, compare and walk over a
// few roots that share keys. Nothing may wait for ever, and every tree
// still saves and opens to an equal tree afterwards.
TEST(RegistryConcurrency, RandomMixOverSharedKeys) {
  const int kRoots = 3;
  CFakeRegistry roots[kRoots];
  CFakeRegistry shared;
  shared.CreateSubkey("s1\\s2").WriteValue("v", uint32_t(7));
  for (int i = 0; i < kRoots; ++i) {
    roots[i].CreateSubkey("a\\b").WriteValue("x", uint32_t(i));
    roots[i].LinkSubkey("sh", shared);
  }
  const char* paths[] = {"a", "a\\b", "sh", "sh\\s1", "sh\\s1\\s2", "c"};
  auto body = [&](unsigned seed) {
    std::mt19937 rng(seed);
    return [&, rng](int) mutable {
      CFakeRegistry& r = roots[rng() % kRoots];
      CFakeRegistry& o = roots[rng() % kRoots];
      const char* p = paths[rng() % 6];
      const char* q = paths[rng() % 6];
      Tolerant([&] {
        switch (rng() % 12) {
          case 0:
            r.LinkSubkey(p, o.CreateSubkey(q));
            break;
          case 1:
            r.CopySubkey(p, o.CreateSubkey(q), true);
            break;
          case 2:
            r.CreateSubkey(p).CopyFrom(o.CreateSubkey(q), rng() % 2 == 0);
            break;
          case 3:
            r.CreateSubkey(p).Merge(o.CreateSubkey(q), true, rng() % 2 == 0);
            break;
          case 4: {
            byteEx img;
            r.Save(img);
            break;
          }
          case 5:
            r.IsModified();
            break;
          case 6:
            r.SubkeyExists(stringEx(p) + "\\" + q);
            break;
          case 7:
            r.Clone(true);
            break;
          case 8:
            r.IsEqual(o, true);
            break;
          case 9:
            r.RemoveSubkey(p, true);
            break;
          case 10:
            r.CreateSubkey(p).WriteValue(q, uint32_t(rng()));
            break;
          default:
            r.ObtainSubkey(p).IsModified();
            break;
        }
      });
    };
  };
  std::vector<std::function<void(int)>> bodies;
  for (unsigned i = 0; i < 4; ++i) bodies.push_back(body(1000 + i));
  RunWatched(bodies, 1 << 30, 2.0, "random mix");
  for (auto& r : roots) {
    byteEx img;
    Tolerant([&] {
      r.Save(img);
      CFakeRegistry back;
      back.Open(img);
      EXPECT_TRUE(back.IsEqual(r, true));
    });
  }
}
