// In-memory devices and the generic streams over CByteIO.
#include "serial_helpers.h"

using namespace vnst;

namespace {
// bytes in a private body of exactly cap units
byteEx Exact(const char* hex, size_t cap) {
  // The capacity is set before the bytes are copied in, so the body holds exactly cap units.
  // set_size then makes only the copied bytes the length, leaving cap minus that many units beyond
  // it. An empty hex string copies nothing.
  byteEx src = Bytes(hex), b;
  b.set_capacity(cap);
  if (src.size()) memcpy(const_cast<unsigned char*>(b.data()), src.data(), src.size());
  b.set_size(src.size());
  return b;
}
}  // namespace

// A single store into an empty buffer grows the body to exactly one unit, with no spare capacity.
TEST(CByteIO, PutByteIntoEmptyBufferGrowsExactly) {
  byteEx b;
  CByteIO io(&b);
  io.PutByte(0xAB);
  EXPECT_EQ(b.capacity(), 1u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(io.GetPosition(), 1u);
  EXPECT_EQ(b[0], 0xAB);
  // field after field: capacity == length == position after each store
  io.PutU16(0x1234);
  io.PutU32(1);
  io.PutU64(2);
  io.Write("xyz", 3);
  EXPECT_EQ(b.capacity(), b.size());
  EXPECT_EQ(b.size(), io.GetPosition());
  // Multi-byte stores come out low byte first: 0x1234 as 34 12, 1 and 2 padded to four and eight
  // bytes. The text follows as 78 79 7A.
  EXPECT_EQ(Hex(b), "AB 34 12 01 00 00 00 02 00 00 00 00 00 00 00 78 79 7A");
}

TEST(CByteIO, WriteBeyondLengthZeroFillsTheGap) {
  byteEx b = Exact("01 02 03 04", 5);
  // Position 6 lies two bytes past length 4 of a body with capacity 5. The three-byte write needs
  // 9 units, so the body grows to exactly 9, and bytes 4 and 5 come out zero.
  CByteIO io(&b, 6);
  EXPECT_EQ(io.Write("\xAA\xBB\xCC", 3), 3u);
  EXPECT_EQ(b.capacity(), 9u);
  EXPECT_EQ(Hex(b), "01 02 03 04 00 00 AA BB CC");
  EXPECT_EQ(io.GetPosition(), 9u);
  // a store that fits the capacity beyond the length clears its gap too
  byteEx c = Exact("01", 16);
  memset(const_cast<unsigned char*>(c.data()) + 1, 0xEE, 15);
  // Capacity 16 already covers a store at 4, so nothing grows. The bytes at 1 to 3, preset to
  // 0xEE, still come out zero and the length becomes 5.
  CByteIO io2(&c, 4);
  io2.PutByte(7);
  EXPECT_EQ(Hex(c), "01 00 00 00 07");
}

TEST(CByteIO, ZeroWriteChangesNothing) {
  byteEx b = Bytes("01 02");
  // The position starts at 100, far past length 2. A zero-count write neither pads nor moves it.
  CByteIO io(&b, 100);
  EXPECT_EQ(io.Write("x", 0), 0u);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(io.GetPosition(), 100u);
}

TEST(CByteIO, FixedStoreEndingAtCapacityKeepsIt) {
  byteEx b = Exact("01 02 03 04", 8);
  const unsigned char* body = b.data();
  // A four-byte store at 4 ends exactly at capacity 8, so the same body pointer and capacity are
  // kept.
  CByteIO io(&b, 4);
  io.PutU32(0x0A0B0C0D);
  EXPECT_EQ(b.capacity(), 8u);
  EXPECT_EQ(b.data(), body);
  EXPECT_EQ(Hex(b), "01 02 03 04 0D 0C 0B 0A");
  EXPECT_EQ(io.GetPosition(), 8u);
}

TEST(CByteIO, StoresNeverWriteIntoSharedOrBorrowedBodies) {
  byteEx orig = Bytes("01 02 03 04");
  orig.set_capacity(16);
  byteEx other(orig);   // shares the body
  // The store goes through other, which first takes a body of its own, so orig keeps its bytes.
  CByteIO io(&other, 0);
  io.PutByte(0xFF);
  EXPECT_EQ(Hex(orig), "01 02 03 04");
  EXPECT_EQ(Hex(other), "FF 02 03 04");

  static const unsigned char lit[] = {9, 9, 9};
  // The view borrows lit. A store makes it take its own copy, so lit is unchanged and the view is
  // no longer borrowed.
  byteEx view = byteEx::attach_n(lit, 3);
  ASSERT_TRUE(view.is_borrowed());
  CByteIO io2(&view, 1);
  io2.PutByte(1);
  EXPECT_EQ(lit[1], 9);
  EXPECT_FALSE(view.is_borrowed());
  EXPECT_EQ(Hex(view), "09 01 09");
}

TEST(CByteIO, ReadIsClampedAndSeeksMove) {
  byteEx b = Bytes("00 01 02 03 04");
  CByteIO io(&b, 2);
  unsigned char out[10];
  // From position 2 of 5 only 3 bytes remain, so a 10-byte read returns 3. The next read returns 0
  // at the end.
  EXPECT_EQ(io.Read(out, 10), 3u);
  EXPECT_EQ(io.GetPosition(), 5u);
  EXPECT_EQ(io.Read(out, 10), 0u);
  EXPECT_TRUE(io.IsEof());

  byteEx ten(10, 0x11);
  CByteIO c(&ten);
  // Seeking from the end: 10 - 2 = 8. Then 8 + 5 = 13, past the end, which is not clamped; a read
  // there returns 0 and GetLeft is 0.
  c.SeekFromEnd(-2);
  EXPECT_EQ(c.GetPosition(), 8u);
  c.SeekFromCurrent(5);
  EXPECT_EQ(c.GetPosition(), 13u);
  EXPECT_EQ(c.Read(out, 1), 0u);
  EXPECT_EQ(c.GetLeft(), 0u);
  // below the start clamps to 0
  c.SeekFromCurrent(-100);
  EXPECT_EQ(c.GetPosition(), 0u);
  c.SeekFromBegin(-1);
  EXPECT_EQ(c.GetPosition(), 0u);
  // Even INT64_MIN from the end clamps to 0 rather than wrapping around.
  c.SeekFromEnd(INT64_MIN);
  EXPECT_EQ(c.GetPosition(), 0u);
}

TEST(CRawMemIO, LoadsAreLittleEndian) {
  const unsigned char blk[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  // GetFixed with a count of 1 moves the position by one byte, leaving 6 of 7. Copy then returns
  // those six bytes in stored order and reaches the end.
  CRawMemIO m(blk, 0, sizeof blk);
  uint16_t a;
  m.GetFixed(&a, 1);
  EXPECT_EQ(m.GetPosition(), 1u);
  EXPECT_EQ(m.GetLeft(), 6u);
  unsigned char out[6];
  m.Copy(out, 6);
  EXPECT_EQ(Hex(out, 6), "12 78 56 34 12 AA");
  EXPECT_TRUE(m.IsEof());
}

TEST(GenericStreamOverByteIO, SourceReadsSeeksAndPeeks) {
  byteEx b = Bytes("61 62 63");
  CGenericSeekableSource<CByteIO> src(CByteIO(&b, 0));
  char out[8];
  EXPECT_EQ(src.Read(out, 5), 3u);
  EXPECT_EQ(src.Read(out, 5), 0u);
  EXPECT_TRUE(src.IsEof());
  // 3 - 1 = 2 is inside the data, so the end flag clears and one read yields the last byte.
  src.SeekFromEnd(-1);
  EXPECT_FALSE(src.IsEof());
  EXPECT_EQ(src.Read(out, 1), 1u);
  EXPECT_EQ(out[0], 'c');
  src.SeekFromCurrent(0);
  EXPECT_EQ(src.GetPosition(), 3);
  // 3 + 7 = 10 lies beyond length 3; IsEof holds there as it does at 3.
  src.SeekFromCurrent(7);
  EXPECT_TRUE(src.IsEof());   // beyond the length too
  // Peek reads and comes back; at the end it reads nothing and stays
  src.SeekFromBegin(1);
  EXPECT_EQ(src.Peek(out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "bc");
  EXPECT_EQ(src.GetPosition(), 1);
  src.SeekFromEnd(0);
  out[0] = 'z';
  // At the end, Peek returns 0 and leaves the buffer and position untouched.
  EXPECT_EQ(src.Peek(out, 2), 0u);
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(src.GetPosition(), 3);
  EXPECT_EQ(src.GetSize(), 3);
}

TEST(GenericStreamOverByteIO, SinkWritesAtItsOwnPosition) {
  byteEx b = Bytes("01 02 03");
  CByteIO caller(&b, 2);
  // The sink works on its own copy of caller. It writes from position 2, overwriting 03 and
  // extending the buffer to 6, while caller stays at 2.
  CGenericSeekableSink<CByteIO> sink(caller);
  EXPECT_TRUE(sink.IsOpen());
  EXPECT_EQ(sink.Write("wxyz", 4), 4u);
  EXPECT_EQ(Hex(b), "01 02 77 78 79 7A");
  EXPECT_EQ(sink.GetPosition(), 6);
  EXPECT_EQ(caller.GetPosition(), 2u);   // the copy moved alone
  EXPECT_EQ(sink.Write("q", 0), 0u);
  sink.Flush();
  EXPECT_EQ(sink.GetSize(), 6);
  byteEx empty;
  // The extra parentheses keep this a variable rather than a function declaration. A sink over an
  // empty buffer still reports open.
  CGenericSeekableSink<CByteIO> e((CByteIO(&empty)));
  EXPECT_TRUE(e.IsOpen());
  EXPECT_FALSE(e.IsClosed());
}
