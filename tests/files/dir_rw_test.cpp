// CDir::ReadFile / CDir::WriteFile.
#include <sys/mount.h>

#include "files_helpers.h"
#include "test_support.h"

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// Gives errno values as decimal text, so the expected messages can hold the same number the code
// under test prints.
std::string Num(long v) { return std::to_string(v); }

// Each test works in a temporary folder from vnft::TempDir. P turns a name in that folder into the
// stringEx path CDir takes, and ShareConflict builds the exact message expected when a share lock
// held elsewhere blocks the open.
class WholeFile : public vnft::TempDir {
 protected:
  stringEx P(const std::string& name) const { return stringEx(Path(name).c_str()); }
  // mode is "shared" when a read is blocked and "exclusive" when a write is. The code is
  // EWOULDBLOCK, the result of a lock attempt that does not wait.
  std::string ShareConflict(const std::string& name, const char* mode) const {
    return "SetShareMode - failed set file sharing mode\n"
           "  file path    = " + Path(name) + "\n"
           "  sharing mode = " + mode + "\n"
           "  error code   = " + Num(EWOULDBLOCK) + "\n"
           "  error desc   = sharing mode conflict";
  }
};

// Copies the content by its size, so embedded zeros and 0xff bytes survive the comparison.
std::string Bytes(const byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST_F(WholeFile, RoundTripsInEveryUnit) {
  // The length is given explicitly because the embedded zero would end the string if it were read
  // as a C string.
  std::string bin("a\0b\xff\n", 5);
  CDir::WriteFile(P("b"), byteEx(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()));
  byteEx b;
  CDir::ReadFile(P("b"), b);
  EXPECT_EQ(Bytes(b), bin);
  // Reads index size, one past the content, so this checks that ReadFile stores a zero after the
  // bytes.
  EXPECT_EQ(b.data()[b.size()], 0);  // a zero after the bytes, for text views

  CDir::WriteFile(P("n"), stringEx("narrow text"));
  stringEx n;
  CDir::ReadFile(P("n"), n);
  EXPECT_EQ(S(n), "narrow text");
  EXPECT_TRUE(n.has_terminator());

  const wstringEx w(L"wide \x263A\x1F600");
  CDir::WriteFile(P("w"), w);
  // The string has 7 units ("wide " is 5, plus two characters), so the file holds 28 bytes: each
  // unit is written as 4 raw bytes.
  EXPECT_EQ(Get("w").size(), w.size() * 4);
  wstringEx back;
  CDir::ReadFile(P("w"), back);
  EXPECT_TRUE(back == w);

  // A partial unit at the end is not part of the wide result.
  Put("w7", "ABCDEFG");
  // back is reused, so this also shows ReadFile replaces earlier content. 7 bytes give one whole
  // 4-byte unit, and the last 3 bytes are dropped.
  CDir::ReadFile(P("w7"), back);
  ASSERT_EQ(back.size(), 1u);
  // The bytes 'A','B','C','D' (0x41 to 0x44), read as one little-endian 32-bit unit.
  EXPECT_EQ(static_cast<uint32_t>(back[0]), 0x44434241u);
}

TEST_F(WholeFile, ReplaceAppendCreateAndEmpty) {
  Put("f", "a much longer old content");
  ASSERT_EQ(chmod(Path("f").c_str(), 0640), 0);
  CDir::WriteFile(P("f"), stringEx("short"));
  EXPECT_EQ(Get("f"), "short");
  CDir::WriteFile(P("f"), stringEx(" more"), true, true);
  EXPECT_EQ(Get("f"), "short more");
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode

  mode_t old = umask(022);
  CDir::WriteFile(P("new"), stringEx("x"), false, true);  // append creates
  CDir::WriteFile(P("empty"), stringEx());
  umask(old);
  EXPECT_EQ(Get("new"), "x");
  ASSERT_EQ(stat(Path("empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Writing empty content to an existing file truncates it to zero bytes.
  CDir::WriteFile(P("f"), stringEx());
  EXPECT_EQ(Get("f"), "");

  // Filled beforehand, so the check proves that reading an empty file clears the output.
  stringEx s("stale");
  CDir::ReadFile(P("empty"), s);
  EXPECT_TRUE(s.empty());
}

// A missing file is made only anew: a link that leads nowhere is refused,
// never created through; a link to a file is the caller's name for it.
TEST_F(WholeFile, WriteNeverCreatesAFileThroughALink) {
  // The link points to "made", which does not exist.
  ASSERT_EQ(symlink(Path("made").c_str(), Path("ln").c_str()), 0);
  // Both replacing and appending must refuse the dangling link.
  for (bool append : {false, true}) {
    EXPECT_EQ(CatchExp<sysfileExp>([&] { CDir::WriteFile(P("ln"), stringEx("x"), false, append); })
                  .code,
              4)
        << append;
    struct stat st;
    // lstat failing proves that nothing appeared at the link's target.
    EXPECT_NE(lstat(Path("made").c_str(), &st), 0) << append;
  }
  Put("real", "old");
  // The relative target "real" is resolved against the link's own folder.
  ASSERT_EQ(symlink("real", Path("toreal").c_str()), 0);
  CDir::WriteFile(P("toreal"), stringEx("new"));
  EXPECT_EQ(Get("real"), "new");
}

TEST_F(WholeFile, HardLinksKeepSharingTheFile) {
  Put("a", "old");
  ASSERT_EQ(link(Path("a").c_str(), Path("b").c_str()), 0);
  struct stat before, after;
  // The inode is recorded first. The same inode and a link count of 2 afterwards show the file was
  // rewritten in place, not replaced by a new file under the name.
  ASSERT_EQ(stat(Path("a").c_str(), &before), 0);
  CDir::WriteFile(P("a"), stringEx("new and longer"));
  ASSERT_EQ(stat(Path("b").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(Get("b"), "new and longer");
}

TEST_F(WholeFile, EmptyPathAndMissingFile) {
  // Prefilled, so the test checks that ReadFile clears its output even when it fails.
  byteEx b(reinterpret_cast<const unsigned char*>("old"), 3);
  auto r = CatchExp<dirExp>([&] { CDir::ReadFile(stringEx(), b); });
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.msg, "CDir::ReadFile - read what ?");
  EXPECT_TRUE(b.empty());
  r = CatchExp<dirExp>([&] { CDir::WriteFile(stringEx(), b); });
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.msg, "CDir::WriteFile - write what ?");

  b = byteEx(reinterpret_cast<const unsigned char*>("old"), 3);
  auto s = CatchExp<sysfileExp>([&] { CDir::ReadFile(P("missing"), b); });
  EXPECT_EQ(s.code, 4);
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(s.msg.rfind("PosixOpenFile - failed open specified file\n", 0), 0u);
  EXPECT_TRUE(b.empty());
  // Callers catch the file-level group.
  EXPECT_EQ(CatchExp<fileExp>([&] { CDir::ReadFile(P("missing"), b); }).code, 4);
}

TEST_F(WholeFile, ShareLocksOfOtherHoldersFailAtOnce) {
  Put("f", "original");
  {
    vnft::FlockHolder holder(Path("f"), true);
    if (!holder.ready()) GTEST_SKIP() << "the flock command could not hold a lock";
    byteEx b;
    auto r = CatchExp<sysfileExp>([&] { CDir::ReadFile(P("f"), b); });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.msg, ShareConflict("f", "shared"));
  }
  {
    vnft::FlockHolder holder(Path("f"), false);
    ASSERT_TRUE(holder.ready());
    auto r = CatchExp<sysfileExp>([&] { CDir::WriteFile(P("f"), stringEx("x")); });
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.msg, ShareConflict("f", "exclusive"));
    // The refused write leaves the old content untouched.
    EXPECT_EQ(Get("f"), "original");
    stringEx s;
    CDir::ReadFile(P("f"), s);  // readers share
    EXPECT_EQ(S(s), "original");
  }
  // The same within one process: a second open conflicts.
  CSysFile writer;
  // writer stays open to the end of the test, so a second open in this same process meets its
  // exclusive share mode.
  writer.Open(P("f"), O_WRONLY, 0, kShareExclusive, 0666, 0);
  stringEx s;
  EXPECT_EQ(CatchExp<sysfileExp>([&] { CDir::ReadFile(P("f"), s); }).code, 4);
}

TEST_F(WholeFile, OnlyRegularFilesAndNoWaitOnFifos) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // If an open of the FIFO blocked, SIGALRM would end the run instead of letting it hang.
  alarm(20);  // a hang would end the test run
  byteEx b;
  auto r = CatchExp<sysfileExp>([&] { CDir::ReadFile(P("fifo"), b); });
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.msg, "CSysFile::Read - failed reading file\n"
                   "  file path  = " + Path("fifo") + "\n"
                   "  error desc = not a regular file: only regular files are read whole");
  // Writing a FIFO without a reader fails at the open instead of waiting.
  r = CatchExp<sysfileExp>([&] { CDir::WriteFile(P("fifo"), stringEx("x")); });
  EXPECT_EQ(r.code, 4);
  // ENXIO is the POSIX result of a non-blocking write-only open of a FIFO that has no reader.
  EXPECT_NE(r.msg.find("  error code = " + Num(ENXIO)), std::string::npos);
  alarm(0);

  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  EXPECT_EQ(CatchExp<sysfileExp>([&] { CDir::ReadFile(P("d"), b); }).code, 7);
  // /dev/null opens, but it is not a regular file, so the write step refuses it with code 9.
  r = CatchExp<sysfileExp>([&] { CDir::WriteFile(stringEx("/dev/null"), stringEx("x")); });
  EXPECT_EQ(r.code, 9);
  EXPECT_NE(r.msg.find("not a regular file"), std::string::npos);
}

// A small file system that fills up: the old content survives a write that
// does not fit.
class FullFileSystem : public WholeFile {
 protected:
  // The mount point is made before the root check, so a skipped test still leaves its folder
  // inside the temporary tree.
  void SetUp() override {
    WholeFile::SetUp();
    mnt_ = Path("mnt");
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a size-limited tmpfs: " << strerror(errno);
    mounted_ = true;
  }
  // Unmounts before the base TearDown removes the folder that holds the mount point.
  void TearDown() override {
    if (mounted_ && umount(mnt_.c_str()) != 0) ADD_FAILURE() << "umount failed";
    WholeFile::TearDown();
  }
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, WriteThatDoesNotFitKeepsOldContent) {
  // 64 KiB of old content, which the failed writes below must leave intact.
  const std::string old(64 * 1024, 'o');
  Put("mnt/f", old);
  Put("mnt/link-target-check", "");
  // Fill what is left.
  {
    // Writes 4 KiB chunks until write fails, taking up all free space on the 256 KiB tmpfs.
    int fd = ::open((mnt_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  // 200 KiB is more than the 64 KiB the file already occupies, and there is no free space left for
  // the rest.
  std::string big(200 * 1024, 'n');
  auto r = CatchExp<sysfileExp>(
      [&] { CDir::WriteFile(P("mnt/f"), stringEx(big.c_str(), big.size())); });
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.msg, "CSysFile::Write - failed writing file\n"
                   "  file path  = " + mnt_ + "/f\n"
                   "  error code = " + Num(ENOSPC) + "\n"
                   "  error desc = there was no free space remaining on the device containing "
                   "the file");
  EXPECT_TRUE(Get("mnt/f") == old);
  r = CatchExp<sysfileExp>(
      [&] { CDir::WriteFile(P("mnt/f"), stringEx(big.c_str(), big.size()), false, true); });
  EXPECT_EQ(r.code, 9);
  EXPECT_TRUE(Get("mnt/f") == old);

  // What fits in the file's own room is written.
  CDir::WriteFile(P("mnt/f"), stringEx("fits"));
  EXPECT_EQ(Get("mnt/f"), "fits");
}

// Multi-GiB files prove the read and write loops (read(2) and write(2) move
// at most 0x7ffff000 bytes per call). Opt-in: VN_TEST_BIG_FILES=1.
TEST_F(WholeFile, ThreeGiBRoundTrip) {
  const char* on = getenv("VN_TEST_BIG_FILES");
  if (!on || strcmp(on, "1") != 0) GTEST_SKIP() << "set VN_TEST_BIG_FILES=1 (needs ~7 GiB RAM+disk)";
  // 3 GiB plus an odd tail, above the per-call limit, so the loops need several calls and a short
  // last one.
  const size_t size = (size_t(3) << 30) + 12345;
  byteEx data;
  data.alloc(size);
  unsigned char* p = data.get_buffer();
  // One marker byte per 4 KiB page holds the low 8 bits of the page index; for example, i = 8192
  // stores 2.
  for (size_t i = 0; i < size; i += 4096) p[i] = static_cast<unsigned char>(i >> 12);
  // Marks the last byte, so a dropped tail would show in the comparison.
  p[size - 1] = 0x5a;
  // The buffer was filled directly, so the size is set afterwards.
  data.set_size(size);
  CDir::WriteFile(P("big"), data);
  struct stat st;
  ASSERT_EQ(stat(Path("big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), size);
  byteEx back;
  CDir::ReadFile(P("big"), back);
  ASSERT_EQ(back.size(), size);
  EXPECT_EQ(memcmp(back.data(), data.data(), size), 0);
}

// No room for a file's content is memory running out, not a fault of the
// file: the caller gets std::bad_alloc (and can say so), in every unit.
TEST_F(WholeFile, NoRoomForTheContentIsBadAlloc) {
  if (vntest::kSanitized)
    GTEST_SKIP() << "an address-space limit cannot work under the sanitizers";
  // A 64 MiB file, larger than the small memory limit used below.
  const size_t size = size_t(64) << 20;
  CDir::WriteFile(P("f"), byteEx(size, 'a'));
  // Runs one ReadFile (0 for bytes, 1 for narrow text, 2 for wide text) under an address-space
  // limit of room bytes and returns how it ended.
  auto read = [&](size_t room, int unit) {
    return vntest::UnderLimit(room, [&] {
      byteEx b;
      stringEx n;
      wstringEx w;
      if (unit == 0) CDir::ReadFile(P("f"), b);
      if (unit == 1) CDir::ReadFile(P("f"), n);
      if (unit == 2) CDir::ReadFile(P("f"), w);
    });
  };
  for (int unit = 0; unit < 3; ++unit)
    EXPECT_EQ(int(vntest::kBadAlloc), read(size_t(8) << 20, unit)) << "unit " << unit;
  // 256 MiB is enough room, so the byte read returns normally; this shows the limit, not the file,
  // caused the failures above.
  EXPECT_EQ(int(vntest::kReturned), read(size_t(256) << 20, 0));
}

}  // namespace
