// Generic and buffered streams over files, and the ISXF reader and writer
// over them.
#include <sys/stat.h>

#include "serial_helpers.h"

using namespace vnst;

namespace {
class FileStreams : public TempDir {};
}  // namespace

// The generic source reads through the caller's own file, so its position is the file's, and Peek
// reads without moving it. A seek past the end lands at 16 + 10 = 26 and reports end of file. A
// negative seek fails with code 13 and moves nothing.
TEST_F(FileStreams, GenericSourceSharesTheCallersPosition) {
  Put("f", "0123456789abcdef");
  CSysFile f = OpenRW("f");
  char buf[16];
  {
    CGenericSeekableSource<CSysFile> src(f);
    EXPECT_TRUE(src.IsOpen());
    EXPECT_EQ(src.Read(buf, 10), 10u);
    EXPECT_EQ(f.GetPosition(), 10);
    EXPECT_EQ(src.Peek(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(src.GetPosition(), 10);
    src.SeekFromEnd(0);
    EXPECT_TRUE(src.IsEof());
    EXPECT_EQ(src.Read(buf, 4), 0u);
    src.SeekFromEnd(10);
    EXPECT_TRUE(src.IsEof());
    EXPECT_EQ(src.GetPosition(), 26);
    Caught e = CatchExp<sysfileExp>([&] { src.SeekFromBegin(-1); });
    EXPECT_EQ(e.code, 13);
    EXPECT_EQ(src.GetPosition(), 26);
  }
  // the stream is gone, the caller's handle still works
  f.SeekFromBegin(2);
  EXPECT_EQ(f.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "23");
}

TEST_F(FileStreams, GenericSinkWritesThrough) {
  // The sink writes straight through, so SeekFromBegin(1) and one byte overwrite the file's second
  // letter.
  CSysFile f = OpenRW("out", true);
  CGenericSeekableSink<CSysFile> sink(f);
  EXPECT_EQ(sink.Write("hello", 5), 5u);
  sink.Flush();
  EXPECT_EQ(sink.GetSize(), 5);
  sink.SeekFromBegin(1);
  sink.Write("E", 1);
  EXPECT_EQ(Get("out"), "hEllo");
  // A default CSysFile is not open, so the sink reports it closed and Write throws code 9.
  CGenericSeekableSink<CSysFile> closed((CSysFile()));
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(CatchExp<sysfileExp>([&] { closed.Write("x", 1); }).code, 9);
}

TEST_F(FileStreams, BufferedSourceServesFromItsBuffer) {
  Put("f", "0123456789");
  CSysFile f = OpenRW("f");
  // With a buffer of 4, the first Read of 3 fills all 4 from the file, so the file stands at 4
  // while the stream stands at 3. A Read of 0 before it leaves the file alone.
  CBufferedSeekableSource<CSysFile> src(f, 4);
  char buf[16];
  EXPECT_EQ(src.Read(buf, 0), 0u);
  EXPECT_EQ(f.GetPosition(), 0);
  EXPECT_EQ(src.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_EQ(f.GetPosition(), 4);   // one refill of 4
  EXPECT_EQ(src.GetPosition(), 3);
  // back by one inside the buffer, then forwards
  src.SeekFromCurrent(-1);
  EXPECT_EQ(src.GetPosition(), 2);
  EXPECT_EQ(src.Read(buf, 1), 1u);
  EXPECT_EQ(buf[0], '2');
  src.SeekFromCurrent(0);
  EXPECT_EQ(src.GetPosition(), 3);
  EXPECT_EQ(src.Peek(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "34");
  EXPECT_EQ(src.GetPosition(), 3);
  EXPECT_EQ(src.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "345");
  EXPECT_EQ(src.GetPosition(), 6);
  EXPECT_FALSE(src.IsEof());
  EXPECT_EQ(src.Read(buf, 10), 4u);   // buffered bytes, then a direct read
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_TRUE(src.IsEof());
  EXPECT_EQ(src.GetSize(), 10);
  // buffered bytes keep IsEof false at the file's end
  src.SeekFromBegin(7);
  EXPECT_EQ(src.Read(buf, 1), 1u);
  // From 7 the refill gets only the last 3 bytes, so the file reaches 10 while 2 of them remain
  // buffered.
  EXPECT_EQ(f.GetPosition(), 10);
  EXPECT_FALSE(src.IsEof());
}

TEST_F(FileStreams, BufferedSourceKeepsItsBytesWhenASeekFails) {
  Put("f", "0123456789");
  CSysFile f = OpenRW("f");
  CBufferedSeekableSource<CSysFile> src(f, 8);
  char buf[4];
  // Both failed seeks raise code 13 and leave the position and buffered bytes as they were, so the
  // next read continues with "23".
  EXPECT_EQ(src.Read(buf, 2), 2u);
  EXPECT_EQ(CatchExp<sysfileExp>([&] { src.SeekFromCurrent(-100); }).code, 13);
  EXPECT_EQ(CatchExp<sysfileExp>([&] { src.SeekFromBegin(-1); }).code, 13);
  EXPECT_EQ(src.GetPosition(), 2);
  EXPECT_EQ(src.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "23");
}

TEST_F(FileStreams, BufferedSinkWritesAtTheThreshold) {
  CSysFile f = OpenRW("out", true);
  {
    CBufferedSeekableSink<CSysFile> sink(f, 8);
    // Bytes wait until they reach the threshold of 8. After 5 the file is empty and GetSize is 0;
    // 3 more make 8 and all go out.
    EXPECT_EQ(sink.Write("01234", 5), 5u);
    EXPECT_EQ(Get("out"), "");
    EXPECT_EQ(sink.GetPosition(), 5);
    EXPECT_EQ(sink.GetSize(), 0);
    EXPECT_EQ(sink.Write("567", 3), 3u);
    EXPECT_EQ(Get("out"), "01234567");
    EXPECT_EQ(sink.GetPosition(), 8);
    EXPECT_EQ(sink.GetBuffered(), 0u);
    // one write larger than the threshold goes out at once
    std::string twenty(20, 'x');
    sink.Write(twenty.data(), 20);
    EXPECT_EQ(Get("out").size(), 28u);
    // a seek writes out first
    sink.Write("ab", 2);
    sink.SeekFromBegin(0);
    EXPECT_EQ(sink.GetPosition(), 0);
    EXPECT_EQ(Get("out").substr(28), "ab");
    sink.Write("Z", 1);
    sink.Flush();
    EXPECT_EQ(Get("out")[0], 'Z');
    // These four bytes stay buffered at position 1 until the destructor writes them over "1234",
    // giving "Ztail5" with the size still 30.
    sink.Write("tail", 4);
  }
  // the destructor wrote the rest, after the flushed byte
  EXPECT_EQ(Get("out").substr(0, 6), "Ztail5");
  EXPECT_EQ(Get("out").size(), 30u);
}

TEST_F(FileStreams, BufferedSinkThresholdZeroAndClosedFile) {
  CSysFile f = OpenRW("out", true);
  // A threshold of 0 writes each byte at once, and an empty write or Flush adds nothing.
  CBufferedSeekableSink<CSysFile> sink(f, 0);
  sink.Write("a", 1);
  EXPECT_EQ(Get("out"), "a");
  sink.Write("", 0);
  sink.Flush();
  EXPECT_EQ(Get("out"), "a");
  {
    CBufferedSeekableSink<CSysFile> closed((CSysFile()), 16);
    EXPECT_FALSE(closed.IsOpen());
    closed.Write("abc", 3);   // keeps buffering
    EXPECT_EQ(CatchExp<sysfileExp>([&] { closed.Flush(); }).code, 9);
    // Flush on a closed file throws code 9 but keeps the 3 bytes.
    EXPECT_EQ(closed.GetBuffered(), 3u);
  }   // no write-out, no failure
  // a failed write-out in Write keeps every byte, the new ones included
  Put("ro", "");
  CSysFile ro;
  ro.OpenPath(stringEx(Path("ro").c_str()), O_RDONLY, 0, kShareNone, 0644, 0);
  Caught last = CatchExp<sysfileExp>([&] {
    CBufferedSeekableSink<CSysFile> s2(ro, 4);
    s2.Write("ab", 2);
    // Two buffered bytes plus three reach the threshold of 4, so a write-out is tried. It fails on
    // the read-only file and all 5 bytes stay; the seek's write-out fails the same way.
    EXPECT_EQ(CatchExp<sysfileExp>([&] { s2.Write("cde", 3); }).code, 9);
    EXPECT_EQ(s2.GetBuffered(), 5u);
    EXPECT_EQ(CatchExp<sysfileExp>([&] { s2.SeekFromBegin(0); }).code, 9);
    EXPECT_EQ(s2.GetBuffered(), 5u);
  });
  EXPECT_EQ(last.code, 9);   // and once more from the destructor
}

TEST_F(FileStreams, BufferedSinkDestructorReportsAFailedWriteOut) {
  Put("ro", "");
  CSysFile f;
  f.OpenPath(stringEx(Path("ro").c_str()), O_RDONLY, 0, kShareNone, 0644, 0);
  Caught e = CatchExp<sysfileExp>([&] {
    // A failed write-out in the destructor throws code 9 to the caller.
    CBufferedSeekableSink<CSysFile> sink(f, 64);
    sink.Write("abc", 3);
  });
  EXPECT_EQ(e.code, 9);
  // while another exception propagates the failure is dropped
  Caught g = CatchExp([&] {
    CBufferedSeekableSink<CSysFile> sink(f, 64);
    sink.Write("abc", 3);
    throw isxfExp("other", 77);
  });
  EXPECT_EQ(g.code, 77);
}

TEST_F(FileStreams, PeriodFileSinkWorksOnItsHandle) {
  // A copied CPeriodFile keeps the same descriptor and base name, and the sink over it writes
  // through that descriptor when destroyed.
  CPeriodFile pf(OpenRW("p", true));
  pf.m_strBaseName = "p";
  CPeriodFile copy(pf);
  EXPECT_EQ(copy.GetFd(), pf.GetFd());
  EXPECT_EQ(S(copy.m_strBaseName), "p");
  {
    CBufferedSeekableSink<CPeriodFile> sink(pf, 4);
    sink.Write("abc", 3);
    EXPECT_EQ(sink.GetDevice().GetFd(), pf.GetFd());
  }
  EXPECT_EQ(Get("p"), "abc");
}

TEST_F(FileStreams, IsxfImageThroughBufferedFileStreams) {
  CSysFile f = OpenRW("img", true);
  {
    CBufferedSeekableSink<CSysFile> sink(f, 8192);
    sink.Write("FR", 2);
    // The two magic bytes go out raw before the writer, so the reader is later bounded to size - 2
    // once they are read back.
    CISXFWriter<CBufferedSeekableSink<CSysFile>> w(&sink, g_i64Min);
    w.PutSize(3);
    for (int i = 0; i < 3; ++i) {
      w.PutString(stringEx(std::string(5000, char('a' + i)).c_str()));
      w.PutSmallEnum(uint8_t(i));
      w.PutInt64(i * 1000000007LL);
    }
    w.PutBlob(Bytes("01 02 03"));
    w.PutBool(true);
    w.PutDouble(0.5);
    w.PutVoid();
    sink.Flush();
  }
  f.SeekFromBegin(0);
  int64_t size = f.GetSize();
  // The source buffer is capped at the file's size, since the image may be smaller than 8192
  // bytes.
  CBufferedSeekableSource<CSysFile> src(f, std::min<int64_t>(8192, size));
  char magic[2];
  ASSERT_EQ(src.Read(magic, 2), 2u);
  EXPECT_EQ(std::string(magic, 2), "FR");
  CISXFReader<CBufferedSeekableSource<CSysFile>> r(&src, size - 2);
  ASSERT_EQ(r.GetSize(), 3u);
  for (int i = 0; i < 3; ++i) {
    stringEx s;
    r.GetString(s);
    EXPECT_EQ(S(s), std::string(5000, char('a' + i)));
    EXPECT_EQ(r.GetSmallEnum(), i);
    EXPECT_EQ(r.GetInt64(), i * 1000000007LL);
  }
  EXPECT_EQ(Hex(r.GetBlob()), "01 02 03");
  EXPECT_TRUE(r.GetBool());
  EXPECT_EQ(r.GetDouble(), 0.5);
  // The void written last reads back as Int32 0, and after it the reader is at its end and the
  // file fully consumed.
  EXPECT_EQ(r.GetInt32(), 0);
  EXPECT_TRUE(r.IsEnd());
  EXPECT_TRUE(src.IsEof());
}
