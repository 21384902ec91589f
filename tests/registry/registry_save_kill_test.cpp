// Saves to a path that are killed, or that race with another process's save.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "registry_helpers.h"

using namespace Vorn;

namespace {

// A key with one large blob of c, big enough that a write in place takes
// a while.
CFakeRegistry BigTree(char c, size_t size) {
  CFakeRegistry k;
  k.WriteValue("blob", byteEx(size, static_cast<unsigned char>(c)));
  k.CreateSubkey("sub").WriteValue("mark", stringEx(std::string(1, c).c_str()), false);
  return k;
}

class RegistrySaveKill : public RegistryTmpDir {};

// Removes the files; the number that open as neither a nor b.
int RemoveUnlessWhole(const std::vector<std::string>& files, const CFakeRegistry& a,
                      const CFakeRegistry& b) {
  int bad = 0;
  for (const std::string& f : files) {
    CFakeRegistry r;
    try {
      r.Open(f.c_str(), 0);
      if (!r.IsEqual(a, true) && !r.IsEqual(b, true)) ++bad;
    } catch (const regExp&) {
      ++bad;
    }
    r.Close(false);
    unlink(f.c_str());
  }
  return bad;
}

}  // namespace

// A file with two names is written in place. Whenever its saving process
// dies, the next Open gives the old tree or the new one, or fails naming
// the backup that holds a whole tree; a termination signal waits until the
// bytes are written. Once with the file restored from its backup after each
// kill, once with the kills following each other.
TEST_F(RegistrySaveKill, KilledInPlaceSaveNeverOpensAsAMixedTree) {
  const size_t kSize = size_t(1) << 20;
  CFakeRegistry a = BigTree('a', kSize), b = BigTree('b', kSize);
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restored after each kill" : "no restore between kills");
    const stringEx path = P(restore ? "k.reg" : "n.reg");
    a.Save(path, 0);
    ASSERT_EQ(0, link(path.c_str(), P(restore ? "k-other" : "n-other").c_str()));
    // the length of one save, once warm, sets the range of the kill moments
    b.Save(path, 0);
    auto t0 = std::chrono::steady_clock::now();
    a.Save(path, 0);
    b.Save(path, 0);
    a.Save(path, 0);
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - t0)
                               .count() / 3 + 1;
    std::mt19937 rng(42);
    int torn = 0;
    bool wasTorn = false;
    for (int trial = 0; trial < (restore ? 12 : 20); ++trial) {
      const int sig = trial % 3 == 2 ? SIGTERM : SIGKILL;
      struct stat before;
      ASSERT_EQ(0, stat(path.c_str(), &before));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0;; ++i) (i % 2 ? a : b).Save(path, 0);
      }
      if (trial % 2) {
        usleep(useconds_t(rng() % (3 * us) + us / 2));
      } else {
        // soon after a save changed the file with its magic broken: over a
        // whole file, as it broke it; over a torn one, as it began to write
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < 100000 && fd >= 0; ++i) {
          struct stat now;
          char m[2];
          if (fstat(fd, &now) != 0 || pread(fd, m, 2, 0) != 2 ||
              ((now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) &&
               m[0] != 'F'))
            break;
          usleep(20);
        }
        if (fd >= 0) close(fd);
        usleep(useconds_t(rng() % (us / 8 + 1)));
      }
      kill(pid, sig);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status));
      SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
      CFakeRegistry r;
      std::string backup;
      try {
        r.Open(path, 0);
        EXPECT_TRUE(r.IsEqual(a, true) || r.IsEqual(b, true)) << "a mixed tree opened";
      } catch (const regExp& e) {
        ++torn;
        // only a kill cuts a save short (or a save that had not yet begun
        // to write over what a kill left); the error names a whole tree
        EXPECT_TRUE(sig == SIGKILL || wasTorn) << Msg(e);
        backup = NamedBackup(Msg(e));
        ASSERT_FALSE(backup.empty()) << Msg(e);
        CFakeRegistry old;
        try {
          old.Open(backup.c_str(), 0);
        } catch (const regExp& e2) {
          ADD_FAILURE() << "the backup named does not open: " << Msg(e2);
        }
        EXPECT_TRUE(old.IsEqual(a, true) || old.IsEqual(b, true)) << backup;
        old.Close(false);
      }
      r.Close(false);
      wasTorn = !backup.empty();
      if (!restore) continue;
      // as the header says: the backup copied over the file, then saved
      if (!backup.empty()) vntest::WriteBytes(path.c_str(), Read(stringEx(backup.c_str())));
      a.Save(path, 0);
      // a kill just after the file was whole again leaves a backup of the
      // tree before, kept as it may be its only copy; nothing else stays
      EXPECT_EQ(0, RemoveUnlessWhole(BackupsOf(path.c_str()), a, b));
      EXPECT_EQ((std::vector<std::string>{"k-other", "k.reg"}), Entries(m_dir));
    }
    a.Save(path, 0);
    EXPECT_EQ(0, RemoveUnlessWhole(BackupsOf(path.c_str()), a, b));
    RecordProperty(restore ? "torn" : "torn without restore", torn);
  }
}

// Run by SaveAfterARenameOverTheOpenedFile in a process of its own.
TEST(RegistrySaveRace, ChildSave) {
  const char* path = getenv("VN_REG_RACE_PATH");
  if (!path) GTEST_SKIP() << "a helper of SaveAfterARenameOverTheOpenedFile";
  CFakeRegistry k;
  k.WriteValue("who", "B", false);
  k.Save(path, 0);
}

// Process B opens the path; A renames a new file over it; B then locks the
// old, unlinked file. B's save must land in the file the path names.
TEST_F(RegistrySaveKill, SaveAfterARenameOverTheOpenedFile) {
  if (system("strace -qq -o /dev/null -e inject=fcntl:signal=SIGSTOP:when=1000 true "
             ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace with signal injection is not usable here";
  const stringEx path = P("k.reg");
  CFakeRegistry a;
  a.WriteValue("who", "A0", false);
  a.Save(path, 0);
  // B stops on its first fcntl of the file: the one after its open, before
  // its lock; the stop comes as that fcntl returns
  pid_t pid = SpawnSelfUnderStrace({"-P", path.c_str(), "-e", "inject=fcntl:signal=SIGSTOP:when=1"},
                                   "RegistrySaveRace.ChildSave",
                                   {std::string("VN_REG_RACE_PATH=") + path.c_str()});
  ASSERT_GT(pid, 0);
  // B is strace's child; wait until it is stopped with the file open (or in
  // a stop of strace's on the way: either way its lock comes only after the
  // injected stop)
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto late = [&] { return std::chrono::steady_clock::now() > limit; };
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  // a stopped B outlives its tracer
  const auto end = [&] {
    const int b = atoi(Read(stringEx((task + "/children").c_str())).c_str());
    if (b > 0) kill(b, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  bool held = false;
  int status = 0;
  while (!held && !late()) {
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the helper ended before it stopped";
    const int b = atoi(Read(stringEx((task + "/children").c_str())).c_str());
    if (b > 0) {
      const std::string proc = "/proc/" + std::to_string(b);
      const std::string stat = Read(stringEx((proc + "/stat").c_str()));
      const size_t paren = stat.rfind(')');
      const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
      for (auto& fd : Entries(proc + "/fd")) {
        char target[4096];
        ssize_t l = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (l > 0 && std::string(target, size_t(l)) == path.c_str()) held = true;
      }
      held = held && (state == 't' || state == 'T');
    }
    if (!held) usleep(1000);
  }
  if (!held) {
    end();
    FAIL() << "the helper did not stop with the file open";
  }
  const pid_t b = atoi(Read(stringEx((task + "/children").c_str())).c_str());
  CFakeRegistry a2;
  a2.WriteValue("who", "A", false);
  a2.Save(path, 0);   // by rename: the file B holds is unlinked
  // again until B goes on: one sent before its stop took hold is lost
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && !late()) {
    kill(b, SIGCONT);
    usleep(1000);
  }
  if (done == 0) {
    end();
    FAIL() << "the helper did not go on";
  }
  ASSERT_EQ(pid, done);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's save failed";
  CFakeRegistry r;
  r.Open(path, 0);
  stringEx who;
  r.ReadValue("who", who, false);
  EXPECT_EQ("B", vntest::S(who)) << "a save that reported success is lost";
  r.Close(false);
}

// Several processes save one file again and again. A save's clean-up
// removes only what killed saves left: another save's file in use stays,
// so no save fails but on the busy lock of the file itself.
TEST_F(RegistrySaveKill, ConcurrentSavesOfOneFileLeaveEachOthersFilesAlone) {
  const stringEx path = P("k.reg");
  const int kProcs = 4, kSaves = 150;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CFakeRegistry k;
      k.WriteValue("who", uint32_t(p));
      k.WriteValue("blob", byteEx(size_t(4096), static_cast<unsigned char>('a' + p)));
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) {
        for (;;) {
          try {
            k.Save(path, 0);
            break;
          } catch (const regExp& e) {
            if (Msg(e).find("failed set file sharing mode") != std::string::npos) continue;
            if (!failed++) fprintf(stderr, "%s\n", Msg(e).c_str());
            break;
          }
        }
      }
      _exit(failed > 100 ? 100 : failed);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "saves failed";
  }
  CFakeRegistry r;
  r.Open(path, 0);
  uint32_t who = 99;
  r.ReadValue("who", who);
  EXPECT_LT(who, uint32_t(kProcs));
  r.Close(false);
  EXPECT_EQ(std::vector<std::string>{"k.reg"}, Entries(m_dir));
}

namespace {

const uid_t kNobody = 65534;

enum {
  kInPlaceOk = 0,
  kMixed = 1,
  kNoBackupNamed,
  kBadBackup,
  kSetupFailed,
  kSaveFailed,
  kNotRefused,
  kNoNamespace
};

// Runs as nobody: saves of a and b in place, killed at random moments;
// after each kill the file opens as one of them, or its Open names a
// backup that does.
int KillInPlaceSaves(const stringEx& path, int& torn) {
  CFakeRegistry a = BigTree('a', size_t(1) << 20), b = BigTree('b', size_t(1) << 20);
  auto t0 = std::chrono::steady_clock::now();
  try {
    a.Save(path, 0);
    b.Save(path, 0);
  } catch (const regExp& e) {
    fprintf(stderr, "%s\n", Msg(e).c_str());
    return kSaveFailed;
  }
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count() / 2 + 1;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 12; ++trial) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) (i % 2 ? a : b).Save(path, 0);
    }
    usleep(useconds_t(rng() % (3 * us) + us / 2));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    CFakeRegistry r;
    try {
      r.Open(path, 0);
      if (!r.IsEqual(a, true) && !r.IsEqual(b, true)) return kMixed;
    } catch (const regExp& e) {
      ++torn;
      std::string backup = NamedBackup(Msg(e));
      if (backup.empty()) {
        fprintf(stderr, "%s\n", Msg(e).c_str());
        return kNoBackupNamed;
      }
      CFakeRegistry old;
      try {
        old.Open(backup.c_str(), 0);
      } catch (const regExp& e2) {
        fprintf(stderr, "%s\n", Msg(e2).c_str());
        return kBadBackup;
      }
      if (!old.IsEqual(a, true) && !old.IsEqual(b, true)) return kBadBackup;
      old.Close(false);
      vntest::WriteBytes(path.c_str(), FileBytes(backup));   // restored
    }
    r.Close(false);
    try {
      a.Save(path, 0);   // whole again
    } catch (const regExp& e) {
      fprintf(stderr, "%s\n", Msg(e).c_str());
      return kSaveFailed;
    }
  }
  return kInPlaceOk;
}

// Runs as nobody in a mount namespace whose /var/tmp has no place for a
// backup that outlives the process: the save is refused, saying whether
// /var/tmp is private or volatile, and the file is left as it was.
int RefusedWithNoPlace(const stringEx& path, bool volatileTmp) {
  CFakeRegistry a = BigTree('a', size_t(1) << 20), b = BigTree('b', size_t(1) << 20);
  int refused = kNotRefused;
  try {
    b.Save(path, 0);
  } catch (const regExp& e) {
    if (e.m_nCode == kRegErrSave && Msg(e).find("no place for a backup") != std::string::npos &&
        (Msg(e).find("/var/tmp is private to this service or volatile") != std::string::npos) ==
            volatileTmp)
      refused = kInPlaceOk;
    else
      fprintf(stderr, "%s\n", Msg(e).c_str());
  }
  CFakeRegistry r;
  r.Open(path, 0);
  if (!r.IsEqual(a, true)) refused = kNotRefused;
  r.Close(false);
  return refused;
}

}  // namespace

// A file that nobody writes in place because its folder takes no new file
// (nobody's own file in a folder of mode 0555, or root's file that nobody
// may write in root's folder): the old content is never only in memory.
// Its backup goes to /var/tmp, and where /var/tmp is volatile (a tmpfs put
// there in a mount namespace) or has no room (a whole file system nobody
// may write) the save is refused.
TEST_F(RegistrySaveKill, KilledInPlaceSaveInAFolderThatTakesNoNewFileKeepsTheOldTree) {
  if (geteuid() != 0) GTEST_SKIP() << "a save as nobody needs root to set up";
  if (!VarTmpIsShared())
    GTEST_SKIP() << "/var/tmp here is private or volatile: such a save is refused";
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const std::string own = m_dir + "/own", roots = m_dir + "/roots";
  ASSERT_EQ(0, mkdir(own.c_str(), 0755));
  ASSERT_EQ(0, mkdir(roots.c_str(), 0755));
  vntest::WriteBytes(own + "/k.reg", "");
  ASSERT_EQ(0, chown((own + "/k.reg").c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chown(own.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chmod(own.c_str(), 0555));
  vntest::WriteBytes(roots + "/k.reg", "");
  ASSERT_EQ(0, chmod((roots + "/k.reg").c_str(), 0666));
  for (const std::string& file : {own + "/k.reg", roots + "/k.reg"}) {
    SCOPED_TRACE(file);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(kSetupFailed);
      int torn = 0;
      const int code = KillInPlaceSaves(stringEx(file.c_str()), torn);
      if (write(pipefd[1], &torn, sizeof torn) != sizeof torn) _exit(kSetupFailed);
      _exit(code);
    }
    close(pipefd[1]);
    int torn = -1;
    (void)!read(pipefd[0], &torn, sizeof torn);
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(int(kInPlaceOk), WEXITSTATUS(status))
        << "1 a mixed tree opened; 2 a torn file named no backup; 3 the backup named is not "
           "the old or the new tree; 4 no nobody; 5 a save failed";
    RecordProperty("torn", torn);
    // the last save left no backup of its own, and removed the killed ones'
    // (but one of a kill just after the file was whole again)
    const size_t kSize = size_t(1) << 20;
    EXPECT_EQ(0, RemoveUnlessWhole(BackupsOf(file), BigTree('a', kSize), BigTree('b', kSize)));
    for (bool volatileTmp : {true, false}) {
      SCOPED_TRACE(volatileTmp ? "a tmpfs on /var/tmp" : "/ on /var/tmp");
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            (volatileTmp ? mount("tmpfs", kBackupDir, "tmpfs", 0, "mode=1777")
                         : mount("/", kBackupDir, nullptr, MS_BIND, nullptr)) != 0)
          _exit(kNoNamespace);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(kSetupFailed);
        _exit(RefusedWithNoPlace(stringEx(file.c_str()), volatileTmp));
      }
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == kNoNamespace) {
        RecordProperty("refusal", "not checked: no private mount namespace here");
        continue;
      }
      EXPECT_EQ(int(kInPlaceOk), WEXITSTATUS(status))
          << "a save without a place for its backup was not refused, or changed the file";
    }
  }
}
