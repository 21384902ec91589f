// A key that an operation lets go of last is written back to its file; when
// that fails, the operation reports the failure as regExp and the process
// lives on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "registry_helpers.h"

using namespace Vorn;

namespace {

enum { kReported = 0, kNothingThrown = 1, kOtherCode = 2, kNotArranged = 3 };

// Runs f in a child process, so that a process ended by the failure shows
// as a failed test and not as a dead suite.
int InChild(const std::function<int()>& f, std::string& how) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    how = "no child";
    return -1;
  }
  if (WIFSIGNALED(status)) {
    how = "the process ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  how = "exit " + std::to_string(WEXITSTATUS(status));
  return WEXITSTATUS(status);
}

// What op threw: kReported for a regExp of a failed save.
int Outcome(const std::function<void()>& op) {
  try {
    op();
  } catch (const regExp& e) {
    return e.m_nCode == kRegErrSave ? kReported : kOtherCode;
  }
  return kNothingThrown;
}

// Makes parent's subkey name a key bound to path (by saving it there) with
// a change not yet written back, held by parent alone.
void BindChanged(CFakeRegistry parent, const stringEx& name, const stringEx& path) {
  CFakeRegistry k = parent.CreateSubkey(name);
  k.WriteValue("v", uint32_t(1));
  k.Save(path, 0);
  k.WriteValue("v", uint32_t(2));
}

// Another descriptor's lock on path: the write-back can not take its own.
int HoldLock(const stringEx& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Until another thread waits for the key's lock.
bool UntilWaitedFor(const CFakeRegistry& k) {
  for (int i = 0; i < 20000; ++i) {
    if (k.GetLockCount() >= 1) return true;
    usleep(500);
  }
  return false;
}

class RegistryWriteBack : public RegistryTmpDir {
 protected:
  void Expect(const std::function<int()>& scenario) {
    std::string how;
    const int code = InChild(scenario, how);
    ASSERT_NE(int(kNotArranged), code) << "the scenario could not be arranged";
    EXPECT_EQ(int(kReported), code)
        << how << " (1: nothing thrown, 2: another code than a failed save)";
  }
};

}  // namespace

TEST_F(RegistryWriteBack, CopyFromReportsTheOldSubkeysFailedWriteBack) {
  const stringEx path = P("k.reg");
  Expect([&] {
    CFakeRegistry t, other;
    other.CreateSubkey("z");
    BindChanged(t, "k", path);
    if (HoldLock(path) < 0) return int(kNotArranged);
    return Outcome([&] { t.CopyFrom(other, true); });
  });
}

TEST_F(RegistryWriteBack, CopySubkeyReportsTheOldSubkeysFailedWriteBack) {
  const stringEx path = P("k.reg");
  Expect([&] {
    CFakeRegistry p, other;
    other.CreateSubkey("z");
    BindChanged(p.CreateSubkey("q"), "k", path);
    if (HoldLock(path) < 0) return int(kNotArranged);
    return Outcome([&] { p.CopySubkey("q", other, true); });
  });
}

// The source's key is removed while the merge holds what it read of it:
// the merge lets it go last.
TEST_F(RegistryWriteBack, MergeReportsTheFailedWriteBackOfAKeyItRead) {
  const stringEx path = P("k.reg");
  Expect([&] {
    CFakeRegistry t, s;
    BindChanged(s, "k", path);
    t.Lock();   // the merge reads s, then waits here
    std::atomic<int> result(kNotArranged);
    std::thread merge([&] { result = Outcome([&] { t.Merge(s, true, true); }); });
    int arranged = UntilWaitedFor(t) && HoldLock(path) >= 0;
    if (arranged && Outcome([&] { s.RemoveSubkey("k", true); }) != kNothingThrown) arranged = 0;
    t.Unlock();
    merge.join();
    return arranged ? int(result) : int(kNotArranged);
  });
}

TEST_F(RegistryWriteBack, DeepIsEqualReportsTheFailedWriteBackOfAKeyItRead) {
  const stringEx path = P("k.reg");
  Expect([&] {
    CFakeRegistry a, b;
    BindChanged(a, "k", path);
    a.CreateSubkey("w");
    b.CreateSubkey("k");
    CFakeRegistry w = b.CreateSubkey("w");
    w.Lock();   // the comparison reads a, then waits here in b
    std::atomic<int> result(kNotArranged);
    std::thread compare([&] { result = Outcome([&] { a.IsEqual(b, true); }); });
    int arranged = UntilWaitedFor(w) && HoldLock(path) >= 0;
    if (arranged && Outcome([&] { a.RemoveSubkey("k", true); }) != kNothingThrown) arranged = 0;
    w.Unlock();
    compare.join();
    return arranged ? int(result) : int(kNotArranged);
  });
}

// A save keeps every key it wrote until it ends. One of them is bound to
// its file again and removed from the tree meanwhile: the save lets it go
// last.
TEST_F(RegistryWriteBack, SaveReportsTheFailedWriteBackOfAKeyItWrote) {
  const stringEx path = P("k.reg");
  Expect([&] {
    CFakeRegistry r;
    CFakeRegistry a = r.CreateSubkey("a");
    CFakeRegistry x = a.CreateSubkey("x");
    CFakeRegistry b = r.CreateSubkey("b");
    std::atomic<int> stage(0);
    // the sink's flush comes between the save's writing and its end
    struct Sink : TDataSink {
      explicit Sink(std::atomic<int>& s) : m_stage(s) {}
      bool IsOpen() override { return true; }
      uint64_t Write(const void*, uint64_t count) override { return count; }
      void Flush() override {
        m_stage = 1;
        while (m_stage != 2) usleep(200);
      }
      std::atomic<int>& m_stage;
    } sink(stage);
    std::atomic<int> result(kNotArranged);
    std::thread save([&] { result = Outcome([&] { r.Save(static_cast<TDataSink&>(sink)); }); });
    while (stage != 1) usleep(200);
    b.Lock();   // the save's end waits here, after it has passed x
    stage = 2;
    int arranged = UntilWaitedFor(b);
    if (arranged) {
      x.WriteValue("v", uint32_t(1));
      x.Save(path, 0);
      x.WriteValue("v", uint32_t(2));
      x.Close(false);
      arranged = HoldLock(path) >= 0 && Outcome([&] { a.RemoveSubkey("x", true); }) ==
                                            kNothingThrown;
    }
    b.Unlock();
    save.join();
    return arranged ? int(result) : int(kNotArranged);
  });
}
