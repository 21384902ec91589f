// Exception tree, message builder, counted pointer, limits, match callback.
#include <gtest/gtest.h>

#include <errno.h>

#include <exception>
#include <typeinfo>

#include "strings/strings.h"

using namespace Vorn;

namespace {

// leaf classes as the other modules declare them
VN_DECLARE_EXP(t_fileExp, ioExp);
// pipeExp sits under t_sysfileExp, then t_fileExp, then ioExp, so a handler for any of these
// ancestors catches it; timeExp hangs under syssrvExp instead.
VN_DECLARE_EXP(t_sysfileExp, t_fileExp);
VN_DECLARE_EXP(pipeExp, t_sysfileExp);
VN_DECLARE_EXP(timeExp, syssrvExp);

// read in this unit's static initialiser, after its counting objects
const int64_t s_maxSeenAtStartup = g_i64Max;
// Both values are read during this unit's dynamic initialisation; the Limits test checks that
// g_i64Max was already set by then and that the counter had reached at least 2.
const uint32_t s_limitsCountAtStartup = *GetLimitsConstantsCounter();

// Returns true only when the thrown object binds to a const Catch& handler; any other exception
// gives false, and so does a thrower that returns without throwing.
template <class Catch>
bool Caught(void (*thrower)()) {
  try {
    thrower();
  } catch (const Catch&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

TEST(ExceptionTree, HandlersCatchTheirSubtree) {
  auto pipe = [] { throw pipeExp(stringEx("p"), 1); };
  auto io = [] { throw ioExp(stringEx("i"), 2); };
  auto tm = [] { throw timeExp(stringEx("t"), 3); };
  EXPECT_TRUE(Caught<utilExp>(pipe));
  EXPECT_TRUE(Caught<ioExp>(pipe));
  EXPECT_TRUE(Caught<vnExp>(pipe));
  EXPECT_FALSE(Caught<syssrvExp>(io));
  EXPECT_FALSE(Caught<syncExp>(tm));
  EXPECT_TRUE(Caught<syssrvExp>(tm));
  // The tree is kept apart from the standard library's, so std::exception handlers do not see it;
  // equal sizes mean a declared leaf adds no data.
  EXPECT_FALSE(Caught<std::exception>(pipe));
  EXPECT_FALSE(Caught<auxExp>(pipe));
  EXPECT_EQ(sizeof(vnExp), sizeof(pipeExp));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
TEST(ExceptionTree, CopiesShareTheMessageAndKeepTheCode) {
  stringEx msg("X::Y - failed");
  pipeExp* copy = nullptr;
  try {
    throw pipeExp(msg, 42);
  } catch (pipeExp e) {  // by value on purpose
    // The by-value catch copies the exception, yet the message keeps msg's data pointer, so copied
    // stringEx values share one counted body.
    EXPECT_EQ(msg.data(), e.m_strMsg.data());
    copy = new pipeExp(e);
  }
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(42u, copy->m_nCode);
  EXPECT_STREQ("X::Y - failed", copy->m_strMsg.c_str());
  vnExp* base = copy;
  // Once the heap copy is released, msg is again the only holder of its body.
  delete base;   // through the virtual destructor
  EXPECT_EQ(1u, *msg._count_ptr());
}
#pragma GCC diagnostic pop

TEST(ExpMsg, Layout) {
  static const ErrText kOpenErrs[] = {{ENOENT, "no such file"}, {0, nullptr}};
  struct Case {
    stringEx got;
    const char* want;
  };
  // A message is a "where - what" heading, then one indented line per Add with names padded to the
  // longest name before the separator: "n" becomes "n    " beside "size". A code missing from the
  // {0, nullptr}-ended table, such as EACCES, falls back to the system's text. Nested adds "@ "
  // and then the inner message.
  const Case cases[] = {
      {CExpMsg("A::B", "failed x").Str(), "A::B - failed x"},
      {CExpMsg("CSysFile::Open", "failed opening file")
           .Add("file path", "/tmp/x")
           .AddSysError(ENOENT, kOpenErrs)
           .Str(),
       "CSysFile::Open - failed opening file\n"
       "  file path  = /tmp/x\n"
       "  error code = 2\n"
       "  error desc = no such file"},
      {CExpMsg("F", "w").AddSysError(EACCES, kOpenErrs).Str(),
       "F - w\n  error code = 13\n  error desc = unexpect system error: Permission denied"},
      {CExpMsg("CCFile::Read", "r").Separator(" : ").Add("n", int64_t(-5)).AddU("size", 7).Str(),
       "CCFile::Read - r\n  n    : -5\n  size : 7"},
      {CExpMsg("H", "h").AddHex("addr", 0xab, 4).Add("wide", wstringEx(L"w\u00E9")).Add("i", 0).Str(),
       "H - h\n  addr = 0x00AB\n  wide = w\\u00E9\n  i    = 0"},
      {CExpMsg("Outer::Op", "failed").Add("name", "n").Nested(utilExp(stringEx("Inner - bad\n  k = v"), 1)).Str(),
       "Outer::Op - failed\n  name = n\n@ Inner - bad\n  k = v"},
      {CExpMsg("O", "only nested").Nested(utilExp(stringEx("I - x"), 1)).Str(), "O - only nested\n@ I - x"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.want, c.got.c_str());
}

// A message is read up to its first NUL: a value shows a NUL as "\0", a
// wide unit past ASCII by its whole value, and a backslash doubled where
// it would read as the start of such an escape, so that no two values show
// alike; a path's lone backslashes show as they are.
TEST(ExpMsg, ValuesShowNulsBackslashesAndWideUnitsUnambiguously) {
  // These arrays hold an embedded NUL, a unit above 0xFFFF and a negative unit; the expected text
  // shows a negative unit as its 32-bit pattern under \U.
  const wchar_t kWide[] = {L'a', wchar_t(0x100), L'\\', L'0', 0};
  const wchar_t kWideNul[] = {L'a', 0, L'b'};
  const wchar_t kBeyond[] = {wchar_t(0x1F600), wchar_t(-23), L'\xE9', 0};
  struct Case {
    stringEx got;
    std::string want;
  };
  auto shown = [](const stringEx& v) { return CExpMsg("W", "w").Add("v", v).Str(); };
  auto shownW = [](const wstringEx& v) { return CExpMsg("W", "w").Add("v", v).Str(); };
  const Case cases[] = {
      {shown(stringEx("caf\xC3\xA9 /tmp/x")), "caf\xC3\xA9 /tmp/x"},
      {shown(stringEx("a\0b", 3)), "a\\0b"},
      {shown(stringEx("a\\0b")), "a\\\\0b"},
      {shown(stringEx("a\\u0100")), "a\\\\u0100"},
      {shown(stringEx("a\\\\0")), "a\\\\\\\\0"},
      {shown(stringEx("a\\\0", 3)), "a\\\\\\0"},
      {shown(stringEx("key\\sub\\")), "key\\sub\\"},
      {shown(stringEx("\0\\", 2)), "\\0\\"},
      {shownW(wstringEx(L"caf\u00E9")), "caf\\u00E9"},
      {shownW(wstringEx(kWide)), "a\\u0100\\\\0"},
      {shownW(wstringEx(L"a\\\u0100")), "a\\\\\\u0100"},
      {shownW(wstringEx(kWideNul, 3)), "a\\0b"},
      {shownW(wstringEx(kBeyond)), "\\U0001F600\\UFFFFFFE9\\u00E9"},
      {shownW(wstringEx(L"w\u20AC")), "w\\u20AC"},
  };
  // Builds from data and size so an embedded NUL is compared rather than ending the text.
  for (const Case& c : cases)
    EXPECT_EQ("W - w\n  v = " + c.want, std::string(c.got.data(), c.got.size()));
  // no two of them alike
  for (const Case& a : cases)
    for (const Case& b : cases)
      if (&a != &b && a.got == b.got && a.want != b.want)
        ADD_FAILURE() << a.want << " shows as " << b.want;
}

// Counts live instances; the virtual destructor lets a Tracked* delete run TrackedChild's
// destructor too.
struct Tracked {
  static int alive;
  Tracked() { ++alive; }
  virtual ~Tracked() { --alive; }
};
int Tracked::alive = 0;
struct TrackedChild : Tracked {
  static int childDtors;
  ~TrackedChild() override { ++childDtors; }
};
int TrackedChild::childDtors = 0;

TEST(CountedPointer, LastReleaseDestroysOnce) {
  TrackedChild::childDtors = 0;   // counts from this run only (--gtest_repeat)
  {
    CRefPtr<Tracked> a(new TrackedChild);
    EXPECT_EQ(1u, a.use_count());
    CRefPtr<Tracked> b(a), c;
    c = b;
    EXPECT_EQ(3u, a.use_count());
    // Assigning a pointer to the object it already holds, or to itself, must leave the count at 3.
    c = a;   // same object: no change
    c = c;
    EXPECT_EQ(3u, a.use_count());
    a.reset();
    b.reset();
    // After two resets c is still a holder, so the object stays alive until the scope ends.
    EXPECT_EQ(1, Tracked::alive);
    EXPECT_FALSE(a);
    EXPECT_TRUE(c);
  }
  EXPECT_EQ(0, Tracked::alive);
  EXPECT_EQ(1, TrackedChild::childDtors);   // most derived destructor ran

  // A null pointer reports a count of 0, not 1.
  CRefPtr<Tracked> null(nullptr);
  EXPECT_EQ(0u, null.use_count());
  EXPECT_EQ(nullptr, null.get());
  CRefPtr<TrackedChild> child(new TrackedChild);
  // Converting to a base-typed pointer shares the child's count, which raises it to 2.
  CRefPtr<Tracked> up(child);
  EXPECT_EQ(2u, child.use_count());
}

TEST(Limits, SetBeforeMainAndCounted) {
  EXPECT_EQ(INT64_MAX, g_i64Max);
  EXPECT_EQ(INT64_MIN, g_i64Min);
  EXPECT_EQ(UINT64_MAX, g_u64Max);
  EXPECT_EQ(0u, g_u64Min);
  EXPECT_EQ(INT64_MAX, s_maxSeenAtStartup);
  // the library's unit and every test unit that includes the header
  EXPECT_GE(s_limitsCountAtStartup, 2u);
  EXPECT_GE(*GetLimitsConstantsCounter(), 5u);
  EXPECT_GE(ErrHandlerInitCounter(), *GetLimitsConstantsCounter());
  // CLimitsInit occupies a single byte.
  EXPECT_EQ(sizeof(char), sizeof(CLimitsInit));
}

// '$' escapes: replaces "ABC" by "<v>" and consumes len units
class AbcCmd : public IStrMatchCmd<stringEx> {
 public:
  // A len of 0 defers to the base class's default match length.
  explicit AbcCmd(uint64_t len) : m_len(len) {}
  // Only checks for "ABC" at the start and writes the replacement; how much input is skipped is
  // decided by GetMatchLength.
  int32_t Match(const stringEx& text, stringEx& out) override {
    if (text.compare(0, 3, "ABC") != 0) return 0;
    out = "<v>";
    return 1;
  }
  uint64_t GetMatchLength() override { return m_len ? m_len : IStrMatchCmd<stringEx>::GetMatchLength(); }

 private:
  uint64_t m_len;
};

// The contract as an expander drives it.
stringEx Expand(const stringEx& in, IStrMatchCmd<stringEx>& cmd) {
  stringEx r, out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A '$' in the last position has nothing after it to match and is copied as is.
    if (in[i] != '$' || i + 1 == in.size()) {
      r += in[i];
      continue;
    }
    // Match sees the text after the '$'. A result of 0 keeps the '$', 1 appends out and skips the
    // match length, and any other value copies the rest from the '$' and stops. Example: for
    // "x$ABCy" with len 3, i=1, the skip is min(3, 6-1-1=4)=3 so i=4, and the loop resumes at 'y',
    // giving "x<v>y".
    int32_t m = cmd.Match(in.slice(i + 1), out);
    if (m == 0) {
      r += in[i];
    } else if (m == 1) {
      r += out;
      i += std::min<uint64_t>(cmd.GetMatchLength(), in.size() - i - 1);
    } else {
      r.append(in, i, npos);
      break;
    }
  }
  return r;
}

TEST(StrMatchCmd, DefaultAndExplicitMatchLength) {
  AbcCmd keep(0), eat(3);
  // With the default length nothing after the '$' is skipped, so "ABC" stays after the
  // replacement.
  EXPECT_STREQ("<v>ABC", Expand("$ABC", keep).c_str());
  EXPECT_STREQ("x<v>y", Expand("x$ABCy", eat).c_str());
  EXPECT_STREQ("$ABD", Expand("$ABD", eat).c_str());
  struct Stop : IStrMatchCmd<stringEx> {
    int32_t Match(const stringEx&, stringEx&) override { return 2; }
  } stop;
  // The first '$' returns 2, so everything from it onward is copied unchanged.
  EXPECT_STREQ("a$ABC$x", Expand("a$ABC$x", stop).c_str());
}

}  // namespace
