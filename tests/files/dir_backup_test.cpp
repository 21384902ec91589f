// Dated backups and their restore.
#include "strace_helpers.h"
#include "files_helpers.h"
#include "log/capture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class Backups : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    ASSERT_EQ(mkdir(Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("bak").c_str(), 0755), 0);
    bak.Open(stringEx(Path("bak").c_str()));
  }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    DIR* d = opendir(Path("bak").c_str());
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.')) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  stringEx File(const std::string& name) const { return stringEx(Path("data/" + name).c_str()); }
  CDir bak;
};

// Backups within one second get distinct names, and come back in the
// order they were made.
TEST_F(Backups, NameCarriesTheLocalStampAndEachBackupIsKept) {
  const CTime before = CTime::GetCurrentTime();
  for (const char* v : {"v1", "v2", "v3"}) {
    Put("data/notes.txt", v);
    bak.BackupFile(File("notes.txt"), 5, false);
  }
  std::vector<std::string> l = List();
  const std::string stamp0 = before.ToString("%Y%M%d_%H%T%S", CTime::kLocalZone).c_str();
  ASSERT_EQ(l.size(), 3u);
  for (const std::string& n : l) {
    EXPECT_TRUE(std::regex_match(n, std::regex("notes@[0-9]{8}_[0-9]{6}(_[2-9])?\\.txt"))) << n;
    EXPECT_GE(n, "notes@" + stamp0 + ".txt");
  }
  for (const char* v : {"v1", "v2", "v3"}) {
    EXPECT_TRUE(bak.RestoreBackupFile(File("notes.txt")));
    EXPECT_EQ(Get("data/notes.txt"), v);
  }
  EXPECT_TRUE(List().empty());
}

// A backup or a new copy that cannot be written whole (here the file-size
// limit stops it part-way) is not left behind: a restore would put a cut
// file back as whole, and a retry of the copy would find its name taken.
TEST_F(Backups, ACopyCutShortLeavesNoFile) {
  Put("data/big.txt", std::string(300000, 'b'));
  const stringEx copy(Path("data/copy.txt").c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {100000, 100000};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(10);
    int rc = 0;
    if (CatchExp<dirExp>([&] { bak.BackupFile(File("big.txt"), 3, false); }).code == -1) rc |= 1;
    if (CatchExp<dirExp>([&] { CDir::DuplicateFile(File("big.txt"), copy, false, false); }).code == -1)
      rc |= 2;
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a copy went through the limit";
  EXPECT_TRUE(List().empty()) << List().front();
  EXPECT_FALSE(bak.RestoreBackupFile(File("big.txt")));
  EXPECT_EQ("<missing>", Get("data/copy.txt").substr(0, 9));
  EXPECT_EQ(std::string(300000, 'b'), Get("data/big.txt"));
}

// A backup cut by the end of its process (here the file-size limit's
// signal, at its default, ends it part-way) never carries a backup's name:
// no restore takes it as whole.
TEST_F(Backups, ABackupCutByAKillIsNeverRestored) {
  Put("data/big.txt", std::string(300000, 'b'));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    signal(SIGXFSZ, SIG_DFL);
    const struct rlimit small = {100000, 100000};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(10);
    bak.BackupFile(File("big.txt"), 3, false);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  for (const std::string& n : List())
    EXPECT_FALSE(std::regex_match(n, std::regex("big@.*\\.txt"))) << "a cut backup: " << n;
  EXPECT_FALSE(bak.RestoreBackupFile(File("big.txt")));
  EXPECT_EQ(300000u, Get("data/big.txt").size());
}

// Run under strace by the tests below, which inject faults into its calls.
TEST(BackupHelper, OneBackup) {
  const char* dir = getenv("VN_BACKUP_DIR");
  if (!dir) GTEST_SKIP() << "a helper of the tests that inject faults into a backup";
  alarm(60);
  alarm(30);
  CDir bak;
  bak.Open(stringEx((std::string(dir) + "/bak").c_str()));
  bak.BackupFile(stringEx((std::string(dir) + "/data/notes.txt").c_str()), 3, false);
  _exit(0);
}

// On a file system whose locks are all refused but the source's, a backup is
// made once, whole, and nothing else is left under a backup's name.
TEST_F(Backups, ABackupNeedsNoLockOfItsOwn) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  Put("data/notes.txt", "whole");
  const pid_t pid = SpawnSelfUnderStrace(
      {"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK:when=2+"}, "BackupHelper.OneBackup",
      {"VN_BACKUP_DIR=" + dir_});
  ASSERT_GT(pid, 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::vector<std::string> made;
  for (const std::string& n : List())
    if (n.compare(0, 6, "notes@") == 0) made.push_back(n);
  ASSERT_EQ(1u, made.size()) << made.size() << " backups, the first " << made.front();
  EXPECT_EQ("whole", Get("bak/" + made[0]));
}

// Once the backup has its name, a failure to remove the name it was
// written under fails nothing: the backup stands and the call succeeds.
TEST_F(Backups, ANamedBackupOutlivesAFailedCleanUp) {
  if (!StraceInjects()) GTEST_SKIP() << "strace cannot inject faults here";
  Put("data/notes.txt", "whole");
  const pid_t pid = SpawnSelfUnderStrace(
      {"-e", "trace=unlinkat,unlink", "-e", "inject=unlinkat,unlink:error=EIO:when=1"},
      "BackupHelper.OneBackup", {"VN_BACKUP_DIR=" + dir_});
  ASSERT_GT(pid, 0);
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the backup failed: " << st;
  std::vector<std::string> made;
  for (const std::string& n : List())
    if (n.compare(0, 6, "notes@") == 0) made.push_back(n);
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ("whole", Get("bak/" + made[0]));
}

// In a folder others share, a name of the backup's form that another user
// made is none of the caller's backups: a newer stamp of hers neither has
// the caller's backup pruned nor comes back in a restore, and hers stay.
TEST_F(Backups, AnotherUsersNamesAreNoBackups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: another user plants names in a shared folder";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, chmod(Path("bak").c_str(), 01777));
  const std::string hers[] = {"notes@29991231_235959.txt", "notes@19700102_000000.txt"};
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(9);
    for (const std::string& n : hers) {
      const int fd = open(Path("bak/" + n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, "hers", 4) != 4) _exit(10);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Put("data/notes.txt", "mine");
  bak.BackupFile(File("notes.txt"), 1, false);
  EXPECT_EQ(3u, List().size()) << "a name of hers was pruned, or the backup";
  Put("data/notes.txt", "changed");
  EXPECT_TRUE(bak.RestoreBackupFile(File("notes.txt")));
  EXPECT_EQ("mine", Get("data/notes.txt"));
  for (const std::string& n : hers) EXPECT_EQ("hers", Get("bak/" + n)) << n;
}

// Further backups of one second are numbered; they sort by their number.
TEST_F(Backups, NumberedBackupsSortByTheirNumber) {
  Put("data/notes.txt", "now");
  for (const char* s : {"20200101_000000_10", "20200101_000000_2", "20200101_000000",
                        "20190101_000000_3"})
    Put(std::string("bak/notes@") + s + ".txt", s);
  for (const char* s : {"20190101_000000_3", "20200101_000000", "20200101_000000_2",
                        "20200101_000000_10"}) {
    EXPECT_TRUE(bak.RestoreBackupFile(File("notes.txt")));
    EXPECT_EQ(Get("data/notes.txt"), s);
  }
}

TEST_F(Backups, PruningKeepsTheNewest) {
  Put("data/notes.txt", "now");
  for (const char* s : {"20200101_000000", "20210101_000000", "20220101_000000"})
    Put(std::string("bak/notes@") + s + ".txt", s);
  Put("bak/other@20200101_000000.txt", "o");
  Put("bak/notes@20200101_000000.log", "l");
  bak.BackupFile(File("notes.txt"), 3, false);
  std::vector<std::string> l = List();
  // The new one, 2021 and 2022 stay; 2020 goes; other sets untouched.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "notes@20200101_000000.log");
  EXPECT_EQ(l[1], "notes@20210101_000000.txt");
  EXPECT_EQ(l[2], "notes@20220101_000000.txt");
  EXPECT_EQ(l[4], "other@20200101_000000.txt");
  EXPECT_EQ(Get("bak/" + l[3]), "now");

  bak.BackupFile(File("notes.txt"), 0, false);  // no copy, all go
  l = List();
  EXPECT_EQ(l, std::vector<std::string>({"notes@20200101_000000.log", "other@20200101_000000.txt"}));
}

// Only names in the form a backup is written in are backups: a user's
// notes@draft.txt is neither pruned nor restored.
TEST_F(Backups, OnlyStampedNamesAreBackups) {
  Put("data/notes.txt", "now");
  const std::vector<std::string> others = {
      "notes@draft.txt",
      "notes@x.txt",
      "notes@2020010_000000.txt",     // too few digits
      "notes@020200101_000000.txt",   // year with a leading zero
      "notes@20201301_000000.txt",    // month 13
      "notes@20200100_000000.txt",    // day 0
      "notes@20200101_240000.txt",    // hour 24
      "notes@20200101_000000_1.txt",  // numbers start at 2
      "notes@20200101_000000_02.txt",
      "notes@20200101_000000_.txt",
      "notes@20200101-000000.txt",
      "notes@b@20200101_000000.txt",  // a backup of notes@b.txt
  };
  for (const std::string& n : others) Put("bak/" + n, "keep me");
  Put("bak/notes@20200101_000000.txt", "old");
  bak.BackupFile(File("notes.txt"), 0, false);
  std::vector<std::string> want = others;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(), want);
  for (const std::string& n : others) EXPECT_EQ(Get("bak/" + n), "keep me") << n;
  EXPECT_FALSE(bak.RestoreBackupFile(File("notes.txt")));
  EXPECT_EQ(Get("data/notes.txt"), "now");
}

TEST_F(Backups, NamesWithoutExtensionAndHiddenFiles) {
  Put("data/notes", "n");
  Put("data/.profile", "p");
  Put("bak/notes@20200101_000000.txt", "not in the set");
  bak.BackupFile(File("notes"), 1, false);
  bak.BackupFile(File(".profile"), 1, false);
  std::vector<std::string> l = List();
  ASSERT_EQ(l.size(), 3u) << l[0] << " " << l[1];
  EXPECT_TRUE(std::regex_match(l[0], std::regex("@[0-9_]{15}\\.profile"))) << l[0];
  EXPECT_EQ(l[1], "notes@20200101_000000.txt");
  EXPECT_TRUE(std::regex_match(l[2], std::regex("notes@[0-9_]{15}\\."))) << l[2];
  // A hidden backup is found again: keep 1 leaves one of each.
  bak.BackupFile(File(".profile"), 1, false);
  EXPECT_EQ(List().size(), 3u);
}

TEST_F(Backups, RestoreMovesTheOldestFirst) {
  Put("data/notes.txt", "current");
  EXPECT_FALSE(bak.RestoreBackupFile(File("notes.txt")));
  EXPECT_EQ(Get("data/notes.txt"), "current");

  for (const char* s : {"20220101_000000", "20200101_000000", "20210101_000000"})
    Put(std::string("bak/notes@") + s + ".txt", s);
  EXPECT_TRUE(bak.RestoreBackupFile(File("notes.txt")));
  EXPECT_EQ(Get("data/notes.txt"), "20200101_000000");
  EXPECT_EQ(List().size(), 2u);
  EXPECT_TRUE(bak.RestoreBackupFile(File("notes.txt")));
  EXPECT_EQ(Get("data/notes.txt"), "20210101_000000");
}

TEST_F(Backups, EmptyPathAndFailingCopy) {
  auto c = CatchExp<dirExp>([&] { bak.BackupFile(stringEx(), 3, false); });
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.msg, "CDir::GetPathFilename - nothing to match");
  c = CatchExp<dirExp>([&] { bak.RestoreBackupFile(stringEx()); });
  EXPECT_EQ(c.code, 2);
  Put("bak/missing@20200101_000000.txt", "old");
  c = CatchExp<dirExp>([&] { bak.BackupFile(File("missing.txt"), 0 + 1, false); });
  EXPECT_EQ(c.code, 15);
  EXPECT_EQ(Get("bak/missing@20200101_000000.txt"), "old");  // nothing pruned
}

// A restore that cannot move any backup into place says so in one debug
// record per backup, paths and cause whole, however long the paths are.
TEST_F(Backups, FailedRestoreIsLoggedWhole) {
  std::string deep = "data";
  for (int i = 0; i < 5; ++i) {
    deep += "/" + std::string(200, char('a' + i));
    ASSERT_EQ(mkdir(Path(deep).c_str(), 0755), 0);
  }
  // the file to restore lies in a folder that is gone: no move lands
  Put("bak/notes@20200101_000000.txt", "old");

  CRefPtr<CLog> log(new CLog(0, 1 << 16));
  CRefPtr<logtest::CaptureLogger> capture = logtest::NewCapture();
  log->PushLogger(logtest::AsLogger(capture));
  CLog::SetInstance(log);
  const stringEx target(Path(deep + "/gone/notes.txt").c_str());
  bool restored = true;
  try {
    restored = bak.RestoreBackupFile(target);
  } catch (...) {
    CLog::SetInstance(CRefPtr<CLog>());
    throw;
  }
  CLog::SetInstance(CRefPtr<CLog>());

  EXPECT_FALSE(restored);
  ASSERT_EQ(capture->records.size(), 1u);
  const logtest::Record& r = capture->records[0];
  EXPECT_EQ(r.category, "util.dir.restore");
  EXPECT_EQ(r.text.rfind("failed restore the backup file\n  from = ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("\n  to   = " + std::string(target.c_str()) + "\n@ "), std::string::npos)
      << r.text;
  EXPECT_GT(r.text.size(), target.size() + 40);
}

}  // namespace
