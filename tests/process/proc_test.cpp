/*
 * Tests of the process module's /proc readers and link resolution: ReadProcFile reading whole
 * files into text or bytes, ParseMapsLine and ReadProcMap turning maps lines into address ranges
 * with paths, ProcFilePath naming per-process files, PosixReadLink resolving symbolic links, and
 * the calls that report the caller's own command line and image. The tests build their own input
 * (temporary files, links, folders) or read the running test's own /proc entries, and compare the
 * library's answers with independent reads such as readlink of /proc/self/exe. The
 * ReadLinkElsewhere fixture changes the working folder and PATH, which the whole process shares,
 * and puts both back in TearDown so later tests see them unchanged.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "files/files.h"
#include "misc/misc.h"
#include "test_support.h"
#include "process/process.h"
#include "process/process_impl.h"

using namespace Vorn;

namespace {
using vntest::S;
using vntest::Tmp;
using vntest::W;
using vntest::WriteBytes;

// The running binary's path read without the library, so the library's answers can be checked
// against it; empty when readlink fails.
std::string SelfExe() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the returned length n, and reading
  // at most PATH_MAX leaves buf a spare byte.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

TEST(ProcFiles, WholeFilesAroundTheStartSize) {
  // The sizes sit around the 1024 passed to ReadProcFile below: empty, one under, exactly equal,
  // and several times larger, where the whole file must still come back.
  for (size_t size : {size_t(0), size_t(1023), size_t(1024), size_t(5000)}) {
    const std::string path = Tmp("vn_proc_file.bin");
    std::string bytes(size, 'x');
    // Varied bytes, including a NUL at i = 0, so the text form must keep embedded zeros rather
    // than stop at the first one.
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7);
    WriteBytes(path, bytes);
    // Starts as "old" so the comparison shows the result replaces earlier content instead of
    // adding to it.
    stringEx text("old");
    ReadProcFile(text, stringEx(path.c_str()), 1024);
    EXPECT_EQ(bytes, S(text)) << size;
    // A non-empty result must also carry the terminator that has_terminator checks for.
    EXPECT_TRUE(text.empty() || text.has_terminator());
    byteEx raw;
    ReadProcFile(raw, stringEx(path.c_str()), 1024);
    ASSERT_EQ(size, raw.size());
    EXPECT_EQ(0, std::memcmp(raw.data(), bytes.data(), size));
    unlink(path.c_str());
  }
}

TEST(ProcFiles, LinuxProcFilesNeedSeveralReads) {
  // /proc hands a page per read; the map of a test process is larger
  stringEx maps;
  ReadProcFile(maps, stringEx("/proc/self/maps"), 24576);
  // More than 4096 bytes can only come back if the reader kept reading past the first page.
  EXPECT_GT(maps.size(), 4096u);
  // A newline as the last byte shows the read stopped at the file's end, not in the middle of a
  // line.
  EXPECT_EQ('\n', maps[maps.size() - 1]);
}

TEST(ProcFiles, Refusals) {
  stringEx out;
  try {
    // A size one above 2^27 is refused as fileExp with code 7, while the missing file below
    // surfaces as sysfileExp with code 4: the two failures differ in type as well as code.
    ReadProcFile(out, stringEx("/proc/self/status"), 134217729);
    FAIL();
  } catch (const fileExp& e) {
    EXPECT_EQ(7u, e.m_nCode);
    EXPECT_EQ("ReadProcFile - failed read specified proc file\n  size too big\n"
              "  buffer size = 134217729\n  file path   = /proc/self/status",
              S(e.m_strMsg));
  }
  try {
    ReadProcFile(out, stringEx("/no/such/vn/file"), 16);
    FAIL();
  } catch (const sysfileExp& e) {
    EXPECT_EQ(4u, e.m_nCode);
  }
}

// Fields are hex start-end, permissions, offset, device, inode, then the path, kept whole with its
// spaces and any " (deleted)" suffix; a bracketed name, a line with no path and an empty line are
// dropped. For example "00400000-00452000" gives start 0x400000 and end 0x452000.
TEST(ProcMaps, LinesWithAPathOnly) {
  const struct {
    const char* line;
    bool kept;
    uint64_t start, end;
    const char* path;
  } cases[] = {
      {"7f0000001000-7f0000002000 r-xp 00000000 08:01 1234   /usr/lib/libc.so.6", true,
       0x7f0000001000ull, 0x7f0000002000ull, "/usr/lib/libc.so.6"},
      {"00400000-00452000 r--p 00000000 08:01 99 /tmp/a b/prog (deleted)", true, 0x400000,
       0x452000, "/tmp/a b/prog (deleted)"},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0                          [stack]", false, 0, 0, ""},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    uint64_t s = 0, e = 0;
    stringEx p;
    EXPECT_EQ(c.kept, IMPL::ParseMapsLine(stringEx(c.line), s, e, p)) << c.line;
    // The out-values of a dropped line are not checked.
    if (!c.kept) continue;
    EXPECT_EQ(c.start, s);
    EXPECT_EQ(c.end, e);
    EXPECT_EQ(c.path, S(p));
  }
}

TEST(ProcMaps, OwnMap) {
  // Three placeholder entries: if ReadProcMap added to the vector instead of replacing it, maps
  // would end up three longer than other and the size check below would fail.
  std::vector<PROC_MAP_ENTRY> maps(3);
  // Pid 0 reads the caller's own map, the same "self" naming that ProcFilePath shows below.
  ReadProcMap(maps, 0);
  ASSERT_FALSE(maps.empty());
  bool exe = false;
  for (const PROC_MAP_ENTRY& m : maps) {
    EXPECT_LT(m.m_nStart, m.m_nEnd);
    // Every kept entry names a file path, matching ParseMapsLine's dropping of names such as
    // [stack].
    EXPECT_EQ('/', m.m_strPath[0]);
    if (S(m.m_strPath) == SelfExe()) exe = true;
  }
  EXPECT_TRUE(exe);
  std::vector<PROC_MAP_ENTRY> other;
  ReadProcMap(other, getpid());
  EXPECT_EQ(maps.size(), other.size());
  // A pid that names no process here: its map cannot be read, and the failure is a fileExp.
  EXPECT_THROW(ReadProcMap(other, 0x7FFFFFF0), fileExp);
}

TEST(ProcPaths, LinuxNames) {
  // Pid 0 becomes "self", "map" becomes "maps", "file" becomes "exe", and other kinds are used as
  // they are.
  EXPECT_EQ("/proc/self/maps", S(IMPL::ProcFilePath(0, "map")));
  EXPECT_EQ("/proc/12/exe", S(IMPL::ProcFilePath(12, "file")));
  EXPECT_EQ("/proc/12/status", S(IMPL::ProcFilePath(12, "status")));
  EXPECT_EQ("/proc/self/cmdline", S(IMPL::ProcFilePath(0, "cmdline")));
}

TEST(ReadLink, TargetsAndFailures) {
  const std::string dir = Tmp("vn_link_dir");
  mkdir(dir.c_str(), 0755);
  const std::string link = dir + "/l";
  // Removes a link left by an earlier run, so symlink below does not fail because the name exists.
  unlink(link.c_str());
  // The target holds "." and ".." parts; PosixReadLink must return the resolved "/usr/lib", not
  // the raw text.
  ASSERT_EQ(0, symlink("/usr/./bin/../lib", link.c_str()));
  stringEx target;
  PosixReadLink(target, stringEx(link.c_str()));
  EXPECT_EQ("/usr/lib", S(target));
  unlink(link.c_str());

  // Both failures share code 35 and the same first line; only the error description tells a
  // regular file from a missing path.
  const std::pair<const char*, std::string> failures[] = {
      {"/etc/passwd", "invalid resource type, or current usage is already higher than the limit"},
      {"/no/such/vn", "path does not exits"},
  };
  for (const auto& f : failures) {
    try {
      PosixReadLink(target, stringEx(f.first));
      FAIL() << f.first;
    } catch (const fileExp& e) {
      EXPECT_EQ(35u, e.m_nCode);
      const std::string m = S(e.m_strMsg);
      EXPECT_EQ(0u, m.find("PosixReadLink - failed retrieve the symbol link's origin path\n"
                           "  error code = ")) << m;
      EXPECT_NE(std::string::npos, m.find("  error desc = " + f.second)) << m;
    }
  }
  unlink(link.c_str());
  rmdir(dir.c_str());
}

// A temporary folder read from a working folder elsewhere, with PATH on a
// decoy folder: both restored afterwards, as they are the whole process's.
class ReadLinkElsewhere : public vntest::TempDir {
 protected:
  ReadLinkElsewhere() : vntest::TempDir("/tmp/vnreadlink.XXXXXX") {}
  // The working folder and PATH are saved before the base SetUp, so TearDown can restore them even
  // if a test changes them.
  void SetUp() override {
    char buf[PATH_MAX + 1];
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    cwd_ = buf;
    const char* p = getenv("PATH");
    hadPath_ = p != nullptr;
    if (p) path_ = p;
    vntest::TempDir::SetUp();
  }
  void TearDown() override {
    // An empty cwd_ means getcwd failed and SetUp returned before the base SetUp ran, so there is
    // nothing to restore or tear down.
    if (cwd_.empty()) return;
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot restore the working folder " << cwd_;
    if (hadPath_)
      setenv("PATH", path_.c_str(), 1);
    else
      unsetenv("PATH");
    vntest::TempDir::TearDown();
  }

 private:
  std::string cwd_, path_;
  // Tells an unset PATH apart from an empty one, so TearDown can unset it instead of leaving an
  // empty value.
  bool hadPath_ = false;
};

// A relative target is read from the folder holding the link, whatever the
// working folder and PATH hold, and whether or not it names anything.
TEST_F(ReadLinkElsewhere, ARelativeTargetIsReadFromTheLinksFolder) {
  char real[PATH_MAX + 1];
  // The expected results are built from d, so d must be the resolved form of the temporary folder,
  // which may itself be reached through a link.
  ASSERT_NE(nullptr, realpath(dir_.c_str(), real));
  const std::string d = real;  // what the working folder's paths start with
  for (const char* f : {"links", "links/sub", "other", "work", "work/deep", "work/deep/~", "decoy"})
    ASSERT_EQ(0, mkdir((d + "/" + f).c_str(), 0755)) << f;
  // the decoy on PATH holds a file of each target's name, the working
  // folder one of its own
  for (const char* f : {"links/tgt", "other/tgt2", "decoy/tgt", "decoy/tgt2", "decoy/missing",
                        "decoy/prog", "work/deep/here"})
    Put(f, "");
  // A link pointing at itself: any lookup through it fails, so the "looped" case must be answered
  // from the text alone.
  ASSERT_EQ(0, symlink("loop", (d + "/links/loop").c_str()));
  const struct {
    const char* link;    // made below the folder
    std::string text;    // its target
    const char* given;   // the path read, relative to the working folder; null: link's full path
    const char* result;  // below the folder
  } cases[] = {
      {"links/beside", "tgt", nullptr, "/links/tgt"},
      {"links/up", "../other/./tgt2", nullptr, "/other/tgt2"},
      {"links/dots", "./sub/../tgt", nullptr, "/links/tgt"},
      {"links/none", "missing", nullptr, "/links/missing"},
      {"links/here", "here", nullptr, "/links/here"},
      {"links/looped", "loop/prog", nullptr, "/links/loop/prog"},  // cannot be looked up
      {"links/absolute", d + "/other/./tgt2", nullptr, "/other/tgt2"},
      {"links/relative", "tgt", "../../links/relative", "/links/tgt"},
      {"work/deep/bare", "tgt", "bare", "/work/deep/tgt"},
      {"work/deep/~/home", "../tgt", "~/home", "/work/deep/tgt"},  // no home folder
  };
  for (const auto& c : cases)
    ASSERT_EQ(0, symlink(c.text.c_str(), (d + "/" + c.link).c_str())) << c.link;
  // Moved only after every link exists: from work/deep, "bare" names work/deep/bare and
  // "../../links/relative" reaches links/relative.
  ASSERT_EQ(0, chdir((d + "/work/deep").c_str()));
  ASSERT_EQ(0, setenv("PATH", (d + "/decoy").c_str(), 1));
  for (const auto& c : cases) {
    // Example: links/up holds "../other/./tgt2"; read from d/links it gives d/other/tgt2, not a
    // path under work/deep or on PATH.
    const std::string given = c.given ? c.given : d + "/" + c.link;
    // Starts as "old" so a result that kept the earlier value is caught.
    stringEx target("old");
    try {
      PosixReadLink(target, stringEx(given.c_str()));
      EXPECT_EQ(d + c.result, S(target)) << given << " -> " << c.text;
    } catch (const vnExp& e) {
      ADD_FAILURE() << given << " -> " << c.text << ": " << S(e.m_strMsg);
    }
  }
}

TEST(SelfInspection, CommandLineAndImage) {
  stringEx cmd;
  GetProcCmdLine(cmd);
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  // The library's command line equals the file with only its trailing NULs removed, so the NULs
  // between arguments are kept.
  EXPECT_EQ(raw, S(cmd));
  wstringEx wcmd;
  GetProcCmdLine(wcmd);
  EXPECT_EQ(raw, W(wcmd));

  // The argument is not used: a null pointer and an arbitrary text both yield the path of the
  // running binary.
  EXPECT_EQ(SelfExe(), S(GetSelfImagePath(static_cast<const char*>(nullptr))));
  EXPECT_EQ(SelfExe(), S(GetSelfImagePath(stringEx("ignored"))));
}
