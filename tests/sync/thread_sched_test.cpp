// Thread scheduling levels, processor lists and affinity.
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>

#include <new>

#include <atomic>
#include <string>
#include <vector>

#include "sync/sync.h"
#include "sync_test_util.h"

using namespace Vorn;
using synctest::Msg;

namespace {

std::vector<uint32_t> Bits(const CpuMask& m) {
  std::vector<uint32_t> v;
  for (uint32_t n = 0; n < 1024; ++n)
    if (m.Test(n)) v.push_back(n);
  return v;
}

CpuMask MaskOf(std::initializer_list<uint32_t> bits) {
  CpuMask m;
  m.Clear();
  for (uint32_t b : bits) m.Set(b);
  return m;
}

// A thread that waits until told to end.
class Parked : public TThread {
 public:
  Parked() : m_go(false) {}
  ~Parked() override {
    m_go.Raise();
    Wait();
  }
  int Run() override {
    m_go.Wait();
    return 0;
  }
  CEvent m_go;
};

}  // namespace

TEST(SchedLevels, LevelsMapOntoThePriorityRange) {
  struct Range {
    int32_t min, max;
    std::vector<int32_t> priorities;   // of the levels 0..6
  } ranges[] = {
      {0, 31, {0, 5, 10, 15, 20, 25, 31}},
      {1, 99, {1, 17, 33, 49, 65, 81, 99}},
      {-20, 20, {-20, -14, -8, -2, 4, 10, 20}},
      {3, 7, {3, 3, 3, 3, 3, 3, 7}},   // step 0
  };
  for (const Range& r : ranges)
    for (uint32_t level = 0; level <= 6; ++level)
      EXPECT_EQ(r.priorities[level], IMPL::LevelToPriority(level, r.min, r.max))
          << r.min << ".." << r.max << " level " << level;
  // Above 6 the priority leaves the range; the platform refuses it.
  EXPECT_EQ(35, IMPL::LevelToPriority(7, 0, 31));

  struct Read {
    int32_t min, max, priority;
    uint32_t level;
  } reads[] = {
      {0, 31, 31, 6}, {0, 31, 30, 5}, {0, 31, 25, 5}, {0, 31, 24, 4}, {0, 31, 4, 0},
      {1, 99, 98, 5}, {1, 99, 16, 1}, {1, 99, 15, 0},
      // The thresholds count from zero, not from the minimum.
      {-20, 20, -2, 0},
      // Step 0: the maximum is 6, anything else at or above 0 is 5.
      {3, 7, 7, 6}, {3, 7, 3, 5}, {-5, -1, -3, 0},
  };
  for (const Read& r : reads)
    EXPECT_EQ(r.level, IMPL::PriorityToLevel(r.priority, r.min, r.max))
        << r.min << ".." << r.max << " priority " << r.priority;
  for (uint32_t level = 0; level <= 6; ++level)
    EXPECT_EQ(level, IMPL::PriorityToLevel(IMPL::LevelToPriority(level, 0, 99), 0, 99));
}

TEST(SchedLevels, CallingThreadPolicyAndLevel) {
  const int32_t policy = GetCurrentThreadSchdPolicy();
  EXPECT_EQ(policy, GetDefaultSchdPolicy());
  // The default policy's range is what the platform says; the level read
  // back is the one the range maps the priority to.
  const uint32_t level = GetCurrentThreadPriority();
  EXPECT_LE(level, 6u);
  SetCurrentThreadPriority(level);
  EXPECT_EQ(level, GetCurrentThreadPriority());
  EXPECT_TRUE(SetCurrentThreadSchdPolicy(policy));
  // An unknown policy has no range and is refused by the platform.
  EXPECT_FALSE(SetCurrentThreadSchdPolicy(-1000));
  EXPECT_FALSE(SetCurrentThreadSchdPolicy(12345));
  EXPECT_EQ(policy, GetCurrentThreadSchdPolicy());
  try {
    CThread_Imp::_SetThreadShcdParam(pthread_self(), 12345, 0);
    ADD_FAILURE() << "an unknown policy was accepted";
  } catch (threadExp& e) {
    EXPECT_EQ(13u, e.m_nCode);
    EXPECT_EQ(std::string("CThread_Imp::_SetThreadShcdParam - failed set thread's sched param\n"
                          "  sched type = 12345\n  error code = ") +
                  std::to_string(EINVAL) + "\n  error desc = invalid scheduling policy",
              Msg(e));
  }
}

TEST(SchedLevels, ThreadObjectPolicyAndLevel) {
  Parked t;
  t.Create();
  EXPECT_FALSE(t.SetSchdPolicy(-1000));
  EXPECT_FALSE(t.SetSchdPolicy(12345));
  EXPECT_EQ(SCHED_OTHER, t.GetSchdPolicy());
  const uint32_t level = t.GetPriority();
  t.SetPriority(level);   // state 1 allows it
  t.Start();
  EXPECT_EQ(level, t.GetPriority());
}

TEST(SchedLevels, RealTimePolicyOnAThread) {
  Parked t;
  t.Create();
  t.Start();
  if (!t.SetSchdPolicy(SCHED_FIFO))
    GTEST_SKIP() << "real-time scheduling needs a privilege this process lacks";
  EXPECT_EQ(SCHED_FIFO, t.GetSchdPolicy());
  for (uint32_t level : {0u, 3u, 5u, 6u}) {
    t.SetPriority(level);
    EXPECT_EQ(level, t.GetPriority());
  }
  EXPECT_TRUE(t.SetSchdPolicy(SCHED_OTHER));
  EXPECT_EQ(SCHED_OTHER, t.GetSchdPolicy());
}

TEST(CpuLists, ParseCpuList) {
  struct Case {
    const char* text;
    bool result;
    std::vector<uint32_t> bits;   // ignored when all bits are expected
    bool all;
  } cases[] = {
      {"", false, {}, true},
      {"0", true, {0}, false},
      {"2-4", true, {2, 3, 4}, false},
      {"4-2", true, {2, 3, 4}, false},
      {"1,3,1", true, {1, 3}, false},
      {" 7 ", true, {7}, false},
      {"-3", true, {0, 1, 2, 3}, false},
      {"3-", true, {3}, false},
      {"1-2-3", true, {1, 2}, false},
      {"5000", false, {}, true},
      {",,", false, {}, true},
      {"1, ,2", true, {0, 1, 2}, false},
      {"x", true, {0}, false},
      {"4294967296", true, {0}, false},
      {"+5", true, {5}, false},
      {",6,", true, {6}, false},
      {"1023", true, {1023}, false},
      {"1024", false, {}, true},
  };
  for (const Case& c : cases) {
    CpuMask m = MaskOf({100});
    EXPECT_EQ(c.result, ParseCpuList(m, stringEx(c.text))) << '"' << c.text << '"';
    if (c.all) {
      EXPECT_EQ(1024u, m.Count()) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(c.bits, Bits(m)) << '"' << c.text << '"';
    }
  }
  CpuMask m;
  EXPECT_TRUE(ParseCpuList(m, stringEx("1000-2000")));
  EXPECT_EQ(24u, m.Count());
  EXPECT_TRUE(m.Test(1000));
  EXPECT_TRUE(m.Test(1023));
}

TEST(CpuLists, FittingAMaskToTheProcess) {
  const uint32_t n = GetCpuCount();
  ASSERT_GE(n, 1u);
  ASSERT_LT(n, 1000u);
  // Bound in a thread of its own, so the test thread keeps its processors.
  Parked t;
  t.Create();
  t.Start();

  // adjust false: the mask stays as it is, also when it names no processor
  // the thread may use (nothing is bound then, and nothing fails).
  for (const CpuMask& given : {MaskOf({n + 5}), MaskOf({1023}), MaskOf({})}) {
    CpuMask m = given;
    EXPECT_NO_THROW(t.SetCpuAffinity(m, false));
    EXPECT_EQ(Bits(given), Bits(m));
    CpuMask c = given;
    EXPECT_NO_THROW(SetCurrentThreadCpuAffinity(c, false));
    EXPECT_EQ(Bits(given), Bits(c));
  }
  CpuMask m;

  // An empty mask becomes the process's processors.
  m.Clear();
  t.SetCpuAffinity(m, true);
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < n; ++i) all.push_back(i);
  EXPECT_EQ(all, Bits(m));

  // Any other mask is cut to the system's processors.
  m = MaskOf({0, n + 1});
  t.SetCpuAffinity(m, true);
  EXPECT_EQ(std::vector<uint32_t>{0}, Bits(m));
  m = MaskOf({n + 1});
  t.SetCpuAffinity(m, true);   // nothing left: not a failure, nothing bound
  EXPECT_TRUE(m.IsEmpty());
}

TEST(CpuLists, DefaultMaskIsEmpty) {
  // Filled with a pattern first, so a mask built in the same place shows
  // whether its constructor clears it.
  alignas(CpuMask) unsigned char raw[sizeof(CpuMask)];
  memset(raw, 0xA5, sizeof raw);
  CpuMask* m = new (raw) CpuMask;
  EXPECT_TRUE(m->IsEmpty());
  m->~CpuMask();
}

TEST(CpuLists, BindingTheCallingThread) {
  cpu_set_t before;
  ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(before), &before));
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &before)) first = i;
  ASSERT_GE(first, 0);
  CpuMask m = MaskOf({uint32_t(first)});
  SetCurrentThreadCpuAffinity(m, false);
  cpu_set_t now;
  ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(now), &now));
  EXPECT_EQ(1, CPU_COUNT(&now));
  EXPECT_TRUE(CPU_ISSET(first, &now));
  ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof(before), &before));
}
