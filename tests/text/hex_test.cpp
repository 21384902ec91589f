// Hex and C-array text of byte buffers, raw appends.
#include <gtest/gtest.h>

#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// Copies exactly length() characters, so embedded NUL bytes take part in the comparison.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.length()); }
// Builds the std::string from data() and length(), so zero bytes such as 0x00 survive into the
// comparison.
std::string B(const byteEx& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }
byteEx Bytes(const std::string& s) {
  return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(HexText, ToHex) {
  byteEx b = Bytes(std::string("\x00\xAB\x7F", 3));
  // The separator goes between bytes, not after the last one, and each byte gives two digits, so
  // 0x00 is "00". The second argument picks upper case.
  EXPECT_EQ("00:AB:7F", S(b.ToHexString(":", true)));
  EXPECT_EQ("00ab7f", S(b.ToHexString(g_emptyStringEx, false)));
  EXPECT_EQ("00, ab, 7f", S(b.ToHexString(", ", false)));
  EXPECT_EQ(L"00-AB-7F", std::wstring(b.ToHexWString(L"-", true).c_str()));
  // An empty buffer gives empty text, whatever the separator.
  EXPECT_TRUE(byteEx().ToHexString(":", true).empty());
  // other is copied from out before ToHexTo writes into it, so the later check shows that writing
  // into out leaves the copy untouched.
  stringEx out("old"), other(out);
  b.ToHexTo(out, "", true);
  // ToHexTo replaces the old content of out rather than appending to it.
  EXPECT_EQ("00AB7F", S(out));
  EXPECT_EQ("old", S(other));
}

TEST(HexText, FromHex) {
  struct Case {
    const char* hex;
    const char* sep;
    std::string want;
  } cases[] = {
      {"00:AB:7F", ":", std::string("\x00\xAB\x7F", 3)},
      {"00-AB-7F", "#", std::string("\x00\xAB\x7F", 3)},
      {"00AB7F", "", std::string("\x00\xAB\x7F", 3)},
      {"ABC", "", "\xAB\x0C"},
      {"zz", "", std::string("\0", 1)},
      {" F", "", "\x0F"},
      {"-1", "", "\xFF"},
      {"", ":", ""},
  };
  // The table expects a separator that does not occur in the text to be harmless ("00-AB-7F" with
  // "#"). An odd trailing digit becomes its own byte ("ABC" gives AB 0C).
  for (const Case& c : cases) {
    // Starting from "junk" shows that the result replaces the old bytes instead of being appended
    // to them.
    byteEx b = Bytes("junk");
    EXPECT_EQ(c.want, B(b.FromHexString(c.hex, c.sep))) << c.hex;
    wstringEx wh, ws;
    // AppendCast widens the narrow case text, so the wide entry is checked against the very same
    // cases.
    wh.AppendCast(c.hex);
    ws.AppendCast(c.sep);
    EXPECT_EQ(c.want, B(b.FromHexWString(wh, ws))) << c.hex;
  }
  // holder shares the bytes of shared, and the check that follows shows that FromHexString leaves
  // holder's "keep" intact.
  byteEx shared = Bytes("keep"), holder(shared);
  shared.FromHexString("41", "");
  EXPECT_EQ("A", B(shared));
  EXPECT_EQ("keep", B(holder));
}

TEST(HexText, CArray) {
  byteEx b = Bytes(std::string(13, '\x01'));
  std::string row = "\t";
  for (int i = 0; i < 12; ++i) row += "0X01, ";
  // With 13 bytes, the first row holds 12 entries, each followed by ", ". The 13th entry goes
  // alone on the last row with no comma. false leaves out "const".
  EXPECT_EQ("unsigned char tbl[] = {\n" + row + "\n\t0X01\n};\n", S(b.ToCArray("tbl", false)));
  // An empty buffer still gives the declaration line and the closing brace.
  EXPECT_EQ("const unsigned char e[] = {\n};\n", S(byteEx().ToCArray("e", true)));
  // An empty name gives no text at all, even when the buffer has bytes.
  EXPECT_TRUE(b.ToCArray("", true).empty());
  EXPECT_EQ("unsigned char t[] = {\n\t0XAB, 0X00\n};\n",
            S(Bytes(std::string("\xAB\x00", 2)).ToCArray("t", false)));
}

TEST(HexText, RawAppends) {
  byteEx b = Bytes("ab");
  b.AppendRaw("cd");
  EXPECT_EQ("abcd", B(b));
  b.AppendRawW(L"A");
  // The expected 8 bytes show that the wide character is appended as four raw bytes, low byte
  // first, with no terminator.
  EXPECT_EQ(std::string("abcdA\0\0\0", 8), B(b));
  b = Bytes("xy");
  b.AppendRawW(wstringEx(L"B"));
  EXPECT_EQ(std::string("xyB\0\0\0", 6), B(b));
  // a pointer into the buffer's own bytes: copied up to their end, also
  // when the growth moves the body
  byteEx self = Bytes("0123456789");
  // The pointer starts at "789", so 3 bytes are appended, read from the buffer being grown.
  self.AppendRaw(reinterpret_cast<const char*>(self.data()) + 7);
  EXPECT_EQ("0123456789789", B(self));
}

}  // namespace
