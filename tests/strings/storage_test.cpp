// Storage layer: states, growth sizes, copy-on-write, borrowed bodies.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "strings/strings.h"
#include "test_support.h"

using namespace Vorn;

// Impossible sizes must come back as std::bad_alloc, not as a sanitizer abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

template <class S>
uint64_t Count(const S& s) {
  return s._count_ptr() ? *s._count_ptr() : 0;
}

template <class S>
S OwnedWithCapacity(size_t cap) {
  S s;
  s.set_capacity(cap);
  return s;
}

struct GrowCase {
  char cls;      // 'n' narrow, 'w' wide, 'b' byte
  size_t start;  // owned capacity before (0: empty string)
  size_t need;
  size_t want;
};

template <class S>
size_t GrowFrom(size_t start, size_t need) {
  S s = start ? OwnedWithCapacity<S>(start) : S();
  s.grow(need);
  EXPECT_FALSE(s.is_borrowed());
  EXPECT_EQ(1u, Count(s));
  return s.capacity();
}

TEST(BufferGrowth, ExactSizes) {
  const GrowCase cases[] = {
      {'n', 0, 1, 31},  {'w', 0, 1, 7},    {'b', 0, 1, 31},  {'n', 64, 65, 96},
      {'n', 43, 44, 63}, {'n', 63, 64, 95}, {'n', 64, 64, 64}, {'n', 64, 10, 64},
      {'w', 8, 9, 15},  {'w', 40, 41, 60},  {'b', 64, 65, 96}, {'n', 31, 100, 127},
  };
  for (const GrowCase& c : cases) {
    size_t got = c.cls == 'n'   ? GrowFrom<stringEx>(c.start, c.need)
                 : c.cls == 'w' ? GrowFrom<wstringEx>(c.start, c.need)
                                : GrowFrom<byteEx>(c.start, c.need);
    EXPECT_EQ(c.want, got) << c.cls << " from " << c.start << " for " << c.need;
  }
}

TEST(BufferGrowth, AppendsAreAmortised) {
  stringEx s;
  size_t reallocs = 0, cap = 0;
  for (int i = 0; i < 100000; ++i) {
    s.push_back(char('a' + i % 26));
    if (s.capacity() != cap) ++reallocs, cap = s.capacity();
  }
  EXPECT_EQ(100000u, s.size());
  EXPECT_LT(reallocs, 40u);
  EXPECT_EQ('\0', s.c_str()[s.size()]);
}

TEST(BufferStates, EmptyString) {
  stringEx s;
  EXPECT_STREQ("", s.c_str());
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(0u, s.capacity());
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.is_borrowed());
  EXPECT_EQ(0xcbf29ce484222325ULL, s.hash());
  EXPECT_EQ(0u, g_emptyStringEx.size());
  EXPECT_EQ(nullptr, g_emptyWStringEx.data());
  EXPECT_EQ(nullptr, g_emptyByteEx._count_ptr());
  EXPECT_EQ(size_t(-2), stringEx::max_size());
  EXPECT_EQ(size_t(0x3ffffffffffffffeULL), wstringEx::max_size());
}

TEST(BufferStates, BorrowedLiteral) {
  static const char lit[] = "abc";
  stringEx s = stringEx::attach(lit);
  EXPECT_TRUE(s.is_borrowed());
  EXPECT_EQ(lit, s.data());
  EXPECT_EQ(3u, s.size());
  EXPECT_EQ(stringEx::borrowed_marker(), s.capacity());
  EXPECT_TRUE(s.has_terminator());
  {
    stringEx copy(s);   // a copy of a borrowed string is borrowed too
    EXPECT_TRUE(copy.is_borrowed());
    EXPECT_EQ(lit, copy.data());
  }
  s.append("d");
  EXPECT_FALSE(s.is_borrowed());
  EXPECT_EQ(31u, s.capacity());   // (length + 2) | 31
  EXPECT_STREQ("abcd", s.c_str());
  EXPECT_STREQ("abc", lit);
}

// Byte bodies carry no terminator: a byte string has none, and a view of
// one never reads the unit past it (here past the end of a 4-byte block),
// even where that unit happens to be a zero.
TEST(BufferStates, AByteStringHasNoTerminator) {
  byteEx b(reinterpret_cast<const unsigned char*>("abcd"), 4);
  b.shrink_to_fit();
  EXPECT_FALSE(b.slice(0).has_terminator());
  const unsigned char lent[3] = {'a', 'b', 0};
  EXPECT_FALSE(byteEx::attach_n(lent, 2).has_terminator());
}

TEST(BufferStates, SliceMakeOwnShrink) {
  stringEx src("hello world");
  stringEx sl = src.slice(6, 3);
  EXPECT_TRUE(sl.is_borrowed());
  EXPECT_EQ(src.data() + 6, sl.data());
  EXPECT_FALSE(sl.has_terminator());
  stringEx tagged(src, 0, 5, borrow);
  EXPECT_EQ(src.data(), tagged.data());
  EXPECT_EQ(5u, tagged.size());
  sl.make_own();
  EXPECT_EQ(4u, sl.capacity());
  EXPECT_EQ(1u, Count(sl));
  EXPECT_STREQ("wor", sl.c_str());

  stringEx big = OwnedWithCapacity<stringEx>(64);
  big.assign("xy");
  EXPECT_EQ(64u, big.capacity());
  stringEx other(big);
  big.shrink_to_fit();   // shared: left alone
  EXPECT_EQ(64u, big.capacity());
  other.clear();
  big.shrink_to_fit();
  EXPECT_EQ(3u, big.capacity());
  EXPECT_STREQ("xy", big.c_str());

  stringEx r = src.borrowed_range(src.cbegin() + 1, src.cbegin() + 4);
  EXPECT_TRUE(r.is_borrowed());
  EXPECT_EQ(0, r.compare("ell"));
  stringEx c = src.copy_range(src.cbegin() + 6);
  EXPECT_FALSE(c.is_borrowed());
  EXPECT_EQ(6u, c.capacity());
  EXPECT_STREQ("world", c.c_str());
}

// What the library hands the system as a C string: a text that ends at its
// own length, copied only when it would run on.
TEST(BufferTerminator, TerminatedEndsAtTheLength) {
  const stringEx src("x.txt.bak");
  const stringEx owned("x.txt");
  byteEx bytes;
  bytes.assign(reinterpret_cast<const unsigned char*>("x.txt.bak"), 5);
  const struct {
    const char* what;
    stringEx s;
    bool copied;
  } cases[] = {
      {"slice", src.slice(0, 5), true},
      {"tail slice", src.slice(6), true},  // borrowed: its owner's end is not looked at
      {"literal", stringEx::attach("x.txt"), true},
      {"owned", owned, false},
      {"empty", stringEx(), false},
      {"byte view", bytes.AsString(), true},
  };
  for (const auto& c : cases) {
    const stringEx t = c.s.terminated();
    EXPECT_EQ(c.s.size(), t.size()) << c.what;
    EXPECT_EQ(c.copied, t.data() != c.s.data()) << c.what;
    EXPECT_EQ(0, std::memcmp(t.c_str(), c.s.data() ? c.s.data() : "", c.s.size())) << c.what;
    EXPECT_EQ('\0', t.c_str()[t.size()]) << c.what;
    stringEx n;
    ASSERT_TRUE(c.s.terminated_name(n)) << c.what;
    EXPECT_EQ(0, std::memcmp(n.c_str(), t.c_str(), t.size() + 1)) << c.what;
  }
  const wstringEx w(L"ab.c");
  EXPECT_EQ(0, std::wcscmp(L"ab", w.slice(0, 2).terminated().c_str()));

  // A name holding a NUL is refused, the output untouched.
  stringEx out("keep");
  errno = 0;
  EXPECT_FALSE(stringEx("x\0y", 3).terminated_name(out));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ("keep", std::string(out.c_str()));
  wstringEx wout;
  EXPECT_FALSE(wstringEx(L"x\0y", 3).terminated_name(wout));
}

TEST(BufferStates, CapacityMembers) {
  stringEx s = OwnedWithCapacity<stringEx>(32);
  s.assign("abc");
  const char* before = s.data();
  s.set_capacity(4);   // never shrinks
  EXPECT_EQ(32u, s.capacity());
  s.alloc(20);         // large enough: same block
  EXPECT_EQ(before, s.data());

  stringEx t("0123456789");
  stringEx u(t);
  u.set_capacity(4);   // shared: private body of length + 1
  EXPECT_EQ(11u, u.capacity());
  EXPECT_NE(t.data(), u.data());
  EXPECT_STREQ("0123456789", u.c_str());
  EXPECT_EQ(1u, Count(t));

  stringEx v;
  v.reserve(10);
  EXPECT_EQ(11u, v.capacity());
  char* b = v.get_buffer();
  ASSERT_NE(nullptr, b);
  memcpy(b, "abcdef", 6);
  v.set_length(4);
  EXPECT_STREQ("abcd", v.c_str());
  v.resize_raw(2);
  EXPECT_STREQ("ab", v.c_str());

  byteEx e;
  EXPECT_NE(nullptr, e.get_buffer());
}

// A body made for an empty string carries its terminator from the start,
// whichever member made it; the heap's own bytes must never show through.
template <class S>
void ExpectTerminatedAfter(const char* what, void (*make)(S&)) {
  S s;
  make(s);
  ASSERT_NE(nullptr, s.data()) << what;
  EXPECT_TRUE(s.has_terminator()) << what;
  EXPECT_EQ(0, int(s.c_str()[s.size()])) << what;
}

TEST(BufferTerminator, BodiesMadeForEmptyStrings) {
  vntest::RerunWithFilledHeap();
  struct Case {
    const char* what;
    void (*narrow)(stringEx&);
    void (*wide)(wstringEx&);
  } cases[] = {
      {"reserve", [](stringEx& s) { s.reserve(10); }, [](wstringEx& s) { s.reserve(10); }},
      {"set_capacity", [](stringEx& s) { s.set_capacity(10); },
       [](wstringEx& s) { s.set_capacity(10); }},
      {"alloc", [](stringEx& s) { s.alloc(10); }, [](wstringEx& s) { s.alloc(10); }},
      {"grow", [](stringEx& s) { s.grow(1); }, [](wstringEx& s) { s.grow(1); }},
      {"large reserve", [](stringEx& s) { s.reserve(3000); },
       [](wstringEx& s) { s.reserve(700); }},
      {"reserve of a borrowed empty",
       [](stringEx& s) { s = stringEx::attach(""); s.reserve(10); },
       [](wstringEx& s) { s = wstringEx::attach(L""); s.reserve(10); }},
      {"alloc of a shared empty",
       [](stringEx& s) { s.reserve(4); stringEx t(s); s.alloc(10); },
       [](wstringEx& s) { s.reserve(4); wstringEx t(s); s.alloc(10); }},
      {"a copy of a reserved empty",
       [](stringEx& s) { stringEx t; t.reserve(10); s = t; },
       [](wstringEx& s) { wstringEx t; t.reserve(10); s = t; }},
  };
  for (const Case& c : cases) {
    ExpectTerminatedAfter(c.what, c.narrow);
    ExpectTerminatedAfter(c.what, c.wide);
  }
}

// Every road that gives a shared or borrowed string a body of its own leaves
// room for the terminator, also where the length fills a rounding step of
// grow (31 narrow units, 7 wide) and the request is no larger.
template <class S>
void ExpectRoomForTheZero(const char* cls, size_t step) {
  typedef typename S::value_type U;
  struct Road {
    const char* what;
    void (*make)(S&, size_t);
    bool keeps;   // the text stays
  };
  const Road roads[] = {
      {"grow(0)", [](S& s, size_t) { s.grow(0); }, true},
      {"grow(1)", [](S& s, size_t) { s.grow(1); }, true},
      {"grow(length)", [](S& s, size_t n) { s.grow(n); }, true},
      {"grow(length + 1)", [](S& s, size_t n) { s.grow(n + 1); }, true},
      {"set_capacity(0)", [](S& s, size_t) { s.set_capacity(0); }, true},
      {"reserve(0)", [](S& s, size_t) { s.reserve(0); }, true},
      {"resize(length)", [](S& s, size_t n) { s.resize(n); }, true},
      {"resize_raw(length)", [](S& s, size_t n) { s.resize_raw(n); }, true},
      {"get_buffer", [](S& s, size_t) { s.get_buffer(); }, true},
      {"make_own", [](S& s, size_t) { s.make_own(); }, true},
      {"erase", [](S& s, size_t n) { s.erase(n - 1, 1).push_back(U('a' + (n - 1) % 26)); }, true},
      {"replace nothing", [](S& s, size_t) { s.replace(0, 0, s.data(), 0); }, true},
      {"alloc(0)", [](S& s, size_t) { s.alloc(0); }, false},
      {"alloc(5)", [](S& s, size_t) { s.alloc(5); }, false},
  };
  for (size_t len : {step, 2 * step + 1, step + 1}) {
    std::basic_string<U> text;
    for (size_t i = 0; i < len; ++i) text.push_back(U('a' + i % 26));
    for (const Road& r : roads) {
      for (int borrowed = 0; borrowed < 2; ++borrowed) {
        const std::string where = std::string(cls) + " " + std::to_string(len) + " units, " +
                                  r.what + (borrowed ? ", borrowed" : ", shared");
        S other(text.data(), text.size());
        S s = borrowed ? S::attach_n(text.data(), len) : other;
        r.make(s, len);
        EXPECT_FALSE(s.is_borrowed()) << where;
        EXPECT_LT(s.size(), s.capacity()) << where;
        EXPECT_TRUE(s.has_terminator()) << where;
        EXPECT_EQ(s.size(), std::char_traits<U>::length(s.c_str())) << where;
        if (r.keeps) {
          EXPECT_EQ(text, std::basic_string<U>(s.data(), s.size())) << where;
        }
      }
    }
  }
}

TEST(BufferTerminator, EveryNewBodyHasRoomForIt) {
  ExpectRoomForTheZero<stringEx>("narrow", 31);
  ExpectRoomForTheZero<wstringEx>("wide", 7);
}

TEST(BufferStates, AdoptAndAssignBorrowed) {
  char* blk = static_cast<char*>(malloc(16));
  memcpy(blk, "adopted", 8);
  stringEx s;
  s.adopt(blk, 7, 16);
  EXPECT_EQ(1u, Count(s));
  EXPECT_EQ(16u, s.capacity());
  EXPECT_STREQ("adopted", s.c_str());

  // borrowing its own block: the count goes, the block stays with the caller
  s.assign_borrowed(s.data(), 3);
  EXPECT_TRUE(s.is_borrowed());
  EXPECT_EQ(blk, s.data());
  EXPECT_EQ(0, s.compare("ado"));
  s.assign_borrowed("zz");
  EXPECT_TRUE(s.is_borrowed());
  free(blk);

  wchar_t* w = static_cast<wchar_t*>(malloc(8 * sizeof(wchar_t)));
  wcscpy(w, L"wide");
  wstringEx ws;
  ws.adopt(w, 4 * sizeof(wchar_t), 8 * sizeof(wchar_t));   // bytes
  EXPECT_EQ(4u, ws.size());
  EXPECT_EQ(8u, ws.capacity());

  // a piece of a body that this string alone owns: no dangling view
  stringEx own("abcdef");
  own.assign_borrowed(own, 2, 3);
  EXPECT_EQ(0, own.compare("cde"));

  // a piece of a shared body keeps its text once the other holder let go
  stringEx a("abcdef");
  stringEx b(a);
  b.assign_borrowed(b, 2, 3);
  EXPECT_EQ(1u, Count(a));
  a = stringEx();
  EXPECT_STREQ("cde", b.c_str());
  byteEx ba(reinterpret_cast<const uint8_t*>("abcdef"), 6);
  byteEx bb(ba);
  bb.assign_borrowed(bb, 1, 4);
  ba = byteEx();
  EXPECT_EQ(0, memcmp("bcde", bb.data(), 4));

  // the start of a shared body: the text ends at its length, also once
  // made its own and once the other holder let go
  stringEx c("abcdef");
  stringEx d(c);
  d.assign_borrowed(d, 0, 3);
  EXPECT_STREQ("abc", d.c_str());
  d.make_own();
  EXPECT_STREQ("abc", d.c_str());
  c = stringEx();
  EXPECT_STREQ("abc", d.c_str());
  wstringEx wc(L"abcdef");
  wstringEx wd(wc);
  wd.assign_borrowed(wd.data(), 2);
  wc = wstringEx();
  EXPECT_STREQ(L"ab", wd.c_str());
}

TEST(CopyOnWrite, CopiesShareAndSplitOnChange) {
  stringEx a("0123456789");
  stringEx b(a);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a._count_ptr(), b._count_ptr());
  EXPECT_EQ(2u, Count(a));
  uint64_t* cnt = a._count_ptr();
  b.append("x");
  EXPECT_STREQ("0123456789", a.c_str());
  EXPECT_STREQ("0123456789x", b.c_str());
  EXPECT_EQ(cnt, a._count_ptr());
  EXPECT_EQ(1u, Count(a));
  EXPECT_EQ(31u, b.capacity());   // max(12, 10) | 31

  stringEx c;
  c = a;
  c = a;   // same body: no count change
  EXPECT_EQ(2u, Count(a));
  c = c;
  EXPECT_EQ(2u, Count(a));
}

TEST(CopyOnWrite, AssigningAViewOfTheOwnBody) {
  stringEx s("abcdef");
  s = s.slice(2, 3);   // moved from a temporary
  EXPECT_STREQ("cde", s.c_str());
  stringEx t("abcdef");
  stringEx v = t.slice(1, 2);
  t = v;               // copied
  EXPECT_STREQ("bc", t.c_str());
  stringEx u("abcdef");
  u = u.slice(6);      // empty view at the end
  EXPECT_EQ(0u, u.size());
  EXPECT_STREQ("", u.c_str());
  stringEx w("abcdef");
  w = w.slice(0, 3);   // same start: only the length changes
  EXPECT_STREQ("abc", w.c_str());
  EXPECT_FALSE(w.is_borrowed());
  // a borrowed holder of a counted body becomes a sharer
  stringEx o("xyz");
  stringEx b = o.slice(0);
  b = o;
  EXPECT_FALSE(b.is_borrowed());
  EXPECT_EQ(2u, Count(o));
}

TEST(CopyOnWrite, ClearEraseReplaceAt) {
  stringEx a = OwnedWithCapacity<stringEx>(64);
  a.assign("some text");
  stringEx b(a);
  b.clear();
  EXPECT_EQ(1u, b.capacity());
  EXPECT_STREQ("", b.c_str());
  EXPECT_STREQ("some text", a.c_str());
  a.clear();   // owned: keeps its capacity
  EXPECT_EQ(64u, a.capacity());
  stringEx none;
  none.clear();
  EXPECT_EQ(nullptr, none.data());

  stringEx s("abcdef");
  stringEx t(s);
  t.erase(2, 0);
  EXPECT_EQ(s.data(), t.data());
  t.append("", 0);
  t.insert(1, "", 0);
  EXPECT_EQ(s.data(), t.data());
  t.replace(2, 0, "q", 0);   // replace takes a private body even for nothing
  EXPECT_NE(s.data(), t.data());
  EXPECT_STREQ("abcdef", t.c_str());

  stringEx u(s);
  EXPECT_THROW(u.at(6), std::out_of_range);
  EXPECT_EQ(s.data(), u.data());
  try {
    s.at(100);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("basic_buffer::at - offset out of range", e.what());
  }
  u.at(5) = 'F';
  EXPECT_STREQ("abcdeF", u.c_str());
  EXPECT_STREQ("abcdef", s.c_str());
  const stringEx& cs = s;
  EXPECT_EQ('f', cs.at(5));

  stringEx v(s);
  *v.begin() = 'A';   // non-const iterators make the body private
  EXPECT_STREQ("Abcdef", v.c_str());
  EXPECT_STREQ("abcdef", s.c_str());
}

TEST(CopyOnWrite, SharersChangeFromManyThreads) {
  const stringEx base("a body shared by every thread");
  CRefPtr<stringEx> box(new stringEx(base));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&base, box, t] {
      for (int i = 0; i < 2000; ++i) {
        stringEx mine(base);
        CRefPtr<stringEx> held(box);
        mine.append(1, char('0' + t));
        mine.erase(0, 2);
        if (mine.size() != base.size() - 1 || *held != base) abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(2u, Count(base));   // base and the boxed copy
  EXPECT_EQ(1u, box.use_count());
  EXPECT_STREQ("a body shared by every thread", base.c_str());
}

TEST(BufferHash, Fnv1a) {
  EXPECT_EQ(0xaf63dc4c8601ec8cULL, stringEx("a").hash());
  // U+0041 hashes as the bytes 41 00 00 00
  const unsigned char bytes[] = {0x41, 0, 0, 0};
  EXPECT_EQ(byteEx(bytes, 4).hash(), wstringEx(L"A").hash());
  EXPECT_EQ(0xcbf29ce484222325ULL, wstringEx().hash());
}

// The mapping that holds addr: its bounds and whether huge pages were asked
// for over it (flag "hg"). False when smaps does not say.
bool MappingOf(const void* addr, uintptr_t& begin, uintptr_t& end, bool& huge) {
  std::ifstream in("/proc/self/smaps");
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    unsigned long b, e;
    if (sscanf(line.c_str(), "%lx-%lx ", &b, &e) == 2 && line.find('-') < line.find(' ')) {
      inside = a >= b && a < e;
      if (inside) begin = b, end = e;
    } else if (inside && line.compare(0, 8, "VmFlags:") == 0) {
      huge = line.find(" hg") != std::string::npos;
      return true;
    }
  }
  return false;
}

// Large bodies ask for huge pages over the whole of their one mapping, so
// that realloc can still move them without a copy; they stay ordinary heap
// blocks: grown, shrunk, shared and freed like any other.
TEST(BufferGrowth, LargeBodiesAskForHugePages) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
    GTEST_SKIP() << "no transparent huge pages on this kernel";
  const size_t kHuge = size_t(2) << 20;
  uintptr_t b = 0, e = 0;
  bool huge = false;
  byteEx bytes;
  bytes.alloc(9 * kHuge + 5);
  ASSERT_TRUE(MappingOf(bytes.get_buffer(), b, e, huge)) << "smaps says nothing";
  EXPECT_TRUE(huge);
  wstringEx w;
  w.reserve(4 * kHuge / sizeof(wchar_t));
  ASSERT_TRUE(MappingOf(w.data(), b, e, huge));
  EXPECT_TRUE(huge);

  // a small body grown large by appends, then copied and shrunk
  stringEx s("head");
  stringEx part(size_t(1) << 20, 'x');
  for (int i = 0; i < 20; ++i) s.append(part);
  ASSERT_EQ(4u + 20 * part.size(), s.size());
  ASSERT_TRUE(MappingOf(s.data(), b, e, huge));
  EXPECT_TRUE(huge);
  EXPECT_LE(reinterpret_cast<uintptr_t>(s.data()) + s.size(), e);  // one mapping holds it all
  stringEx copy(s);
  copy.append("tail");
  s.resize(8);
  s.shrink_to_fit();
  EXPECT_STREQ("headxxxx", s.c_str());
  EXPECT_EQ(0, memcmp(copy.data() + copy.size() - 6, "xxtail", 6));
  EXPECT_EQ('\0', copy.c_str()[copy.size()]);
}

TEST(BufferFailure, ImpossibleSizesThrowBadAlloc) {
  stringEx s("keep");
  EXPECT_THROW(s.reserve(size_t(1) << 62), std::bad_alloc);
  EXPECT_THROW(s.grow(stringEx::max_size()), std::bad_alloc);
  EXPECT_THROW(s.append(size_t(-3), 'x'), std::bad_alloc);
  EXPECT_STREQ("keep", s.c_str());
  wstringEx w(L"w");
  EXPECT_THROW(w.reserve(wstringEx::max_size() - 1), std::bad_alloc);
  volatile size_t huge = size_t(1) << 61;
  EXPECT_THROW(w.resize(huge), std::bad_alloc);
  EXPECT_STREQ(L"w", w.c_str());
  byteEx b;
  EXPECT_THROW(b.alloc(size_t(1) << 63), std::bad_alloc);
}

// A count of npos (a size worked out as 0 - 1) is no size: every member that
// takes one refuses it before a unit is written, in every state, and leaves
// the string and its sharers as they were.
template <class S>
void NposCountsAreRefused(const S& text) {
  typedef typename S::value_type U;
  const size_t n = S::npos;
  const U c = U('z');
  void (*const calls[])(S&, size_t, U) = {
      [](S& s, size_t k, U) { s.reserve(k); },
      [](S& s, size_t k, U) { s.resize_raw(k); },
      [](S& s, size_t k, U u) { s.assign(k, u); },
      [](S& s, size_t k, U u) { s = S(k, u); },
      [](S& s, size_t k, U u) { s.append(k, u); },
      [](S& s, size_t k, U u) { s.insert(1, k, u); },
      [](S& s, size_t k, U u) { s.replace(1, 1, k, u); },
      [](S& s, size_t k, U u) { s.resize(k, u); },
      [](S& s, size_t k, U) { s.set_capacity(k); },
      [](S& s, size_t k, U) { s.alloc(k); },
  };
  for (int state = 0; state < 3; ++state) {
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
      S s(text), sharer;
      if (state == 1) sharer = s;
      if (state == 2) s = S::attach_n(text.data(), text.size());
      EXPECT_THROW(calls[i](s, n, c), std::bad_alloc) << "call " << i << ", state " << state;
      EXPECT_TRUE(s == text) << "call " << i << ", state " << state;
      if (state == 1) {
        EXPECT_TRUE(sharer == text) << "call " << i;
      }
    }
  }
}

TEST(BufferFailure, NposCountsAreRefused) {
  NposCountsAreRefused(stringEx("keep"));
  NposCountsAreRefused(wstringEx(L"keep"));
  NposCountsAreRefused(byteEx(reinterpret_cast<const unsigned char*>("keep"), 4));
}

}  // namespace
