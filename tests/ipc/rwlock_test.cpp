// Reader/writer locks: over mutexes and a semaphore, over named objects,
// and over the fast locks. One set of cases for the three (here, where
// all three are in reach).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "sync/sync.h"
#include "sync/sync_test_util.h"

using namespace Vorn;
using synctest::NowUs;

namespace {

std::string LockName(const char* tag) {
  return "vn_rw_" + std::to_string(getpid()) + "_" + tag;
}

struct PlainMaker {
  typedef CRWLock Lock;
  static std::unique_ptr<CRWLock> Make() { return std::unique_ptr<CRWLock>(new CRWLock); }
};
struct FastMaker {
  typedef FAST_RWLOCK Lock;
  static std::unique_ptr<FAST_RWLOCK> Make() {
    return std::unique_ptr<FAST_RWLOCK>(new FAST_RWLOCK);
  }
};
struct ProcMaker {
  typedef CProcRWLock Lock;
  static std::unique_ptr<CProcRWLock> Make() {
    return std::unique_ptr<CProcRWLock>(new CProcRWLock(LockName("typed").c_str()));
  }
};

template <class M>
class RWLockTest : public ::testing::Test {
 protected:
  typedef typename M::Lock Lock;
  typedef CAutoRWLock<Lock> Guard;
  RWLockTest() : m_lock(M::Make()) {}
  // An attempt that must succeed at once and leave the count at count.
  void ExpectTakenNow(Guard& g, bool write, int64_t count) {
    if (write) {
      m_lock->TimedWriteLock(g, 0);
    } else {
      m_lock->TimedReadLock(g, 0);
    }
    EXPECT_TRUE(g.IsLocked());
    EXPECT_EQ(count, m_lock->GetCount());
  }
  std::unique_ptr<Lock> m_lock;
};

typedef ::testing::Types<PlainMaker, FastMaker, ProcMaker> LockKinds;
TYPED_TEST_SUITE(RWLockTest, LockKinds);

}  // namespace

TYPED_TEST(RWLockTest, ReadersShareWritersNest) {
  auto& l = *this->m_lock;
  {
    typename TestFixture::Guard a(l), b(l);
    l.ReadLock(a);
    EXPECT_TRUE(a.IsLocked());
    EXPECT_EQ(1, l.GetCount());
    l.ReadLock(b);
    EXPECT_EQ(2, l.GetCount());
  }
  EXPECT_EQ(0, l.GetCount());
  {
    typename TestFixture::Guard w(l);
    l.WriteLock(w);
    EXPECT_EQ(-1, l.GetCount());
    {
      typename TestFixture::Guard r(l), w2(l);
      l.ReadLock(r);
      EXPECT_EQ(-2, l.GetCount());
      this->ExpectTakenNow(w2, true, -3);
    }
    EXPECT_EQ(-1, l.GetCount());
  }
  EXPECT_EQ(0, l.GetCount());
  // A guard that holds nothing releases nothing.
  {
    typename TestFixture::Guard none(l);
  }
  EXPECT_EQ(0, l.GetCount());
  typename TestFixture::Guard r(l);
  this->ExpectTakenNow(r, false, 1);
}

TYPED_TEST(RWLockTest, TimedAcquisitionsGiveUp) {
  auto& l = *this->m_lock;
  typename TestFixture::Guard r(l);
  l.ReadLock(r);
  std::atomic<int> result{-1};
  int64_t waited = 0;
  std::thread t([&] {
    typename TestFixture::Guard w(l), w2(l);
    l.TimedWriteLock(w, 0);
    const int64_t t0 = synctest::WallUs();
    l.TimedWriteLock(w2, 30);
    waited = synctest::WallUs() - t0;
    result = (w.IsLocked() ? 1 : 0) + (w2.IsLocked() ? 2 : 0);
  });
  t.join();
  EXPECT_EQ(0, result.load());
  EXPECT_GE(waited, 30000 - synctest::kSkewUs);
  EXPECT_EQ(1, l.GetCount());
  // The next acquisition is not held up.
  typename TestFixture::Guard r2(l);
  this->ExpectTakenNow(r2, false, 2);
}

TYPED_TEST(RWLockTest, WaitingWriterGoesBeforeLaterReaders) {
  auto& l = *this->m_lock;
  std::unique_ptr<typename TestFixture::Guard> r1(new typename TestFixture::Guard(l));
  std::unique_ptr<typename TestFixture::Guard> r2(new typename TestFixture::Guard(l));
  l.ReadLock(*r1);
  l.ReadLock(*r2);
  std::vector<char> order;
  FAST_PCLOCK orderLock;
  auto note = [&](char c) {
    CAutoLock<FAST_PCLOCK> g(orderLock);
    order.push_back(c);
  };
  std::thread writer([&] {
    typename TestFixture::Guard w(l);
    l.WriteLock(w);
    note('w');
    EXPECT_EQ(-1, l.GetCount());
    SleepMilliseconds(20);
  });
  // Until the writer waits for the token: from then on a new reader is
  // refused (a loaded machine may start the writer late).
  for (const int64_t end = NowUs() + 10000000; NowUs() < end; SleepMilliseconds(1)) {
    typename TestFixture::Guard probe(l);
    l.TimedReadLock(probe, 0);
    if (!probe.IsLocked()) break;
  }
  std::thread reader([&] {
    typename TestFixture::Guard r(l);
    l.ReadLock(r);
    note('r');
  });
  SleepMilliseconds(30);
  {
    CAutoLock<FAST_PCLOCK> g(orderLock);
    EXPECT_TRUE(order.empty());
  }
  // Released on another thread than the one that acquired.
  std::thread([&] { r1.reset(); }).join();
  r2.reset();
  writer.join();
  reader.join();
  EXPECT_EQ((std::vector<char>{'w', 'r'}), order);
  EXPECT_EQ(0, l.GetCount());
}

TYPED_TEST(RWLockTest, WriterNestsWhileAnotherWaits) {
  auto& l = *this->m_lock;
  typename TestFixture::Guard w(l);
  l.WriteLock(w);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    typename TestFixture::Guard r(l);
    l.ReadLock(r);   // holds the entry lock while it waits for the token
    got = true;
  });
  SleepMilliseconds(30);
  {
    // The writer's own nested requests pass the waiting reader.
    typename TestFixture::Guard r(l), w2(l);
    l.ReadLock(r);
    l.WriteLock(w2);
    EXPECT_EQ(-3, l.GetCount());
  }
  EXPECT_FALSE(got.load());
  w.m_pLock->Unlock(w);
  w.m_bLocked = false;
  reader.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(0, l.GetCount());
}

TEST(FastRWLock, SpinningForms) {
  FAST_RWLOCK l(0);
  {
    CAutoSpinRWLock<FAST_RWLOCK> a(l), b(l);
    l.SpinReadLock(a);
    l.SpinReadLock(b);
    EXPECT_EQ(2, l.GetCount());
  }
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        CAutoSpinRWLock<FAST_RWLOCK> g(l);
        l.SpinWriteLock(g);
        const int n = ++inside;
        if (n > most) most = n;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, most.load());
  EXPECT_EQ(0, l.GetCount());
}

// Objects on one name exclude each other as processes do; each counts the
// holds taken through it.
TEST(ProcRWLock, ObjectsOnOneNameExcludeEachOther) {
  const std::string n = LockName("shared");
  CProcRWLock a(n.c_str());
  CProcRWLock b(n.c_str());
  CAutoRWLock<CProcRWLock> r(a);
  a.ReadLock(r);
  EXPECT_EQ(1, a.GetCount());
  EXPECT_EQ(0, b.GetCount());
  CAutoRWLock<CProcRWLock> w(b);
  b.TimedWriteLock(w, 0);
  EXPECT_FALSE(w.IsLocked());
  CAutoRWLock<CProcRWLock> r2(b);
  b.ReadLock(r2);
  EXPECT_EQ(1, b.GetCount());
  a.Unlock(r);
  r.m_bLocked = false;
  CAutoRWLock<CProcRWLock> w2(a);
  a.TimedWriteLock(w2, 0);
  EXPECT_FALSE(w2.IsLocked());
  b.Unlock(r2);
  r2.m_bLocked = false;
  CAutoRWLock<CProcRWLock> w3(a);
  a.TimedWriteLock(w3, 0);
  EXPECT_TRUE(w3.IsLocked());
  EXPECT_EQ(-1, a.GetCount());
}

TEST(ProcRWLock, SameThreadIdInAnotherProcessIsNoWriter) {
  const std::string n = LockName("pid");
  CProcRWLock l(n.c_str());
  CAutoRWLock<CProcRWLock> w(l);
  l.WriteLock(w);
  // The forked child's thread has the writer's thread id, not its process.
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      CAutoRWLock<CProcRWLock> r(l);
      l.TimedReadLock(r, 50);
      rc = r.IsLocked() ? 2 : 0;
      r.m_bLocked = false;
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(-1, l.GetCount());
}

// The name stays while an object is open on it, whichever ended first: an
// object made later finds the lock its users hold, not a new one. The last
// object open removes the name.
TEST(ProcRWLock, NameStaysWhileInUse) {
  const std::string n = LockName("users");
  const std::string file = "/dev/shm/" + n + ".rwlock";
  struct stat st;
  for (const bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    std::unique_ptr<CProcRWLock> creator(new CProcRWLock(n.c_str()));
    std::unique_ptr<CProcRWLock> user(new CProcRWLock(n.c_str()));
    {
      CAutoRWLock<CProcRWLock> g(*user);
      writer ? user->WriteLock(g) : user->ReadLock(g);
      creator.reset();
      EXPECT_EQ(0, stat(file.c_str(), &st));
      CProcRWLock later(n.c_str());
      CAutoRWLock<CProcRWLock> w(later);
      later.TimedWriteLock(w, 0);
      EXPECT_FALSE(w.IsLocked()) << "a later object got in beside a live holder";
    }
    user.reset();
    EXPECT_NE(0, stat(file.c_str(), &st)) << "the last object left the name";
  }
}
