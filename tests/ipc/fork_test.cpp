// Named objects inherited by a forked child: the child's copy is no
// creator, shares nothing its parent holds, and gives back none of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ipc/ipc.h"
#include "sync/sync.h"

using namespace Vorn;

namespace {

// What a child may take at most; it fails the test instead of hanging it.
const unsigned kLimitSeconds = 60;

std::string Name(const char* tag) { return "vn_fork_" + std::to_string(getpid()) + "_" + tag; }

bool Exists(const std::string& file) {
  struct stat st;
  return stat(("/dev/shm/" + file).c_str(), &st) == 0;
}

// Runs f in a child limited in time; its exit code (0 for true), or 128 +
// the signal that ended it.
int InChild(const std::function<bool()>& f) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kLimitSeconds);
    bool ok = false;
    try {
      ok = f();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool TakenNow(CProcRWLock& l, bool write, uint32_t ms = 0) {
  CAutoRWLock<CProcRWLock> g(l);
  write ? l.TimedWriteLock(g, ms) : l.TimedReadLock(g, ms);
  return g.IsLocked();
}

}  // namespace

// A child's inherited copy of a creating object ends without removing the
// name its parent still uses (a later opener would make a new object
// beside the parent's).
TEST(ForkedChild, CopyOfACreatorLeavesTheName) {
  struct Kind {
    const char* tag;
    std::string file;   // under /dev/shm
    std::function<std::function<void()>(const std::string&)> make;   // returns the deleter
  };
  const Kind kinds[] = {
      {"rw", ".rwlock",
       [](const std::string& n) {
         auto* l = new CProcRWLock(n.c_str());
         return std::function<void()>([l] { delete l; });
       }},
      {"ev", "",
       [](const std::string& n) {
         auto* e = new CProcEvent(false, n.c_str());
         return std::function<void()>([e] { delete e; });
       }},
      {"mx", "",
       [](const std::string& n) {
         auto* m = new CProcMutex(false, n.c_str());
         return std::function<void()>([m] { delete m; });
       }},
      {"sh", "",
       [](const std::string& n) {
         auto* s = new CShMem(n.c_str(), 64, 3, nullptr);
         return std::function<void()>([s] { delete s; });
       }},
      {"sem", "sem.",
       [](const std::string& n) {
         auto* s = new CProcSem(1, 1, n.c_str());
         return std::function<void()>([s] { delete s; });
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.tag);
    const std::string n = Name(k.tag);
    const std::string file = k.file == "sem." ? "sem." + n : n + k.file;
    std::function<void()> end = k.make(n);
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(0, InChild([&] {
                end();
                return true;
              }));
    EXPECT_TRUE(Exists(file)) << "the child's copy removed its parent's name";
    end();
    EXPECT_FALSE(Exists(file));
  }
}

// A child that never touches an inherited lock shares none of its parent's
// holds: the parent killed while it holds leaves the lock free although
// the child lives on. Once the child is gone too, the last user removes
// the name.
TEST(ForkedChild, IdleChildKeepsNoHoldOfADeadParent) {
  const std::string n = Name("idle");
  // The idle child outlives its parent: it comes to this process, so its
  // end can be waited for before the last user ends.
  const int wasReaper = [] {
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 ? on : 0;
  }();
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Reset {
    int was;
    ~Reset() { prctl(PR_SET_CHILD_SUBREAPER, was); }
  } reset{wasReaper};
  {
    CProcRWLock lock(n.c_str());
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
      alarm(kLimitSeconds * 2);
      CProcRWLock* mine = new CProcRWLock(n.c_str());
      const pid_t idle = fork();
      if (idle == 0) {
        alarm(kLimitSeconds * 2);
        for (;;) pause();   // ends with its alarm or the test's kill
      }
      auto* g = new CAutoRWLock<CProcRWLock>(*mine);
      mine->WriteLock(*g);
      if (write(gate[1], &idle, sizeof idle) != sizeof idle) _exit(4);
      for (;;) pause();
    }
    close(gate[1]);
    pid_t idle = -1;
    ASSERT_EQ(ssize_t(sizeof idle), read(gate[0], &idle, sizeof idle));
    close(gate[0]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(TakenNow(lock, true, 20000)) << "the idle child kept its dead parent's hold";
    kill(idle, SIGKILL);
    EXPECT_EQ(idle, waitpid(idle, nullptr, 0));
    EXPECT_TRUE(TakenNow(lock, true));
  }
  EXPECT_FALSE(Exists(n + ".rwlock")) << "the last user left the name behind";
}

// A guard a child inherited from its parent gives back nothing of the
// child's own holds when it ends there.
TEST(ForkedChild, InheritedGuardGivesBackNothing) {
  const std::string n = Name("guard");
  CProcRWLock lock(n.c_str());
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  fflush(nullptr);
  pid_t child;
  {
    CAutoRWLock<CProcRWLock> read(lock);
    lock.ReadLock(read);
    child = fork();
    if (child == 0) {
      alarm(kLimitSeconds);
      close(gate[1]);
      char c;
      if (::read(gate[0], &c, 1) != 1) _exit(4);   // the parent's read hold is gone
      CAutoRWLock<CProcRWLock> write(lock);
      lock.WriteLock(write);
      lock.Unlock(read);   // the inherited guard ends here
      read.m_bLocked = false;
      CProcRWLock other(n.c_str());
      const bool kept = lock.GetCount() == -1 && !TakenNow(other, true) && !TakenNow(other, false);
      _exit(kept ? 0 : 1);
    }
  }
  close(gate[0]);
  ASSERT_EQ(1, write(gate[1], "g", 1));
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the inherited guard gave back the child's write hold (status " << status << ")";
}
