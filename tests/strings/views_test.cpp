// Views and casts between stringEx, wstringEx and byteEx.
#include <gtest/gtest.h>

#include <string>

#include "strings/strings.h"

using namespace Vorn;

namespace {

template <class S>
uint64_t Count(const S& s) {
  return s._count_ptr() ? *s._count_ptr() : 0;
}

TEST(Views, ByteBufferSeenAsWideAndBack) {
  const unsigned char ten[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 'x', 'y'};
  byteEx file(ten, 10);
  {
    wstringEx w = file.AsWString();
    EXPECT_EQ(2u, w.size());
    EXPECT_EQ(file.capacity() / 4, w.capacity());
    EXPECT_EQ(static_cast<const void*>(file.data()), static_cast<const void*>(w.data()));
    EXPECT_EQ(file._count_ptr(), w._count_ptr());
    EXPECT_EQ(2u, Count(file));
    EXPECT_EQ(L'a', w[0]);
    EXPECT_EQ(L'b', w[1]);
    byteEx back = w.ToByteEx();
    EXPECT_EQ(8u, back.size());   // the two odd bytes do not come back
    EXPECT_EQ(file.data(), back.data());
    EXPECT_EQ(3u, Count(file));
  }
  EXPECT_EQ(1u, Count(file));
  EXPECT_EQ(0u, byteEx().AsWString().size());
  EXPECT_EQ(nullptr, byteEx().AsWString().data());
}

TEST(Views, CopyOnWriteBothWays) {
  const unsigned char bytes[] = {'h', 'i', '!', '?'};
  byteEx b(bytes, 4);
  stringEx s = b.AsString();
  EXPECT_EQ(reinterpret_cast<const char*>(b.data()), s.data());
  s.append("x");   // the view takes its own body
  EXPECT_EQ(4u, b.size());
  EXPECT_EQ(0, memcmp(b.data(), "hi!?", 4));
  EXPECT_EQ(0, s.compare("hi!?x"));

  wstringEx w = b.AsWString();
  b.append(bytes, 4);   // the buffer takes its own body
  EXPECT_EQ(1u, w.size());
  EXPECT_EQ(0, memcmp(w.data(), "hi!?", 4));
  EXPECT_EQ(1u, Count(w));

  // the view outlives its source
  wstringEx kept;
  {
    byteEx tmp(bytes, 4);
    kept = tmp.AsWString();
  }
  EXPECT_EQ(0, memcmp(kept.data(), "hi!?", 4));

  // a borrowed source gives a borrowed view
  stringEx lit = stringEx::attach("abcd");
  byteEx lb = lit.AsByteEx();
  EXPECT_TRUE(lb.is_borrowed());
  EXPECT_EQ(4u, lb.size());
  wstringEx lw = lb.AsWString();
  EXPECT_TRUE(lw.is_borrowed());
  EXPECT_EQ(1u, lw.size());
  byteEx wb = wstringEx::GetBOM().ToByteEx();
  EXPECT_TRUE(wb.is_borrowed());
  EXPECT_EQ(4u, wb.size());
}

// A text view left the only holder of a byte buffer's body has no room for
// a terminator there: given its own text again, it writes nothing past the
// body, and its next change gives it a terminated body.
TEST(Views, LastHolderOfAByteBody) {
  const unsigned char ten[] = "0123456789";
  stringEx s;
  wstringEx w;
  {
    byteEx b(ten, 10);
    s = b.AsString();
    w = byteEx(ten, 8).AsWString();
  }
  ASSERT_EQ(1u, Count(s));
  ASSERT_EQ(s.size(), s.capacity());
  ASSERT_EQ(w.size(), w.capacity());
  s = s.slice(0);
  s.assign(s.data(), s.size());
  w = w.slice(0);
  w.assign(w.data(), w.size());
  EXPECT_EQ(0, memcmp(s.data(), ten, 10));
  EXPECT_EQ(0, memcmp(w.data(), ten, 8));
  s.append("x");
  EXPECT_STREQ("0123456789x", s.c_str());
  s = s.slice(0, 4);
  EXPECT_STREQ("0123", s.c_str());
}

TEST(Casts, SignExtendAndLowByte) {
  wstringEx w;
  w.AppendCast(stringEx("A\xE9"));
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(wchar_t(0x41), w[0]);
  EXPECT_EQ(wchar_t(-23), w[1]);
  w.AppendCast(std::string("\0z", 2));   // embedded zero converted too
  EXPECT_EQ(4u, w.size());
  w.AppendCast(static_cast<const char*>(nullptr));
  w.AppendCast("q");
  EXPECT_EQ(5u, w.size());

  stringEx s;
  s.AppendCast(wstringEx(L"\u20AC"));
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(char(0xAC), s[0]);
  s.AppendCast(std::wstring(L"ab"));
  s.AppendCast(L"c");
  s.AppendCast(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(0, s.compare("\xAC" "abc"));

  wstringEx cc = stringEx("\x41\x80").CastCopy();
  ASSERT_EQ(2u, cc.size());
  EXPECT_EQ(wchar_t(0x41), cc[0]);
  EXPECT_EQ(wchar_t(-128), cc[1]);
  EXPECT_EQ(3u, cc.capacity());
  EXPECT_EQ(nullptr, stringEx().CastCopy().data());
  EXPECT_STREQ("hi", CastCopy(wstringEx(L"hi")).c_str());
  EXPECT_EQ(nullptr, wstringEx().CastCopy().data());
}

TEST(Casts, AssignCast) {
  stringEx none;
  none.AssignCast(wstringEx());
  EXPECT_EQ(1u, none.capacity());
  EXPECT_STREQ("", none.c_str());

  stringEx a("shared text");
  stringEx b(a);
  b.AssignCast(wstringEx(L"xy"));
  EXPECT_STREQ("xy", b.c_str());
  EXPECT_EQ(3u, b.capacity());
  EXPECT_STREQ("shared text", a.c_str());

  wstringEx w(L"0123456789");
  w.AssignCast(stringEx("ab"));
  EXPECT_EQ(11u, w.capacity());   // an owned body large enough stays
  EXPECT_STREQ(L"ab", w.c_str());
}

TEST(ByteOrder, BomAndSwap) {
  stringEx bom = stringEx::GetBOM();
  EXPECT_EQ(3u, bom.size());
  EXPECT_TRUE(bom.is_borrowed());
  EXPECT_EQ(0, bom.compare("\xEF\xBB\xBF"));
  wstringEx wbom = wstringEx::GetBOM();
  EXPECT_EQ(1u, wbom.size());
  EXPECT_TRUE(wbom.is_borrowed());
  EXPECT_EQ(wchar_t(0xFEFF), wbom[0]);

  const unsigned char le[] = {0xFF, 0xFE, 0x00, 0x00};
  wstringEx w = byteEx(le, 4).AsWString();
  wstringEx other(w);
  w.ByteSwap();
  const unsigned char want[] = {0x00, 0x00, 0xFE, 0xFF};
  EXPECT_EQ(0, memcmp(w.data(), want, 4));
  EXPECT_EQ(0, memcmp(other.data(), le, 4));
  EXPECT_EQ(L'\0', w.c_str()[1]);
  const wchar_t* before = other.data();
  EXPECT_EQ(before, other.ToLittleEndian().data());
}

TEST(AppendSafe, SourceInsideTheDestination) {
  stringEx s("abcdef");
  s.AppendSafe(s.slice(3));
  EXPECT_STREQ("abcdefdef", s.c_str());
  // large enough to move the body on growth
  stringEx big(std::string(200, 'a').c_str());
  big.append("END");
  big.AppendSafe(big.slice(200));
  EXPECT_EQ(0, big.compare(200, 6, "ENDEND"));
  // a source that reaches past the current end is clipped there
  stringEx t("abcdef");
  stringEx past = stringEx::attach_n(t.data() + 4, 10);
  t.AppendSafe(past);
  EXPECT_STREQ("abcdefef", t.c_str());

  wstringEx w;
  const unsigned char six[] = {'z', 0, 0, 0, 1, 2};
  w.AppendSafe(byteEx(six, 6));
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(L'z', w[0]);

  // a byte view of the own body, cut between two wide units: read from the
  // same byte, also after the shared body has been copied
  wstringEx wide(L"abcd");
  const byteEx bytes = wide.AsByteEx();
  wide.AppendSafe(bytes.slice(2, 8));
  ASSERT_EQ(6u, wide.size());
  EXPECT_EQ(0, memcmp(wide.data() + 4, reinterpret_cast<const unsigned char*>(L"abcd") + 2, 8));
  EXPECT_STREQ(L"abcd", bytes.AsWString().c_str());

  byteEx b(six, 2);
  b.AppendSafe(b);
  EXPECT_EQ(4u, b.size());
  EXPECT_EQ(0, memcmp(b.data(), "z\0z\0", 4));
  b.AppendSafe(stringEx());
  EXPECT_EQ(4u, b.size());
}

}  // namespace
