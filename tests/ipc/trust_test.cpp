// What a named object trusts: only objects of the caller's own user, made
// its owner's only; a name exactly as given (a slice ends at its length, a
// wide name converts exactly or is refused); a block of another layout is
// refused at once, with a message that says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "sync/sync_test_util.h"

using namespace Vorn;

extern char** environ;

namespace {

std::string Name(const char* tag) { return "vn_trust_" + std::to_string(getpid()) + "_" + tag; }

// The files behind the names: "/dev/shm/<name>" for shared memory,
// "/dev/shm/sem.<name>" for a semaphore.
std::string ShmFile(const std::string& n) { return "/dev/shm/" + n; }
std::string SemFile(const std::string& n) { return "/dev/shm/sem." + n; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

void RemoveAll(const std::string& n) {
  for (const std::string& s : {n, n + ".rwlock", n + ".lock"}) shm_unlink(("/" + s).c_str());
  sem_unlink(("/" + n).c_str());
}

// Every kind of named object under name n: made (the object that made it,
// kept by the caller), and opened by another object.
typedef std::shared_ptr<void> Held;
struct Kind {
  const char* tag;
  std::function<Held(const std::string&)> make;
  std::function<void(const std::string&)> open;   // open only, or create-or-open
  std::string (*file)(const std::string&);
};

const Kind kKinds[] = {
    {"shmem", [](const std::string& n) { return Held(new CShMem(n.c_str(), 64, 3, nullptr)); },
     [](const std::string& n) { CShMem m(n.c_str(), 3, nullptr); }, ShmFile},
    {"shmem create", [](const std::string& n) { return Held(new CShMem(n.c_str(), 64, 3, nullptr)); },
     [](const std::string& n) { CShMem m(n.c_str(), 64, 3, nullptr); }, ShmFile},
    {"sem", [](const std::string& n) { return Held(new CProcSem(1, 1, n.c_str())); },
     [](const std::string& n) { CProcSem s(n.c_str()); }, SemFile},
    {"sem create", [](const std::string& n) { return Held(new CProcSem(1, 1, n.c_str())); },
     [](const std::string& n) { CProcSem s(1, 1, n.c_str()); }, SemFile},
    {"mutex", [](const std::string& n) { return Held(new CProcMutex(false, n.c_str())); },
     [](const std::string& n) { CProcMutex m(false, n.c_str()); }, ShmFile},
    {"event", [](const std::string& n) { return Held(new CProcEvent(false, n.c_str())); },
     [](const std::string& n) { CProcEvent e(false, n.c_str()); }, ShmFile},
    {"rwlock", [](const std::string& n) { return Held(new CProcRWLock(n.c_str())); },
     [](const std::string& n) { CProcRWLock l(n.c_str()); },
     [](const std::string& n) { return ShmFile(n + ".rwlock"); }},
};

// What an opener says of an object planted under name n (file: the name's
// suffix): size bytes, mark written at offset at; "opened" when it took it.
std::string OpenPlanted(const std::string& n, const char* file, size_t size, off_t at,
                        const std::string& mark,
                        const std::function<void(const std::string&)>& open) {
  RemoveAll(n);
  const int fd = shm_open(("/" + n + file).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "not planted";
  const bool put = ftruncate(fd, off_t(size)) == 0 &&
                   pwrite(fd, mark.data(), mark.size(), at) == ssize_t(mark.size());
  close(fd);
  std::string msg = put ? "opened" : "not planted";
  if (put) {
    try {
      open(n);
    } catch (vnExp& e) {
      msg = e.m_strMsg.c_str();
    }
  }
  RemoveAll(n);
  return msg;
}

}  // namespace

// A user who makes the names first owns what the caller would map: she
// could truncate it under the caller (SIGBUS) or write what it trusts.
TEST(NamedTrust, AnotherUsersObjectIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make objects as another user";
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.tag);
    const std::string n = Name("foreign");
    RemoveAll(n);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      int rc = 1;
      try {
        if (setgid(65534) == 0 && setuid(65534) == 0) {
          // kept past her end, as by a program that crashed
          new Held(k.make(n));
          rc = 0;
        }
      } catch (...) {
      }
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "she could not make it";
    ASSERT_TRUE(Exists(k.file(n)));
    bool refused = false;
    std::string msg;
    try {
      k.open(n);
    } catch (vnExp& e) {
      refused = true;
      msg = e.m_strMsg.c_str();
    }
    EXPECT_TRUE(refused) << "her object was taken";
    EXPECT_NE(std::string::npos, msg.find("belongs to another user")) << msg;
    EXPECT_EQ(std::string::npos, msg.find("unexpect")) << msg;
    RemoveAll(n);
  }
}

// A name that is a symbolic link, or a second name of a file (a hard
// link), is refused, and the refusal says which.
TEST(NamedTrust, LinksUnderTheNameAreRefusedWithTheirCause) {
  struct Plant {
    const char* tag;
    int (*make)(const char* target, const char* file);
    const char* said;
  } plants[] = {{"symlink", symlink, "symbolic link"}, {"hard link", link, "hard link"}};
  for (const Plant& p : plants) {
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(std::string(p.tag) + " " + k.tag);
      const std::string n = Name("link");
      RemoveAll(n);
      const std::string target = ShmFile(n + ".target");
      const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_NE(-1, fd);
      ASSERT_EQ(0, ftruncate(fd, 64));
      close(fd);
      ASSERT_EQ(0, p.make(target.c_str(), k.file(n).c_str()));
      std::string msg;
      try {
        k.open(n);
      } catch (vnExp& e) {
        msg = e.m_strMsg.c_str();
      }
      EXPECT_NE(std::string::npos, msg.find(p.said)) << msg;
      unlink(k.file(n).c_str());
      unlink(target.c_str());
      RemoveAll(n);
    }
  }
}

// New objects are their owner's only, whatever the umask.
TEST(NamedTrust, NewObjectsAreTheOwnersOnly) {
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.tag);
      const std::string n = Name("mode");
      RemoveAll(n);
      const mode_t old = umask(mask);
      {
        Held made;
        try {
          made = k.make(n);
        } catch (...) {
          umask(old);
          throw;
        }
        umask(old);
        EXPECT_EQ(mode_t(0600), ModeOf(k.file(n)));
      }
      umask(old);
      RemoveAll(n);
    }
  }
}

// "x" given as a slice of "x.tail" names x, not x.tail.
TEST(NamedTrust, ASliceNamesOnlyItsLength) {
  const std::string n = Name("slice");
  const std::string longer = n + ".tail";
  RemoveAll(n);
  shm_unlink(("/" + longer).c_str());
  const stringEx whole(longer.c_str());
  const stringEx slice = whole.slice(0, n.size());
  int fd = -1;
  stringEx name = slice;
  EXPECT_TRUE(CreateSharedMemoryObject(fd, name, O_RDWR, 16));
  EXPECT_TRUE(Exists(ShmFile(n)));
  EXPECT_FALSE(Exists(ShmFile(longer)));
  // An object under the longer name stays when the slice's is removed.
  const int other = shm_open(("/" + longer).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(-1, other);
  close(other);
  int fd2 = -1;
  stringEx again = slice;
  EXPECT_EQ(16u, OpenSharedMemoryObject(fd2, again, O_RDWR));
  close(fd2);
  CloseAndRemoveSharedMemoryObject(fd, slice);
  EXPECT_FALSE(Exists(ShmFile(n)));
  EXPECT_TRUE(Exists(ShmFile(longer)));
  shm_unlink(("/" + longer).c_str());
}

// Two wide names the system encoding cannot tell apart (the C locale) must
// not reach one object: each is refused, or each makes its own.
namespace {

// The system encoding comes from the environment at start-up: the body runs
// again in a program started as under "env -i".
const char kInC[] = "VN_IPC_IN_C_LOCALE";

int RunSelfInC(const char* filter) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::string f = std::string("--gtest_filter=") + filter;
  char* argv[] = {self, &f[0], nullptr};
  std::vector<std::string> env = {std::string(kInC) + "=1", "LC_ALL=C", "LANG=C"};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LANG", 4) != 0 && strncmp(*e, "LC_", 3) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(NamedTrust, WideNamesThatDoNotConvertAreRefused) {
  if (!getenv(kInC)) {
    EXPECT_EQ(0, RunSelfInC("NamedTrust.WideNamesThatDoNotConvertAreRefused"));
    return;
  }
  struct WideKind {
    const char* tag;
    std::function<Held(const std::wstring&, bool&)> make;   // sets whether it created
  } kinds[] = {
      {"shmem",
       [](const std::wstring& w, bool& made) {
         CShMem* o = new CShMem(w.c_str(), 64, 3, nullptr);
         made = o->IsCreator();
         return Held(o);
       }},
      {"sem",
       [](const std::wstring& w, bool& made) {
         CProcSem* o = new CProcSem(1, 1, w.c_str());
         made = !o->GetName().empty();
         return Held(o);
       }},
      {"mutex",
       [](const std::wstring& w, bool& made) {
         CProcMutex* o = new CProcMutex(false, w.c_str());
         made = o->IsCreator();
         return Held(o);
       }},
      {"event",
       [](const std::wstring& w, bool& made) {
         CProcEvent* o = new CProcEvent(false, w.c_str());
         made = o->IsCreator();
         return Held(o);
       }},
  };
  const std::string base = Name("wide");
  const std::wstring wbase(base.begin(), base.end());
  for (const WideKind& k : kinds) {
    SCOPED_TRACE(k.tag);
    // The first is kept while the second is made, so that it meets the
    // first if it can.
    std::vector<Held> kept;
    int made = 0, refused = 0;
    for (const wchar_t* tail : {L"_caf\u00e9", L"_caf\u00e8"}) {
      try {
        bool created = false;
        kept.push_back(k.make(wbase + tail, created));
        if (created) ++made;
      } catch (vnExp&) {
        ++refused;
      }
    }
    EXPECT_EQ(2, made + refused) << "the second name reached the first one's object";
    kept.clear();
    for (const char* q : {"_caf?", "_caf\xe9", "_caf\xe8"}) RemoveAll(base + q);
  }
}

// Blocks of another layout under the name: refused at once, saying so.
TEST(NamedTrust, AnotherLayoutIsRefusedAtOnce) {
  struct Case {
    const char* tag;
    const char* file;     // the name's suffix
    size_t size;          // of the object planted there
    std::function<void(const std::string&)> open;
  } cases[] = {
      // an event that kept a condition variable first
      {"event", "", 60, [](const std::string& n) { CProcEvent e(n.c_str()); }},
      {"event create", "", 60, [](const std::string& n) { CProcEvent e(false, n.c_str()); }},
      {"rwlock", ".rwlock", 24, [](const std::string& n) { CProcRWLock l(n.c_str()); }},
  };
  const std::string junk("\1\2\3\4\5\6\7\10", 8);
  for (const Case& c : cases) {
    const std::string msg = OpenPlanted(Name("layout"), c.file, c.size, 4, junk, c.open);
    EXPECT_NE(std::string::npos, msg.find("another layout")) << c.tag << ": " << msg;
  }
}

// A program built against the previous release (0.1) shares no lock name
// with this one: a mutex, event or reader/writer lock it made, marked as
// that release marked them, is refused at once as another layout's.
TEST(NamedTrust, ObjectsOfAnotherReleaseAreRefused) {
  struct Case {
    const char* tag;
    const char* file;       // the name's suffix
    size_t size;            // of the object that release made
    off_t at;               // where its mark stands
    std::string mark;
    std::function<void(const std::string&)> open;
  } cases[] = {
      {"mutex", "", sizeof(pthread_mutex_t) + 8, off_t(sizeof(pthread_mutex_t)),
       std::string("\x4c\x54\x55\x4d", 4), [](const std::string& n) { CProcMutex m(n.c_str()); }},
      {"mutex create", "", sizeof(pthread_mutex_t) + 8, off_t(sizeof(pthread_mutex_t)),
       std::string("\x4c\x54\x55\x4d", 4),
       [](const std::string& n) { CProcMutex m(false, n.c_str()); }},
      {"event", "", 12, 4, std::string("\x54\x46\x56\x45", 4),
       [](const std::string& n) { CProcEvent e(false, n.c_str()); }},
      {"rwlock", ".rwlock", 8, 0, "VNRWOFD1", [](const std::string& n) { CProcRWLock l(n.c_str()); }},
  };
  for (const Case& c : cases) {
    const std::string msg = OpenPlanted(Name("release"), c.file, c.size, c.at, c.mark, c.open);
    EXPECT_NE(std::string::npos, msg.find("another layout")) << c.tag << ": " << msg;
  }
}

// A FIFO under the name holds an open for reading or writing alone until
// someone opens its other end: each opener refuses it at once instead, as
// no regular object. Each opener runs in a child that a hang ends.
TEST(NamedTrust, AFifoUnderTheNameIsRefusedAtOnce) {
  struct Opener {
    const char* tag;
    std::function<void(const std::string&)> open;
    std::string (*file)(const std::string&);
  };
  std::vector<Opener> openers;
  for (const Kind& k : kKinds) openers.push_back({k.tag, k.open, k.file});
  for (const uint32_t access : {1u, 2u, 5u}) {
    openers.push_back({"shmem open, access", [access](const std::string& n) {
                         CShMem m(n.c_str(), access, nullptr);
                       }, ShmFile});
    openers.push_back({"shmem create, access", [access](const std::string& n) {
                         CShMem m(n.c_str(), 64, access, nullptr);
                       }, ShmFile});
  }
  for (const int flags : {O_RDONLY, O_WRONLY}) {
    openers.push_back({"CreateSharedMemoryObject", [flags](const std::string& n) {
                         int fd = -1;
                         stringEx name(n.c_str());
                         CreateSharedMemoryObject(fd, name, flags, 64);
                       }, ShmFile});
    openers.push_back({"OpenSharedMemoryObject", [flags](const std::string& n) {
                         int fd = -1;
                         stringEx name(n.c_str());
                         OpenSharedMemoryObject(fd, name, flags);
                       }, ShmFile});
  }
  // all at once, one name each, so that hangs end together
  std::vector<pid_t> kids;
  std::vector<std::string> fifos;
  for (size_t i = 0; i < openers.size(); ++i) {
    const Opener& o = openers[i];
    const std::string n = Name(("fifo" + std::to_string(i)).c_str());
    RemoveAll(n);
    fifos.push_back(o.file(n));
    ASSERT_EQ(0, mkfifo(fifos.back().c_str(), 0600));
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);   // a hang ends the child, not the test run
      int rc = 2;
      try {
        o.open(n);
      } catch (vnExp& e) {
        rc = strstr(e.m_strMsg.c_str(), "no regular file") ? 0 : 3;
      } catch (...) {
      }
      _exit(rc);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (size_t i = 0; i < kids.size(); ++i) {
    SCOPED_TRACE(std::string(openers[i].tag) + " #" + std::to_string(i));
    int status = 0;
    ASSERT_EQ(kids[i], waitpid(kids[i], &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "waited at the open (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    if (WIFEXITED(status)) {
      EXPECT_EQ(0, WEXITSTATUS(status)) << "2: opened, 3: another refusal";
    }
    unlink(fifos[i].c_str());
    RemoveAll(Name(("fifo" + std::to_string(i)).c_str()));
  }
  // a regular object's descriptor keeps the caller's flags: no O_NONBLOCK
  // unless asked for
  const std::string n = Name("flags");
  RemoveAll(n);
  for (const int asked : {0, int(O_NONBLOCK)}) {
    for (const int access : {O_RDONLY, O_WRONLY, O_RDWR}) {
      SCOPED_TRACE(std::to_string(access) + (asked ? " nonblocking" : ""));
      int made = -1, opened = -1;
      stringEx name(n.c_str()), again(n.c_str());
      EXPECT_TRUE(CreateSharedMemoryObject(made, name, access | asked, 0));
      EXPECT_EQ(0u, OpenSharedMemoryObject(opened, again, access | asked));
      for (const int fd : {made, opened}) {
        EXPECT_EQ(asked, fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(access, fcntl(fd, F_GETFL) & O_ACCMODE);
      }
      close(opened);
      CloseAndRemoveSharedMemoryObject(made, name);
    }
  }
}

// "x\0other" is no name: the system would read "x". Each function refuses
// it (EINVAL) and leaves the object "x" alone.
TEST(NamedTrust, ANameHoldingANulIsRefused) {
  const std::string n = Name("nul");
  RemoveAll(n);
  const std::string withNul = n + std::string(1, '\0') + "other";
  const stringEx nul(withNul.data(), withNul.size());
  auto refusedWithEinval = [](const char* tag, std::function<void()> call) {
    SCOPED_TRACE(tag);
    std::string msg;
    try {
      call();
    } catch (shmemExp& e) {
      msg = e.m_strMsg.c_str();
    }
    EXPECT_NE(std::string::npos, msg.find("error code = " + std::to_string(EINVAL))) << msg;
    EXPECT_NE(std::string::npos, msg.find("holds a NUL")) << msg;
  };
  int fd = -1;
  refusedWithEinval("create", [&] {
    stringEx name = nul;
    CreateSharedMemoryObject(fd, name, O_RDWR, 16);
  });
  EXPECT_EQ(-1, fd);
  EXPECT_FALSE(Exists(ShmFile(n))) << "the name was cut at its NUL";
  // "x" of the caller's own: neither opened nor removed through the longer name
  const int own = shm_open(("/" + n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(-1, own);
  refusedWithEinval("open", [&] {
    stringEx name = nul;
    OpenSharedMemoryObject(fd, name, O_RDWR);
  });
  EXPECT_EQ(-1, fd);
  const int spare = dup(own);
  refusedWithEinval("remove", [&] { CloseAndRemoveSharedMemoryObject(spare, nul); });
  EXPECT_TRUE(Exists(ShmFile(n))) << "the name was cut at its NUL";
  // refused before anything was done: the descriptor is still the caller's
  EXPECT_EQ(0, close(spare));
  close(own);
  RemoveAll(n);
}
