// File mapping and views.
#include "files_helpers.h"

#include <sys/mman.h>

#include <string>
#include <vector>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// Fixture giving each test a temporary folder that holds "f", two pages of 'a' bytes, plus the
// system page size that the tests use for lengths and page-aligned offsets.
class FileMap : public vnft::TempDir {
 protected:
  void SetUp() override {
    vnft::TempDir::SetUp();
    // The page size must be read before Put so that "f" spans exactly two pages; the 4096 default
    // below is replaced here.
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Put("f", std::string(page * 2, 'a'));
  }
  // True while addr is mapped in this process.
  static bool Mapped(void* addr) {
    unsigned char v;
    // mincore fails (ENOMEM) on an address with no mapping, so one byte is enough to tell whether
    // the page holding addr is still mapped.
    return mincore(addr, 1, &v) == 0;
  }
  size_t page = 4096;
};

// A shared writable view changes the file itself: after Flush, byte 1 reads back as 'Z' in "aZa".
// A second view then starts one page in.
TEST_F(FileMap, SharedViewWritesThroughAndFlushes) {
  CFileMapping m(Path("f").c_str(), PROT_READ | PROT_WRITE);
  int64_t off = 0;
  CFileMapping::CView v = m.MapView(off, page * 2, PROT_READ | PROT_WRITE, nullptr);
  static_cast<char*>(v.GetAddress())[1] = 'Z';
  v.Flush();
  EXPECT_EQ(Get("f").substr(0, 3), "aZa");
  // One page is the smallest nonzero aligned offset; the second page still holds only 'a' bytes.
  off = static_cast<int64_t>(page);
  CFileMapping::CView second = m.MapView(off, 10, PROT_READ, nullptr);
  EXPECT_EQ(static_cast<char*>(second.GetAddress())[0], 'a');
}

// A copy-on-write view keeps its writes private, so the file's first byte stays 'a' while the view
// reads 'Z'.
TEST_F(FileMap, CopyOnWriteLeavesTheFile) {
  CFileMapping m(stringEx(Path("f").c_str()), kMapCopyOnWrite);
  int64_t off = 0;
  CFileMapping::CView v = m.MapView(off, page, kMapCopyOnWrite, nullptr);
  static_cast<char*>(v.GetAddress())[0] = 'Z';
  EXPECT_EQ(Get("f")[0], 'a');
}

// Views are counted handles on one mapped region. The region stays mapped after its CFileMapping
// is destroyed and after the first handle is deleted. It is unmapped only when the last copy
// leaves the scope.
TEST_F(FileMap, ViewsAreCountedAndOutliveTheMapping) {
  void* addr;
  {
    CFileMapping::CView* keep;
    {
      const std::string p = Path("f");
      const std::wstring wide(p.begin(), p.end());
      CFileMapping m(wide.c_str(), 1);
      int64_t off = 0;
      // The view is put on the heap so that it outlives m's inner scope.
      keep = new CFileMapping::CView(m.MapView(off, page, PROT_READ, nullptr));
    }  // the mapping's descriptor is closed here
    addr = keep->GetAddress();
    EXPECT_EQ(static_cast<char*>(addr)[0], 'a');
    CFileMapping::CView copy(*keep);
    delete keep;
    EXPECT_TRUE(Mapped(addr));
    // Self-assignment and assignment from another copy of the same region must neither release the
    // region nor unmap it.
    copy = copy;  // itself: nothing changes
    CFileMapping::CView same(copy);
    copy = same;  // another copy of the same region
    EXPECT_TRUE(Mapped(addr));
  }
  EXPECT_FALSE(Mapped(addr));
}

// a and b map the same page separately. Assigning b to a drops a's only handle, which unmaps a's
// old address, and a then shares b's region.
TEST_F(FileMap, AssignmentUnmapsTheLastHandleOfTheOld) {
  CFileMapping m(Path("f").c_str(), PROT_READ);
  int64_t off = 0;
  CFileMapping::CView a = m.MapView(off, page, PROT_READ, nullptr);
  CFileMapping::CView b = m.MapView(off, page, PROT_READ, nullptr);
  void* oldAddr = a.GetAddress();
  a = b;
  EXPECT_FALSE(Mapped(oldAddr));
  EXPECT_EQ(a.GetAddress(), b.GetAddress());
}

TEST_F(FileMap, DescriptorFormsAndCreate) {
  int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  CFileMapping m(fd);
  // Closing the caller's descriptor does not end the mapping, and the view below still reads byte
  // 3 as 'a'.
  close(fd);  // the mapping holds its own duplicate
  int64_t off = 0;
  EXPECT_EQ(static_cast<char*>(m.MapView(off, 4, PROT_READ, nullptr).GetAddress())[3], 'a');

  // A negative descriptor fails construction; the message carries EBADF and its description.
  auto c = CatchExp<fmppExp>([&] { CFileMapping bad(-1); });
  EXPECT_EQ(c.code, 26);
  EXPECT_EQ(c.msg, "CFileMapping::CFileMapping - failed create file mapping\n"
                   "  error code = " + std::to_string(EBADF) + "\n"
                   "  error desc = invalid file descriptor");
  // Create from a CSysFile that was never opened fails with the same code.
  CSysFile closed;
  c = CatchExp<fmppExp>([&] { CFileMapping::Create(closed); });
  EXPECT_EQ(c.code, 26);

  CSysFile f;
  f.Open(stringEx(Path("f").c_str()), O_RDONLY, 0, kShareNone, 0, 0);
  // The mapping made from f stays usable after f is closed.
  CRefPtr<CFileMapping> shared = CFileMapping::Create(f);
  f.Close();
  off = 0;
  EXPECT_EQ(static_cast<char*>(shared->MapView(off, 1, PROT_READ, nullptr).GetAddress())[0], 'a');
}

TEST_F(FileMap, OpenAndViewFailures) {
  auto c = CatchExp<fmppExp>([&] { CFileMapping m(Path("missing").c_str(), 1); });
  EXPECT_EQ(c.code, 25);
  // Only the part of the message before the first "@ " is compared.
  EXPECT_EQ(c.msg.substr(0, c.msg.find("@ ")),
            "CFileMapping::CFileMapping - error open file mapping\n"
            "  file path = " + Path("missing") + "\n");

  CFileMapping m(Path("f").c_str(), 1);
  // Offset 1 makes mmap fail with EINVAL; the message lists every argument passed.
  int64_t off = 1;  // not page aligned
  c = CatchExp<fmppExp>([&] { m.MapView(off, 10, kMapCopyOnWrite, nullptr); });
  EXPECT_EQ(c.code, 27);
  EXPECT_EQ(c.msg, "SetupMapView - failed create file view\n"
                   "  size        = 10\n"
                   "  address arg = (nil)\n"
                   "  protection  = 0x3\n"
                   "  flags       = 0x2\n"
                   "  error code  = " + std::to_string(EINVAL) + "\n"
                   "  error desc  = invalid size, address, or flags argument");
  off = 0;
  // A zero length fails as well; only the protection and flags lines are checked.
  c = CatchExp<fmppExp>([&] { m.MapView(off, 0, 0, nullptr); });
  EXPECT_EQ(c.code, 27);
  EXPECT_NE(c.msg.find("  protection  = 0\n  flags       = 0x1\n"), std::string::npos);
  // Opened read-only: a writable shared view is refused.
  c = CatchExp<fmppExp>([&] { m.MapView(off, 10, PROT_READ | PROT_WRITE, nullptr); });
  EXPECT_NE(c.msg.find("access denied"), std::string::npos);
}

// Opening a FIFO to map it never waits for its other end; no view of it is
// made. Each open runs in a child bounded by an alarm.
TEST_F(FileMap, AFifoIsNeverWaitedFor) {
  std::vector<pid_t> kids;
  const int accesses[] = {PROT_READ, PROT_WRITE};
  // Buffered output is flushed before fork so that each child does not write it a second time.
  fflush(nullptr);
  for (int access : accesses) {
    // one FIFO for each, so that the two opens do not meet
    const std::string fifo = Path("fifo" + std::to_string(access));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = fork();
    // The child exits 0 only when the constructor or MapView throws fmppExp, and 1 when both
    // succeed. If an open blocks, SIGALRM kills it, so it does not exit normally.
    if (pid == 0) {
      alarm(30);  // a hang ends the child, not the test run
      try {
        CFileMapping m(fifo.c_str(), access);
        int64_t off = 0;
        m.MapView(off, 1, access, nullptr);
      } catch (const fmppExp&) {
        _exit(0);
      }
      _exit(1);
    }
    kids.push_back(pid);
  }
  // kids holds the children in the order of accesses, so kids[i] and accesses[i] belong together.
  for (size_t i = 0; i < kids.size(); ++i) {
    int st = 0;
    ASSERT_EQ(waitpid(kids[i], &st, 0), kids[i]);
    EXPECT_TRUE(WIFEXITED(st)) << "access " << accesses[i] << ": hung";
    if (WIFEXITED(st)) {
      EXPECT_EQ(WEXITSTATUS(st), 0) << "access " << accesses[i];
    }
  }
}

TEST_F(FileMap, WriteOnlyMappingCannotName) {
  // A write-only mapping cannot report its file name and throws "access denied".
  CFileMapping w(Path("f").c_str(), PROT_WRITE);
  auto c = CatchExp<fmppExp>([&] { w.GetFileName(); });
  EXPECT_EQ(c.code, 27);
  EXPECT_NE(c.msg.find("access denied"), std::string::npos);
}

TEST_F(FileMap, FileNameFromTheMapListing) {
  CFileMapping m(Path("f").c_str(), PROT_READ);
  EXPECT_EQ(S(m.GetFileName()), Path("f"));
}

}  // namespace
