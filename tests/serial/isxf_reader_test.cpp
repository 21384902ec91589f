// The ISXF reader: tags and peeking, numbers, identifiers, counted fields,
// skipping, over memory devices and data sources.
#include <math.h>

#include "serial_helpers.h"

using namespace vnst;

namespace {
// Readers over an in-memory byte device and over any data source, used by the tables of cases
// below.
typedef CISXFReader<CByteIO> MemReader;
typedef CISXFReader<TDataSource> SrcReader;

// A reader over a CByteIO on its own copy of some bytes.
struct Mem {
  // Members are built in declaration order: buf, then io pointing at it, then r pointing at io.
  // The default bound g_i64Min on a CByteIO becomes the bytes left.
  explicit Mem(const char* hex, int64_t bound = g_i64Min) : buf(Bytes(hex)), io(&buf), r(&io, bound) {}
  byteEx buf;
  CByteIO io;
  MemReader r;
};
// A reader over a plain data source.
struct Src {
  // chunk is handed to ChunkSource, and 1 means one byte a call. Over a source, g_i64Min leaves
  // the reader unbounded.
  explicit Src(const char* hex, int64_t bound = g_i64Min, uint64_t chunk = 0)
      : s(Bytes(hex), chunk), r(&s, bound) {}
  ChunkSource s;
  SrcReader r;
};

// Rebuilds the exact bound-overflow text: expected is the size being charged, check is the bound
// after that charge.
std::string Overflow(uint64_t expected, int64_t check) {
  return "CISXFBasic::_CheckBound - buffer overflow\n  expected size = " + std::to_string(expected) +
         "\n  check bound   = " + std::to_string(check);
}
// Rebuilds the exact wrong-type text, with both type codes in decimal.
std::string WrongType(int expected, int real) {
  return "CISXFReader::_GetAndVerifyType - wrong data type\n  expected = " + std::to_string(expected) +
         "\n  real     = " + std::to_string(real);
}
}  // namespace

TEST(IsxfReader, RoundTripOfEveryKind) {
  byteEx b;
  CByteIO out(&b);
  CISXFWriter<CByteIO> w(&out, g_i64Min);
  // One field of each kind is written through an unbounded writer, then read back below through
  // three kinds of device.
  w.PutInt8(-3);
  w.PutInt16(-300);
  w.PutInt32(INT32_MIN);
  w.PutInt64(INT64_MIN);
  w.PutFloat(1.5f);
  w.PutDouble(-2.25);
  w.PutLongDouble(3.0L / 7.0L);
  w.PutBool(true);
  w.PutString(stringEx("text"));
  w.PutWString(wstringEx(L"\u00e9\U0001F600"));
  w.PutBlob(Bytes("00 FF 00"));
  w.PutCtrlCode(1);
  w.PutSegNumber(2);
  w.PutEnum(3);
  w.PutID(4);
  w.PutSize(5);
  w.PutBigSize(6);
  w.PutCommand(7);
  w.PutBigID(8);
  w.PutSmallID(9);
  w.PutTinyID(10);
  w.PutSmallEnum(11);
  w.PutSmallVersion(12);
  w.PutVersion(13);
  w.PutEofSegNumber();
  w.PutBigSegNumber(14);
  w.PutEofBigSegNumber();
  w.PutCompactCommand(15);
  // zeros come back from void fields
  w.PutInt32(0);
  w.PutDouble(0.0);
  w.PutString(stringEx());

  // the same over every reading device
  CByteIO in(&b);
  // rb gets the bytes left as its bound, rr an explicit bound equal to the size, and rs a
  // three-byte-a-call source with no bound.
  CISXFReader<CByteIO> rb(&in, g_i64Min);
  CRawMemIO raw(b.data(), 0, b.size());
  CISXFReader<CRawMemIO> rr(&raw, int64_t(b.size()));
  ChunkSource cs(b, 3);
  CISXFReader<TDataSource> rs(&cs, g_i64Min);
  // A generic lambda, so one set of checks runs over all three reader types.
  auto check = [](auto& r) {
    EXPECT_EQ(r.GetInt8(), -3);
    EXPECT_EQ(r.GetInt16(), -300);
    EXPECT_EQ(r.GetInt32(), INT32_MIN);
    EXPECT_EQ(r.GetInt64(), INT64_MIN);
    EXPECT_EQ(r.GetFloat(), 1.5f);
    EXPECT_EQ(r.GetDouble(), -2.25);
    EXPECT_EQ(r.GetLongDouble(), 3.0L / 7.0L);
    EXPECT_TRUE(r.GetBool());
    EXPECT_EQ(S(r.GetString()), "text");
    EXPECT_TRUE(r.GetWString() == wstringEx(L"\u00e9\U0001F600"));
    EXPECT_EQ(Hex(r.GetBlob()), "00 FF 00");
    EXPECT_EQ(r.GetCtrlCode(), 1);
    EXPECT_EQ(r.GetSegNumber(), 2);
    EXPECT_EQ(r.GetEnum(), 3u);
    EXPECT_EQ(r.GetID(), 4u);
    EXPECT_EQ(r.GetSize(), 5u);
    EXPECT_EQ(r.GetBigSize(), 6u);
    EXPECT_EQ(r.GetCommand(), 7u);
    EXPECT_EQ(r.GetBigID(), 8u);
    EXPECT_EQ(r.GetSmallID(), 9);
    EXPECT_EQ(r.GetTinyID(), 10);
    EXPECT_EQ(r.GetSmallEnum(), 11);
    EXPECT_EQ(r.GetSmallVersion(), 12);
    EXPECT_EQ(r.GetVersion(), 13);
    r.GetEofSegNumber();
    EXPECT_EQ(r.GetBigSegNumber(), 14u);
    r.GetEofBigSegNumber();
    EXPECT_EQ(r.GetCompactCommand(), 15);
    EXPECT_EQ(r.GetInt32(), 0);
    double d = r.GetDouble();
    EXPECT_EQ(d, 0.0);
    // The +0.0 written last must come back with a clear sign bit.
    EXPECT_FALSE(signbit(d));
    EXPECT_TRUE(r.GetString().empty());
    EXPECT_TRUE(r.IsEnd());
  };
  check(rb);
  check(rr);
  check(rs);
  // Both bounded readers end at 0 after consuming exactly the buffer. The source reader keeps
  // g_i64Min, having no bound.
  EXPECT_EQ(rb.GetBound(), 0);
  EXPECT_EQ(rr.GetBound(), 0);
  EXPECT_EQ(rs.GetBound(), g_i64Min);
}

TEST(IsxfReader, NegativeZeroKeepsItsSign) {
  byteEx b;
  CByteIO out(&b);
  CISXFWriter<CByteIO> w(&out, g_i64Min);
  w.PutFloat(-0.0f);
  w.PutDouble(-0.0);
  w.PutLongDouble(-0.0L);
  w.PutDouble(0.0);
  CByteIO in(&b);
  MemReader r(&in, g_i64Min);
  // The sign of negative zero survives in all three floating widths, and the following +0.0 stays
  // positive.
  EXPECT_TRUE(signbit(r.GetFloat()));
  EXPECT_TRUE(signbit(r.GetDouble()));
  EXPECT_TRUE(signbit(r.GetLongDouble()));
  EXPECT_FALSE(signbit(r.GetDouble()));
  EXPECT_TRUE(r.IsEnd());
}

TEST(IsxfReader, FixedFieldValuesAreNotWidened) {
  // Fixed-width identifier fields return their stored bits unsigned, so FFFF comes back as 65535,
  // not -1.
  EXPECT_EQ(Mem("80 FF").r.GetCtrlCode(), 255);
  EXPECT_EQ(uint32_t(Mem("8C FF FF").r.GetVersion()), 65535u);
  EXPECT_EQ(Mem("90 CD AB").r.GetCompactCommand(), 0xABCD);
  EXPECT_EQ(Mem("87 10 32 54 76 98 BA DC FE").r.GetBigID(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(Mem("83 00 00 00 00").r.GetID(), 0u);
  EXPECT_EQ(uint32_t(Mem("03 FF FF FF FF").r.GetInt32()), 0xFFFFFFFFu);
  EXPECT_EQ(uint8_t(Mem("01 80").r.GetInt8()), 0x80);
  // long doubles differing only in their pad bytes are equal
  EXPECT_EQ(Mem("08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00").r.GetLongDouble(),
            Mem("08 00 00 00 00 00 00 00 80 FF 3F 12 34 56 78 9A BC").r.GetLongDouble());
  Mem m("8A 07 99");
  EXPECT_EQ(m.r.GetSmallEnum(), 7);
  // The small enumeration takes the tag and one payload byte, leaving the 99 unread at position 2.
  EXPECT_EQ(m.io.GetPosition(), 2u);
}

TEST(IsxfReader, VoidFields) {
  // plain kinds read void as zero, one byte charged
  Src s("00 00 00 00 00 00 00 00 00 00 00 00", 100);
  // Each of the eleven getters takes one void tag and charges one byte: bound 100 - 11 = 89,
  // source position 11.
  EXPECT_EQ(s.r.GetInt8(), 0);
  EXPECT_EQ(s.r.GetInt16(), 0);
  EXPECT_EQ(s.r.GetInt32(), 0);
  EXPECT_EQ(s.r.GetInt64(), 0);
  EXPECT_EQ(s.r.GetFloat(), 0.0f);
  EXPECT_EQ(s.r.GetDouble(), 0.0);
  EXPECT_EQ(s.r.GetLongDouble(), 0.0L);
  EXPECT_FALSE(s.r.GetBool());
  EXPECT_TRUE(s.r.GetString().empty());
  EXPECT_TRUE(s.r.GetWString().empty());
  EXPECT_TRUE(s.r.GetBlob().empty());
  EXPECT_EQ(s.r.GetBound(), 89);
  EXPECT_EQ(s.s.pos, 11u);

  // identifiers refuse it with a message of their own, the byte consumed
  struct Case {
    void (*get)(MemReader&);
    const char* msg;
  } cases[] = {
      {[](MemReader& r) { r.GetCtrlCode(); }, "CISXFReader::GetCtrlCode - control code can't be void"},
      {[](MemReader& r) { r.GetSegNumber(); }, "CISXFReader::GetSegNumber - segment number can't be void"},
      {[](MemReader& r) { r.GetEnum(); }, "CISXFReader::GetEnum - enumeration can't be void"},
      {[](MemReader& r) { r.GetID(); }, "CISXFReader::GetID - identification can't be void"},
      {[](MemReader& r) { r.GetSize(); }, "CISXFReader::GetSize - size can't be void"},
      {[](MemReader& r) { r.GetBigSize(); }, "CISXFReader::GetBigSize - big size can't be void"},
      {[](MemReader& r) { r.GetCommand(); }, "CISXFReader::GetCommand - command code can't be void"},
      {[](MemReader& r) { r.GetBigID(); }, "CISXFReader::GetBigID - identification can't be void"},
      {[](MemReader& r) { r.GetSmallID(); }, "CISXFReader::GetSmallID - small identification can't be void"},
      {[](MemReader& r) { r.GetTinyID(); }, "CISXFReader::GetTinyID - tiny identification can't be void"},
      {[](MemReader& r) { r.GetSmallEnum(); }, "CISXFReader::GetSmallEnum - small enumeration can't be void"},
      {[](MemReader& r) { r.GetSmallVersion(); }, "CISXFReader::GetSmallVersion - small version can't be void"},
      {[](MemReader& r) { r.GetVersion(); }, "CISXFReader::GetVersion - version can't be void"},
      {[](MemReader& r) { r.GetEofSegNumber(); },
       "CISXFReader::GetEofSegNumber - segment ending number can't be void"},
      {[](MemReader& r) { r.GetBigSegNumber(); },
       "CISXFReader::GetBigSegNumber - big segment number can't be void"},
      {[](MemReader& r) { r.GetEofBigSegNumber(); },
       "CISXFReader::GetEofBigSegNumber - big segment ending number can't be void"},
      {[](MemReader& r) { r.GetCompactCommand(); },
       "CISXFReader::GetCompactCommand - compact command code can't be void"},
  };
  // Each case runs over "00 8A 01" with bound 3. The void tag is consumed before the throw
  // (position 1, bound 2), so the small enumeration after it still reads.
  for (const Case& c : cases) {
    Mem m("00 8A 01");
    Caught e = CatchExp([&] { c.get(m.r); });
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(m.io.GetPosition(), 1u);
    EXPECT_EQ(m.r.GetBound(), 2);
    EXPECT_EQ(m.r.GetSmallEnum(), 1);
  }
}

TEST(IsxfReader, WrongKindsAreRefusedAndThePayloadStays) {
  struct Case {
    const char* hex;
    void (*get)(MemReader&);
    int expected, real;
  } cases[] = {
      {"8F", [](MemReader& r) { r.GetEofSegNumber(); }, 141, 143},
      {"82 01 02 03 04", [](MemReader& r) { r.GetSize(); }, 132, 130},
      {"03 01 02 03 04", [](MemReader& r) { r.GetBool(); }, 9, 3},
      {"03 01 02 03 04", [](MemReader& r) { r.GetInt64(); }, 5, 3},
      {"06 01 02 03 04", [](MemReader& r) { r.GetDouble(); }, 7, 6},
      {"FF 01 02 03 04", [](MemReader& r) { r.GetInt32(); }, 3, 255},
      {"04 01 02 03 04", [](MemReader& r) { r.GetInt32(); }, 3, 4},
      {"0B 01 02 03 04", [](MemReader& r) { r.GetString(); }, 10, 11},
  };
  for (const Case& c : cases) {
    // Only the tag is consumed before the refusal, so the payload stays at position 1 for another
    // getter.
    Mem m(c.hex);
    Caught e = CatchExp([&] { c.get(m.r); });
    EXPECT_EQ(e.code, 1) << c.hex;
    EXPECT_EQ(e.msg, WrongType(c.expected, c.real));
    EXPECT_EQ(m.io.GetPosition(), 1u);
  }
  // _GetAndVerifyType directly
  Mem v("00");
  // Asked for 132, a void tag yields false instead of throwing; asked for 0 it yields true.
  EXPECT_FALSE(v.r._GetAndVerifyType(132));
  Mem z("00");
  EXPECT_TRUE(z.r._GetAndVerifyType(0));
  Mem s("03 11 22 33 44");
  EXPECT_EQ(CatchExp([&] { s.r._GetAndVerifyType(132); }).msg, WrongType(132, 3));
  // After the refused tag, the next byte read is the payload's first, 0x11.
  EXPECT_EQ(s.io.GetByte(), 0x11);
  // a destination keeps its value
  Mem t("0B 04 00 00 00 61 00 00 00");
  stringEx keep("keep");
  // The wide-string tag 0B is refused for a narrow string, and the destination keeps its text.
  EXPECT_EQ(CatchExp([&] { t.r.GetString(keep); }).code, 1);
  EXPECT_EQ(S(keep), "keep");
}

TEST(IsxfReader, BoundIsChargedInSteps) {
  struct Case {
    const char* hex;
    int64_t bound;
    void (*get)(SrcReader&);
    uint64_t expected;
    int64_t check;
    size_t consumed;
  } cases[] = {
      {"03 01 00 00 00", 3, [](SrcReader& r) { r.GetInt32(); }, 4, -2, 1},
      {"84 01 00 00 00", 4, [](SrcReader& r) { r.GetSize(); }, 4, -1, 1},
      {"07 00 00 00 00 00 00 F0 3F", 1, [](SrcReader& r) { r.GetDouble(); }, 8, -8, 1},
      {"8D", 0, [](SrcReader& r) { r.GetEofSegNumber(); }, 1, -1, 0},
      {"00", 0, [](SrcReader& r) { r.IsNextVoid(); }, 1, -1, 0},
      {"0A 03 00 00 00 61 62 63", 7, [](SrcReader& r) { r.GetString(); }, 3, -1, 5},
      {"0A 03 00 00 00 61 62 63", 4, [](SrcReader& r) { r.GetString(); }, 4, -1, 1},
  };
  // The tag is charged first, then each part of the payload, and the message reports the part that
  // failed. For the first case: 3 - 1 = 2, then 2 - 4 = -2. For the short string bound: 4 - 1 = 3,
  // then 3 - 4 = -1 at the length. After each failure GetBound reads 0.
  for (const Case& c : cases) {
    Src s(c.hex, c.bound);
    Caught e = CatchExp([&] { c.get(s.r); });
    EXPECT_EQ(e.code, 2) << c.hex;
    EXPECT_EQ(e.msg, Overflow(c.expected, c.check)) << c.hex;
    EXPECT_EQ(s.r.GetBound(), 0);
    EXPECT_EQ(s.s.pos, c.consumed) << c.hex;
  }
  // exact fit, then the next field fails at its tag
  Src x("84 01 00 00 00 8D", 5);
  EXPECT_EQ(x.r.GetSize(), 1u);
  EXPECT_EQ(x.r.GetBound(), 0);
  EXPECT_TRUE(x.r.IsEnd());
  EXPECT_EQ(CatchExp([&] { x.r.GetEofSegNumber(); }).msg, Overflow(1, -1));
}

TEST(IsxfReader, ByteIOBoundIsTheBytesLeft) {
  byteEx b = Bytes("84 01 00 00 00");
  CByteIO at0(&b, 0), atEnd(&b, 5), beyond(&b, 9);
  // With g_i64Min over a CByteIO, the bound is length minus position: 5 at 0, 0 at 5, 5 - 9 = -4
  // at 9. A peek from beyond the end overflows with code 2.
  EXPECT_EQ(MemReader(&at0, g_i64Min).GetBound(), 5);
  MemReader e(&atEnd, g_i64Min);
  EXPECT_EQ(e.GetBound(), 0);
  EXPECT_EQ(CatchExp([&] { e.GetSize(); }).code, 2);
  MemReader f(&beyond, g_i64Min);
  EXPECT_LT(f.GetBound(), 0);
  EXPECT_EQ(CatchExp([&] { f.PeekType(); }).code, 2);
  // a bound given explicitly is kept
  CByteIO io(&b);
  EXPECT_EQ(MemReader(&io, 3).GetBound(), 3);
  // a raw block of 3 bytes holding the start of an Int32 field
  const unsigned char blk[] = {0x03, 0x01, 0x02};
  CRawMemIO raw(blk, 0, 3);
  // 3 - 1 = 2 after the tag, then 2 - 4 = -2 for the Int32 payload. Only the tag was consumed.
  CISXFReader<CRawMemIO> r(&raw, 3);
  EXPECT_EQ(CatchExp([&] { r.GetInt32(); }).msg, Overflow(4, -2));
  EXPECT_EQ(raw.GetPosition(), 1u);
}

TEST(IsxfReader, TruncatedInputIsReportedNotReadPast) {
  // a bound larger than the data left: memory devices stop at their end
  const unsigned char blk[] = {0x03, 0x01, 0x02, 0x84};
  CRawMemIO raw(blk, 0, 3);
  CISXFReader<CRawMemIO> r(&raw, g_i64Min);
  // The reader is unbounded over a three-byte block. The tag is read, 4 bytes are wanted and 2
  // remain, so code 4 is thrown. The position stays 1, with the payload not consumed.
  Caught e = CatchExp([&] { r.GetInt32(); });
  EXPECT_EQ(e.code, 4);
  EXPECT_EQ(e.msg, "CISXFReader::GetInt32 - unexpected end of data\n  expected size = 4\n  available     = 2");
  EXPECT_EQ(raw.GetPosition(), 1u);

  // A bound of 1000 exceeds the seven bytes. The blob declares 9 of which 2 exist, giving code 4,
  // and the string destination keeps its text.
  Mem m("0C 09 00 00 00 AA BB", 1000);
  EXPECT_EQ(CatchExp([&] { m.r.GetBlobSlice(); }).code, 4);
  Mem n("0A 09 00 00 00 AA BB", 1000);
  stringEx keep("keep");
  EXPECT_EQ(CatchExp([&] { n.r.GetString(keep); }).code, 4);
  EXPECT_EQ(S(keep), "keep");
  Mem t("", 1000);
  // Even the tag cannot be read from an empty buffer, so peeking throws code 4.
  EXPECT_EQ(CatchExp([&] { t.r.PeekType(); }).code, 4);

  // a data source that ends inside a field
  Src a("0A 03 00 00 00 61 62");
  stringEx got("old");
  EXPECT_EQ(CatchExp([&] { a.r.GetString(got); }).code, 4);
  Src b("03 01 02");
  EXPECT_EQ(CatchExp([&] { b.r.GetInt32(); }).code, 4);
  Src c("");
  EXPECT_EQ(CatchExp([&] { c.r.GetBool(); }).code, 4);
  // a length far beyond the data allocates nothing of that size
  Src d("0C FF FF FF FF 01 02 03");
  EXPECT_EQ(CatchExp([&] { d.r.GetBlob(); }).code, 4);
  Src f("0C FF FF FF FF 01 02 03");
  // The null-buffer path that skips payloads also reports the missing bytes with code 4.
  EXPECT_EQ(CatchExp([&] { f.r.GetBlob(static_cast<void*>(nullptr), 0); }).code, 4);
}

// The truncation message names the getter that was called, the length the
// field declares and the bytes of it that arrived, on every device kind.
TEST(IsxfReader, TruncationNamesTheMemberAndTheDeclaredLength) {
  // Rebuilds the truncation text: the getter's name, the size wanted, and the bytes that arrived.
  auto msg = [](const char* where, uint64_t expected, uint64_t got) {
    return std::string(where) + " - unexpected end of data\n  expected size = " +
           std::to_string(expected) + "\n  available     = " + std::to_string(got);
  };
  // a blob declaring 9 bytes of which 2 arrive, one byte a call
  Src a("0C 09 00 00 00 AA BB", g_i64Min, 1);
  EXPECT_EQ(CatchExp([&] { a.r.GetBlob(); }).msg, msg("CISXFReader::GetBlob", 9, 2));
  // The declared 9 bytes meet only 3 ("abc"), so 3 are reported.
  Src b("0A 09 00 00 00 61 62 63");
  EXPECT_EQ(CatchExp([&] { b.r.GetString(); }).msg, msg("CISXFReader::GetString", 9, 3));
  Src c("0C 09 00 00 00 AA BB");
  EXPECT_EQ(CatchExp([&] { c.r.GetBlob(static_cast<void*>(nullptr), 0); }).msg,
            msg("CISXFReader::GetBlob", 9, 2));
  Src d("07 00 00");
  EXPECT_EQ(CatchExp([&] { d.r.GetDouble(); }).msg, msg("CISXFReader::GetDouble", 8, 2));
  // The data runs out inside the 4-byte length itself, so 4 are expected and 2 arrived.
  Src e("0A 09 00");
  EXPECT_EQ(CatchExp([&] { e.r.GetString(); }).msg, msg("CISXFReader::GetString", 4, 2));
  Mem m("0C 09 00 00 00 AA BB", 1000);
  EXPECT_EQ(CatchExp([&] { m.r.GetBlobSlice(); }).msg, msg("CISXFReader::GetBlobSlice", 9, 2));
  Mem n("0C 09 00 00 00 AA BB", 1000);
  EXPECT_EQ(CatchExp([&] { n.r.GetBlob(); }).msg, msg("CISXFReader::GetBlob", 9, 2));
}

// A bound far below zero is reported as the real (negative) result of the
// charge, not as a wrapped-around positive number.
TEST(IsxfReader, OverflowReportsTheTrueBoundAfterTheCharge) {
  byteEx buf = Bytes("0A 03 00 00 00 61 62 63");
  CByteIO io(&buf);
  // -INT64_MAX - 1 is exactly INT64_MIN, so the failing tag charge reports that value. For r2:
  // INT64_MIN + 2 - 1 = -9223372036854775807.
  CISXFReader<CByteIO> r(&io, -INT64_MAX);
  EXPECT_EQ(CatchExp([&] { r.GetString(); }).msg, Overflow(1, INT64_MIN));
  CISXFReader<CByteIO> r2(&io, INT64_MIN + 2);
  EXPECT_EQ(CatchExp([&] { r2.GetString(); }).msg,
            "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n"
            "  check bound   = -9223372036854775807");
  byteEx out;
  CByteIO wio(&out);
  // The writer charges a whole string at once: 1 tag + 4 length + 10 bytes = 15. -INT64_MAX - 15
  // lies below INT64_MIN, yet the message shows that true difference.
  CISXFWriter<CByteIO> w(&wio, -INT64_MAX);
  EXPECT_EQ(CatchExp([&] { w.PutString(stringEx("abcdefghij")); }).msg,
            "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 15\n"
            "  check bound   = -9223372036854775822");
  CISXFWriter<CByteIO> w2(&wio, 3);
  // 1 + 4 + 100 = 105 charged against 3 gives 3 - 105 = -102.
  EXPECT_EQ(CatchExp([&] { w2.PutBlob(byteEx(size_t(100), static_cast<unsigned char>(1))); }).msg,
            "CISXFBasic::_CheckBound - buffer overflow\n  expected size = 105\n"
            "  check bound   = -102");
}

TEST(IsxfReader, ShortReadsOfASourceAreCompleted) {
  byteEx img;
  CByteIO out(&img);
  CISXFWriter<CByteIO> w(&out, g_i64Min);
  stringEx big(3000000, 'q');
  w.PutString(big);
  w.PutInt64(0x0102030405060708);
  // A 3000000-byte string followed by an Int64. The chunk size changes between fields, and the
  // Int64's eight bytes arrive one per call, so the reader must keep reading until each field is
  // complete.
  ChunkSource src(img, 1);   // one byte a call
  SrcReader r(&src, g_i64Min);
  src.chunk = 0;
  EXPECT_TRUE(r.GetString() == big);
  src.chunk = 1;
  EXPECT_EQ(r.GetInt64(), 0x0102030405060708);
  EXPECT_TRUE(r.IsEnd());
}

TEST(IsxfReader, PeekingChargesAndReadsOnce) {
  Src s("00 03 05 00 00 00", 1);
  // IsNextVoid charges the tag once, and GetInt32 then takes that void without charging again:
  // bound 1 goes to 0.
  EXPECT_TRUE(s.r.IsNextVoid());
  EXPECT_EQ(s.r.GetInt32(), 0);
  EXPECT_EQ(s.r.GetBound(), 0);

  Src p("84 02 00 00 00", 5);
  EXPECT_TRUE(p.r.IsNextSize());
  EXPECT_EQ(p.r.PeekType(), 132u);
  EXPECT_FALSE(p.r.IsNextInt32());
  EXPECT_TRUE(p.r.IsNextTypeOrVoid(132));
  // Several peeks charge the tag just once (5 - 1 = 4) and ask the source for one byte. GetSize
  // then asks for its 4 and brings the bound to 0.
  EXPECT_EQ(p.r.GetBound(), 4);
  EXPECT_EQ(p.s.asked.size(), 1u);
  EXPECT_EQ(p.r.GetSize(), 2u);
  EXPECT_EQ(p.s.asked, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(p.r.GetBound(), 0);

  Src v("00");
  // A void tag matches plain kinds and IsNextTypeOrVoid, but not identifier kinds such as size or
  // segment ending.
  EXPECT_TRUE(v.r.IsNextInt32());
  EXPECT_TRUE(v.r.IsNextString());
  EXPECT_TRUE(v.r.IsNextBool());
  EXPECT_FALSE(v.r.IsNextSize());
  EXPECT_FALSE(v.r.IsNextEofSegNumber());
  EXPECT_TRUE(v.r.IsNextTypeOrVoid(132));
  // a waiting tag is a field still to read, at the source's end too
  EXPECT_FALSE(v.r.IsEnd());
  EXPECT_EQ(v.r.GetInt32(), 0);
  EXPECT_TRUE(v.r.IsEnd());

  Src z("09", 1);
  EXPECT_TRUE(z.r.IsNextBool());
  // The peek brings bound 1 to 0, yet IsEnd is false while the tag waits. It holds only after
  // GetBool takes it.
  EXPECT_EQ(z.r.GetBound(), 0);
  EXPECT_FALSE(z.r.IsEnd());
  EXPECT_TRUE(z.r.GetBool());
  EXPECT_TRUE(z.r.IsEnd());
  Src u("09 09");
  EXPECT_FALSE(u.r.IsEnd());   // unbounded: the source's end test
}

TEST(IsxfReader, SkipReadsInFixedPieces) {
  struct Case {
    uint32_t n;
    std::vector<uint64_t> reads;
  } cases[] = {{0, {}}, {384, {384}}, {385, {384, 1}}, {1000, {384, 384, 232}}};
  for (const Case& c : cases) {
    byteEx data(c.n, 7);
    ChunkSource s(data);
    SrcReader r(&s, 10);
    // _Skip reads in pieces of at most 384: 1000 = 384 + 384 + 232, and 0 reads nothing. The bound
    // stays 10, so skipping charges nothing.
    r._Skip(c.n);
    EXPECT_EQ(s.asked, c.reads);
    EXPECT_EQ(r.GetBound(), 10);
  }
}

TEST(IsxfReader, CountedFieldsIntoBuffers) {
  // narrow text
  {
    Src s("0A 03 00 00 00 61 62 63");
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Three characters plus a terminator fill the 4-byte buffer exactly.
    EXPECT_EQ(s.r.GetString(buf, 4), 3u);
    EXPECT_EQ(Hex(std::string(buf, 4)), "61 62 63 00");
  }
  {
    Src s("0A 03 00 00 00 61 62 63");
    char buf[3] = {'x', 'x', 'x'};
    // Three characters leave no room for the terminator. The error comes after tag and length (5
    // bytes consumed), and the buffer is untouched.
    Caught e = CatchExp([&] { s.r.GetString(buf, 3); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.msg,
              "CISXFReader::GetString - overflow: buffer too small\n  requested size = 3\n  user supplied  = 3");
    EXPECT_EQ(std::string(buf, 3), "xxx");
    EXPECT_EQ(s.s.pos, 5u);
  }
  // blobs need no terminator
  {
    Src s("0C 03 00 00 00 01 02 03");
    unsigned char buf[4] = {9, 9, 9, 9};
    // Blobs need no terminator, so a buffer of exactly 3 suffices and the fourth byte stays 9.
    EXPECT_EQ(s.r.GetBlob(buf, 3), 3u);
    EXPECT_EQ(Hex(buf, 4), "01 02 03 09");
    Src t("0C 03 00 00 00 01 02 03");
    Caught e = CatchExp([&] { t.r.GetBlob(buf, 2); });
    EXPECT_EQ(e.msg,
              "CISXFReader::GetBlob - overflow: buffer too small\n  requested size = 3\n  user supplied  = 2");
  }
  // wide text
  {
    Src s("0B 08 00 00 00 61 00 00 00 62 00 00 00");
    wchar_t buf[3] = {L'x', L'x', L'x'};
    // Units are 4 bytes here, so the 8-byte payload is 2 units. A 3-unit buffer holds them plus a
    // terminator. With 2 units, both sizes are reported in bytes, 8 and 8.
    EXPECT_EQ(s.r.GetWString(buf, 3), 2u);
    EXPECT_EQ(std::wstring(buf), L"ab");
    Src t("0B 08 00 00 00 61 00 00 00 62 00 00 00");
    Caught e = CatchExp([&] { t.r.GetWString(buf, 2); });
    EXPECT_EQ(e.msg,
              "CISXFReader::GetWString - overflow: buffer too small\n  requested size = 8\n  user supplied  = 8");
  }
  // a wide payload with a trailing part of a unit stays terminated
  {
    Src s("0B 06 00 00 00 61 00 00 00 62 00");
    wchar_t buf[2] = {L'x', L'x'};
    // Payload 6 is one whole unit plus 2 stray bytes. One unit is returned and terminated, and all
    // 11 bytes are consumed.
    EXPECT_EQ(s.r.GetWString(buf, 2), 1u);
    EXPECT_EQ(buf[0], L'a');
    EXPECT_EQ(buf[1], L'\0');
    EXPECT_EQ(s.s.pos, 11u);
  }
  // length 0 and void
  {
    Src s("0A 00 00 00 00 0A 00 00 00 00");
    char buf[1] = {'x'};
    // Length 0 stores just the terminator. A zero-size buffer is still refused, even for length 0,
    // having no room for it.
    EXPECT_EQ(s.r.GetString(buf, 1), 0u);
    EXPECT_EQ(buf[0], '\0');
    Caught e = CatchExp([&] { s.r.GetString(buf, 0); });
    EXPECT_EQ(e.msg,
              "CISXFReader::GetString - overflow: buffer too small\n  requested size = 0\n  user supplied  = 0");
  }
  {
    Src s("00 00 00 00");
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    // Void into a buffer stores only a terminator. With size 0, a null buffer or a blob, void
    // returns 0 without error and writes nothing: buf[0] stays 'y' and the four tags are consumed.
    EXPECT_EQ(s.r.GetString(buf, 5), 0u);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'y';
    EXPECT_EQ(s.r.GetString(buf, 0), 0u);
    EXPECT_EQ(s.r.GetString(static_cast<char*>(nullptr), 5), 0u);
    EXPECT_EQ(s.r.GetBlob(buf, 5), 0u);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(s.s.pos, 4u);
  }
  // a null buffer skips the payload in pieces, whatever the capacity
  {
    byteEx f = Bytes("0A E8 03 00 00");
    f.append(byteEx(1000, 'z'));
    ChunkSource cs(f);
    SrcReader r(&cs, 1005);
    // A null buffer with capacity 1 still accepts a 1000-byte payload. It reads tag and length,
    // then skips in 384-byte pieces, charging 1005 down to 0.
    EXPECT_EQ(r.GetString(static_cast<char*>(nullptr), 1), 0u);
    EXPECT_EQ(r.GetBound(), 0);
    EXPECT_EQ(cs.asked, (std::vector<uint64_t>{1, 4, 384, 384, 232}));
  }
}

TEST(IsxfReader, CountedFieldsIntoStrings) {
  {
    Src s("0A 03 00 00 00 61 62 63", 20);
    stringEx out;
    // Three characters come out with capacity 5, and the bound drops by 8 for the whole field: 20
    // - 8 = 12.
    s.r.GetString(out);
    EXPECT_EQ(S(out), "abc");
    EXPECT_EQ(out.capacity(), 5u);
    EXPECT_EQ(s.r.GetBound(), 12);
    EXPECT_TRUE(s.r.IsEnd());
  }
  {
    Src s("0A 03 00 00 00 61 62 63 0A 02 00 00 00 78 79");
    EXPECT_EQ(S(s.r.GetTString()), "abc");
    stringEx out;
    s.r.GetTString(out);
    EXPECT_EQ(S(out), "xy");
  }
  // a shared destination gets a body of its own
  {
    Src s("0A 03 00 00 00 61 62 63");
    stringEx other("previous text");
    stringEx out(other);
    s.r.GetString(out);
    EXPECT_EQ(S(out), "abc");
    EXPECT_EQ(S(other), "previous text");
  }
  // void and length 0 empty a destination
  {
    Src s("00 0A 00 00 00 00 00 0C 00 00 00 00");
    stringEx out("held");
    // Void and then a zero length each empty a destination that held text.
    s.r.GetString(out);
    EXPECT_TRUE(out.empty());
    out = "again";
    s.r.GetString(out);
    EXPECT_TRUE(out.empty());
    byteEx shared = Bytes("01 02");
    byteEx blob(shared);
    // A zero-length blob leaves the copy empty with capacity 0, and the body it shared is
    // untouched.
    s.r.GetBlob(blob);
    EXPECT_TRUE(blob.empty());
    EXPECT_EQ(blob.capacity(), 0u);
    EXPECT_EQ(Hex(shared), "01 02");
    EXPECT_TRUE(s.r.GetBlob().empty());
  }
  // wide text: a trailing part of a unit is dropped
  {
    Src s("0B 06 00 00 00 61 00 00 00 62 00", 20);
    wstringEx out;
    // The 2 stray bytes are consumed but dropped: 20 - 11 = 9.
    s.r.GetWString(out);
    EXPECT_TRUE(out == wstringEx(L"a"));
    EXPECT_EQ(s.r.GetBound(), 9);
    EXPECT_TRUE(s.r.IsEnd());
  }
  // blobs into a byteEx carry no terminator
  {
    Src s("0C 02 00 00 00 AA BB");
    byteEx out;
    s.r.GetBlob(out);
    EXPECT_EQ(Hex(out), "AA BB");
    // No terminator is stored, so capacity is exactly the 2 payload bytes.
    EXPECT_EQ(out.capacity(), 2u);
  }
  // over memory devices
  {
    Mem m("0A 02 00 00 00 68 69 0C 01 00 00 00 07");
    EXPECT_EQ(S(m.r.GetString()), "hi");
    byteEx b = m.r.GetBlob();
    EXPECT_EQ(Hex(b), "07");
    const unsigned char blk[] = {0x0C, 0x01, 0, 0, 0, 0x42};
    CRawMemIO raw(blk, 0, sizeof blk);
    // The same counted reads work over a raw block bounded by its own size.
    CISXFReader<CRawMemIO> r(&raw, sizeof blk);
    byteEx out;
    r.GetBlob(out);
    EXPECT_EQ(Hex(out), "42");
  }
}

TEST(IsxfReader, SlicesBorrowTheDeviceBuffer) {
  Mem m("0C 02 00 00 00 AA BB 0A 01 00 00 00 7A 00 00");
  byteEx slice;
  // The slice points into m.buf after tag and length, at offset 1 + 4 = 5, and carries the
  // borrowed marker as capacity. The position moves past its payload to 7.
  m.r.GetBlobSlice(slice);
  EXPECT_EQ(slice.size(), 2u);
  EXPECT_EQ(slice.data(), m.buf.data() + 5);
  EXPECT_TRUE(slice.is_borrowed());
  EXPECT_EQ(slice.capacity(), byteEx::borrowed_marker());
  EXPECT_EQ(m.io.GetPosition(), 7u);
  // The string slice starts at 7 + 1 + 4 = 12, again inside the device buffer.
  stringEx text = m.r.GetStringSlice();
  EXPECT_EQ(S(text), "z");
  EXPECT_EQ(text.data(), reinterpret_cast<const char*>(m.buf.data()) + 12);
  // a void field empties a slice without touching the buffer it borrowed
  m.r.GetBlobSlice(slice);
  EXPECT_TRUE(slice.empty());
  stringEx t2 = text;
  m.r.GetStringSlice(t2);
  EXPECT_TRUE(t2.empty());
  EXPECT_EQ(Hex(m.buf), "0C 02 00 00 00 AA BB 0A 01 00 00 00 7A 00 00");
  // Releasing the slice leaves the borrowed buffer at its full 15 bytes.
  slice = byteEx();
  EXPECT_EQ(m.buf.size(), 15u);
}

TEST(IsxfReader, IgnoreNextSkipsEveryKind) {
  struct Case {
    const char* hex;
    size_t consumed;
  } cases[] = {
      {"00", 1},
      {"09", 1},
      {"8D", 1},
      {"8F", 1},
      {"01 01", 2},
      {"08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00", 17},
      {"0A 05 00 00 00 61 62 63 64 65", 10},
      {"0B 04 00 00 00 61 00 00 00", 9},
      {"0C 01 00 00 00 61", 6},
      {"87 01 02 03 04 05 06 07 08", 9},
      {"90 01 02", 3},
      {"84 01 00 00 00", 5},
  };
  // IgnoreNext takes exactly one whole field and charges the bound for it. For example, long
  // double is 1 + 16 = 17 bytes, wide text 1 + 4 + 4 = 9, big identifier 1 + 8 = 9. The small
  // enumeration 8A 05 after it then reads.
  for (const Case& c : cases) {
    byteEx data = Bytes(c.hex);
    data.append(Bytes("8A 05"));
    ChunkSource cs(data);
    SrcReader r(&cs, 100);
    r.IgnoreNext();
    EXPECT_EQ(cs.pos, c.consumed) << c.hex;
    EXPECT_EQ(r.GetBound(), 100 - int64_t(c.consumed)) << c.hex;
    EXPECT_EQ(r.GetSmallEnum(), 5) << c.hex;
  }
  // An unknown tag is refused with code 3 but stays peeked. Retrying, or reading it as Int32,
  // meets the same tag without another source read, and the bound is charged once: 10 - 1 = 9.
  for (int tag : {4, 13, 127, 145, 200, 255}) {
    byteEx data;
    data.push_back(static_cast<unsigned char>(tag));
    ChunkSource cs(data);
    SrcReader r(&cs, 10);
    Caught e = CatchExp([&] { r.IgnoreNext(); });
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(e.msg, "CISXFReader::IgnoreNext - unknown data type\n  type = " + std::to_string(tag));
    EXPECT_EQ(r.PeekType(), uint32_t(tag));
    EXPECT_EQ(CatchExp([&] { r.IgnoreNext(); }).code, 3);
    EXPECT_EQ(CatchExp([&] { r.GetInt32(); }).msg, WrongType(3, tag));
    EXPECT_EQ(cs.asked.size(), 1u);
    EXPECT_EQ(r.GetBound(), 9);
  }
  // a peeked tag is not charged again
  Src s("0A 02 00 00 00 61 62", 7);
  EXPECT_TRUE(s.r.IsNextString());
  s.r.IgnoreNext();
  EXPECT_EQ(s.r.GetBound(), 0);
  // a payload too large for the bound
  Src t("0C 09 00 00 00", 6);
  EXPECT_EQ(CatchExp([&] { t.r.IgnoreNext(); }).msg, Overflow(9, -8));
}
