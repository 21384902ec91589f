// Named objects: semaphores, shared memory, mutexes and events.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ipc/ipc.h"
#include "sync/sync.h"
#include "sync/sync_test_util.h"

using namespace Vorn;
using synctest::Msg;

namespace {

// A name of this process, unique per tag; objects left behind by a failed
// test are removed when the next one with the tag starts.
std::string Name(const char* tag) {
  return "vn_sync_" + std::to_string(getpid()) + "_" + tag;
}

bool ShmExists(const std::string& sysName) {
  const int fd = shm_open(sysName.c_str(), O_RDONLY, 0);
  if (fd == -1) return false;
  close(fd);
  return true;
}

bool SemExists(const std::string& sysName) {
  sem_t* s = sem_open(sysName.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  return true;
}

// Runs f in a child process; true when the child exited with 0.
template <class F>
bool InChild(F f) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = f() ? 0 : 1;
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opening a named object T under a missing name: code 1, the object's line
// with the name, then the shared-memory failure.
template <class E, class T>
void ExpectOpenOfMissingName(const std::string& n, const char* head) {
  const synctest::Caught c = synctest::CatchAs<E>([&] { T obj(n.c_str()); });
  EXPECT_EQ(1u, c.code);
  EXPECT_EQ(0u, c.msg.find(std::string(head) + "\n  name = " + n +
                           "\n@ OpenSharedMemoryObject - failed create shared memory object\n"))
      << c.msg;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : "\n") + l;
  return s;
}

}  // namespace

// ---- CProcSem ------------------------------------------------------------------

TEST(CProcSem, NamesGetTheirSlash) {
  const std::string n = Name("sem_slash");
  {
    CProcSem s(0, 1, n.c_str());
    EXPECT_EQ("/" + n, s.GetName().c_str());
    EXPECT_TRUE(SemExists("/" + n));
  }
  EXPECT_FALSE(SemExists("/" + n));
  {
    CProcSem s(0, 1, ("/" + n).c_str());
    EXPECT_EQ("/" + n, s.GetName().c_str());
  }
  // A wide name is converted; the creator removes it under the narrow form.
  const std::wstring w(n.begin(), n.end());
  {
    CProcSem s(0, 1, w.c_str());
    EXPECT_EQ("/" + n, s.GetName().c_str());
    EXPECT_TRUE(SemExists("/" + n));
  }
  EXPECT_FALSE(SemExists("/" + n));
  // The empty name reaches the system as "/".
  try {
    CProcSem s(0, 1, "");
    ADD_FAILURE() << "the name / was accepted";
  } catch (semExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
    EXPECT_NE(std::string::npos, Msg(e).find("  semaphore name = /\n")) << Msg(e);
  }
}

TEST(CProcSem, CreatorOpenerAndCounts) {
  const std::string n = Name("sem_count");
  sem_unlink(("/" + n).c_str());
  {
    CProcSem creator(2, 5, n.c_str());
    EXPECT_FALSE(creator.GetName().empty());
    {
      // Existing: opened, count kept, name not removed at its end.
      CProcSem opener(7, 9, n.c_str());
      EXPECT_TRUE(opener.GetName().empty());
      EXPECT_TRUE(opener.TryP());
      EXPECT_TRUE(creator.TimedWait(0));
      EXPECT_FALSE(opener.TimedWait(0));
      opener.V(0);
      EXPECT_FALSE(creator.TryP());
      CProcSem openOnly(n.c_str());
      openOnly.V(2);
      EXPECT_TRUE(creator.P());
      EXPECT_TRUE(opener.TimedWait(0xFFFFFFFFu));
      const int64_t t0 = synctest::WallUs();
      EXPECT_FALSE(opener.TimedWait(30));
      EXPECT_GE(synctest::WallUs() - t0, 30000 - synctest::kSkewUs);
      EXPECT_FALSE(creator.TimedWait(synctest::PastDeadline()));
    }
    EXPECT_TRUE(SemExists("/" + n));
  }
  try {
    CProcSem s(n.c_str());
    ADD_FAILURE() << "opened a removed semaphore";
  } catch (semExp& e) {
    EXPECT_EQ(2u, e.m_nCode);
    EXPECT_EQ(Lines({"OpenNamedSemaphore - failed create named semaphore",
                     "  semaphore name = /" + n, "  error code     = " + std::to_string(ENOENT),
                     "  error desc     = the named semaphore does not exist"}),
              Msg(e));
  }
}

TEST(CProcSem, CreatorEndsQuietlyWhenTheNameIsGone) {
  const std::string n = Name("sem_gone");
  CProcSem* s = new CProcSem(0, 1, n.c_str());
  ASSERT_EQ(0, sem_unlink(("/" + n).c_str()));
  EXPECT_NO_THROW(delete s);
}

TEST(CProcSem, PostWakesAWaiterOfAnotherProcess) {
  const std::string n = Name("sem_proc");
  CProcSem s(0, 1, n.c_str());
  const bool ok = InChild([&] {
    CProcSem child(n.c_str());
    child.V(1);
    return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(s.TimedWait(5000));
}

// ---- CShMem ----------------------------------------------------------------------

TEST(CShMem, CreateOpenAndRemove) {
  const std::string n = Name("shm_life");
  shm_unlink(("/" + n).c_str());
  {
    CShMem creator(n.c_str(), 4096, 3, nullptr);
    EXPECT_TRUE(creator.IsCreator());
    EXPECT_EQ("/" + n, creator.GetName().c_str());
    EXPECT_EQ(4096u, creator.GetSize());
    struct stat st;
    ASSERT_EQ(0, fstat(creator.GetDescriptor(), &st));
    EXPECT_EQ(4096, st.st_size);
    memcpy(creator.GetAddress(), "shared", 7);
    {
      // Existing: opened, length left alone, the requested size mapped.
      CShMem opener(("/" + n).c_str(), 100, 3, nullptr);
      EXPECT_FALSE(opener.IsCreator());
      EXPECT_TRUE(opener.GetName().empty());
      EXPECT_EQ(100u, opener.GetSize());
      EXPECT_STREQ("shared", static_cast<char*>(opener.GetAddress()));
      // Open-only maps the object's whole length.
      CShMem openOnly(n.c_str(), 1, nullptr);
      EXPECT_EQ(4096u, openOnly.GetSize());
      EXPECT_STREQ("shared", static_cast<char*>(openOnly.GetAddress()));
      // A private view: its writes stay in this view.
      CShMem priv(n.c_str(), kShMemPrivate, nullptr);
      memcpy(priv.GetAddress(), "mine", 5);
      EXPECT_STREQ("shared", static_cast<char*>(creator.GetAddress()));
      const std::wstring w(n.begin(), n.end());
      CShMem wide(w.c_str(), 3, nullptr);
      EXPECT_STREQ("shared", static_cast<char*>(wide.GetAddress()));
    }
    EXPECT_TRUE(ShmExists("/" + n));
  }
  EXPECT_FALSE(ShmExists("/" + n));
}

TEST(CShMem, Failures) {
  const std::string n = Name("shm_fail");
  shm_unlink(("/" + n).c_str());
  // Open-only on a missing name.
  try {
    CShMem m(n.c_str(), 3, nullptr);
    ADD_FAILURE();
  } catch (shmemExp& e) {
    EXPECT_EQ(2u, e.m_nCode);
    EXPECT_EQ(Lines({"OpenSharedMemoryObject - failed create shared memory object",
                     "  smo name    = /" + n, "  flag        = 0x2", "  access mode = 0600",
                     "  error code  = " + std::to_string(ENOENT),
                     "  error desc  = the shared memory object does not exist"}),
              Msg(e));
  }
  // Size 0 on a missing name: created, the empty map fails, removed again.
  for (uint32_t access : {3u, uint32_t(kShMemPrivate)}) {
    try {
      CShMem m(n.c_str(), 0, access, nullptr);
      ADD_FAILURE();
    } catch (shmemExp& e) {
      EXPECT_EQ(3u, e.m_nCode);
      EXPECT_EQ(Lines({"SetupMapView - failed create memory view", "  size        = 0",
                       "  address arg = (nil)", "  protection  = 0x3",
                       std::string("  flags       = ") + (access == 3 ? "0x1" : "0x2"),
                       "  error code  = " + std::to_string(EINVAL),
                       "  error desc  = invalid size, address, or flags argument"}),
                Msg(e));
    }
    EXPECT_FALSE(ShmExists("/" + n));
  }
  // The empty name reaches the system as "/", which it refuses.
  try {
    CShMem m("", 16, 3, nullptr);
    ADD_FAILURE();
  } catch (shmemExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
    EXPECT_NE(std::string::npos, Msg(e).find("  smo name    = /\n")) << Msg(e);
  }
  // A write-only view cannot be mapped shared here.
  {
    CShMem creator(n.c_str(), 64, 3, nullptr);
    try {
      CShMem w(n.c_str(), 2, nullptr);
      ADD_FAILURE() << "write-only map accepted";
    } catch (shmemExp& e) {
      EXPECT_EQ(3u, e.m_nCode);
      EXPECT_NE(std::string::npos, Msg(e).find("access denied")) << Msg(e);
    }
    EXPECT_TRUE(ShmExists("/" + n));
  }
}

// A view larger than the existing object would fault when touched past the
// object's end: the mapping step refuses it instead.
TEST(CShMem, ViewLargerThanTheExistingObjectIsRefused) {
  const std::string n = Name("shm_small");
  shm_unlink(("/" + n).c_str());
  CShMem creator(n.c_str(), 16, 3, nullptr);
  const size_t big = 4 * size_t(sysconf(_SC_PAGESIZE));
  for (uint32_t access : {3u, uint32_t(kShMemPrivate)}) {
    try {
      CShMem m(n.c_str(), big, access, nullptr);
      ADD_FAILURE() << "a view past the object's end was mapped";
    } catch (shmemExp& e) {
      EXPECT_EQ(3u, e.m_nCode);
      EXPECT_EQ(Lines({"SetupMapView - failed create memory view",
                       "  size        = " + std::to_string(big), "  address arg = (nil)",
                       "  protection  = 0x3",
                       std::string("  flags       = ") + (access == 3 ? "0x1" : "0x2"),
                       "  error code  = " + std::to_string(EINVAL),
                       "  error desc  = invalid size, address, or flags argument"}),
                Msg(e));
    }
  }
  // The object is left alone, and views within it still work.
  EXPECT_TRUE(ShmExists("/" + n));
  CShMem fits(n.c_str(), 16, 3, nullptr);
  EXPECT_EQ(16u, fits.GetSize());
}

TEST(CShMem, NameRemovedElsewhereIsSilent) {
  const std::string n = Name("shm_gone");
  CShMem* m = new CShMem(n.c_str(), 64, 3, nullptr);
  ASSERT_EQ(0, shm_unlink(("/" + n).c_str()));
  EXPECT_NO_THROW(delete m);
}

TEST(CShMem, RacingCreatorsMakeExactlyOne) {
  const std::string n = Name("shm_race");
  shm_unlink(("/" + n).c_str());
  const int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> creators{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<CShMem*> views(kThreads, nullptr);
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        views[i] = new CShMem(n.c_str(), 64, 3, nullptr);
        if (views[i]->IsCreator()) ++creators;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, creators.load());
    for (CShMem* v : views) delete v;
    EXPECT_FALSE(ShmExists("/" + n));
  }
}

// ---- CProcMutex ------------------------------------------------------------------

namespace {
// TryLock from another thread (a second object, its own view of the block).
bool TryElsewhere(const std::string& name) {
  bool got = false;
  std::thread t([&] {
    CProcMutex other(name.c_str());
    got = other.TryLock();
    if (got) other.UnLock();
  });
  t.join();
  return got;
}
}  // namespace

TEST(CProcMutex, OwnershipAndRecursion) {
  const std::string n = Name("mtx_own");
  shm_unlink(("/" + n).c_str());
  CProcMutex creator(true, n.c_str());
  EXPECT_TRUE(creator.IsCreator());
  EXPECT_FALSE(TryElsewhere(n));
  {
    // Existing: initiallyOwned does nothing.
    CProcMutex opener(true, n.c_str());
    EXPECT_FALSE(opener.IsCreator());
  }
  creator.UnLock();
  EXPECT_TRUE(TryElsewhere(n));
  creator.Lock();
  EXPECT_TRUE(creator.TimedLock(0xFFFFFFFFu));
  creator.UnLock();
  EXPECT_FALSE(TryElsewhere(n));
  creator.UnLock();
  EXPECT_TRUE(TryElsewhere(n));
}

TEST(CProcMutex, TimedLocksOnAHeldMutex) {
  const std::string n = Name("mtx_timed");
  CProcMutex creator(true, n.c_str());
  bool zero = true, timed = true, past = true;
  int64_t waited = 0;
  std::thread t([&] {
    CProcMutex other(false, n.c_str());
    zero = other.TimedLock(0);
    const int64_t t0 = synctest::WallUs();
    timed = other.TimedLock(50);
    waited = synctest::WallUs() - t0;
    past = other.TimedLock(synctest::PastDeadline());
  });
  t.join();
  EXPECT_FALSE(zero);
  EXPECT_FALSE(timed);
  EXPECT_GE(waited, 50000 - synctest::kSkewUs);
  EXPECT_FALSE(past);
  creator.UnLock();
}

TEST(CProcMutex, UnlockByANonOwner) {
  SKIP_UNDER_TSAN();
  const std::string n = Name("mtx_perm");
  CProcMutex creator(false, n.c_str());
  synctest::ExpectSysFailure<mutexExp>([&] { creator.UnLock(); }, 5u,
                                       "CProcMutex::UnLock - failed unlock mutex", EPERM,
                                       "the current thread does not own the mutex");
}

TEST(CProcMutex, OpenFailures) {
  const std::string n = Name("mtx_missing");
  shm_unlink(("/" + n).c_str());
  ExpectOpenOfMissingName<mutexExp, CProcMutex>(
      n, "CProcMutex::CProcMutex - failed open shared memory");
  const std::wstring w(n.begin(), n.end());
  try {
    CProcMutex m(w.c_str());
    ADD_FAILURE();
  } catch (mutexExp& e) {
    EXPECT_NE(std::string::npos, Msg(e).find("  name = " + n + "\n")) << Msg(e);
  }
  // An object too small for the mutex is refused, not read past its end.
  CShMem small(n.c_str(), 4, 3, nullptr);
  try {
    CProcMutex m(n.c_str());
    ADD_FAILURE();
  } catch (mutexExp& e) {
    EXPECT_EQ(1u, e.m_nCode);
  }
}

TEST(CProcMutex, DeadHolderLeavesItToTheNext) {
#if defined(VN_SANITIZE_THREAD)
  GTEST_SKIP() << "ThreadSanitizer does not follow a mutex taken over from a dead process";
#endif
  const std::string n = Name("mtx_robust");
  CProcMutex creator(false, n.c_str());
  EXPECT_TRUE(InChild([&] {
    // Dies holding it, its view still mapped, as a crashing process would.
    CProcMutex* child = new CProcMutex(n.c_str());
    return child->Lock();
  }));
  EXPECT_TRUE(creator.TimedLock(5000));
  creator.UnLock();
  EXPECT_TRUE(TryElsewhere(n));
}

// ---- CProcEvent ------------------------------------------------------------------

TEST(CProcEvent, RaiseResetAndInitialState) {
  const std::string n = Name("ev_state");
  CProcEvent ev(true, n.c_str());
  EXPECT_TRUE(ev.IsCreator());
  EXPECT_TRUE(ev.IsRaised());
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait());
  ev.Reset();
  EXPECT_FALSE(ev.IsRaised(CEvent::MutexErrs()));
  {
    CProcEvent again(true, n.c_str());   // existing: stays not raised
    EXPECT_FALSE(again.IsCreator());
    EXPECT_FALSE(again.IsRaised());
    ev.Raise();
    ev.Raise();
    EXPECT_TRUE(again.IsRaised());
    again.Reset();
  }
  EXPECT_FALSE(ev.IsRaised());
  synctest::ExpectTimedAttemptsFail([&](auto d) { return ev.Wait(d); }, 30);
  // No lock beside the block: nothing a stopped party could keep held.
  EXPECT_FALSE(ShmExists("/" + n + ".lock"));
}

TEST(CProcEvent, WaitsAroundACallersMutex) {
  const std::string n = Name("ev_ext");
  const std::string m = Name("ev_ext_mtx");
  CProcEvent ev(false, n.c_str());
  CProcMutex ext(true, m.c_str());
  // Not raised, 0: the caller keeps its mutex throughout.
  EXPECT_FALSE(ev.Wait(ext, 0));
  EXPECT_FALSE(TryElsewhere(m));
  // A passed deadline: held again on return.
  EXPECT_FALSE(ev.Wait(ext, synctest::PastDeadline()));
  EXPECT_FALSE(TryElsewhere(m));
  // A raise from another handle wakes the waiter, which holds its mutex again.
  std::atomic<bool> waiting{false};
  std::thread raiser([&] {
    CProcEvent other(n.c_str());
    CProcMutex otherExt(m.c_str());
    // The waiter gave its mutex up: taking it here means it sleeps.
    otherExt.Lock();
    waiting = true;
    otherExt.UnLock();
    other.Raise();
    other.Reset();   // the woken waiter still reports the raise
  });
  EXPECT_TRUE(ev.Wait(ext));
  raiser.join();
  EXPECT_TRUE(waiting.load());
  EXPECT_FALSE(TryElsewhere(m));
  EXPECT_FALSE(ev.IsRaised());
  ev.Raise();
  EXPECT_TRUE(ev.Wait(ext, 0xFFFFFFFFu));
  ext.UnLock();
}

TEST(CProcEvent, RaiseInAnotherProcess) {
  const std::string n = Name("ev_proc");
  CProcEvent ev(false, n.c_str());
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = ev.Wait(10000); });
  SleepMilliseconds(20);
  EXPECT_TRUE(InChild([&] {
    CProcEvent child(n.c_str());
    child.Raise();
    return true;
  }));
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(CProcEvent, LifeOfTheName) {
  const std::string n = Name("ev_life");
  shm_unlink(("/" + n).c_str());
  shm_unlink(("/" + n + ".lock").c_str());
  ExpectOpenOfMissingName<eventExp, CProcEvent>(
      n, "CProcEvent::CProcEvent - failed open named event");
  {
    CProcEvent creator(false, n.c_str());
    {
      CProcEvent opener(n.c_str());
      opener.Raise();
    }
    EXPECT_TRUE(creator.IsRaised());
  }
  EXPECT_FALSE(ShmExists("/" + n));
  EXPECT_FALSE(ShmExists("/" + n + ".lock"));
  const std::wstring w(n.begin(), n.end());
  CProcEvent fresh(false, w.c_str());
  EXPECT_TRUE(fresh.IsCreator());
  EXPECT_FALSE(fresh.IsRaised());
}
