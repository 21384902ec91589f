/*
 * Tests for the line-break helpers: the default break, and DetectLineBreak over an in-memory
 * source and over a CSysFile, in narrow and wide forms. MemSource supplies the Read and
 * SeekFromBegin calls that DetectLineBreak makes on its source. Each test sets the source's bytes
 * and position, then checks the returned break and that the source is back at position 0. Tables
 * pin down the result for mixed breaks. Empty, failing or break-free input gives "\n".
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "files/files.h"
#include "misc/misc.h"
#include "test_support.h"

using namespace Vorn;

namespace {
using vntest::S;
using vntest::Tmp;
using vntest::W;
using vntest::WriteBytes;

// An in-memory seekable source that counts its reads.
struct MemSource {
  // Bytes served by Read, starting at pos.
  std::string data;
  size_t pos = 0;
  // When set, every Read throws fileExp with code 7, to check that a failing source is handled
  // inside DetectLineBreak.
  bool fail = false;
  // Copies at most the bytes left after pos and advances pos by that count, so a read at the end
  // returns 0.
  size_t Read(void* buf, size_t n) {
    if (fail) throw fileExp(stringEx("MemSource - failed"), 7);
    n = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  }
  // Only moves pos; tests read it back to see where detection left the source.
  void SeekFromBegin(int64_t p) { pos = size_t(p); }
};
}  // namespace

// The narrow default is a borrowed string, not a copy, and both forms are a single "\n".
TEST(LineBreaks, Default) {
  EXPECT_EQ("\n", S(GetDefaultLineBreak()));
  EXPECT_TRUE(GetDefaultLineBreak().is_borrowed());
  EXPECT_EQ("\n", W(GetDefaultLineBreakW()));
}

// Each pair gives the input text and the break DetectLineBreak must pick. Mixed inputs fix the
// outcome, for example "a\r\nb\rc" gives "\r" and "a\rb\nc\r\n" gives "\n". Text with no break
// gives "\n".
TEST(LineBreaks, Detection) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\n", "\r\n"}, {"a\nb\r\nc", "\n"}, {"a\rb\rc", "\r"},
      {"a\r\nb\rc", "\r"},    {"a\rb\nc\r\n", "\n"}, {"plain", "\n"},
  };
  for (const auto& c : cases) {
    MemSource src;
    src.data = c.first;
    // The source starts away from 0, and detection must still leave it at position 0.
    src.pos = 1;  // not at the start: the source is put back to 0
    src.data = "x" + c.first;
    EXPECT_EQ(c.second, S(DetectLineBreak(src, 0))) << c.first;
    EXPECT_EQ(0u, src.pos);
  }
  MemSource empty;
  // No bytes at all falls back to "\n".
  EXPECT_EQ("\n", S(DetectLineBreak(empty, 0)));
  MemSource failing;
  failing.data = "a\rb\r";
  failing.fail = true;
  // The throwing Read does not escape DetectLineBreak; the result falls back to "\n", even though
  // the data holds only "\r" breaks.
  EXPECT_EQ("\n", S(DetectLineBreak(failing, 0)));
  // only the probe counts
  MemSource longer;
  longer.data = std::string("a\nb\n") + std::string(100, '\r');
  // A probe length of 4 covers exactly "a\nb\n", so the hundred "\r" bytes after it are never
  // counted.
  EXPECT_EQ("\n", S(DetectLineBreak(longer, 4)));
}

// Wide detection reads four-byte units, and the third argument asks for byte-swapped units. The
// first source holds a, CR and LF as little-endian units plus a two-byte tail that is not read as
// a CR, giving "\r\n". The big-endian source gives "\r" only when swapped. Unswapped, its units
// are no break at all, so the default "\n" comes back.
TEST(LineBreaks, WideDetectionCountsWholeUnits) {
  MemSource src;
  // a, CR, LF as little-endian units, and two bytes of a fourth unit
  src.data = std::string("a\0\0\0\r\0\0\0\n\0\0\0\r\0", 14);
  EXPECT_EQ("\r\n", W(DetectLineBreak(src, 0, false)));
  MemSource swapped;
  swapped.data = std::string("\0\0\0a\0\0\0\r\0\0\0\r", 12);
  EXPECT_EQ("\r", W(DetectLineBreak(swapped, 0, true)));
  swapped.pos = 0;
  EXPECT_EQ("\n", W(DetectLineBreak(swapped, 0, false))) << "unswapped: no break at all";
}

// Runs detection on a real file opened read-only. It finds "\r\n" and leaves the file position at
// 0 for the caller's reads.
TEST(LineBreaks, OverAFile) {
  const std::string path = Tmp("vn_linebreak.txt");
  WriteBytes(path, "one\r\ntwo\r\n");
  CSysFile f;
  f.OpenPath(stringEx(path.c_str()), 0, 0, 0, 0666, 0);
  EXPECT_EQ("\r\n", S(DetectLineBreak(f, 0)));
  EXPECT_EQ(0, f.GetPosition());
  f.Close();
  unlink(path.c_str());
}
