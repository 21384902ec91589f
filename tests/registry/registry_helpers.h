// Shared helpers of the registry tests.
#ifndef VORN_TESTS_REGISTRY_HELPERS_H
#define VORN_TESTS_REGISTRY_HELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "csv/csv.h"
#include "registry/registry.h"
#include "serial/serial.h"
#include "test_support.h"

extern char** environ;

namespace {

using vntest::Bytes;

inline std::string Msg(const Vorn::regExp& e) { return e.m_strMsg.c_str(); }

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

// Runs body in a child as the user nobody: its return value, -2 without
// such a user, 90 when the switch fails.
template <class F>
int AsNobody(F body) {
  struct passwd* pw = getpwnam("nobody");
  if (!pw) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(90);
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
      rc = 92;
    }
    _exit(rc);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -3;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::string FileBytes(const std::string& p) {
  std::ifstream f(p.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Where the backups of saves in place are kept, and the start of the names
// of one file's backups there.
const char kBackupDir[] = "/var/tmp/";
inline std::string BackupPrefix(const struct stat& st) {
  return ".registry-backup-" + std::to_string(uint64_t(st.st_dev)) + "-" +
         std::to_string(uint64_t(st.st_ino)) + ".";
}

// The backups kept for the file at path (full names).
inline std::vector<std::string> BackupsOf(const std::string& path) {
  std::vector<std::string> r;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return r;
  const std::string prefix = BackupPrefix(st);
  DIR* d = opendir(kBackupDir);
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      r.push_back(kBackupDir + std::string(e->d_name));
  if (d) closedir(d);
  return r;
}

// The backup an Open's failure names; empty when none.
inline std::string NamedBackup(const std::string& msg) {
  size_t at = msg.find("old content kept in = ");
  if (at == std::string::npos) return std::string();
  return msg.substr(at + 22, msg.find('\n', at) - at - 22);
}

// Runs this test program under strace with opts (a later "-o" wins), only
// the test filter, with env added and its standard output dropped; the pid,
// or -1.
inline pid_t SpawnSelfUnderStrace(const std::vector<std::string>& opts, const std::string& filter,
                                  const std::vector<std::string>& env) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::vector<std::string> args = {"strace", "-f", "-qq", "-o", "/dev/null"};
  args.insert(args.end(), opts.begin(), opts.end());
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  // the leak check at exit can not run under a tracer
  std::vector<std::string> envs = env;
  envs.push_back("ASAN_OPTIONS=detect_leaks=0");
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      envs.back() = std::string(*e) + ":detect_leaks=0";
    else
      envs.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  // the helper's report stays out of the caller's
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "strace", &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

// strace runs here and injects faults and signals.
inline bool StraceInjects() {
  return system(
             "strace -qq -o /dev/null -e trace=close -e inject=close:error=EIO:when=1000 "
             "true >/dev/null 2>&1") == 0;
}

// A fresh folder per test, removed afterwards.
class RegistryTmpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vnregXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    m_dir = tmpl;
  }
  // with the backups kept for its files
  void TearDown() override {
    (void)system(("find " + m_dir + " -xdev -printf '%D-%i\\n' | while read f; do rm -f " +
                  kBackupDir + ".registry-backup-$f.*; done; rm -rf " + m_dir)
                     .c_str());
  }
  Vorn::stringEx P(const char* name) const { return Vorn::stringEx((m_dir + "/" + name).c_str()); }
  static std::string Read(const Vorn::stringEx& p) { return FileBytes(p.c_str()); }
  std::string m_dir;
};

}  // namespace

#endif
