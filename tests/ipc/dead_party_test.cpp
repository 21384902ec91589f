// Named objects whose user died: a process killed while it holds a
// reader/writer lock or sleeps in an event's wait must leave them usable to
// every other process.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ipc/ipc.h"
#include "sync/sync.h"

using namespace Vorn;

namespace {

// What a test waits at most for a party that should be quick: generous, so
// that a loaded machine never fails a sound run; a blocked party fails the
// test instead of hanging the suite.
const unsigned kLimitSeconds = 60;

std::string Name(const char* tag) { return "vn_dead_" + std::to_string(getpid()) + "_" + tag; }

// A child that runs body(gate) and then sleeps until it is killed; body
// writes one byte to gate once it holds what the test needs.
struct Party {
  pid_t pid = -1;
  int gate = -1;
};

Party Start(const std::function<void(int)>& body) {
  int fds[2];
  Party p;
  if (pipe(fds) != 0) return p;
  fflush(nullptr);
  p.pid = fork();
  if (p.pid == 0) {
    close(fds[0]);
    alarm(kLimitSeconds * 2);   // never outlives a test that lost it
    try {
      body(fds[1]);
    } catch (...) {
      _exit(3);
    }
    for (;;) pause();
  }
  close(fds[1]);
  p.gate = fds[0];
  return p;
}

// True when the party wrote its byte (within the limit).
bool Passed(const Party& p) {
  pollfd f = {p.gate, POLLIN, 0};
  char c;
  return poll(&f, 1, int(kLimitSeconds * 1000)) == 1 && read(p.gate, &c, 1) == 1;
}

void Open(int gate) {
  const char c = 1;
  if (write(gate, &c, 1) != 1) _exit(4);
}

// The state letter in a thread's stat file ('S' while it sleeps in a
// wait), or 0.
char StateAt(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[512];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* close = strrchr(buf, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// The state of a party's main thread.
char StateOf(pid_t pid) {
  return StateAt("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

// Until the party sleeps (it has nothing else to wait for than the wait
// under test); false past the limit.
bool Asleep(pid_t pid) {
  for (unsigned i = 0; i < kLimitSeconds * 1000; ++i) {
    if (StateOf(pid) == 'S') return true;
    usleep(1000);
  }
  return false;
}

// Ends the party with sig and reaps it.
void End(Party& p, int sig) {
  kill(p.pid, sig);
  int status = 0;
  waitpid(p.pid, &status, 0);
  close(p.gate);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
}

// Runs f in a child limited to kLimitSeconds; "" when it returned true,
// else what went wrong.
std::string Bounded(const std::function<bool()>& f) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kLimitSeconds);
    int rc = 1;
    try {
      rc = f() ? 0 : 1;
    } catch (...) {
      rc = 2;
    }
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost the child";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "blocked past the limit";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 2) return "threw";
  return WEXITSTATUS(status) == 0 ? "" : "returned false";
}

}  // namespace

// ---- CProcRWLock -------------------------------------------------------------------

TEST(DeadHolder, ReaderOrWriterKilledGivesTheLockBack) {
  struct Case {
    const char* tag;
    bool write;   // the killed holder's hold
  } cases[] = {{"reader", false}, {"writer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string n = Name(c.tag);
    CProcRWLock lock(n.c_str());
    // A second hold of the dying process, nested or shared, goes with it.
    Party holder = Start([&](int gate) {
      CProcRWLock* mine = new CProcRWLock(n.c_str());   // dies with it, as in a crash
      auto* g1 = new CAutoRWLock<CProcRWLock>(*mine);
      auto* g2 = new CAutoRWLock<CProcRWLock>(*mine);
      c.write ? mine->WriteLock(*g1) : mine->ReadLock(*g1);
      mine->ReadLock(*g2);
      Open(gate);
    });
    ASSERT_TRUE(Passed(holder));
    {
      CAutoRWLock<CProcRWLock> w(lock);
      lock.TimedWriteLock(w, 0);
      EXPECT_FALSE(w.IsLocked()) << "a writer got in beside the holder";
    }
    // A reader that stays: its hold outlives the dead one's.
    CAutoRWLock<CProcRWLock> live(lock);
    if (!c.write) {
      lock.ReadLock(live);
      EXPECT_EQ(1, lock.GetCount());
    }
    End(holder, SIGKILL);
    if (!c.write) {
      // A writer from another process waits for the live reader only.
      Party writer = Start([&](int gate) {
        CProcRWLock other(n.c_str());
        CAutoRWLock<CProcRWLock> w(other);
        other.WriteLock(w);
        if (other.GetCount() == -1) Open(gate);
      });
      EXPECT_TRUE(Asleep(writer.pid));
      lock.Unlock(live);
      live.m_bLocked = false;
      EXPECT_TRUE(Passed(writer)) << "the writer never got the lock";
      End(writer, SIGKILL);
    }
    // Every later process takes it, untimed, either way.
    EXPECT_EQ("", Bounded([&] {
                CProcRWLock other(n.c_str());
                {
                  CAutoRWLock<CProcRWLock> w(other);
                  other.WriteLock(w);
                  if (other.GetCount() != -1) return false;
                }
                CAutoRWLock<CProcRWLock> r(other);
                other.ReadLock(r);
                return other.GetCount() == 1;
              }));
    EXPECT_EQ(0, lock.GetCount());
    CAutoRWLock<CProcRWLock> w(lock);
    lock.TimedWriteLock(w, 0);
    EXPECT_TRUE(w.IsLocked());
  }
}

// ---- CProcEvent ----------------------------------------------------------------------

TEST(DeadWaiter, EventStaysUsableAfterAWaiterIsKilled) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string n = Name(sig == SIGTERM ? "ev_term" : "ev_kill");
    CProcEvent ev(false, n.c_str());
    Party waiter = Start([&](int gate) {
      CProcEvent* mine = new CProcEvent(n.c_str());
      Open(gate);
      mine->Wait();
      _exit(5);   // woken: the test raised nothing
    });
    ASSERT_TRUE(Passed(waiter));
    ASSERT_TRUE(Asleep(waiter.pid));
    End(waiter, sig);
    // Raises return; a timed wait of another process ends on time, and a
    // raise reaches a waiter that came later.
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                other.Raise();
                other.Raise();
                other.Reset();
                return !other.Wait(50u) && !other.IsRaised();
              }));
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                return !other.Wait(50u);
              }));
    Party later = Start([&](int gate) {
      CProcEvent mine(n.c_str());
      if (mine.Wait(kLimitSeconds * 1000)) Open(gate);
    });
    EXPECT_TRUE(Asleep(later.pid));
    EXPECT_EQ("", Bounded([&] {
                CProcEvent other(n.c_str());
                other.Raise();
                return other.IsRaised();
              }));
    EXPECT_TRUE(Passed(later)) << "the later waiter was not woken";
    End(later, SIGKILL);
    EXPECT_TRUE(ev.Wait(0u));
  }
}

// A thread cancelled in a wait ends there, as in the platform's waits, and
// the event stays usable.
TEST(DeadWaiter, CancelledWaiterEnds) {
  const std::string n = Name("ev_cancel");
  CProcEvent ev(false, n.c_str());
  struct Arg {
    CProcEvent* ev;
    pid_t tid;
  } arg = {&ev, 0};
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, nullptr,
                   [](void* p) -> void* {
                     Arg* a = static_cast<Arg*>(p);
                     __atomic_store_n(&a->tid, pid_t(gettid()), __ATOMIC_RELEASE);
                     a->ev->Wait();
                     return nullptr;
                   },
                   &arg));
  pid_t tid = 0;
  bool asleep = false;
  for (unsigned i = 0; i < kLimitSeconds * 1000 && !asleep; ++i) {
    tid = __atomic_load_n(&arg.tid, __ATOMIC_ACQUIRE);
    asleep = tid && StateAt("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
    if (!asleep) usleep(1000);
  }
  ASSERT_TRUE(asleep);
  ASSERT_EQ(0, pthread_cancel(t));
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += kLimitSeconds;
  void* result = nullptr;
  ASSERT_EQ(0, pthread_timedjoin_np(t, &result, &limit)) << "the cancelled waiter did not end";
  EXPECT_EQ(PTHREAD_CANCELED, result);
  ev.Raise();
  EXPECT_TRUE(ev.Wait(0u));
}
