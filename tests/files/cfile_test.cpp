// Counted stdio stream handle.
#include "files_helpers.h"

#include <locale.h>
#include <wchar.h>

#include <string>

using namespace Vorn;
using vnft::CatchExp;
using vnft::S;

namespace {

// Fixture on the temp-dir base; P turns a name relative to the test folder into the stringEx path
// that CCFile::Open takes.
class CFile : public vnft::TempDir {
 protected:
  stringEx P(const std::string& rel) const { return stringEx(Path(rel).c_str()); }
};

TEST_F(CFile, OpenFailureMessageAndClosedHandle) {
  CCFile f;
  // Opening a missing file throws cfileExp code 4, and the message lists the file name, the
  // opening mode and strerror of the errno.
  auto c = CatchExp<cfileExp>([&] { f.Open(P("missing"), "rb"); });
  EXPECT_EQ(c.code, 4);
  EXPECT_EQ(c.msg, "CCFile::Open - failed open file\n"
                   "  file name       : " + Path("missing") + "\n"
                   "  opening mode    : rb\n"
                   "  system error is : " + strerror(ENOENT));
  // A failed Open leaves the handle closed.
  EXPECT_FALSE(f.IsOpen());
  // An empty name fails the same way, with code 4 and a blank file name line.
  c = CatchExp<cfileExp>([&] { f.Open(stringEx(), stringEx("r")); });
  EXPECT_EQ(c.code, 4);
  EXPECT_NE(c.msg.find("  file name       : \n"), std::string::npos);
}

TEST_F(CFile, ReadsToTheEnd) {
  Put("f", std::string(100, 'x'));
  CCFile f;
  f.Open(P("f"), "rb");
  char buf[1024];
  // Read returns the count it read: 100 of the 1024 asked. The next Read returns 0 and sets end of
  // file.
  EXPECT_EQ(f.Read(buf, sizeof buf), 100u);
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
  EXPECT_TRUE(f.IsEof());
  // ClearError resets the end-of-file flag.
  f.ClearError();
  EXPECT_FALSE(f.IsEof());
}

TEST_F(CFile, CopiesShareTheStreamAndReopenLeavesThem) {
  Put("one", "1111");
  Put("two", "2222");
  CCFile a;
  a.Open(P("one"), "rb");
  // The copy shares a's stream. Reopening a gives a new stream to a only, so b still reads "1111".
  CCFile b(a);
  a.Open(P("two"), "rb");  // b keeps reading the first file
  EXPECT_EQ(b.GetChar(), '1');
  EXPECT_EQ(a.GetChar(), '2');
  // A failed open on the last handle of a stream closes it; the handle ends closed.
  auto c = CatchExp<cfileExp>([&] { b.Open(P("missing"), "rb"); });
  EXPECT_EQ(c.code, 4);
  EXPECT_FALSE(b.IsOpen());
}

TEST_F(CFile, CharactersAndPushBack) {
  Put("bytes", std::string("A\xff", 2));
  CCFile f;
  f.Open(P("bytes"), "rb");
  EXPECT_EQ(f.GetChar(), 'A');
  // GetChar hands back the byte as a signed char, so 0xFF reads as -1 just as the end would. Only
  // IsEof tells the two apart.
  EXPECT_EQ(f.GetChar(), -1);  // the byte 0xFF
  EXPECT_FALSE(f.IsEof());
  EXPECT_EQ(f.GetTChar(), -1);  // the end
  EXPECT_TRUE(f.IsEof());
  // A pushed-back byte is read again after end of file has been reached.
  f.UnGetChar(static_cast<char>(0x80));
  EXPECT_EQ(static_cast<unsigned char>(f.GetChar()), 0x80);
  // Pushing back -1 adds nothing, so the next read is the end again.
  f.UnGetChar(-1);  // nothing pushed, nothing thrown
  EXPECT_EQ(f.GetChar(), -1);
  EXPECT_TRUE(f.IsEof());
}

TEST_F(CFile, WritesPositionsAndLength) {
  CCFile f;
  f.Open(P("w"), "w+b");
  EXPECT_EQ(f.Write("hello", 5), 5u);
  EXPECT_EQ(f.Write("", 0), 0u);
  f.PutChar('!');
  f.PutTChar('?');
  // Flush sends the buffered bytes to the file before Get reads it from disk.
  f.Flush();
  EXPECT_EQ(Get("w"), "hello!?");
  f.SeekBegin(2);
  EXPECT_EQ(f.GetLength(), 7);
  // GetLength leaves the position where it was, here 2.
  EXPECT_EQ(f.GetCurrentPos(), 2);  // kept
  f.SeekCurrent(1);
  // Moving 1 on from position 2 reaches index 3 of "hello!?", which is 'l'.
  EXPECT_EQ(f.GetChar(), 'l');
  f.SeekEnd(-1);
  // One byte before the end of 7 is index 6, '?'.
  EXPECT_EQ(f.GetChar(), '?');
  f.LargeSeekBegin(4);
  EXPECT_EQ(f.LargeGetCurrentPos(), 4);
  EXPECT_EQ(f.GetChar(), 'o');
}

TEST_F(CFile, WideCharacters) {
  // The locale is saved so it can be put back, since wide I/O converts characters through
  // LC_CTYPE.
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  {
    CCFile f;
    const std::string p = Path("wide");
    f.Open(std::wstring(p.begin(), p.end()).c_str(), L"w+");
    f.PutWChar(L'\u00e9');
    f.SeekBegin(0);
    EXPECT_EQ(f.GetWChar(), static_cast<wint_t>(L'\u00e9'));
    // At the end GetWChar returns WEOF, and pushing back WEOF adds nothing.
    EXPECT_EQ(f.GetWChar(), WEOF);
    f.UnGetWChar(static_cast<wchar_t>(WEOF));
  }
  setlocale(LC_CTYPE, saved.c_str());
  // The handle closed at the end of the block, so the file holds the UTF-8 form of the character.
  EXPECT_EQ(Get("wide"), "\xc3\xa9");
}

TEST_F(CFile, SeekAndBufferFailures) {
  Put("f", "abc");
  CCFile f;
  f.Open(P("f"), "rb");
  auto c = CatchExp<cfileExp>([&] { f.SeekBegin(-1); });
  EXPECT_EQ(c.code, 13);
  EXPECT_EQ(c.msg, std::string("CCFile::SeekBegin - error occur when seeking\n"
                               "  position = -1\n"
                               "  system error is : ") + strerror(EINVAL));
  c = CatchExp<cfileExp>([&] { f.LargeSeekBegin(-1); });
  EXPECT_EQ(c.code, 13);
  EXPECT_EQ(c.msg, std::string("CCFile::LargeSeekBegin - failed set file position\n"
                               "  pos from begin of file = -1\n"
                               "  system error is        : ") + strerror(EINVAL));
  c = CatchExp<cfileExp>([&] { f.SetBufOption(12345, 10, nullptr); });
  EXPECT_EQ(c.code, 16);
  EXPECT_EQ(c.msg.substr(0, c.msg.find("  system")),
            "CCFile::SetBufOption - failed set buffer\n"
            "  mode            = 12345\n"
            "  buf size        = 10\n");
}

TEST_F(CFile, LengthOfAPipeFailsAtTheFirstStep) {
  // Opening a FIFO read-only waits for a writer; opening it O_RDWR here supplies one.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  int keep = open(Path("fifo").c_str(), O_RDWR);  // lets the open below return
  ASSERT_GE(keep, 0);
  CCFile f;
  f.Open(P("fifo"), "rb");
  // On a pipe, GetLength fails at its position query and reports the error from GetCurrentPos with
  // code 14.
  auto c = CatchExp<cfileExp>([&] { f.GetLength(); });
  EXPECT_EQ(c.code, 14);
  EXPECT_EQ(c.msg.substr(0, c.msg.find('\n')),
            "CCFile::GetCurrentPos - failed get current position");
  close(keep);
}

TEST_F(CFile, ReadErrorIsReportedUntilCleared) {
  // A directory opens for reading but every read fails (EISDIR).
  CCFile f;
  f.Open(stringEx(dir_.c_str()), "r");
  char buf[8];
  auto c = CatchExp<cfileExp>([&] { f.Read(buf, sizeof buf); });
  EXPECT_EQ(c.code, 7);
  EXPECT_EQ(c.msg, std::string("CCFile::Read - failed reading file\n  system error is : ") +
                       strerror(EISDIR));
  // The stream's error state stays set, so GetChar fails with code 7 too.
  c = CatchExp<cfileExp>([&] { f.GetChar(); });
  EXPECT_EQ(c.code, 7);
}

TEST_F(CFile, WriteFailureOnAFullDevice) {
  CCFile f;
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  f.Open("/dev/full", "wb");
  // With no buffering, Write reaches the device at once, and ENOSPC shows up in Write itself.
  f.SetBufOption(_IONBF, 0, nullptr);
  auto c = CatchExp<cfileExp>([&] { f.Write("x", 1); });
  EXPECT_EQ(c.code, 9);
  EXPECT_EQ(c.msg, std::string("CCFile::Write - error occur when writing\n  system error is : ") +
                       strerror(ENOSPC));
}

}  // namespace
