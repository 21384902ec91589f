// The ISXF writer over CByteIO and over a data sink.
#include <math.h>

#include "serial_helpers.h"

using namespace vnst;

namespace {
// Runs f on a writer over a fresh CByteIO and returns the bytes written.
template <class F>
std::string Written(F f, int64_t bound = g_i64Min, int64_t* left = nullptr) {
  // The writer appends to b through io and charges each field against bound. With the default
  // g_i64Min, the bound stays untouched however much is written.
  byteEx b;
  CByteIO io(&b);
  CISXFWriter<CByteIO> w(&io, bound);
  f(w);
  // The remaining bound is read while the writer still exists, so a test can see how much each
  // field used.
  if (left) *left = w.GetBound();
  return Hex(b);
}
typedef CISXFWriter<CByteIO> W;
}  // namespace

// Each field is a one-byte tag and a little-endian payload, and a zero value shrinks to the single
// void byte 00. Int32 1 is 03 then 01 00 00 00, Int32 0 is just 00, and true is the bare tag 09.
TEST(IsxfWriter, NumbersBoolAndVoid) {
  struct Case {
    const char* name;
    void (*put)(W&);
    const char* bytes;
  } cases[] = {
      {"Int8 5, void, true, Int16 0x1234",
       [](W& w) {
         w.PutInt8(5);
         w.PutVoid();
         w.PutBool(true);
         w.PutInt16(0x1234);
       },
       "01 05 00 09 02 34 12"},
      {"Int32 0", [](W& w) { w.PutInt32(0); }, "00"},
      {"Int32 1", [](W& w) { w.PutInt32(1); }, "03 01 00 00 00"},
      {"Int16 -2", [](W& w) { w.PutInt16(-2); }, "02 FE FF"},
      {"Int8 0x80", [](W& w) { w.PutInt8(int8_t(0x80)); }, "01 80"},
      {"Int64 258", [](W& w) { w.PutInt64(258); }, "05 02 01 00 00 00 00 00 00"},
      {"Int64 -1", [](W& w) { w.PutInt64(-1); }, "05 FF FF FF FF FF FF FF FF"},
      {"Float 1.0", [](W& w) { w.PutFloat(1.0f); }, "06 00 00 80 3F"},
      {"Float +0.0", [](W& w) { w.PutFloat(0.0f); }, "00"},
      {"Double +0.0", [](W& w) { w.PutDouble(0.0); }, "00"},
      {"LongDouble +0.0", [](W& w) { w.PutLongDouble(0.0L); }, "00"},
      // the sign of zero is kept: -0.0 is a field, not void
      {"Float -0.0", [](W& w) { w.PutFloat(-0.0f); }, "06 00 00 00 80"},
      {"Double -0.0", [](W& w) { w.PutDouble(-0.0); }, "07 00 00 00 00 00 00 00 80"},
      {"Double 1.0", [](W& w) { w.PutDouble(1.0); }, "07 00 00 00 00 00 00 F0 3F"},
      {"LongDouble 1.0", [](W& w) { w.PutLongDouble(1.0L); },
       "08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00"},
      {"Bool false", [](W& w) { w.PutBool(false); }, "00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.put), c.bytes) << c.name;
  // a NaN goes out with its bits
  double nan = NAN;
  // NaN never compares equal, so the expected text is built from the value's own eight bytes,
  // copied out with memcpy.
  unsigned char bits[8];
  memcpy(bits, &nan, 8);
  EXPECT_EQ(Written([&](W& w) { w.PutDouble(nan); }), "07 " + Hex(bits, 8));
}

// In every case here a tag of 0x80 or above keeps its payload even at zero, so PutID(0) takes five
// bytes where PutInt32(0) takes one. The end markers 8D and 8F are tags with no payload.
TEST(IsxfWriter, IdentifiersAreNeverVoid) {
  struct Case {
    void (*put)(W&);
    const char* bytes;
  } cases[] = {
      {[](W& w) { w.PutID(0); }, "83 00 00 00 00"},
      {[](W& w) { w.PutCompactCommand(0xABCD); }, "90 CD AB"},
      {[](W& w) { w.PutBigSize(1); }, "85 01 00 00 00 00 00 00 00"},
      {[](W& w) { w.PutCtrlCode(255); }, "80 FF"},
      {[](W& w) { w.PutEofSegNumber(); }, "8D"},
      {[](W& w) { w.PutEofBigSegNumber(); }, "8F"},
      {[](W& w) { w.PutSegNumber(0x0102); }, "81 02 01"},
      {[](W& w) { w.PutEnum(7); }, "82 07 00 00 00"},
      {[](W& w) { w.PutSize(0); }, "84 00 00 00 00"},
      {[](W& w) { w.PutCommand(0x01020304); }, "86 04 03 02 01"},
      {[](W& w) { w.PutBigID(0xFEDCBA9876543210ull); }, "87 10 32 54 76 98 BA DC FE"},
      {[](W& w) { w.PutSmallID(0); }, "88 00 00"},
      {[](W& w) { w.PutTinyID(0); }, "89 00"},
      {[](W& w) { w.PutSmallEnum(3); }, "8A 03"},
      {[](W& w) { w.PutSmallVersion(1); }, "8B 01"},
      {[](W& w) { w.PutVersion(2); }, "8C 02 00"},
      {[](W& w) { w.PutBigSegNumber(5); }, "8E 05 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.put), c.bytes);
}

// Counted fields are a tag, a 4-byte little-endian byte count and the bytes: "abc" is 0A, 03 00 00
// 00, 61 62 63. The two wide characters give a count of 08 because each is written as four bytes.
TEST(IsxfWriter, CountedFields) {
  EXPECT_EQ(Written([](W& w) { w.PutString(stringEx("abc")); }), "0A 03 00 00 00 61 62 63");
  EXPECT_EQ(Written([](W& w) { w.PutString("abc", 3); }), "0A 03 00 00 00 61 62 63");
  EXPECT_EQ(Written([](W& w) { w.PutWString(wstringEx(L"ab")); }),
            "0B 08 00 00 00 61 00 00 00 62 00 00 00");
  EXPECT_EQ(Written([](W& w) { w.PutWString(L"ab", 2); }), "0B 08 00 00 00 61 00 00 00 62 00 00 00");
  EXPECT_EQ(Written([](W& w) { w.PutBlob(Bytes("01 02")); }), "0C 02 00 00 00 01 02");
  // The embedded NUL is counted and written like any other byte, so the length comes from the
  // string object.
  EXPECT_EQ(Written([](W& w) { w.PutString(stringEx("a\0b", 3)); }), "0A 03 00 00 00 61 00 62");
  // empty values are void, a null pointer with length 0 included
  stringEx withBody("xyz");
  // A string that held text and was cleared still goes out as void.
  withBody.clear();
  EXPECT_EQ(Written([&](W& w) {
              w.PutBlob(byteEx());
              w.PutString(stringEx());
              w.PutString(withBody);
              w.PutString(nullptr, 0);
              w.PutWString(nullptr, 0);
              w.PutBlob(nullptr, 0);
            }),
            "00 00 00 00 00 00");
}

TEST(IsxfWriter, BoundIsChargedBeforeTheDevice) {
  // Each bound is sized against the field. "abc" costs 1 + 4 + 3 = 8 and leaves 0, a zero Int32
  // costs its one void byte, and the end marker takes 1 of 5 and leaves 4.
  int64_t left = 0;
  // exact fit leaves 0
  EXPECT_EQ(Written([](W& w) { w.PutString(stringEx("abc")); }, 8, &left), "0A 03 00 00 00 61 62 63");
  EXPECT_EQ(left, 0);
  EXPECT_EQ(Written([](W& w) { w.PutInt32(0); }, 1, &left), "00");
  EXPECT_EQ(left, 0);
  EXPECT_EQ(Written([](W& w) { w.PutEofSegNumber(); }, 5, &left), "8D");
  EXPECT_EQ(left, 4);

  // Each bound is one field short, and check is bound minus expected size: 4 - 5 = -1 for Int32 7,
  // -3 - 1 = -4 for a bool.
  struct Case {
    int64_t bound;
    void (*put)(W&);
    const char* expected;
    const char* check;
  } cases[] = {
      {4, [](W& w) { w.PutInt32(7); }, "5", "-1"},
      {5, [](W& w) { w.PutInt64(1); }, "9", "-4"},
      {7, [](W& w) { w.PutString(stringEx("abc")); }, "8", "-1"},
      {4, [](W& w) { w.PutSize(1); }, "5", "-1"},
      {0, [](W& w) { w.PutVoid(); }, "1", "-1"},
      {-3, [](W& w) { w.PutBool(true); }, "1", "-4"},
  };
  for (const Case& c : cases) {
    byteEx b;
    CByteIO io(&b);
    W w(&io, c.bound);
    Caught e = CatchExp([&] { c.put(w); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.msg, std::string("CISXFBasic::_CheckBound - buffer overflow\n  expected size = ") +
                         c.expected + "\n  check bound   = " + c.check);
    // The overflow is found before the device is touched, so the buffer stays empty. The bound is
    // set to 0, which is why the later one-byte marker reports 0 - 1 = -1.
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(w.GetBound(), 0);
    // every later field fails too, an end marker included
    EXPECT_EQ(CatchExp([&] { w.PutEofBigSegNumber(); }).msg,
              "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n  check bound   = -1");
  }
}

TEST(IsxfWriter, UnboundedWriterKeepsItsBound) {
  byteEx b;
  CByteIO io(&b);
  W w(&io, g_i64Min);
  // Each blob costs 1 + 4 + 100000 = 100005 bytes, and twenty of them leave the unbounded g_i64Min
  // as it was.
  byteEx big(100000, 0x5A);
  for (int i = 0; i < 20; ++i) w.PutBlob(big);
  EXPECT_EQ(w.GetBound(), g_i64Min);
  EXPECT_EQ(b.size(), 20u * 100005u);
  EXPECT_TRUE(w.IsStreamOpen());
  EXPECT_EQ(w.GetStream(), &io);
}

TEST(IsxfWriter, AppendsAtTheEndOfABuffer) {
  byteEx b = Bytes("46 52");
  // The second argument starts io at position 2, after the bytes already in b, so fields are
  // appended and the position follows the new end.
  CByteIO io(&b, 2);
  W w(&io, g_i64Min);
  w.PutString(stringEx("abc"));
  w.PutBlob(byteEx());
  w.PutSmallEnum(1);
  w.PutBigID(2);
  // The "abc" string is 8 and the void blob is 1, then come the small enum's tag and byte, then
  // the 9-byte BigID.
  EXPECT_EQ(b.size(), 2u + 9u + 2u + 9u);
  EXPECT_EQ(io.GetPosition(), b.size());
}

TEST(IsxfWriter, OverASinkEveryPieceIsOneWrite) {
  // Over a TDataSink each tag, count and body is its own Write, so counts lists them in order:
  // void 1; string 1, 4, 5; size 1, 4; and so on.
  RecSink s;
  CISXFWriter<TDataSink> w(&s, 100);
  w.PutVoid();
  w.PutString(stringEx("hello"));
  w.PutSize(3);
  w.PutEofSegNumber();
  w.PutBool(true);
  w.PutDouble(2.5);
  w.PutWString(wstringEx(L"x"));
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{1, 1, 4, 5, 1, 4, 1, 1, 1, 8, 1, 4, 4}));
  s.counts.clear();
  CISXFWriter<TDataSink> u(&s, g_i64Min);
  u.PutLongDouble(-2.0L);
  u.PutInt8(1);
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{1, 16, 1, 1}));
  // The last 19 bytes are the long double field, a tag and 16 bytes, followed by Int8 1 as 01 01.
  EXPECT_EQ(Hex(s.bytes.substr(s.bytes.size() - 19)),
            "08 00 00 00 00 00 00 00 80 00 C0 00 00 00 00 00 00 01 01");
  EXPECT_EQ(Hex(s.bytes.substr(0, 11)), "00 0A 05 00 00 00 68 65 6C 6C 6F");
  // Only w had a bound, and it lost each field's full size, void and end marker included, leaving
  // 64.
  EXPECT_EQ(w.GetBound(), 100 - 1 - 10 - 5 - 1 - 1 - 9 - 9);
  EXPECT_EQ(u.GetBound(), g_i64Min);
  EXPECT_EQ(s.flushes, 0u);
  EXPECT_TRUE(w.IsStreamOpen());
  s.open = false;
  EXPECT_FALSE(w.IsStreamOpen());
}

TEST(IsxfWriter, SinkFailuresPassThroughAndShortWritesAreCompleted) {
  // the payload write throws: the tag stays in the sink, the field charged
  RecSink s;
  // The first Write, the tag 84, succeeds and the second, the payload, throws. The bound was
  // already charged 1 + 4, leaving 20 - 5 = 15.
  s.throwAt = 2;
  CISXFWriter<TDataSink> w(&s, 20);
  Caught e = CatchExp<sysfileExp>([&] { w.PutSize(1); });
  EXPECT_EQ(e.code, 9);
  EXPECT_EQ(Hex(s.bytes), "84");
  EXPECT_EQ(w.GetBound(), 15);

  // a sink that takes 2 bytes a call still gets the whole field
  RecSink t;
  // The writer goes on after each short write, so the ten bytes still arrive whole and in order.
  t.maxTake = 2;
  CISXFWriter<TDataSink> w2(&t, g_i64Min);
  w2.PutString(stringEx("abcde"));
  EXPECT_EQ(Hex(t.bytes), "0A 05 00 00 00 61 62 63 64 65");

  // a sink that takes nothing is reported, not ignored
  RecSink u;
  // A Write that returns 0 makes _Store throw isxfExp with code 4.
  u.stall = true;
  CISXFWriter<TDataSink> w3(&u, g_i64Min);
  Caught f = CatchExp([&] { w3.PutInt8(1); });
  EXPECT_EQ(f.code, 4);
  EXPECT_NE(f.msg.find("CISXFWriter::_Store"), std::string::npos);
}

TEST(IsxfWriter, ValuesBeyondTheCountedLimitAreRefused) {
  byteEx b;
  CByteIO io(&b);
  W w(&io, 1000);
  // 4 x 2^30 bytes do not fit the 32-bit count: refused before the text is read
  Caught e = CatchExp([&] { w.PutWString(L"a", 0x40000000u); });
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.msg, "CISXFWriter::PutWString - overflow: value too long\n  length = 4294967296\n"
                   "  limit  = 4294967290");
  // Nothing is written and the bound of 1000 is untouched, so the length check runs before any
  // charge.
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(w.GetBound(), 1000);
}
