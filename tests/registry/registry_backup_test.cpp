// Backups of saves in place: only the caller's own backup made for the file
// is ever named, never for another file on the same inode, it outlives a
// reboot and a service's private /var/tmp, a save over a torn file keeps
// the backup of the last whole tree, any name of the file finds it, and the
// clean-up takes only files it can tell as its own, and none outlives a save
// that leaves the file whole. Saves that no new file can replace go in place.
// Every name a save makes or removes is reached through the folder it opened
// once, and the new file keeps the old one's ACL and attributes.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "files/files.h"
#include "registry/registry_impl.h"
#include "registry_helpers.h"
#include "other_user.h"

using namespace Vorn;

namespace {

// A tree known by its letter.
CFakeRegistry Tree(char c, size_t blob = 20000) {
  CFakeRegistry k;
  k.WriteValue("who", std::string(1, c).c_str(), false);
  k.WriteValue("blob", byteEx(blob, static_cast<unsigned char>(c)));
  k.CreateSubkey("sub").WriteValue("mark", uint32_t(c));
  return k;
}

// Runs act in a child, bounded by an alarm of seconds: the child's wait
// status and the text act returned (or the message of the regExp it threw).
struct ChildSave {
  int status = -1;
  std::string msg;
};
ChildSave RunInAChild(unsigned seconds, const std::function<std::string()>& act) {
  ChildSave r;
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    alarm(seconds);
    std::string m;
    try {
      m = act();
    } catch (const regExp& e) {
      m = Msg(e);
    }
    (void)!write(pipeFd[1], m.data(), m.size());
    _exit(0);
  }
  close(pipeFd[1]);
  char buf[512];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) r.msg.append(buf, size_t(n));
  close(pipeFd[0]);
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  return r;
}

// Saves tree b at path (offset) in a child, bounded by an alarm of
// seconds, after setUp ran there: the child's wait status and "saved" or
// the save's message.
ChildSave SaveInAChild(const std::string& path, int32_t offset, unsigned seconds,
                       const std::function<void()>& setUp = [] {}) {
  return RunInAChild(seconds, [&] {
    setUp();
    Tree('b').Save(path.c_str(), offset);
    return std::string("saved");
  });
}

std::string Image(char c, size_t blob = 20000) {
  byteEx img;
  Tree(c, blob).Save(img);
  return std::string(reinterpret_cast<const char*>(img.data()), img.size());
}

// What Open makes of an existing file: "empty", the letter of the tree, "?"
// for another tree, or "!" and the failure's message.
std::string OpensAs(const std::string& path, size_t blob = 20000) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "!no file " + path;
  CFakeRegistry r;
  try {
    r.Open(path.c_str(), 0);
  } catch (const regExp& e) {
    return "!" + Msg(e);
  }
  std::string out = r.GetValueCount() || r.GetSubkeyCount() ? "?" : "empty";
  for (char c : std::string("abz"))
    if (out == "?" && r.IsEqual(Tree(c, blob), true)) out = std::string(1, c);
  r.Close(false);
  return out;
}

// The tree in the backup that a failed Open of path names.
std::string NamedBackupHolds(const std::string& path, size_t blob = 20000) {
  std::string m = OpensAs(path, blob);
  std::string b = NamedBackup(m);
  if (b.empty()) return "no backup named: " + m;
  return OpensAs(b, blob);
}

// Saves tree c to path in a process of its own under strace with opts; its
// wait status, -1 when it could not start.
int SaveUnderStrace(const std::string& path, char c, const std::vector<std::string>& opts) {
  pid_t pid =
      SpawnSelfUnderStrace(opts, "RegistrySaveHelper.Save",
                           {"VN_REG_SAVE_PATH=" + path, std::string("VN_REG_SAVE_TREE=") + c});
  int st = -1;
  if (pid > 0) waitpid(pid, &st, 0);
  return st;
}

// ... killed as it enters the call at ("fdatasync", "fsync:when=2").
void SaveKilledAt(const std::string& path, char c, const std::string& at) {
  SaveUnderStrace(
      path, c,
      {"-e", "trace=" + at.substr(0, at.find(':')), "-e", "inject=" + at + ":signal=SIGKILL"});
}

// Runs, at each step of a save named (see IMPL::g_pfnSaveStep), what is
// given for it, once, while it lives.
class AtSaveSteps {
 public:
  explicit AtSaveSteps(std::vector<std::pair<std::string, std::function<void()>>> steps) {
    s_steps = std::move(steps);
    IMPL::g_pfnSaveStep = &Hook;
  }
  ~AtSaveSteps() {
    IMPL::g_pfnSaveStep = nullptr;
    s_steps.clear();
  }

 private:
  static void Hook(const char* step) {
    for (auto& s : s_steps)
      if (s.second && s.first == step) {
        std::function<void()> f;
        f.swap(s.second);
        f();
      }
  }
  static std::vector<std::pair<std::string, std::function<void()>>> s_steps;
};
std::vector<std::pair<std::string, std::function<void()>>> AtSaveSteps::s_steps;

// ... killed at the step of the save named (see AtSaveSteps).
void SaveKilledAtStep(const std::string& path, char c, const std::string& step) {
  pid_t pid = SpawnSelfUnderStrace({}, "RegistrySaveHelper.Save",
                                   {"VN_REG_SAVE_PATH=" + path, std::string("VN_REG_SAVE_TREE=") + c,
                                    "VN_REG_SAVE_KILL_AT=" + step});
  int st;
  if (pid > 0) waitpid(pid, &st, 0);
}

class RegistryBackup : public RegistryTmpDir {
 protected:
  std::string F(const std::string& name) const { return m_dir + "/" + name; }
};

}  // namespace

// Run by the tests here in a process of its own: saves the tree
// VN_REG_SAVE_TREE to VN_REG_SAVE_PATH, killed at the step VN_REG_SAVE_KILL_AT
// names, if any; a save that hangs ends with status 124 (by a thread of its
// own: a save in place holds signals off while it writes).
TEST(RegistrySaveHelper, Save) {
  const char* path = getenv("VN_REG_SAVE_PATH");
  const char* tree = getenv("VN_REG_SAVE_TREE");
  if (!path || !tree) GTEST_SKIP() << "a helper of the tests that kill or fault a save";
  std::thread([] {
    sleep(120);
    _exit(124);
  }).detach();
  const char* killAt = getenv("VN_REG_SAVE_KILL_AT");
  AtSaveSteps kill({{killAt ? killAt : "", [] { raise(SIGKILL); }}});
  try {
    Tree(tree[0]).Save(path, 0);
  } catch (const regExp& e) {
    FAIL() << Msg(e);
  }
}

namespace {
// The gate a held save waits at: told of by a byte on one pipe, let go by
// a byte (or the test's end) on the other.
int g_gateReady = -1, g_gateGo = -1;
void AtTheGate(int) {
  char c = 'h';
  if (write(g_gateReady, &c, 1) == 1) (void)!read(g_gateGo, &c, 1);
}
}  // namespace

// Run by the tests here in a process of its own, under strace that sends
// it SIGUSR1 at a call: saves tree b to VN_REG_SAVE_PATH, held at the gate
// whose pipes VN_REG_SAVE_GATE names ("ready,go") while the signal is
// handled. Ends 0 saved, 5 refused with that code, 3 another failure; a
// save that hangs is ended by its alarm.
TEST(RegistrySaveHelper, SaveHeldAtAGate) {
  const char* path = getenv("VN_REG_SAVE_PATH");
  const char* gate = getenv("VN_REG_SAVE_GATE");
  if (!path || !gate || sscanf(gate, "%d,%d", &g_gateReady, &g_gateGo) != 2)
    GTEST_SKIP() << "a helper of the tests that hold a save at a gate";
  signal(SIGUSR1, AtTheGate);
  alarm(60);
  int rc = 0;
  try {
    Tree('b').Save(path, 0);
  } catch (const regExp& e) {
    rc = e.m_nCode == 5 ? 5 : 3;
  }
  _exit(rc);
}

// A torn file's Open names a backup only when it is a regular file of the
// caller's own, closed to group and others, named for the file's device,
// inode and the token its torn head holds, and it parses; however new any
// other is. Each is planted, in place of the backups a killed save made,
// where backups are kept and in the temporary folder.
TEST_F(RegistryBackup, OpenNamesOnlyTheCallersOwnBackupOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a file as another user needs root";
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAt(path, 'b', "fdatasync");
  const std::string made = NamedBackup(OpensAs(path));
  ASSERT_NE("", made);
  // the part of its name after the file's identity: the torn head's token
  const std::string token = made.substr(made.size() - 17);
  for (const std::string& f : BackupsOf(path)) unlink(f.c_str());
  const std::string torn = Read(stringEx(path.c_str()));
  FileIdentity st, other, reborn;
  ASSERT_TRUE(IdentityOf(path, st));
  other = reborn = st;
  ++other.ino;
  --reborn.sec;
  std::string tmp = vntest::S(CDir::GetTempDir());
  if (tmp.empty() || tmp[tmp.size() - 1] != '/') tmp += "/";
  const std::string good = Image('z'), target = F("target");
  vntest::WriteBytes(target, good);
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  auto put = [&](const std::string& file, const std::string& bytes, mode_t mode) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return 1;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    return ok ? 0 : 1;
  };
  struct Row {
    const char* what;
    const FileIdentity& of;
    std::function<int(const std::string&)> plant;
    bool named;
  };
  const Row rows[] = {
      {"another user's", st,
       [&](const std::string& f) { return AsNobody([&] { return put(f, good, 0600); }); }, false},
      {"open to the group", st, [&](const std::string& f) { return put(f, good, 0640); }, false},
      {"open to others", st, [&](const std::string& f) { return put(f, good, 0604); }, false},
      {"not an image", st, [&](const std::string& f) { return put(f, torn, 0600); }, false},
      {"a symbolic link", st,
       [&](const std::string& f) { return symlink(target.c_str(), f.c_str()); }, false},
      {"another file's", other, [&](const std::string& f) { return put(f, good, 0600); }, false},
      {"a file's born before on the inode", reborn,
       [&](const std::string& f) { return put(f, good, 0600); }, !st.born},
      {"the caller's own", st, [&](const std::string& f) { return put(f, good, 0600); }, true},
      {"another save's of the file", st,
       [&](const std::string& f) { return put(f, good, 0600); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name =
        BackupPrefix(row.of) + (&row == &rows[8] ? "PLANTED000001.bak" : token);
    std::vector<std::string> planted;
    for (const std::string& dir : {std::string(kBackupDir), tmp}) {
      planted.push_back(dir + name);
      ASSERT_EQ(0, row.plant(planted.back())) << planted.back();
      // newer than any backup a save makes
      struct timespec later[2] = {{time(nullptr) + 86400, 0}, {time(nullptr) + 86400, 0}};
      utimensat(AT_FDCWD, planted.back().c_str(), later, AT_SYMLINK_NOFOLLOW);
    }
    const std::string named = NamedBackup(OpensAs(path));
    EXPECT_EQ(row.named ? planted[0] : std::string(), named);
    for (const std::string& p : planted) unlink(p.c_str());
  }
}

// A file in a folder that takes no new file keeps its backup elsewhere: where
// the clean-up of /tmp at boot leaves it. The clean-up runs in a mount
// namespace of its own, over a /tmp of its own.
TEST_F(RegistryBackup, ABackupOutsideTheFilesFolderOutlivesTheBootsCleanUp) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace and a save as nobody need root";
  if (!VarTmpIsShared())
    GTEST_SKIP() << "/var/tmp here is private or volatile: such a save is refused";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const uid_t nobody = pw->pw_uid;
  const gid_t nogroup = pw->pw_gid;
  // outside /tmp, which the namespace hides
  char base[] = "/var/tmp/vnregXXXXXX";
  ASSERT_TRUE(mkdtemp(base));
  const std::string dir = std::string(base) + "/ro", path = dir + "/k.reg";
  ASSERT_EQ(0, chmod(base, 0755));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const size_t kBlob = size_t(1) << 20;
  const std::string a = Image('a', kBlob);
  vntest::WriteBytes(path, a);
  ASSERT_EQ(0, chown(path.c_str(), nobody, nogroup));
  ASSERT_EQ(0, chown(dir.c_str(), nobody, nogroup));
  ASSERT_EQ(0, chmod(dir.c_str(), 0555));
  const std::string prefix = BackupPrefix(path);
  const bool tmpfiles = system("systemd-tmpfiles --help >/dev/null 2>&1") == 0;
  enum { kOk, kNoNamespace, kNeverTorn, kNoBackupNamed, kLost, kUnderTmp, kNoCleanUp };
  vntest::WriteBytes(std::string(base) + "/said", "");
  ASSERT_EQ(0, chmod((std::string(base) + "/said").c_str(), 0666));
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      _exit(kNoNamespace);
    unsetenv("TMPDIR");
    // what nobody's Open of the file says
    auto opens = [&]() {
      std::string m;
      pid_t c = fork();
      if (c == 0) {
        if (setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(1);
        std::string r = OpensAs(path, kBlob);
        if (r[0] == '!') {
          std::string b = NamedBackup(r);
          r = b.empty() ? r : "backup " + b + " holds " + OpensAs(b, kBlob);
        }
        FILE* f = fopen((std::string(base) + "/said").c_str(), "w");
        if (f) fputs(r.c_str(), f), fclose(f);
        _exit(0);
      }
      waitpid(c, nullptr, 0);
      std::ifstream f(std::string(base) + "/said");
      std::getline(f, m);
      return m;
    };
    std::mt19937 rng(11);
    std::string said;
    for (int i = 0; i < 60 && said.compare(0, 7, "backup ") != 0; ++i) {
      vntest::WriteBytes(path, a);
      pid_t saver = fork();
      if (saver == 0) {
        if (setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(1);
        Tree('b', kBlob).Save(path.c_str(), 0);
        _exit(0);
      }
      // soon after the save broke the magic
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char m[2] = {'F', 'R'};
      for (int j = 0; j < 100000 && fd >= 0 && pread(fd, m, 2, 0) == 2 && m[0] == 'F'; ++j)
        usleep(50);
      if (fd >= 0) close(fd);
      usleep(useconds_t(rng() % 2000));
      kill(saver, SIGKILL);
      waitpid(saver, nullptr, 0);
      said = opens();
    }
    if (said.compare(0, 7, "backup ") != 0) _exit(kNeverTorn);
    if (write(pipefd[1], said.data(), said.size()) < 0) _exit(kNeverTorn);
    if (tmpfiles) {
      if (system("systemd-tmpfiles --boot --remove --prefix=/tmp >/dev/null 2>&1") != 0 ||
          system("test -z \"$(ls -A /tmp)\"") != 0)
        _exit(kNoCleanUp);
    } else if (said.compare(7, 5, "/tmp/") == 0) {
      _exit(kUnderTmp);
    }
    said = opens();
    if (said.compare(0, 7, "backup ") != 0) _exit(kNoBackupNamed);
    _exit(said.substr(said.size() - 7) == "holds a" ? kOk : kLost);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  (void)system(("rm -rf " + std::string(base) + " " + kBackupDir + prefix + "*").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  if (!tmpfiles) RecordProperty("checked", "systemd-tmpfiles is absent: the backup is not in /tmp");
  EXPECT_EQ(int(kOk), WEXITSTATUS(status))
      << "2 no torn file in 60 kills; 3 after the clean-up no backup is named; 4 the backup "
         "named holds no old tree; 5 the backup is in /tmp; 6 the clean-up did not run\n"
      << "before the clean-up: " << std::string(buf, size_t(n > 0 ? n : 0));
}

// Two saves killed one after the other, with no restore between: the second
// saves no backup of the torn file and Open names the backup of the last
// whole tree; a save that leaves the file whole then removes it.
TEST_F(RegistryBackup, ASecondKilledSaveKeepsTheBackupOfTheLastWholeTree) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAt(path, 'b', "fdatasync");
  EXPECT_EQ("a", NamedBackupHolds(path));
  SaveKilledAt(path, 'z', "fdatasync");
  EXPECT_EQ("a", NamedBackupHolds(path)) << "the second kill hid the last whole tree";
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
  EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
}

// A save through one name of a file, killed: Open through any other name
// finds its backup, the copy in /var/tmp where it is not beside that name.
TEST_F(RegistryBackup, EveryNameOfATornFileFindsItsBackup) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  if (!VarTmpIsShared())
    GTEST_SKIP() << "/var/tmp here is private or volatile: only the name saved through finds it";
  ASSERT_EQ(0, mkdir(F("d1").c_str(), 0700));
  ASSERT_EQ(0, mkdir(F("d2").c_str(), 0700));
  const std::string real = F("d1/real"), sym = F("d2/sym"), hard = F("d2/hard");
  const std::string a = Image('a');
  vntest::WriteBytes(real, a);
  ASSERT_EQ(0, symlink("../d1/real", sym.c_str()));
  ASSERT_EQ(0, link(real.c_str(), hard.c_str()));
  const std::pair<std::string, std::string> rows[] = {
      {sym, real}, {hard, real}, {real, sym}, {real, hard}, {sym, hard}};
  for (const auto& row : rows) {
    SCOPED_TRACE("saved through " + row.first + ", opened through " + row.second);
    SaveKilledAt(row.first, 'b', "fdatasync");
    EXPECT_EQ("a", NamedBackupHolds(row.second));
    vntest::WriteBytes(real, a);
  }
}

// A save over a torn file that fails and puts the torn file back leaves it
// torn: the backup its head names stays, and is named.
TEST_F(RegistryBackup, AFailedSaveOverATornFileKeepsTheBackupItsHeadNames) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAt(path, 'b', "fdatasync");
  ASSERT_EQ("a", NamedBackupHolds(path));
  const int st = SaveUnderStrace(
      path, 'z', {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=1"});
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << "the save did not fail";
  EXPECT_EQ("a", NamedBackupHolds(path)) << "the failed save removed the last whole tree";
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
  EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
}

// A save in place over an empty file, killed: the file opens as the empty
// tree, and the next save goes through.
TEST_F(RegistryBackup, AKilledSaveOverAnEmptyFileOpensAsTheEmptyTree) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  for (const char* at : {"fdatasync", "ftruncate"}) {
    SCOPED_TRACE(at);
    const std::string path = F(std::string("e-") + at);
    vntest::WriteBytes(path, "");
    ASSERT_EQ(0, link(path.c_str(), (path + "-2").c_str()));
    SaveKilledAt(path, 'b', at);
    EXPECT_EQ("empty", OpensAs(path));
    Tree('b').Save(path.c_str(), 0);
    EXPECT_EQ("b", OpensAs(path));
  }
}

// Every close from the save's open of the file on fails (as on a network
// file system that reports a write error late): the new tree was durable
// before, so the save succeeds.
TEST_F(RegistryBackup, AFailingCloseAfterTheNewTreeIsInPlaceFailsNoSave) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "by rename");
    const std::string path = F(inPlace ? "linked" : "plain"), log = F("strace.log");
    Tree('a').Save(path.c_str(), 0);
    if (inPlace) {
      ASSERT_EQ(0, link(path.c_str(), (path + "-2").c_str()));
    }
    // a first run counts the closes before the file is opened for writing
    SaveUnderStrace(path, 'a', {"-o", log, "-e", "trace=close,openat"});
    std::ifstream in(log);
    int closes = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"" + path + "\", O_WRONLY") != std::string::npos) break;
      if (line.find(" close(") != std::string::npos) ++closes;
    }
    ASSERT_GT(closes, 0);
    int st = SaveUnderStrace(path, 'b',
                             {"-e", "trace=close", "-e",
                              "inject=close:error=EIO:when=" + std::to_string(closes + 1) + "+"});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the save was reported as failed";
    EXPECT_EQ("b", OpensAs(path));
  }
}

// The clean-up after a save removes only what it can tell as its own: a
// temporary file with a whole random part, and every backup of the file,
// whatever it holds. Look-alikes of the user's stay.
TEST_F(RegistryBackup, TheCleanUpRemovesOnlyFilesItCanTellAsItsOwn) {
  const std::string path = F("r.dat");
  CFakeRegistry k = Tree('a');
  k.Save(path.c_str(), 0);
  const std::vector<std::string> users = {".r.dat.OLD.bak",
                                          ".r.dat.1.bak",
                                          ".r.dat.2024.tmp",
                                          ".r.dat.ABCDEFGHIJKL.tmp",
                                          ".r.dat.ABCDEFGHIJKLMN.tmp",
                                          ".r.dat.abcdefghijklm.tmp",
                                          ".r.dat.ABCDEFGHIJKLM.txt",
                                          ".other.1234567890ABC.tmp",
                                          "r.dat.bak",
                                          ".r.dat.tmp"};
  for (const std::string& f : users) vntest::WriteBytes(F(f), "mine");
  const std::string left = F(".r.dat.ABCDEFGHIJKLM.tmp");
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "by rename");
    if (inPlace) {
      ASSERT_EQ(0, link(path.c_str(), F("second").c_str()));
    }
    vntest::WriteBytes(left, "left by a killed save");
    // in both places backups are kept
    for (const std::string& dir : {m_dir + "/", std::string(kBackupDir)}) {
      SCOPED_TRACE(dir);
      const std::string prefix = BackupPrefix(path);
      const std::string same = dir + prefix + "AAAAAAAAAAAAA.bak";
      const std::string other = dir + prefix + "BBBBBBBBBBBBB.bak";
      vntest::WriteBytes(same, Read(stringEx(path.c_str())));
      vntest::WriteBytes(other, Image('z'));
      ASSERT_EQ(0, chmod(same.c_str(), 0600));
      ASSERT_EQ(0, chmod(other.c_str(), 0600));
      k.Save(path.c_str(), 0);
      for (const std::string& f : users) EXPECT_EQ(0, access(F(f).c_str(), F_OK)) << f;
      EXPECT_NE(0, access(left.c_str(), F_OK));
      EXPECT_NE(0, access(same.c_str(), F_OK));
      EXPECT_NE(0, access(other.c_str(), F_OK)) << "a backup outlived a whole save";
      unlink(same.c_str());
      unlink(other.c_str());
    }
  }
}

// A service with a private /tmp and /var/tmp (systemd's PrivateTmp, every
// DynamicUser one) killed while it saves in place: once the service has
// ended and its private folder is gone, Open names a backup that holds the
// old tree. A file whose folder takes no new file is then not written in
// place at all. The service runs in a mount namespace whose /tmp and
// /var/tmp are one folder, removed after it ends; its data stays where it
// was.
TEST_F(RegistryBackup, ABackupOutlivesAServicesPrivateTmp) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace and a save as nobody need root";
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // outside /tmp; the namespace puts it back in its /var/tmp
  char base[] = "/var/tmp/vnregXXXXXX";
  ASSERT_TRUE(mkdtemp(base));
  const std::string b(base), priv = b + "/private", data = b + "/data", ro = b + "/ro";
  const std::string path = data + "/k.reg", locked = ro + "/k.reg";
  ASSERT_EQ(0, chmod(base, 0755));
  for (const std::string& d : {priv, data, ro}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  // what the namespace hides that the service needs: its data, and this
  // program's folder (with the library beside it) where that lies in /tmp
  // or /var/tmp; each is bound again where it was
  std::vector<std::string> keep = {b};
  const std::string program = std::string(self).substr(0, std::string(self).rfind('/'));
  for (const char* hidden : {"/tmp/", "/var/tmp/"})
    if (program.compare(0, strlen(hidden), hidden) == 0 && program.compare(0, b.size(), b) != 0)
      keep.push_back(program);
  for (const std::string& k : keep) {
    const std::string inside = priv + k.substr(k.compare(0, 5, "/tmp/") == 0 ? 4 : 8);
    ASSERT_EQ(0, system(("mkdir -p '" + inside + "'").c_str())) << inside;
  }
  ASSERT_EQ(0, chmod(priv.c_str(), 01777));
  vntest::WriteBytes(path, Image('a'));
  ASSERT_EQ(0, link(path.c_str(), (data + "/k2").c_str()));
  vntest::WriteBytes(locked, Image('a'));
  ASSERT_EQ(0, chown(locked.c_str(), pw->pw_uid, pw->pw_gid));
  const std::string prefixes[2] = {BackupPrefix(path), BackupPrefix(locked)};
  enum { kOk, kNoNamespace, kNotRefused };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // the folders are held in the namespace's own mount before they are hidden
    std::vector<int> held;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kNoNamespace);
    for (const std::string& k : keep) {
      held.push_back(open(k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (held.back() < 0) _exit(kNoNamespace);
    }
    if (mount(priv.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0 ||
        mount(priv.c_str(), "/var/tmp", nullptr, MS_BIND, nullptr) != 0)
      _exit(kNoNamespace);
    for (size_t i = 0; i < keep.size(); ++i)
      if (mount(("/proc/self/fd/" + std::to_string(held[i])).c_str(), keep[i].c_str(), nullptr,
                MS_BIND, nullptr) != 0)
        _exit(kNoNamespace);
    unsetenv("TMPDIR");
    SaveKilledAt(path, 'b', "fdatasync");
    // nobody may not write the folder: no place for a backup outlives it
    const int rc = AsNobody([&] {
      try {
        Tree('b').Save(locked.c_str(), 0);
      } catch (const regExp& e) {
        return e.m_nCode == kRegErrSave && Msg(e).find("no place for a backup") != std::string::npos
                   ? 0
                   : 1;
      }
      return 1;
    });
    _exit(rc == 0 ? kOk : kNotRefused);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // the service has ended, and its private folder goes with it
  (void)system(("rm -rf " + priv).c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    (void)system(("rm -rf " + b).c_str());
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_EQ("a", NamedBackupHolds(path)) << "the backup died with the service";
  EXPECT_EQ("a", OpensAs(locked));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOk)
      << "a save with no place for a backup that outlives the service was not refused";
  for (const std::string& p : prefixes)
    for (const std::string& f : FilesStartingWith({kBackupDir}, p)) unlink(f.c_str());
  (void)system(("rm -rf " + b).c_str());
}

// A file whose save in place was killed, then deleted: a file made later
// on the same inode, be it plain text or a look-alike of a torn image, is
// never offered the old file's backup.
TEST_F(RegistryBackup, ABackupIsNeverNamedForAnotherFileOnTheSameInode) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAt(path, 'b', "fdatasync");
  ASSERT_EQ("a", NamedBackupHolds(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  Track(path);
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, unlink(F("k2").c_str()));
  std::string reused;
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    const std::string f = F("new" + std::to_string(i));
    vntest::WriteBytes(f, "plain text\n");
    struct stat nst;
    ASSERT_EQ(0, stat(f.c_str(), &nst));
    if (nst.st_ino == st.st_ino && nst.st_dev == st.st_dev) reused = f;
  }
  if (reused.empty()) GTEST_SKIP() << "no new file got the freed inode here";
  EXPECT_EQ("", NamedBackup(OpensAs(reused))) << "a plain text file";
  std::string torn = Image('z');
  torn[0] = torn[1] = 0;
  vntest::WriteBytes(reused, torn);
  struct stat nst;
  ASSERT_EQ(0, stat(reused.c_str(), &nst));
  ASSERT_EQ(st.st_ino, nst.st_ino);
  EXPECT_EQ("", NamedBackup(OpensAs(reused))) << "a look-alike of a torn image";
}

// The same where the file system gives no birth time (ext4 with inodes of
// 128 bytes, on a loop device in a mount namespace of a child's own): a
// file on the freed inode that holds no tree, saved in place and killed, or
// a look-alike of a torn image, is never offered the old file's backup.
TEST_F(RegistryBackup, WithoutBirthTimesABackupIsNeverNamedForAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string img = F("fs.img"), mnt = F("mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  if (system(("truncate -s 8M " + img + " && mkfs.ext4 -q -F -I 128 " + img +
              " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no mkfs.ext4 here";
  enum { kOk, kNoMount, kBorn, kNoFirstBackup, kNamedForGarbage, kNamedForLookAlike, kNoReuse,
         kSetUp };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        system(("mount -o loop " + img + " " + mnt + " >/dev/null 2>&1").c_str()) != 0)
      _exit(kNoMount);
    const std::string path = mnt + "/k.reg";
    int rc = kOk;
    std::vector<std::string> prefixes;
    // saved in place (a second name) and killed as the file began to change
    auto killed = [&](const std::string& file, char c) {
      FileIdentity id;
      if (link(file.c_str(), (file + "-2").c_str()) != 0 || !IdentityOf(file, id)) rc = kSetUp;
      prefixes.push_back(BackupPrefix(id));
      SaveKilledAt(file, c, "fdatasync");
      if (unlink((file + "-2").c_str()) != 0) rc = kSetUp;
    };
    FileIdentity id;
    Tree('a').Save(path.c_str(), 0);
    if (!IdentityOf(path, id) || id.born) rc = kBorn;
    killed(path, 'b');
    if (rc == kOk && NamedBackupHolds(path) != "a") rc = kNoFirstBackup;
    if (unlink(path.c_str()) != 0) rc = kSetUp;
    std::string reused;
    for (int i = 0; i < 64 && reused.empty() && rc == kOk; ++i) {
      const std::string f = mnt + "/new" + std::to_string(i);
      vntest::WriteBytes(f, "plain text\n");
      FileIdentity nid;
      if (IdentityOf(f, nid) && nid.ino == id.ino) reused = f;
    }
    if (rc == kOk && reused.empty()) rc = kNoReuse;
    if (rc == kOk) {
      killed(reused, 'z');
      if (NamedBackup(OpensAs(reused)) != "") rc = kNamedForGarbage;
    }
    if (rc == kOk) {
      std::string torn = Image('z');
      torn[0] = torn[1] = 0;
      vntest::WriteBytes(reused, torn);
      if (NamedBackup(OpensAs(reused)) != "") rc = kNamedForLookAlike;
    }
    for (const std::string& p : prefixes)
      for (const std::string& f : FilesStartingWith({kBackupDir}, p)) unlink(f.c_str());
    (void)umount2(mnt.c_str(), MNT_DETACH);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no loop mount here";
  if (WEXITSTATUS(status) == kBorn) GTEST_SKIP() << "this ext4 gives birth times";
  if (WEXITSTATUS(status) == kNoReuse) GTEST_SKIP() << "no new file got the freed inode";
  EXPECT_EQ(int(kOk), WEXITSTATUS(status))
      << "3 the killed save's backup is not named; 4 it is named for a file that held no "
         "tree; 5 it is named for a look-alike of a torn image; 7 a step of the set-up failed";
}

// The fixture's clean-up takes every backup its test made in /var/tmp,
// also of a file the test removed.
TEST(RegistryTmpDirCleanUp, EveryBackupATestMadeGoes) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  struct Inner : RegistryTmpDir {
    void TestBody() override {}
    std::string Run() {
      SetUp();
      const std::string path = m_dir + "/k.reg";
      Tree('a').Save(path.c_str(), 0);
      EXPECT_EQ(0, link(path.c_str(), (m_dir + "/k2").c_str()));
      FileIdentity id;
      EXPECT_TRUE(IdentityOf(path, id));
      SaveKilledAt(path, 'b', "fdatasync");
      unlink(path.c_str());
      unlink((m_dir + "/k2").c_str());
      TearDown();
      // either form a save names a file's backups by
      FileIdentity bare = id;
      bare.born = false;
      return BackupPrefix(id) + "|" + BackupPrefix(bare);
    }
  } inner;
  const std::string both = inner.Run();
  std::vector<std::string> left;
  for (const std::string& p : {both.substr(0, both.find('|')), both.substr(both.find('|') + 1)})
    for (const std::string& f : FilesStartingWith({kBackupDir}, p)) left.push_back(f);
  for (const std::string& f : left) unlink(f.c_str());
  EXPECT_EQ(std::vector<std::string>{}, left);
}

// Saves where no new file can take the old one's place but the file itself
// can be written: each goes in place, keeping owner, group and mode.
class RegistryInPlace : public RegistryBackup {
 protected:
  // The entries of the test's folder.
  std::vector<std::string> Entries() const { return ::Entries(m_dir); }
};

// A name that leaves no room for the temporary file's longer name.
TEST_F(RegistryInPlace, ANameTooLongForATemporaryNameIsSavedInPlace) {
  for (size_t len : {240, 255}) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(std::to_string(len) + (exists ? " bytes, a tree" : " bytes, missing"));
      const std::string name(len, 'n'), path = F(name);
      if (exists) vntest::WriteBytes(path, Image('a'));
      try {
        Tree('b').Save(path.c_str(), 0);
      } catch (const regExp& e) {
        ADD_FAILURE() << Msg(e);
      }
      EXPECT_EQ("b", OpensAs(path));
      EXPECT_EQ(std::vector<std::string>{name}, Entries()) << "a save left a file of its own";
      unlink(path.c_str());
    }
  }
}

// The caller's own file with a group the caller is not in (an admin's
// chgrp): a new file could not get that group.
TEST_F(RegistryInPlace, AFileOfAGroupTheCallerIsNotInIsSavedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another group needs root to set up";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const gid_t group = pw->pw_gid == 1 ? 0 : 1;   // daemon's, else root's
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const std::string dir = F("d"), path = dir + "/k.reg";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, chown(dir.c_str(), pw->pw_uid, pw->pw_gid));
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "a tree" : "empty");
    vntest::WriteBytes(path, exists ? Image('a') : "");
    ASSERT_EQ(0, chown(path.c_str(), pw->pw_uid, group));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    const int rc = AsNobody([&] {
      try {
        Tree('b').Save(path.c_str(), 0);
      } catch (const regExp& e) {
        fprintf(stderr, "%s\n", Msg(e).c_str());
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(0, rc) << "the save was refused";
    EXPECT_EQ("b", OpensAs(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(group, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
  }
}

// A file mounted on its own (a container's volume of one file): its name
// cannot be replaced. Mounted in a namespace of a child's own.
TEST_F(RegistryInPlace, AFileMountedOnItsOwnIsSavedInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string host = F("host.reg"), app = F("app.reg");
  vntest::WriteBytes(host, Image('a'));
  vntest::WriteBytes(app, "");
  enum { kSaved, kRefused, kNoNamespace };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(host.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(kNoNamespace);
    try {
      Tree('b').Save(app.c_str(), 0);
    } catch (const regExp& e) {
      fprintf(stderr, "%s\n", Msg(e).c_str());
      _exit(kRefused);
    }
    _exit(kSaved);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(int(kSaved), WEXITSTATUS(status)) << "the save was refused";
  EXPECT_EQ("b", OpensAs(host));
  EXPECT_EQ("empty", OpensAs(app));
}

// A first save of a missing file that is refused leaves no file, through a
// plain name and through a symbolic link to nothing.
TEST_F(RegistryInPlace, ARefusedFirstSaveOfAMissingFileLeavesNoFile) {
  ASSERT_EQ(0, symlink("target.reg", F("link.reg").c_str()));
  for (const char* name : {"k.reg", "link.reg"}) {
    SCOPED_TRACE(name);
    CFakeRegistry k = Tree('a');
    k.SetSizeLimit(8);
    const regExp e = Catch([&] { k.Save(F(name).c_str(), 0); });
    EXPECT_EQ(kRegErrSave, e.m_nCode) << Msg(e);
    EXPECT_EQ((std::vector<std::string>{"link.reg"}), Entries());
  }
}

// Saves killed, then saved again: a save that leaves the file whole removes
// every backup of it, also those a kill left after the file was whole
// (between the last fsync and the removal of the backups), and while the
// file is torn only the backup its head names is kept.
TEST_F(RegistryBackup, NoBackupOutlivesASaveThatLeavesTheFileWhole) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  auto token = [](const std::string& backup) { return backup.substr(backup.size() - 17, 13); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SaveKilledAt(path, 'b', "fdatasync");
    const std::string named = NamedBackup(OpensAs(path));
    ASSERT_NE("", named) << OpensAs(path);
    for (const std::string& b : BackupsOf(path))
      EXPECT_EQ(token(named), token(b)) << "a backup the torn head does not name: " << b;
    Tree('a').Save(path.c_str(), 0);
    EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path)) << "a backup outlived a whole save";
    SaveKilledAtStep(path, 'b', "written");
    EXPECT_NE(std::vector<std::string>{}, BackupsOf(path)) << "the kill came after the clean-up";
    EXPECT_EQ("b", OpensAs(path));
    Tree('a').Save(path.c_str(), 0);
    EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path)) << "a backup outlived a whole save";
  }
}

// A save that replaces the file by a new one, killed once the new one is
// in place: no backup of the old file outlives it, since nothing will ever
// name one (the file's identity is the new one's now).
TEST_F(RegistryBackup, NoBackupOfTheReplacedFileOutlivesAKillAfterTheRename) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAtStep(path, 'b', "written");   // in place: its backups stay
  const std::string oldPrefix = BackupPrefix(path);
  ASSERT_NE(std::vector<std::string>{}, BackupsOf(path));
  ASSERT_EQ(0, unlink(F("k2").c_str()));   // one name: the new file is renamed over it
  SaveKilledAtStep(path, 'a', "written");
  ASSERT_NE(oldPrefix, BackupPrefix(path)) << "the file was not replaced";
  EXPECT_EQ("a", OpensAs(path));
  EXPECT_EQ(std::vector<std::string>{},
            FilesStartingWith({FolderOfFile(path), kBackupDir}, oldPrefix));
}

// ... and a torn file, replaced so, killed before its rename: it still
// names the backup of its last whole tree; killed after it, the new file
// is whole.
TEST_F(RegistryBackup, ATornFileKilledBeforeItsRenameStillNamesItsBackup) {
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  const std::string path = F("k.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, link(path.c_str(), F("k2").c_str()));
  SaveKilledAt(path, 'b', "fdatasync");
  ASSERT_EQ(0, unlink(F("k2").c_str()));
  ASSERT_EQ("a", NamedBackupHolds(path));
  SaveKilledAtStep(path, 'b', "replacing");
  EXPECT_EQ("a", NamedBackupHolds(path)) << "the kill before the rename lost the last whole tree";
  SaveKilledAtStep(path, 'b', "written");
  EXPECT_EQ("b", OpensAs(path));
}

// Only the head a save in place writes counts as torn, mark and token: a
// file that merely begins with the mark's bytes (00 45: UTF-16BE text that
// starts with "E") is other content. It fails to open as any file without
// an image does, and a save in place keeps a backup of it first.
TEST_F(RegistryBackup, OnlyAHeadASaveWroteCountsAsTorn) {
  const std::string text = "Error: nothing to report\n";
  std::string utf16;
  for (char c : text) utf16 += std::string(1, '\0') + c;
  const std::string path = F("u16.txt"), plain = F("plain.txt");
  vntest::WriteBytes(path, utf16);
  vntest::WriteBytes(plain, text);
  ASSERT_EQ(0, link(path.c_str(), F("u16-2").c_str()));
  EXPECT_EQ(OpensAs(plain), OpensAs(path));
  EXPECT_EQ(utf16, Read(stringEx(path.c_str()))) << "opening it changed it";
  if (!StraceInjects()) GTEST_SKIP() << "strace with fault injection is not usable here";
  SaveKilledAt(path, 'b', "fdatasync");
  const std::vector<std::string> kept = BackupsOf(path);
  ASSERT_FALSE(kept.empty()) << "written over without a backup";
  for (const std::string& b : kept) EXPECT_EQ(utf16, Read(stringEx(b.c_str()))) << b;
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
}

// A link another user planted in a sticky folder anyone may write to is not
// followed, as the kernel would not follow it: root's save through it would
// otherwise write wherever she points it.
TEST_F(RegistryBackup, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root";
  const std::string shared = F("shared"), target = F("target.reg"), link = shared + "/f.reg";
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  Tree('a').Save(target.c_str(), 0);
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
  const regExp e = Catch([&] { Tree('b').Save(link.c_str(), 0); });
  EXPECT_NE(0, e.m_nCode) << "the save went through her link";
  EXPECT_EQ("a", OpensAs(target));
  // her own link, or one of the folder's owner, is followed as before
  ASSERT_EQ(0, lchown(link.c_str(), 0, 0));
  Tree('b').Save(link.c_str(), 0);
  EXPECT_EQ("b", OpensAs(target));
}

// The same rule holds for a link among the folders above the file: her link
// in a sticky folder anyone may write to, to a folder of root's, is not
// followed (whatever the machine's fs.protected_symlinks), so root's save
// through it is refused and the file there untouched; root's own link
// there is followed.
TEST_F(RegistryBackup, ALinkAnotherUserPlantedAboveTheFileIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root";
  const std::string shared = F("shared"), rootDir = F("root"), link = shared + "/d";
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  ASSERT_EQ(0, mkdir(rootDir.c_str(), 0700));
  Tree('a').Save((rootDir + "/k.reg").c_str(), 0);
  ASSERT_EQ(0, symlink(rootDir.c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
  for (const std::string& path : {link + "/k.reg", link + "/../d/k.reg", F("shared/./d/k.reg")}) {
    SCOPED_TRACE(path);
    const regExp e = Catch([&] { Tree('b').Save(path.c_str(), 0); });
    EXPECT_NE(0, e.m_nCode) << "the save went through her link";
    EXPECT_EQ("a", OpensAs(rootDir + "/k.reg"));
  }
  EXPECT_EQ(std::vector<std::string>{"k.reg"}, ::Entries(rootDir));
  // root's own link there is followed as before
  ASSERT_EQ(0, lchown(link.c_str(), 0, 0));
  Tree('b').Save((link + "/k.reg").c_str(), 0);
  EXPECT_EQ("b", OpensAs(rootDir + "/k.reg"));
}

// A file or FIFO another user planted in a sticky folder others may write
// to is refused, as the kernel refuses an O_CREAT open of it (here whatever
// the machine's setting): root's save would write its tree into her file,
// or wait on her FIFO for good with the key's lock held. A FIFO anywhere is
// refused at once; the save runs in a child with an alarm, so a wait ends.
TEST_F(RegistryBackup, AFileOrFifoAnotherUserPlantedInASharedFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const std::string shared = F("shared"), own = F("own");
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  ASSERT_EQ(0, mkdir(own.c_str(), 0755));
  struct Case {
    std::string path;
    bool fifo, hers;
    const char* why;
  } cases[] = {{shared + "/r.reg", false, true, "another user"},
               {shared + "/f.reg", true, true, "not a regular file"},
               {own + "/f.reg", true, false, "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto plant = [&] {
      if (c.fifo) return mkfifo(c.path.c_str(), 0666) == 0 && chmod(c.path.c_str(), 0666) == 0 ? 0 : 1;
      const int fd = open(c.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      const bool ok = fd >= 0 && write(fd, "hers", 4) == 4 && fchmod(fd, 0666) == 0;
      if (fd >= 0) close(fd);
      return ok ? 0 : 1;
    };
    ASSERT_EQ(0, c.hers ? AsNobody(plant) : plant());
    const ChildSave r = SaveInAChild(c.path, 0, 20);
    const int st = r.status;
    const std::string& msg = r.msg;
    ASSERT_NE(-1, st);
    EXPECT_TRUE(WIFEXITED(st)) << "the save waited on the FIFO till its alarm";
    EXPECT_NE(std::string::npos, msg.find(c.why)) << msg;
    if (!c.fifo) {
      EXPECT_TRUE(FileBytes(c.path) == "hers") << "root's tree went into her file";
    }
  }
  // her file made the folder owner's, or root's own, is saved as before
  const std::string path = cases[0].path;
  ASSERT_EQ(0, chown(path.c_str(), 0, 0));
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
}

// A folder of a group: sticky, the group may write there (1775, root and a
// group no one else is in), with her own folder beside it and another of
// root's holding root's registry file (tree a). She is 65534 and in that
// group; her folder holds her own file (tree z).
class RegistryGroupFolder : public RegistryBackup {
 protected:
  static constexpr gid_t kDevs = 61234;
  void SetUp() override {
    RegistryBackup::SetUp();
    m_shared = F("shared");
    m_hers = F("hers");
    m_root = F("root");
    if (geteuid() != 0) return;
    ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_shared.c_str(), 0700));
    ASSERT_EQ(0, chown(m_shared.c_str(), 0, kDevs));
    ASSERT_EQ(0, chmod(m_shared.c_str(), 01775));
    ASSERT_EQ(0, mkdir(m_hers.c_str(), 0755));
    ASSERT_EQ(0, chown(m_hers.c_str(), 65534, 65534));
    ASSERT_EQ(0, mkdir(m_root.c_str(), 0700));
    Tree('a').Save((m_root + "/app.reg").c_str(), 0);
    const std::string z = Image('z');
    ASSERT_EQ(0, AsMemberOf(kDevs, [&] {
      const int fd = open((m_hers + "/app.reg").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      const bool ok = fd >= 0 && write(fd, z.data(), z.size()) == ssize_t(z.size()) &&
                      fchmod(fd, 0666) == 0;
      if (fd >= 0) close(fd);
      return ok ? 0 : 1;
    }));
  }
  // Her link at name in the group's folder, to target.
  int Plant(const std::string& target, const std::string& name) {
    return AsMemberOf(kDevs, [&] { return symlink(target.c_str(), (m_shared + "/" + name).c_str()); });
  }
  std::string m_shared, m_hers, m_root;
};

// Her link in the group's folder, at the file's name or among the folders
// above it, is not followed, as her file there is refused: root's save
// through it would write root's tree into her file, make root's file (or
// the folders it lacks) in her folder, or replace root's registry file in
// another folder. Nothing changes anywhere; the folder owner's own link is
// followed as before.
TEST_F(RegistryGroupFolder, ASaveFollowsNoLinkAMemberPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a link of another user's in a group's folder";
  struct Case {
    const char* what;
    std::string target, name, path;
  } cases[] = {{"at the name, to her file", m_hers + "/app.reg", "app.reg", m_shared + "/app.reg"},
               {"above the name, to her folder", m_hers, "d", m_shared + "/d/new.reg"},
               {"above missing folders, to her folder", m_hers, "f", m_shared + "/f/x/new.reg"},
               {"above the name, to root's other folder", m_root, "e", m_shared + "/e/app.reg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, Plant(c.target, c.name));
    const regExp e = Catch([&] { Tree('b').Save(c.path.c_str(), 0); });
    EXPECT_EQ(5u, e.m_nCode) << "the save went through her link";
    EXPECT_EQ("z", OpensAs(m_hers + "/app.reg"));
    EXPECT_EQ(std::vector<std::string>{"app.reg"}, ::Entries(m_hers));
    EXPECT_EQ("a", OpensAs(m_root + "/app.reg"));
  }
  // the folder owner's link is followed
  ASSERT_EQ(0, lchown((m_shared + "/e").c_str(), 0, 0));
  Tree('b').Save((m_shared + "/e/app.reg").c_str(), 0);
  EXPECT_EQ("b", OpensAs(m_root + "/app.reg"));
}

// Her link in the group's folder, at the file's name or among the folders
// above it, swapped, once the save read its text, for a hard link of
// root's that she made (to a file of root's any user may write, in a
// folder she can search): the save must follow no text but that of the
// very link it judged, so it is refused, root's other file keeps tree a
// and her folder gets nothing. The save runs under strace, held at its
// first link read by a signal whose handler waits on a pipe; a save that
// reads no link of hers ends without being held.
TEST_F(RegistryGroupFolder, ASaveFollowsNoTextOfALinkSwappedAfterTheRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a link of another user's in a group's folder";
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject signals here";
  const std::string bait = F("bait");
  const int fd = open(bait.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_LE(0, fd);
  ASSERT_EQ(0, fchmod(fd, 0666));
  close(fd);
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(m_shared.c_str(), real));   // no link above hers
  // The save at path (in the group's folder), held at its first link read
  // while atGate runs: its exit code (-1 when it did not end by itself),
  // and whether it was held.
  auto saveHeld = [&](const std::string& path, const std::function<void()>& atGate) {
    std::pair<int, bool> r(-1, false);
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return r;
    // only the save's ends pass to it, so its end closes the pipe
    if (pipe2(go, O_CLOEXEC) != 0 || fcntl(ready[1], F_SETFD, 0) != 0 ||
        fcntl(go[0], F_SETFD, 0) != 0) {
      for (int f : {ready[0], ready[1], go[0], go[1]}) close(f);
      return r;
    }
    const pid_t pid = SpawnSelfUnderStrace(
        {"-e", "trace=readlinkat", "-e", "inject=readlinkat:signal=SIGUSR1:when=1"},
        "RegistrySaveHelper.SaveHeldAtAGate",
        {"VN_REG_SAVE_PATH=" + std::string(real) + "/" + path,
         "VN_REG_SAVE_GATE=" + std::to_string(ready[1]) + "," + std::to_string(go[0])});
    close(ready[1]);
    close(go[0]);
    char c;
    r.second = pid > 0 && read(ready[0], &c, 1) == 1;
    if (r.second) atGate();
    close(go[1]);   // lets it go
    close(ready[0]);
    int st;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.first = WEXITSTATUS(st);
    return r;
  };
  // the gate holds a save that reads a link: root's own one here
  ASSERT_EQ(0, symlink(F("probe.reg").c_str(), (m_shared + "/own.reg").c_str()));
  if (!saveHeld("own.reg", [] {}).second)
    GTEST_SKIP() << "strace's signal at a link read does not reach the save here";
  struct Case {
    const char* what;
    std::string target, name, path;
  } cases[] = {{"at the name, to root's other file", m_root + "/app.reg", "app.reg", "app.reg"},
               {"above missing folders, to her folder", m_hers, "f", "f/x/new.reg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, Plant(c.target, c.name));
    int swapped = -1;
    const std::pair<int, bool> r = saveHeld(c.path, [&] {
      swapped = AsMemberOf(kDevs, [&] {
        const std::string p = m_shared + "/" + c.name;
        return unlink(p.c_str()) == 0 && link(bait.c_str(), p.c_str()) == 0 ? 0 : 1;
      });
    });
    if (r.second) {
      EXPECT_EQ(0, swapped) << "she could not swap her link for root's hard link";
    }
    EXPECT_EQ(5, r.first) << "the save followed the text of her swapped link";
    EXPECT_EQ("a", OpensAs(m_root + "/app.reg"));
    EXPECT_EQ(std::vector<std::string>{"app.reg"}, ::Entries(m_hers));
    Tree('a').Save((m_root + "/app.reg").c_str(), 0);   // the next row starts whole
  }
}

// Open judges the file at a path as the save does: in the group's folder
// her link (at the name or above it) is not followed and her file or FIFO
// is refused. Root would otherwise read the tree she wrote, bound to her
// file, or wait on her FIFO for good. Each Open runs in a child with an
// alarm, so a wait ends. Root's own file there opens as before.
TEST_F(RegistryGroupFolder, AnOpenReadsNothingAMemberPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of another user's in a group's folder";
  const std::string z = Image('z');
  auto hers = [&](const std::string& name, bool fifo) {
    return AsMemberOf(kDevs, [&] {
      const std::string p = m_shared + "/" + name;
      if (fifo) return mkfifo(p.c_str(), 0666) == 0 ? 0 : 1;
      const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      const bool ok = fd >= 0 && write(fd, z.data(), z.size()) == ssize_t(z.size());
      if (fd >= 0) close(fd);
      return ok ? 0 : 1;
    });
  };
  struct Case {
    const char* what;
    std::function<int()> plant;
    std::string path;
  } cases[] = {
      {"her link at the name", [&] { return Plant(m_hers + "/app.reg", "l.reg"); }, "l.reg"},
      {"her link above the name", [&] { return Plant(m_hers, "d"); }, "d/app.reg"},
      {"her link above missing folders", [&] { return Plant(m_hers, "e"); }, "e/x/new.reg"},
      {"her file", [&] { return hers("f.reg", false); }, "f.reg"},
      {"her FIFO", [&] { return hers("p.reg", true); }, "p.reg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, c.plant());
    const std::string path = m_shared + "/" + c.path;
    const ChildSave r = RunInAChild(20, [&] {
      CFakeRegistry k;
      k.Open(path.c_str(), 0);
      return std::string(k.GetValueCount() ? "read her tree" : "opened");
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << "the open waited till its alarm: " << r.status;
    EXPECT_EQ(0u, r.msg.find("CFakeRegistry::Open - ")) << r.msg;
    EXPECT_EQ(std::vector<std::string>{"app.reg"}, ::Entries(m_hers));
  }
  // root's own file there, and a missing one, open as before
  Tree('a').Save((m_shared + "/own.reg").c_str(), 0);
  EXPECT_EQ("a", OpensAs(m_shared + "/own.reg"));
  CFakeRegistry fresh;
  fresh.Open((m_shared + "/new.reg").c_str(), 0);
  EXPECT_EQ("empty", OpensAs(m_shared + "/new.reg"));
}

// Open refuses at once what is not a regular file, as the save does: a FIFO
// at the path, or one a link there leads to, would hold it, with the new
// tree's lock, until someone writes to it. The open runs in a child with an
// alarm, so a wait ends.
TEST_F(RegistryBackup, AnOpenRefusesAFifoAtOnce) {
  const std::string fifo = F("f.reg"), link = F("l.reg");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    for (int64_t offset : {0, 6, -6}) {
      const ChildSave r = RunInAChild(20, [&] {
        CFakeRegistry k;
        k.Open(path.c_str(), offset);
        return std::string("opened");
      });
      ASSERT_TRUE(WIFEXITED(r.status)) << "the open waited on the FIFO till its alarm";
      EXPECT_EQ(0u, r.msg.find("CFakeRegistry::Open - failed open file\n")) << r.msg;
      EXPECT_NE(std::string::npos, r.msg.find("not a regular file")) << r.msg;
    }
  }
}

// Another user makes her registry file a 64-GiB sparse file (no disk
// used): root's save in place refuses it, before a byte is read or written,
// with an error that says why, instead of reading it into memory; the file
// stays as it was and no backup is made. A file within the bound is saved
// as before. The save runs in a child, so a crash or a hang shows as one.
TEST_F(RegistryBackup, AHugeFileOfAnotherUserIsRefusedBeforeAnythingIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user's needs root";
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const std::string path = F("hers.reg");
  const off_t huge = off_t(64) << 30;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_LE(0, fd);
    const bool sparse = ftruncate(fd, huge) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "no 64-GiB sparse file here: " << strerror(errno);
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
  }
  const ChildSave r = SaveInAChild(path, 0, 60);
  const int st = r.status;
  const std::string& msg = r.msg;
  ASSERT_NE(-1, st);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the save ended the process: " << st;
  EXPECT_NE(std::string::npos, msg.find("larger than")) << msg;
  struct stat now;
  ASSERT_EQ(0, stat(path.c_str(), &now));
  EXPECT_EQ(huge, now.st_size);
  EXPECT_EQ(0, now.st_blocks) << "something was written into it";
  EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
  // her ordinary file is saved in place, its old content kept till then
  ASSERT_EQ(0, truncate(path.c_str(), 0));
  const std::string old = Image('a');
  ASSERT_EQ(0, AsNobody([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && write(fd, old.data(), old.size()) == ssize_t(old.size());
    if (fd >= 0) close(fd);
    return ok ? 0 : 1;
  }));
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
  ASSERT_EQ(0, stat(path.c_str(), &now));
  EXPECT_EQ(65534u, now.st_uid);
}

// The file grows to 64 GiB (sparse) after the first size check, while the
// save holds the lock and right before it copies old content (into backups
// in place, into the new file as the kept head before an offset from the
// end): the save judges the size it copies against the same bound and is
// refused, nothing is copied or left, and the file keeps its bytes. The
// saver runs in a child under a file size limit, so a save that copies
// after all fails at once instead of filling the disk.
TEST_F(RegistryBackup, AFileGrownAfterTheSizeCheckIsNeverCopied) {
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const off_t huge = off_t(64) << 30;
  struct Case {
    const char* name;
    const char* step;   // the step before the copy
    int32_t offset;
    bool hers, linked;
  } cases[] = {{"another user's file, in place", "backing up", 0, true, false},
               {"a file of two names, in place", "backing up", 0, false, true},
               {"offset from the end, renamed", "new file's mode", -10, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hers && geteuid() != 0) {
      printf("skip: a file of another user's needs root\n");
      continue;
    }
    const std::string dir = F(c.name), path = dir + "/k.reg";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    const std::string old = Image('a');
    vntest::WriteBytes(path, old);
    if (c.hers) {
      ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
      ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    }
    if (c.linked) {
      ASSERT_EQ(0, link(path.c_str(), (dir + "/other.reg").c_str()));
    }
    const std::vector<std::string> before = ::Entries(dir);
    // the other party grows it in a process of her own, past the saver's limit
    auto grow = [&] {
      const pid_t g = fork();
      if (g == 0) {
        struct rlimit lim;
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(1);
        if (c.hers && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        _exit(truncate(path.c_str(), huge) == 0 ? 0 : 1);
      }
      int st = -1;
      waitpid(g, &st, 0);
      if (st != 0) _exit(77);
    };
    std::unique_ptr<AtSaveSteps> at;
    const ChildSave r = SaveInAChild(path, c.offset, 60, [&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim;
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = 64 << 20;
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(78);
      at.reset(new AtSaveSteps({{c.step, grow}}));
    });
    const int st = r.status;
    const std::string& msg = r.msg;
    ASSERT_NE(-1, st);
    ASSERT_TRUE(WIFEXITED(st)) << "the save ended the process: " << st;
    ASSERT_NE(77, WEXITSTATUS(st)) << "the file could not be grown";
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_NE(std::string::npos, msg.find("larger than a save writes over")) << msg;
    struct stat now;
    ASSERT_EQ(0, stat(path.c_str(), &now));
    EXPECT_EQ(huge, now.st_size) << "the file was cut";
    std::string head(old.size(), '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(ssize_t(old.size()), pread(fd, &head[0], head.size(), 0));
    close(fd);
    EXPECT_TRUE(head == old) << "the old bytes changed";
    EXPECT_GT(off_t(old.size() + (1 << 20)), off_t(now.st_blocks) * 512) << "bytes written";
    EXPECT_EQ(before, ::Entries(dir)) << "a file was left beside it";
    EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
  }
}

// Every call of a save on a regular file that waits on no other party is
// retried when interrupted, a bounded number of times: one interruption
// costs nothing, an endless run of them fails the save (the old content
// kept, nothing left beside it) instead of hanging it. The saver runs
// under strace, which interrupts the call named.
TEST_F(RegistryBackup, AnInterruptedCallIsRetriedButNotForever) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  struct Case {
    const char* call;
    bool inPlace, endless;
  } cases[] = {{"copy_file_range", true, true}, {"pwrite64", false, true},
               {"pwrite64", true, true},        {"fsync", false, false},
               {"fdatasync", true, false},      {"ftruncate", true, false},
               {"fallocate", true, false},      {"fchmod", false, false},
               {"renameat", false, false}};
  for (const Case& c : cases) {
    const std::string dir = F(std::string(c.call) + (c.inPlace ? "-in-place" : "-renamed")),
                      path = dir + "/k.reg";
    SCOPED_TRACE(dir);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    Tree('a').Save(path.c_str(), 0);
    if (c.inPlace) {
      ASSERT_EQ(0, link(path.c_str(), (dir + "/other.reg").c_str()));
    }
    const std::vector<std::string> before = ::Entries(dir);
    const std::string inject =
        std::string(c.call) + ":error=EINTR" + (c.endless ? ":when=1+" : ":when=1");
    const int st = SaveUnderStrace(path, 'b', {"-e", std::string("trace=") + c.call, "-e",
                                               "inject=" + inject});
    EXPECT_TRUE(WIFEXITED(st)) << "the save hung, or ended otherwise: " << st;
    EXPECT_EQ(c.endless ? 1 : 0, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_EQ(c.endless ? "a" : "b", OpensAs(path));
    EXPECT_EQ(before, ::Entries(dir));
    EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
  }
}

// Root saves a file in a folder of another user's, who swaps that folder
// for a symbolic link to a folder of root's once the file is open, and
// takes the link away before the save removes what it made: no file of
// root's lands in the link's target, on either road, and the file opened
// is the one saved.
TEST_F(RegistryBackup, AFolderSwappedForALinkMidSaveLeadsNoNameElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to set up";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  // her folder p holds the folder u she swaps
  const std::string home = F("p"), dir = home + "/u", moved = home + "/u.old", victim = F("victim");
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, chown(home.c_str(), pw->pw_uid, pw->pw_gid));
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place (another user's file)" : "by rename (root's own file)");
    (void)system(("rm -rf " + dir + " " + moved + " " + victim).c_str());
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), pw->pw_uid, pw->pw_gid));
    ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
    const std::string path = dir + "/k.reg";
    vntest::WriteBytes(path, Image('a'));
    if (inPlace) {
      ASSERT_EQ(0, chown(path.c_str(), pw->pw_uid, pw->pw_gid));
      ASSERT_EQ(0, chmod(path.c_str(), 0666));
    }
    Track(path);
    std::vector<std::string> seen;
    bool swapped = false, restored = false;   // without both the case shows nothing
    {
      AtSaveSteps steps({{"opened",
                          [&] {
                            EXPECT_EQ(0, AsNobody([&] {
                              return rename(dir.c_str(), moved.c_str()) == 0 &&
                                             symlink(victim.c_str(), dir.c_str()) == 0
                                         ? 0
                                         : 1;
                            }));
                            swapped = true;
                          }},
                         {"written", [&] {
                            seen = Entries(victim);
                            EXPECT_EQ(0, AsNobody([&] { return unlink(dir.c_str()); }));
                            restored = true;
                          }}});
      try {
        Tree('b').Save(path.c_str(), 0);
      } catch (const regExp& e) {
        ADD_FAILURE() << Msg(e);
      }
    }
    ASSERT_TRUE(swapped) << "the save never told of its step \"opened\": nothing was swapped";
    ASSERT_TRUE(restored) << "the save never told of its step \"written\"";
    EXPECT_EQ(std::vector<std::string>{}, seen) << "root's file was made in the link's target";
    EXPECT_EQ(std::vector<std::string>{}, Entries(victim)) << "root's file left in the link's target";
    EXPECT_EQ("b", OpensAs(moved + "/k.reg"));
    EXPECT_EQ(std::vector<std::string>{"k.reg"}, Entries(moved));
  }
}

// A first save that is refused removes the file it made only while that
// name in the folder it holds is the file: the folder's owner who swaps the
// name for a link to a file of root's just before the removal loses only
// her link.
TEST_F(RegistryBackup, TheCleanUpOfARefusedFirstSaveRemovesOnlyTheFileItMade) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to set up";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  const std::string dir = F("u"), path = dir + "/k.reg", victim = F("victim.reg");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, chown(dir.c_str(), pw->pw_uid, pw->pw_gid));
  vntest::WriteBytes(victim, "root's own");
  CFakeRegistry k = Tree('a');
  k.SetSizeLimit(8);   // the save is refused
  bool swapped = false;   // without the swap the case shows nothing
  AtSaveSteps steps({{"removing", [&] {
                        EXPECT_EQ(0, AsNobody([&] {
                          return rename(path.c_str(), (dir + "/mine").c_str()) == 0 &&
                                         symlink(victim.c_str(), path.c_str()) == 0
                                     ? 0
                                     : 1;
                        }));
                        swapped = true;
                      }}});
  const regExp e = Catch([&] { k.Save(path.c_str(), 0); });
  EXPECT_EQ(kRegErrSave, e.m_nCode) << Msg(e);
  ASSERT_TRUE(swapped) << "the save never told of its step \"removing\": nothing was swapped";
  EXPECT_EQ("root's own", FileBytes(victim)) << "the clean-up removed the link's target";
}

namespace {

using vntest::AclEntry;

// Mode 640 with u:65534:r--, g::---, mask r--.
const std::vector<AclEntry> kNamedReader = {{vntest::kAclUserObj, 6, vntest::kAclNoId},
                                           {vntest::kAclUser, 4, 65534},
                                           {vntest::kAclGroupObj, 0, vntest::kAclNoId},
                                           {vntest::kAclMask, 4, vntest::kAclNoId},
                                           {vntest::kAclOther, 0, vntest::kAclNoId}};

std::string XattrOf(const std::string& path, const char* name) {
  char buf[4096];
  const ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
}

}  // namespace

// A save that replaces the file by a new one gives it the old one's access
// ACL and other extended attributes; an ACL the new file would inherit from
// its folder, which the old one lacks, it does not keep.
TEST_F(RegistryBackup, ASaveKeepsTheFilesAclAndAttributes) {
  const std::string path = F("acl.reg");
  Tree('a').Save(path.c_str(), 0);
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  const std::string acl = vntest::AclAttr(kNamedReader);
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
  const bool user = setxattr(path.c_str(), "user.note", "kept", 4, 0) == 0;
  Tree('b').Save(path.c_str(), 0);
  EXPECT_EQ("b", OpensAs(path));
  EXPECT_EQ(acl, XattrOf(path, "system.posix_acl_access")) << "the ACL changed";
  if (user) {
    EXPECT_EQ("kept", XattrOf(path, "user.note"));
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // where the new file cannot take them, the save goes in place
  if (StraceInjects()) {
    struct stat was;
    ASSERT_EQ(0, stat(path.c_str(), &was));
    const int rc = SaveUnderStrace(
        path, 'a', {"-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EPERM"});
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the save failed";
    EXPECT_EQ("a", OpensAs(path));
    EXPECT_EQ(acl, XattrOf(path, "system.posix_acl_access")) << "the ACL changed in place";
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(was.st_ino, st.st_ino) << "not saved in place";
    EXPECT_EQ(std::vector<std::string>{}, BackupsOf(path));
  }
  EXPECT_EQ(0640u, st.st_mode & 07777);
  // a folder whose default ACL would give the new file another ACL
  const std::string dir = F("d"), bare = dir + "/k.reg";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  ASSERT_EQ(0, setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0));
  Tree('a').Save(bare.c_str(), 0);
  ASSERT_EQ(0, removexattr(bare.c_str(), "system.posix_acl_access"));
  ASSERT_EQ(0, chmod(bare.c_str(), 0600));
  Tree('b').Save(bare.c_str(), 0);
  EXPECT_EQ("b", OpensAs(bare));
  EXPECT_EQ("(none)", XattrOf(bare, "system.posix_acl_access")) << "the new file has an ACL";
  ASSERT_EQ(0, stat(bare.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// The new file of the rename road, on its way: another user (nobody, in
// the shared group 4242) tries to open every file of the folder at each
// step of the save, as a watcher would the moment a file appears. She opens
// none: the new file is born 0600 and gets the old one's group, ACL and
// attributes and only then its mode, in a shared setgid folder, in a folder
// whose default ACL names her, and for a file whose ACL shuts out its own
// group. The group that stays is the old file's, also in the setgid folder.
TEST_F(RegistryBackup, NoOtherUserOpensTheNewFileOnItsWay) {
  if (geteuid() != 0) GTEST_SKIP() << "another user and a group the file is given need root";
  const gid_t shared = 4242;
  const std::string namesHer = vntest::AclAttr(kNamedReader);
  const std::string groupShut =
      vntest::AclAttr({{vntest::kAclUserObj, 6, vntest::kAclNoId}, {vntest::kAclUser, 4, 1234},
                       {vntest::kAclGroupObj, 0, vntest::kAclNoId}, {vntest::kAclMask, 4, vntest::kAclNoId},
                       {vntest::kAclOther, 0, vntest::kAclNoId}});
  struct Case {
    const char* name;
    mode_t dirMode;
    gid_t dirGid;
    std::string dirAcl;   // default ACL of the folder
    gid_t fileGid;
    std::string fileAcl;
  } cases[] = {{"setgid folder", 02775, shared, "", 0, ""},
               {"default ACL naming her", 0755, 0, namesHer, 0, ""},
               {"ACL shutting out the group", 0755, 0, "", shared, groupShut}};
  ASSERT_EQ(0, chmod(m_dir.c_str(), 0755));
  static OtherUserWatcher* s_her;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = F(c.name), path = dir + "/k.reg";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chown(dir.c_str(), 0, c.dirGid));
    ASSERT_EQ(0, chmod(dir.c_str(), c.dirMode));
    if (!c.dirAcl.empty() && setxattr(dir.c_str(), "system.posix_acl_default", c.dirAcl.data(),
                                      c.dirAcl.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
    Tree('a').Save(path.c_str(), 0);
    (void)removexattr(path.c_str(), "system.posix_acl_access");
    ASSERT_EQ(0, chown(path.c_str(), 0, c.fileGid));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    if (!c.fileAcl.empty() && setxattr(path.c_str(), "system.posix_acl_access",
                                       c.fileAcl.data(), c.fileAcl.size(), 0) != 0)
      GTEST_SKIP() << "this file system takes no ACL here: " << strerror(errno);
    struct stat was;
    ASSERT_EQ(0, stat(path.c_str(), &was));
    OtherUserWatcher her(dir, shared);
    if (!her.Ok()) GTEST_SKIP() << "no switch to the user nobody here";
    s_her = &her;
    std::vector<std::string> seen;
    static std::vector<std::string>* s_seen;
    s_seen = &seen;
    IMPL::g_pfnSaveStep = [](const char* step) {
      s_seen->push_back(step);
      s_her->Look();
    };
    Tree('b').Save(path.c_str(), 0);
    IMPL::g_pfnSaveStep = nullptr;
    her.Look();
    EXPECT_EQ(0, her.Opened()) << "she opened the saved file on its way";
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "new file")) << "not renamed";
    EXPECT_EQ("b", OpensAs(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_NE(was.st_ino, st.st_ino) << "saved in place, not by the rename road";
    EXPECT_EQ(was.st_gid, st.st_gid) << "the file took another group";
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(c.fileAcl.empty() ? std::string("(none)") : c.fileAcl,
              XattrOf(path, "system.posix_acl_access"));
  }
}

// A backup counts only where it lasts as long as the file. A file mounted
// on its own in a service's runtime tmpfs: that folder dies with the
// service, so with a volatile /var/tmp no place counts and the save is
// refused before the file changes; where /var/tmp lasts, the backup goes
// there alone.
TEST_F(RegistryInPlace, ABackupCountsOnlyWhereItLasts) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string host = F("host.reg"), run = F("run"), app = run + "/app.reg";
  ASSERT_EQ(0, mkdir(run.c_str(), 0755));
  Track(host);
  enum { kSaved, kRefused, kOther, kNoNamespace };
  for (bool volatileVarTmp : {true, false}) {
    SCOPED_TRACE(volatileVarTmp ? "/var/tmp volatile" : "/var/tmp as it is here");
    if (!volatileVarTmp && !VarTmpIsShared()) continue;
    vntest::WriteBytes(host, Image('a'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", run.c_str(), "tmpfs", 0, "size=1m") != 0 ||
          (volatileVarTmp && mount("none", "/var/tmp", "tmpfs", 0, "size=1m") != 0))
        _exit(kNoNamespace);
      vntest::WriteBytes(app, "");
      if (mount(host.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(kNoNamespace);
      try {
        Tree('b').Save(app.c_str(), 0);
      } catch (const regExp& e) {
        _exit(Msg(e).find("no place for a backup") != std::string::npos ? kRefused : kOther);
      }
      _exit(::Entries(run) == std::vector<std::string>{"app.reg"} ? kSaved : kOther);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(int(volatileVarTmp ? kRefused : kSaved), WEXITSTATUS(status));
    EXPECT_EQ(volatileVarTmp ? "a" : "b", OpensAs(host));
  }
}
