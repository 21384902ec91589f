// Views of a string's own body, and a random run of edits over owned, shared
// and borrowed strings checked against the standard string.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "strings/strings.h"

using namespace Vorn;

namespace {

template <class S>
uint64_t Count(const S& s) {
  return s._count_ptr() ? *s._count_ptr() : 0;
}

// An ASCII text in the units of S.
template <class S>
S Make(const char* a) {
  std::basic_string<typename S::value_type> u(a, a + strlen(a));
  return S(u.data(), u.size());
}

// The low byte of each unit.
template <class S>
std::string Text(const S& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) r += char(s.data()[i]);
  return r;
}

template <class S>
bool IsText() {
  return !std::is_same<S, byteEx>::value;
}

// A string given a view of its own body, owned or shared, ends holding the
// view's text in a counted body: it reads that text after every other
// holder has let the old body go, and no count is left behind.
template <class S>
void ExpectOwnViewsKept(const char* cls) {
  struct Case {
    const char* what;
    void (*edit)(S&);
    const char* want;
  };
  const Case cases[] = {
      {"move of a slice", [](S& s) { s = s.slice(6); }, "wonderful world"},
      {"copy of a slice", [](S& s) { S v = s.slice(6, 9); s = v; }, "wonderful"},
      {"assign of a slice", [](S& s) { s.assign(s.slice(6)); }, "wonderful world"},
      {"assign of a range of a slice", [](S& s) { s.assign(s.slice(6), 0, 9); }, "wonderful"},
      {"move of a slice from 0", [](S& s) { s = s.slice(0, 5); }, "hello"},
      {"copy of a slice from 0", [](S& s) { S v = s.slice(0, 5); s = v; }, "hello"},
      {"whole slice", [](S& s) { s = s.slice(0); }, "hello wonderful world"},
      {"empty slice at the end", [](S& s) { s = s.slice(21); }, ""},
      {"append of a slice", [](S& s) { s.append(s.slice(6, 10)); },
       "hello wonderful worldwonderful "},
      {"insert of a slice", [](S& s) { s.insert(0, s.slice(16)); }, "worldhello wonderful world"},
      {"replace by a slice", [](S& s) { s.replace(0, 5, s.slice(16)); }, "world wonderful world"},
  };
  for (const Case& c : cases) {
    for (int shared = 0; shared < 2; ++shared) {
      const std::string where =
          std::string(cls) + ", " + c.what + (shared ? ", shared" : ", owned");
      S s = Make<S>("hello wonderful world");
      S k;
      if (shared) k = s;
      c.edit(s);
      EXPECT_FALSE(s.is_borrowed()) << where;
      if (shared) {
        const bool sharer = s._count_ptr() && s._count_ptr() == k._count_ptr();
        EXPECT_EQ(sharer ? 2u : 1u, Count(k)) << where;
      }
      k = Make<S>("another text of about that size");   // lets the old body go
      S reuse = Make<S>("HELLO WONDERFUL WORLD");
      EXPECT_EQ(c.want, Text(s)) << where;
      if (IsText<S>()) {
        EXPECT_TRUE(s.has_terminator()) << where;
      }
    }
  }
}

TEST(OwnBodyViews, KeptInABodyOfItsOwn) {
  ExpectOwnViewsKept<stringEx>("narrow");
  ExpectOwnViewsKept<wstringEx>("wide");
  ExpectOwnViewsKept<byteEx>("bytes");
}

// A source that starts inside the own text but runs on past it: a slice of
// the text a borrowed string views, a longer sharer of a byte buffer's
// body, units a caller wrote into the spare room. All of it is read, as
// from a copy taken first.
TEST(OwnBodyViews, SourcesRunningPastTheOwnText) {
  const stringEx line("hello wonderful world");
  stringEx s = line.slice(0, 5);
  s.append(line.slice(3, 8));
  EXPECT_EQ("hellolo wonde", Text(s));
  s = line.slice(0, 5);
  s.insert(1, line.slice(2, 6));
  EXPECT_EQ("hllo woello", Text(s));
  s = line.slice(6, 3);
  s.replace(0, 1, line.slice(7, 8), 0, 8);
  EXPECT_EQ("onderfulon", Text(s));

  const unsigned char ten[] = "0123456789";
  byteEx b(ten, 10);
  byteEx head = b.substr(0, 3);   // shares b's body
  head.append(b.slice(1));
  EXPECT_EQ("012123456789", Text(head));
  EXPECT_EQ("0123456789", Text(b));
  head = b.substr(0, 3);
  head = b.slice(1, 6);   // the longer holder's text, in head's own block
  EXPECT_EQ("123456", Text(head));
  head = b.substr(0, 3);
  head.assign(b.slice(2));
  EXPECT_EQ("23456789", Text(head));
  stringEx t("abcdef"), u(t);
  u.assign_borrowed(u.data(), 6);   // its whole text: still a holder of t's body
  u = t.slice(1, 4);
  EXPECT_EQ("bcde", Text(u));
  EXPECT_FALSE(u.is_borrowed());

  // the spare room, as get_buffer lets a caller fill it before set_length
  stringEx room;
  room.set_capacity(8);
  memcpy(room.get_buffer(), "abc\0xyz", 8);
  room.set_length(3);
  room.insert(0, room.data() + 4, 3);
  EXPECT_EQ("xyzabc", Text(room));
  room.set_capacity(8);
  memcpy(room.get_buffer(), "abc\0xyz", 8);
  room.set_length(3);
  room.append(room.data() + 4, 3);
  EXPECT_EQ("abcxyz", Text(room));
}

// ---- random edits against the standard string -------------------------------------
// Slots of strings and their standard models. A slot shares with another
// after a copy, borrows a piece of one fixed text (lit) after attach, and
// takes views of its own body; views of another slot's body are used only
// within the edit that takes them, since that slot may change next.
template <class S>
class Differential {
  typedef typename S::value_type U;
  typedef std::basic_string<U> Std;

 public:
  explicit Differential(uint64_t seed) : m_rng(seed), m_s(kSlots), m_m(kSlots) {
    m_lit = RandText(200);
  }

  // false after the first difference, which is reported
  bool Step(uint64_t step) {
    size_t i = R(kSlots), j = R(kSlots);
    if (m_m[i].size() > 300) {   // short texts cross the rounding steps often
      m_s[i].erase(0, 200);
      m_m[i].erase(0, 200);
    }
    S& a = m_s[i];
    Std& ma = m_m[i];
    const S& b = m_s[j];
    const Std mb = m_m[j];   // a copy: j may be i
    const size_t len = ma.size();
    const size_t pos = R(len + 1), n1 = Amount(len - pos), pb = R(mb.size() + 1),
                 nb = Amount(mb.size() - pb), f = R(40), o = len ? R(len) : 0,
                 q = R(m_lit.size() + 1), nq = R(m_lit.size() - q + 1),
                 rs = R(len + 40);
    const size_t p = R(len + 1), n = Amount(len - p);
    const bool viewable = Shares(a, b) || b.is_borrowed();   // b's body outlives the edit
    const U c = Unit();
    const char* op = "";
    // ours, then the model's edit
#define VN_OP(name, ours, theirs) \
  case __COUNTER__ - kFirst:      \
    op = name;                    \
    ours;                         \
    theirs;                       \
    break;
    enum { kFirst = __COUNTER__ + 1 };
    switch (R(kOps)) {
      VN_OP("copy", a = b, ma = mb)
      VN_OP("borrow", a = S::attach_n(m_lit.data() + q, nq), ma = m_lit.substr(q, nq))
      VN_OP("assign_borrowed of lit", a.assign_borrowed(m_lit.data() + q, nq),
            ma = m_lit.substr(q, nq))
      VN_OP("move of an own slice", a = a.slice(p, n), ma = ma.substr(p, n))
      VN_OP("copy of an own slice", { S v = a.slice(p, n); a = v; }, ma = ma.substr(p, n))
      VN_OP("assign of an own slice", a.assign(a.slice(p, n)), ma = ma.substr(p, n))
      VN_OP("assign of a range of an own slice", a.assign(a.slice(p), 0, n),
            ma = ma.substr(p, n))
      VN_OP("assign of an own range", a.assign(a, p, n), ma = ma.substr(p, n))
      VN_OP("assign of an own pointer", if (len) a.assign(a.data() + o, n),
            if (len) ma = ma.substr(o, n))
      VN_OP("slice of a sharer", if (viewable) a = b.slice(pb, nb),
            if (viewable) ma = mb.substr(pb, nb))
      VN_OP("assign of another's range", a.assign(b, pb, nb), ma = mb.substr(pb, nb))
      VN_OP("substr of another", a = b.substr(pb, nb), ma = mb.substr(pb, nb))
      VN_OP("move of another", if (i != j) { a = std::move(m_s[j]); m_s[j] = S(); },
            if (i != j) { ma = mb; m_m[j].clear(); })
      VN_OP("fill", a.assign(f, c), ma.assign(f, c))
      VN_OP("append another", a.append(b), ma += mb)
      VN_OP("append another's range", a.append(b, pb, nb), ma += mb.substr(pb, nb))
      VN_OP("append an own slice", a.append(a.slice(p, n)), ma += ma.substr(p, n))
      VN_OP("append an own pointer", if (len) a.append(a.data() + o, n),
            if (len) ma += ma.substr(o, n))
      VN_OP("append a fill", a.append(f, c), ma.append(f, c))
      VN_OP("push_back", a.push_back(c), ma.push_back(c))
      VN_OP("pop_back", if (len) a.pop_back(), if (len) ma.erase(len - 1))
      VN_OP("insert another's range", a.insert(pos, b, pb, nb), ma.insert(pos, mb.substr(pb, nb)))
      VN_OP("insert an own slice", a.insert(pos, a.slice(p, n)), ma.insert(pos, ma.substr(p, n)))
      VN_OP("insert an own pointer", if (len) a.insert(pos, a.data() + o, n),
            if (len) ma.insert(pos, ma.substr(o, n)))
      VN_OP("insert a fill", a.insert(pos, f, c), ma.insert(pos, f, c))
      VN_OP("erase", a.erase(pos, n1), ma.erase(pos, n1))
      VN_OP("replace by another's range", a.replace(pos, n1, b, pb, nb),
            ma.replace(pos, n1, mb.substr(pb, nb)))
      VN_OP("replace by an own slice", a.replace(pos, n1, a.slice(p, n)),
            ma.replace(pos, n1, ma.substr(p, n)))
      VN_OP("replace by an own pointer", if (len) a.replace(pos, n1, a.data() + o, n),
            if (len) ma.replace(pos, n1, ma.substr(o, n)))
      VN_OP("replace by a fill", a.replace(pos, n1, f, c), ma.replace(pos, n1, f, c))
      VN_OP("resize", a.resize(rs), ma.resize(rs))
      VN_OP("resize with a unit", a.resize(p + f, c), ma.resize(p + f, c))
      VN_OP("clear", a.clear(), ma.clear())
      VN_OP("grow", a.grow(rs), (void)0)
      VN_OP("reserve", a.reserve(rs), (void)0)
      VN_OP("set_capacity", a.set_capacity(rs), (void)0)
      VN_OP("make_own", a.make_own(), (void)0)
      VN_OP("shrink_to_fit", a.shrink_to_fit(), (void)0)
      VN_OP("write a unit", if (len) a.get_buffer()[o] = c, if (len) ma[o] = c)
      VN_OP("at", if (len) a.at(o) = c, if (len) ma[o] = c)
      VN_OP("swap", a.swap(m_s[j]), ma.swap(m_m[j]))
      VN_OP("sum", a = b + a, ma = mb + ma)
    }
    enum { kCount = __COUNTER__ - kFirst };
    static_assert(int(kCount) == int(kOps), "kOps counts the edits");
#undef VN_OP
    return Check(op, step);
  }

 private:
  enum { kSlots = 6, kOps = 42 };

  size_t R(size_t n) { return n ? size_t(m_rng() % n) : 0; }
  // a count: mostly within what is there, sometimes past it or npos
  size_t Amount(size_t there) {
    size_t k = R(16);
    return k == 0 ? npos : k == 1 ? there + R(8) : R(there + 1);
  }
  U Unit() {
    if (sizeof(U) == 4 && R(8) == 0) return U(0x10000 + R(0x100000));
    return U('a' + R(26));
  }
  Std RandText(size_t n) {
    Std t;
    for (size_t k = 0; k < n; ++k) t.push_back(Unit());
    return t;
  }
  static bool Shares(const S& a, const S& b) {
    return a._count_ptr() && a._count_ptr() == b._count_ptr();
  }

  bool Check(const char* op, uint64_t step) {
    std::map<uint64_t*, uint64_t> holders;
    for (size_t k = 0; k < kSlots; ++k) {
      const S& s = m_s[k];
      const Std& m = m_m[k];
      std::string where = std::string("step ") + std::to_string(step) + " (" + op + "), slot " +
                          std::to_string(k) + ": ";
      if (s.size() != m.size() || (m.size() && memcmp(s.data(), m.data(), m.size() * sizeof(U)))) {
        ADD_FAILURE() << where << "text differs, " << s.size() << " units where " << m.size()
                      << " were wanted";
        return false;
      }
      if (!s.data()) continue;
      if (s.is_borrowed()) {
        // the only memory the run lends out
        const U* lo = m_lit.data();
        if (s.data() < lo || s.data() + s.size() > lo + m_lit.size()) {
          ADD_FAILURE() << where << "borrows memory it does not own";
          return false;
        }
        continue;
      }
      ++holders[s._count_ptr()];
      if (s.capacity() < s.size() + (IsText<S>() ? 1 : 0) ||
          (IsText<S>() && s.data()[s.size()] != U(0))) {
        ADD_FAILURE() << where << "no terminator in a body of " << s.capacity() << " units for "
                      << s.size();
        return false;
      }
    }
    for (const auto& h : holders) {
      if (*h.first != h.second) {
        ADD_FAILURE() << "step " << step << " (" << op << "): a body held by " << h.second
                      << " strings counts " << *h.first;
        return false;
      }
    }
    return true;
  }

  std::mt19937_64 m_rng;
  std::vector<S> m_s;
  std::vector<Std> m_m;
  Std m_lit;
};

// VN_STRINGS_STEPS and VN_STRINGS_SEED lengthen and vary the run.
template <class S>
void RunDifferential(const char* cls) {
  const char* e = getenv("VN_STRINGS_STEPS");
  const uint64_t steps = e ? strtoull(e, nullptr, 10) : 60000;
  e = getenv("VN_STRINGS_SEED");
  const uint64_t seed = e ? strtoull(e, nullptr, 10) : 79;
  Differential<S> d(seed);
  for (uint64_t k = 0; k < steps; ++k)
    if (!d.Step(k)) {
      ADD_FAILURE() << cls << ", seed " << seed;
      return;
    }
}

TEST(Differential, RandomEditsMatchTheStandardString) {
  RunDifferential<stringEx>("narrow");
  RunDifferential<wstringEx>("wide");
  RunDifferential<byteEx>("bytes");
}

}  // namespace
