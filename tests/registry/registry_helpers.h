// Shared helpers of the registry tests.
#ifndef VORN_TESTS_REGISTRY_HELPERS_H
#define VORN_TESTS_REGISTRY_HELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "csv/csv.h"
#include "registry/registry.h"
#include "serial/serial.h"
#include "test_support.h"
#include "strace_helpers.h"

namespace {

using vntest::Bytes;

inline std::string Msg(const Vorn::regExp& e) { return e.m_strMsg.c_str(); }

// The names in a folder, but "." and "..", sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> r;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(r.begin(), r.end());
  return r;
}

// Runs f and returns the regExp it threw; a failure if none.
template <class F>
Vorn::regExp Catch(F f) {
  return vntest::Thrown<Vorn::regExp>(f);
}

// Imports CSV text into k through a parser that owns its bytes.
inline void ImportCsvText(Vorn::CFakeRegistry& k, const std::string& text, bool subkeys = true,
                          bool overwrite = true) {
  using namespace Vorn;
  byteEx* buf = new byteEx(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  struct Owned : CGenericSeekableSource<CByteIO> {
    Owned(byteEx* b) : CGenericSeekableSource<CByteIO>(CByteIO(b, 0)), m_b(b) {}
    ~Owned() VN_DTOR_THROWS override { delete m_b; }
    byteEx* m_b;
  };
  CCsvParser p;
  p.Attach(CRefPtr<TDataSource>(new Owned(buf)), ',', '"', "\n");
  k.ImportCsv(p, subkeys, overwrite);
}

// Imports INI text into k, with subkeys, overwriting, "\n" between lines.
inline void ImportIniText(Vorn::CFakeRegistry& k, const std::string& text) {
  using namespace Vorn;
  byteEx buf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  CByteIO io(&buf, 0);
  CGenericSeekableSource<CByteIO> src(io);
  k.ImportIni(src, true, true, "\n");
}

// An image written field by field, as a file of another build may hold it:
// names as given and in the order given, twins included; dword values; a
// last-write time of 0 written as void.
typedef std::vector<std::pair<std::string, uint32_t>> ImgValues;
typedef std::vector<std::pair<std::string, Vorn::byteEx>> ImgSubkeys;
inline void PutU32(Vorn::byteEx& b, uint32_t v) {
  b.append(reinterpret_cast<const unsigned char*>(&v), 4);
}
inline void PutName(Vorn::byteEx& b, const std::string& name) {
  b.push_back(0x0A);
  PutU32(b, uint32_t(name.size()));
  b.append(reinterpret_cast<const unsigned char*>(name.data()), name.size());
}
inline Vorn::byteEx ImageOf(const ImgValues& values, const ImgSubkeys& subkeys, int64_t time = 0) {
  Vorn::byteEx b = Bytes({0x46, 0x52, 0x84});
  PutU32(b, uint32_t(values.size()));
  b.push_back(time ? 0x05 : 0x00);
  if (time) b.append(reinterpret_cast<const unsigned char*>(&time), 8);
  for (auto& v : values) {
    PutName(b, v.first);
    b.append(Bytes({0x8A, 4, 0x03}));
    PutU32(b, v.second);
  }
  b.push_back(0x84);
  PutU32(b, uint32_t(subkeys.size()));
  for (auto& s : subkeys) {
    PutName(b, s.first);
    if (s.second.empty()) {
      b.push_back(0x00);
      continue;
    }
    b.push_back(0x0C);
    PutU32(b, uint32_t(s.second.size()));
    b.append(s.second);
  }
  return b;
}

// Runs body in a child as uid and gid 65534 whose only other group is
// group (a gid no user need have): its return value, 90 when the switch
// fails. Needs root.
template <class F>
int AsMemberOf(gid_t group, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(1, &group) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
      rc = 92;
    }
    _exit(rc);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -3;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs body in a child as the user nobody (65534, in no other group): its
// return value, -2 without such a user, 90 when the switch fails.
template <class F>
int AsNobody(F body) {
  if (!getpwnam("nobody")) return -2;
  return AsMemberOf(65534, body);
}

// What can be read of p, never a throw: a /proc file of a process that
// ends meanwhile fails its read (ESRCH), and a test must still end its
// children.
inline std::string FileBytes(const std::string& p) {
  std::string out;
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

// Where the backups of saves in place are kept besides the file's folder,
// and the start of the names of one file's backups: its device, inode and
// birth time (a file made later on a freed inode is born later).
const char kBackupDir[] = "/var/tmp/";
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  bool born = false;
  int64_t sec = 0;
  uint32_t nsec = 0;
};
inline bool IdentityOf(const std::string& path, FileIdentity& id) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.born = (sx.stx_mask & STATX_BTIME) != 0;
  id.sec = sx.stx_btime.tv_sec;
  id.nsec = sx.stx_btime.tv_nsec;
  return true;
}
inline std::string BackupPrefix(const FileIdentity& id) {
  std::string p = ".registry-backup-" + std::to_string(id.dev) + "-" + std::to_string(id.ino);
  if (id.born) {
    char ns[16];
    snprintf(ns, sizeof ns, ".%09u", unsigned(id.nsec));
    p += "-" + std::to_string(id.sec) + ns;
  }
  return p + ".";
}
inline std::string BackupPrefix(const std::string& path) {
  FileIdentity id;
  return IdentityOf(path, id) ? BackupPrefix(id) : std::string("/");
}

inline std::string FolderOfFile(const std::string& path) {
  char real[PATH_MAX];
  std::string r = realpath(path.c_str(), real) ? real : path;
  return r.substr(0, r.rfind('/') + 1);
}

// The files in the folders named whose names start with prefix (full names).
inline std::vector<std::string> FilesStartingWith(const std::vector<std::string>& dirs,
                                                  const std::string& prefix) {
  std::vector<std::string> r;
  for (const std::string& dir : dirs) {
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        r.push_back(dir + std::string(e->d_name));
    if (d) closedir(d);
  }
  return r;
}

// The backups kept for the file at path (full names): beside it and in
// /var/tmp.
inline std::vector<std::string> BackupsOf(const std::string& path) {
  return FilesStartingWith({FolderOfFile(path), kBackupDir}, BackupPrefix(path));
}

// /var/tmp here keeps what is put there after a process ends: it is no
// mount of its own and not volatile (judged more strictly than the library
// does, so a test that needs it skips rather than fails).
inline bool VarTmpIsShared() {
  struct statfs fs;
  if (statfs(kBackupDir, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
    return false;
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(' '), b;
    for (int i = 0; i < 3 && a != std::string::npos; ++i) a = line.find(' ', a + 1);
    if (a == std::string::npos || (b = line.find(' ', a + 1)) == std::string::npos) return false;
    const std::string point = line.substr(a + 1, b - a - 1);
    if (point == "/var/tmp" || point == "/var") return false;
  }
  return true;
}

// The backup an Open's failure names; empty when none.
inline std::string NamedBackup(const std::string& msg) {
  size_t at = msg.find("old content kept in = ");
  if (at == std::string::npos) return std::string();
  return msg.substr(at + 22, msg.find('\n', at) - at - 22);
}

// A fresh folder per test, removed afterwards with every backup that saves
// of its files made in /var/tmp: of the files still there, of those whose
// backups beside them are still there, and of those a test tracked before
// it removed or replaced them.
class RegistryTmpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vnregXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    m_dir = tmpl;
  }
  void TearDown() override {
    FILE* f = popen(("find " + m_dir + " -xdev ! -type l").c_str(), "r");
    char line[PATH_MAX + 2];
    while (f && fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = 0;
      Track(line);
      // a backup beside a file names the file, also one the test removed
      const char* name = strrchr(line, '/');
      const size_t len = name ? strlen(++name) : 0;
      const size_t tail = 18;   // ".<13 random>.bak"
      if (len > tail && strncmp(name, ".registry-backup-", 17) == 0 &&
          strcmp(name + len - 4, ".bak") == 0)
        m_tracked.push_back(std::string(name, len - tail + 1));
    }
    if (f) pclose(f);
    for (const std::string& prefix : m_tracked)
      for (const std::string& b : FilesStartingWith({kBackupDir}, prefix)) unlink(b.c_str());
    (void)system(("rm -rf " + m_dir).c_str());
  }
  // A file whose backups in /var/tmp go at the end of the test.
  void Track(const std::string& path) {
    const std::string prefix = BackupPrefix(path);
    if (prefix != "/") m_tracked.push_back(prefix);
  }
  Vorn::stringEx P(const char* name) const { return Vorn::stringEx((m_dir + "/" + name).c_str()); }
  static std::string Read(const Vorn::stringEx& p) { return FileBytes(p.c_str()); }
  std::string m_dir;
  std::vector<std::string> m_tracked;
};

}  // namespace

#endif
