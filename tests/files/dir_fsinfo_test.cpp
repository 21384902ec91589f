// File-system figures and the mount table.
#include "files_helpers.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

class FsInfo : public vnft::TempDir {};

TEST_F(FsInfo, SpaceAndTopologyMatchStatvfs) {
  struct statvfs st;
  // statvfs on the same folder gives the reference figures that the CDir results are checked
  // against.
  ASSERT_EQ(statvfs(dir_.c_str(), &st), 0);
  uint64_t avail = 0, total = 0;
  CDir::GetSpaceInfo(stringEx(dir_.c_str()), avail, total);
  // Total space is the block count times the fragment size, not times f_bsize: for example, 1000
  // blocks of 4096 bytes give 4,096,000.
  EXPECT_EQ(total, uint64_t(st.f_blocks) * st.f_frsize);
  EXPECT_GT(total, 0u);
  // Available space can be below the total because of used or reserved blocks, but it never
  // exceeds it.
  EXPECT_LE(avail, total);
  uint32_t frag = 0, block = 0;
  // The flag starts as true, so a false result shows that the call wrote it for a writable folder.
  bool ro = true;
  CDir::GetStorageTopology(stringEx(dir_.c_str()), frag, block, &ro);
  EXPECT_EQ(frag, st.f_frsize);
  EXPECT_EQ(block, st.f_bsize);
  EXPECT_FALSE(ro);
  frag = block = 0;
  // With the read-only pointer left out, the sizes are still filled in.
  CDir::GetStorageTopology(stringEx(dir_.c_str()), frag, block);  // no flag output
  EXPECT_EQ(frag, st.f_frsize);
}

TEST_F(FsInfo, MissingPath) {
  // Odd seed values show that a failing call leaves both outputs as they were.
  uint64_t avail = 7, total = 9;
  auto c = CatchExp<dirExp>(
      [&] { CDir::GetSpaceInfo(stringEx(Path("missing").c_str()), avail, total); });
  // Code 21 wraps the stat failure under an "@ " line; error code 2 is ENOENT.
  EXPECT_EQ(c.code, 21);
  EXPECT_EQ(c.msg,
            "CDir::GetSpaceInfo - failed retrieve space info\n"
            "@ PosixStat - failed retrive the status of giving path\n"
            "  path       = " + Path("missing") + "\n"
            "  error code = 2\n"
            "  error desc = path does not exists");
  EXPECT_EQ(avail, 7u);
  EXPECT_EQ(total, 9u);
  uint32_t a = 1, b = 2;
  c = CatchExp<dirExp>(
      [&] { CDir::GetStorageTopology(stringEx(Path("missing").c_str()), a, b); });
  // Only the first line, before the wrapped cause, is compared.
  EXPECT_EQ(c.msg.substr(0, c.msg.find('\n')),
            "CDir::GetStorageTopology - failed retrieve storage's topology info");
}

TEST(MountText, FileAndCommandForms) {
  std::vector<CDir::MountEntry> l;
  // The file text mixes an empty line, a one-field line, tabs and leading blanks, an octal \040
  // escape and a last line of two fields with no newline.
  const char* file =
      "/dev/ada0p2 / ufs rw 1 1\n"
      "\n"
      "   lonely   \n"
      "\t tmpfs\t\t/run/x\\040y   tmpfs rw 0 0  \n"
      "proc /proc";
  // false selects the mount-file form: the empty line and the "lonely" line give no entry, and the
  // other three do.
  EXPECT_EQ(IMPL::ParseMountText(file, false, l), 3u);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(S(l[0].m_strMountPoint), "/");
  EXPECT_EQ(S(l[0].m_strDevice), "/dev/ada0p2");
  EXPECT_TRUE(l[0].m_strExtra.empty());
  // The \040 escape is decoded to a space, and every mount point gets a final "/".
  EXPECT_EQ(S(l[1].m_strMountPoint), "/run/x y/");
  EXPECT_EQ(S(l[1].m_strDevice), "tmpfs");
  EXPECT_EQ(S(l[2].m_strMountPoint), "/proc/");

  l.clear();
  // true selects the "device on point (options)" form that the mount command prints.
  EXPECT_EQ(IMPL::ParseMountText("/dev/ada0p2 on /usr/home (ufs, local)\n", true, l), 1u);
  EXPECT_EQ(S(l[0].m_strMountPoint), "/usr/home/");
  EXPECT_EQ(S(l[0].m_strDevice), "/dev/ada0p2");
}

TEST(MountTable, ListsTheRootAndEmptiesTheListFirst) {
  // The list starts with three entries, so a size equal to the count shows that it was emptied
  // before filling.
  std::vector<CDir::MountEntry> l(3);
  const uint32_t n = CDir::GetMountPoints(l);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(l.size(), n);
  bool root = false;
  for (const auto& e : l) {
    EXPECT_EQ(e.m_strMountPoint[e.m_strMountPoint.size() - 1], '/');
    root = root || S(e.m_strMountPoint) == "/";
  }
  EXPECT_TRUE(root);
}

TEST(MountTable, CommandFormFromTheMountCommand) {
  // The test is skipped unless a mount command is executable at one of the two usual paths.
  if (access("/bin/mount", X_OK) != 0 && access("/usr/bin/mount", X_OK) != 0)
    GTEST_SKIP() << "no mount command here";
  stringEx text;
  IMPL::ReadMountCommand(text);
  std::vector<CDir::MountEntry> l;
  ASSERT_GT(IMPL::ParseMountText(text, true, l), 0u);
  bool root = false;
  for (const auto& e : l) root = root || S(e.m_strMountPoint) == "/";
  EXPECT_TRUE(root) << S(text);
}

TEST(MountTable, ReadMountFileEmptiesOnFailure) {
  byteEx scratch;
  stringEx text("old");
  // A table that cannot be read leaves the text empty, whatever it held before.
  CDir::ReadMountFile(scratch, text, "/no/such/table");
  EXPECT_TRUE(text.empty());
  text = "x";
  CDir::ReadMountFile(scratch, text, "/proc/self/mounts");
  // After a successful read the old "x" is still first, so the table's text is appended to what
  // was there.
  EXPECT_EQ(text[0], 'x');
  EXPECT_GT(text.size(), 10u);
}

TEST_F(FsInfo, NewMountIsListedAndReadOnlyIsSeen) {
  ASSERT_EQ(mkdir(Path("mnt").c_str(), 0755), 0);
  // Mounting needs privilege, so the test is skipped where it fails; MS_RDONLY lets the read-only
  // flag be checked.
  if (mount("vntest", Path("mnt").c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  std::vector<CDir::MountEntry> l;
  CDir::GetMountPoints(l);
  bool found = false;
  for (const auto& e : l)
    found = found || (S(e.m_strMountPoint) == Path("mnt") + "/" && S(e.m_strDevice) == "vntest");
  uint32_t a, b;
  bool ro = false;
  CDir::GetStorageTopology(stringEx(Path("mnt").c_str()), a, b, &ro);
  umount(Path("mnt").c_str());
  EXPECT_TRUE(found);
  EXPECT_TRUE(ro);
}

}  // namespace
