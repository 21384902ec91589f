// Search, case, find and replace, trimming and set members of the string
// classes: one template per algorithm, unit_traits<U> for what differs.
#include "strings/strings.h"

#include <cstring>
#include <cwchar>
#include <memory>

namespace Vorn {
namespace {

using IMPL::unit_traits;

// A private body with room for n units (plus the terminator of the text
// classes, their only storage difference), contents kept; returns the
// writable data.
template <class S, class U>
U* Room(S& s, size_t n) {
  // The extra units come from unit_traits, so only the text classes reserve a terminator. data()
  // hands out a const pointer, so the cast is what lets callers write into the body that grow has
  // just sized.
  s.grow(n + unit_traits<U>::term());
  return const_cast<U*>(s.data());
}

template <class S, class U>
void SetLen(S& s, size_t n) {
  // A nonzero term() marks a text class, which sets its length through set_length; the other
  // classes go through set_size.
  if (unit_traits<U>::term()) s.set_length(n); else s.set_size(n);
}

template <class U>
void CopyUnits(U* d, const U* s, size_t n) {
  // The zero check keeps memcpy from being handed the pointer of an empty string, which can be
  // null (Detached tests for that case).
  if (n) std::memcpy(d, s, n * sizeof(U));
}
template <class U>
void MoveUnits(U* d, const U* s, size_t n) {
  // memmove, because the shifts inside one body move a range onto a range that overlaps it.
  if (n) std::memmove(d, s, n * sizeof(U));
}

// Appends n units without the standard members' own-source checks.
template <class S, class U>
void Put(S& out, const U* p, size_t n) {
  // Room may move out's body, so p must not point into out; the callers pass detached sources for
  // this reason.
  if (!n) return;
  // The old length is read before Room, so the new units land right after the existing ones. The
  // length is then set to len + n.
  size_t len = out.size();
  U* d = Room<S, U>(out, len + n);
  CopyUnits(d + len, p, n);
  SetLen<S, U>(out, len + n);
}

// x when it does not overlap s's body, else a private copy of it.
template <class S, class U>
const S& Detached(const S& s, const S& x, S& keep) {
  const U* a = s.data();
  const U* b = x.data();
  // A null body has nothing that can overlap, so x is used as it is.
  if (!a || !b) return x;
  // x is used directly only when it is a different object and lies wholly before s's body or at or
  // past s's terminator. Example: if s has 10 units at a and x starts at a + 3 with 4 units, the
  // ranges overlap, so x is copied into keep.
  if (&s != &x && (b >= a + s.size() + 1 || b + x.size() <= a)) return x;
  keep = S(b, x.size());
  return keep;
}

// ---- matchers: the next span to replace at or after p ------------------------
template <class U>
struct span_t {
  // at is the index of the span's first unit and len is the number of units it covers. Every
  // matcher gives len >= 1, which is what moves the replace loops forward.
  size_t at, len;
};

inline bool Eq(char a, char b, bool icase) {
  // Plain equality is tried first; folding is done only when icase is set.
  return a == b || (icase && unit_traits<char>::Fold(a) == unit_traits<char>::Fold(b));
}
inline bool Eq(wchar_t a, wchar_t b, bool icase) {
  return a == b || (icase && unit_traits<wchar_t>::Fold(a) == unit_traits<wchar_t>::Fold(b));
}

// Exact find text: unit search for the first unit, compare at the hits.
template <class U>
size_t FindExact(const U* t, size_t L, size_t p, const U* f, size_t F) {
  // This rejects a start past the text and a tail too short for the find text. Example: L = 5, p =
  // 3, F = 3 gives L - p = 2 < 3, so npos. F must be at least 1 because f[0] is read; the callers
  // filter out empty find text.
  if (p >= L || L - p < F) return npos;
  const U* last = t + (L - F);   // last candidate start
  const U* c = t + p;
  while (c <= last) {
    // The platform unit search looks only at start positions c..last, which is last - c + 1 units,
    // for the find text's first unit.
    c = unit_traits<U>::Find(c, size_t(last - c) + 1, f[0]);
    if (!c) return npos;
    // The first unit already matches, so only the other F - 1 units are compared.
    if (unit_traits<U>::Same(c + 1, f + 1, F - 1)) return size_t(c - t);
    // Searching resumes one unit past the rejected candidate, so overlapping candidates are still
    // tried.
    ++c;
  }
  return npos;
}

// Case-insensitive find text: the folded first unit picks the candidates.
template <class U>
size_t FindFold(const U* t, size_t L, size_t p, const U* f, size_t F) {
  typedef unit_traits<U> C;
  if (p >= L || L - p < F) return npos;
  // The first unit is folded once, outside the loop. The other find units are folded again at each
  // candidate.
  const U f0 = C::Fold(f[0]);
  // last = L - F is the last start that still leaves F units. Example: L = 6 and F = 2 try starts
  // up to 4.
  for (size_t s = p, last = L - F; s <= last; ++s) {
    if (C::Fold(t[s]) != f0) continue;
    size_t i = 1;
    while (i < F && C::Fold(t[s + i]) == C::Fold(f[i])) ++i;
    if (i == F) return s;
  }
  return npos;
}

// NoCase picks the folding search at compile time. MinLen equals the find length, and
// ReplaceInPlace uses it to decide whether it can overwrite the text in one pass.
template <class U, bool NoCase>
struct text_matcher {
  const U* f;
  size_t F;
  size_t MinLen() const { return F; }
  bool Next(const U* t, size_t L, size_t p, span_t<U>& m) const {
    size_t at = NoCase ? FindFold(t, L, p, f, F) : FindExact(t, L, p, f, F);
    if (at == npos) return false;
    m.at = at;
    m.len = F;
    return true;
  }
};

// A set of units; the NoCase form holds the folded set.
template <class U, bool NoCase>
class unit_set {
 public:
  // The exact form keeps pointing at the caller's units, so those must outlive the set. The NoCase
  // form copies them folded into m_fold, allocating at least one unit even for an empty set.
  unit_set(const U* p, size_t n) : m_n(n), m_p(p) {
    if (NoCase) {
      m_fold.reset(new U[n ? n : 1]);
      for (size_t i = 0; i < n; ++i) m_fold[i] = unit_traits<U>::Fold(p[i]);
      m_p = m_fold.get();
    }
  }
  bool Has(U c) const {
    // For the NoCase form the unit is folded, so it is compared against the folded copy.
    return unit_traits<U>::Find(m_p, m_n, NoCase ? unit_traits<U>::Fold(c) : c) != nullptr;
  }
  size_t size() const { return m_n; }
  // first unit at or after p in t[0, L) that is in (or, with want = false,
  // not in) the set
  size_t Scan(const U* t, size_t L, size_t p, bool want = true) const {
    if (p >= L) return npos;
    // The fast path applies only when a single exact unit is wanted. Folded sets, negated scans
    // and larger sets use the loop below.
    if (!NoCase && want && m_n == 1) {   // one separator: the platform's unit search
      const U* c = unit_traits<U>::Find(t + p, L - p, m_p[0]);
      return c ? size_t(c - t) : npos;
    }
    // Linear scan calling Has at each unit, so the cost is about L times the set size.
    for (size_t i = p; i < L; ++i)
      if (Has(t[i]) == want) return i;
    return npos;
  }
  size_t RScan(const U* t, size_t L, size_t p, bool want = true) const {
    if (!L) return npos;
    // The scan starts at p, clamped to the last unit, and goes down to index 0 inclusive. It tests
    // i before decrementing, so the unsigned index never wraps.
    for (size_t i = p < L ? p : L - 1;; --i) {
      if (Has(t[i]) == want) return i;
      if (!i) return npos;
    }
  }

 private:
  size_t m_n;
  const U* m_p;
  std::unique_ptr<U[]> m_fold;
};

// Without Runs each member unit is its own span. With Runs a span also takes every following
// member unit, so one run collapses into one replacement. MinLen is 1 either way.
template <class U, bool NoCase, bool Runs>
struct set_matcher {
  const unit_set<U, NoCase>& set;
  size_t MinLen() const { return 1; }
  bool Next(const U* t, size_t L, size_t p, span_t<U>& m) const {
    size_t at = set.Scan(t, L, p);
    if (at == npos) return false;
    // The unit found by Scan is already in the set, so extending the run starts at the unit after
    // it.
    size_t e = at + 1;
    if (Runs)
      while (e < L && set.Has(t[e])) ++e;
    m.at = at;
    m.len = e - at;
    return true;
  }
};

// ---- the replace drivers -------------------------------------------------------
// Appends the whole result of replacing every span from pos into out
// (emptied first) and returns the count. A source in which nothing can
// match gives a full copy.
template <class S, class U, class M>
int64_t ReplaceInto(S& out, const U* t, size_t L, size_t pos, const M& m, const U* r, size_t P,
                    size_t R) {
  // The reserve is R units plus the terminator when the class has one. Units are still appended
  // one Put at a time.
  IMPL::ClearOut(out);
  out.set_capacity(R + unit_traits<U>::term());
  int64_t count = 0;
  size_t c = 0;
  span_t<U> sp;
  // c marks the end of the last span, so the text between spans, and the text before pos, is
  // copied as it is. Example: t "a--b", runs of "-", replacement "+": the span at 1 with length 2
  // puts "a" then "+", c becomes 3, no further span, the tail "b" is added, giving "a+b" with
  // count 1.
  for (size_t p = pos; m.Next(t, L, p, sp); p = c) {
    Put<S, U>(out, t + c, sp.at - c);
    Put<S, U>(out, r, P);
    ++count;
    c = sp.at + sp.len;
  }
  // The tail after the last span is copied; with no span at all this is the whole source.
  Put<S, U>(out, t + c, L - c);
  return count;
}

// Room the copy forms reserve: the source's length, plus a share for
// replacements longer than what they remove.
inline size_t Reserve(size_t L, size_t F, size_t P) {
  // Replacements that are not longer need no more than the source length. Otherwise, for example L
  // = 700, F = 2, P = 4 gives 4 / 2 * 700 / 70 + 700 = 720.
  if (P <= F) return L;
  return size_t(double(P) / double(F) * double(L) / 70.0 + double(L));
}

// The matcher's text (find text or set) is already detached from out.
template <class S, class U, class M>
int64_t ReplaceTo(const S& src, S& out, size_t pos, bool none, const M& m, const S& replIn,
                  size_t removed) {
  // src may be out itself or share its body, which ClearOut would empty, so keepSrc holds a copy
  // in that case.
  S keepSrc;
  const U* t = Detached<S, U>(out, src, keepSrc).c_str();   // out is emptied first
  size_t L = src.size();
  S keep;
  // The replacement can also come from out and is detached for the same reason.
  const S& repl = Detached<S, U>(out, replIn, keep);
  // none is set when the find text or set is empty. Also, a start at or past the end can never
  // match.
  if (none || pos >= L) {   // nothing can match: the whole source
    IMPL::ClearOut(out);
    Put<S, U>(out, t, L);
    return 0;
  }
  // removed is the find length for text and 1 for sets. It only sizes the reserve.
  return ReplaceInto<S, U, M>(out, t, L, pos, m, repl.c_str(), repl.size(),
                              Reserve(L, removed, repl.size()));
}

// In place. Replacements no longer than what they remove are written over
// the text in one forward pass; longer ones build the result once and take
// its body. Either way each unit moves at most once.
template <class S, class U, class M>
int64_t ReplaceInPlace(S& s, size_t pos, bool all, const M& m, const S& replIn) {
  size_t L = s.size();
  if (pos >= L) return 0;
  span_t<U> sp;
  // The search runs on s's own data before anything is copied, so when nothing matches s is
  // neither detached nor changed.
  if (!m.Next(s.data(), L, pos, sp)) return 0;   // nothing found: untouched
  S keep;
  // The replacement may be s or a slice of it, so it is detached before s's body is rewritten.
  const S& repl = Detached<S, U>(s, replIn, keep);
  const U* r = repl.c_str();
  size_t P = repl.size();

  if (!all) {   // one span
    // N is the new length. Room grows to the larger of old and new so the tail shift fits.
    // Example: L = 10, a span at 2 of length 3 and P = 5 give N = 12, and the 5 tail units move
    // from index 5 to index 7.
    size_t N = L - sp.len + P;
    U* d = Room<S, U>(s, N > L ? N : L);
    MoveUnits(d + sp.at + P, d + sp.at + sp.len, L - sp.at - sp.len);
    CopyUnits(d + sp.at, r, P);
    SetLen<S, U>(s, N);
    return 1;
  }
  // When no replacement is longer than the shortest span, the write cursor can never pass the read
  // cursor, so an overwrite in one pass works. Set runs can be longer than MinLen, which only
  // widens that gap.
  if (P <= m.MinLen()) {
    U* d = Room<S, U>(s, L);
    // w is where the next units are written and rd where unread source text starts. The text
    // before the first span stays where it is.
    size_t w = sp.at, rd = sp.at;
    int64_t count = 0;
    do {   // writes stay behind the unread text (w + P <= end of span)
      MoveUnits(d + w, d + rd, sp.at - rd);
      w += sp.at - rd;
      CopyUnits(d + w, r, P);
      w += P;
      rd = sp.at + sp.len;
      ++count;
    } while (m.Next(d, L, rd, sp));
    MoveUnits(d + w, d + rd, L - rd);
    // The new length is what has been written plus the moved tail.
    SetLen<S, U>(s, w + (L - rd));
    return count;
  }
  S out;
  // Longer replacements are built into a separate string from s's unchanged body, and then s takes
  // the result.
  int64_t count = ReplaceInto<S, U, M>(out, s.data(), L, pos, m, r, P, Reserve(L, m.MinLen(), P));
  s = out;
  return count;
}

// Trail is true for a unit that continues a character rather than starting one: a UTF-8
// continuation byte (10xxxxxx) for char, and a UTF-16 low surrogate for wchar_t.
template <class U>
bool Trail(U c);
template <>
inline bool Trail<char>(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
template <>
inline bool Trail<wchar_t>(wchar_t c) {
  return (static_cast<uint32_t>(c) & 0xFC00) == 0xDC00;
}
// True for any UTF-16 surrogate unit, high or low.
inline bool Surrogate(wchar_t c) { return (static_cast<uint32_t>(c) & 0xF800) == 0xD800; }

// units of the character that starts at u (not beyond the text)
inline size_t CharUnits(const char* t, size_t L, size_t u) {
  // The lead unit plus any continuation bytes after it, stopping at L. Example: a two-byte UTF-8
  // character gives 2.
  size_t e = u + 1;
  while (e < L && Trail(t[e])) ++e;
  return e - u;
}
inline size_t CharUnits(const wchar_t* t, size_t L, size_t u) {
  // Any surrogate unit that has another unit after it counts as two; otherwise the count is one.
  return (Surrogate(t[u]) && u + 1 < L) ? 2 : 1;
}

// Wildcard match of t[0, tl) against p[0, pl); both end early at a zero unit.
template <class U>
bool Wild(const U* t, size_t tl, const U* p, size_t pl, U one, U run, bool esc, U escU,
          bool icase, size_t* wildStart) {
  // Both lengths are cut at the first zero unit, so text or patterns with embedded zeros end
  // there.
  for (size_t i = 0; i < tl; ++i)
    if (t[i] == U(0)) { tl = i; break; }
  for (size_t i = 0; i < pl; ++i)
    if (p[i] == U(0)) { pl = i; break; }
  // star is the pattern index just after the latest run wildcard, and mark is the text index where
  // that run currently stops. rec records where the current stretch of wildcards began in the
  // text.
  size_t ti = 0, pi = 0, star = npos, mark = 0;
  size_t rec = npos;
  bool lastWild = false;
  for (;;) {
    // A run wildcard first matches nothing and records where to backtrack to. rec is only reset
    // when the previous pattern unit was not a wildcard, so adjacent wildcards share one start.
    if (pi < pl && p[pi] == run) {
      ++pi;
      star = pi;
      mark = ti;
      if (!lastWild) rec = mark;
      lastWild = true;
      continue;
    }
    // When the text is used up the pattern must be too; trailing runs were already consumed by the
    // branch above.
    if (ti == tl) {
      if (pi != pl) return false;
      break;
    }
    if (pi < pl) {
      // An escape makes the next pattern unit literal, including the wildcard units. If that unit
      // does not match, or the escape is the last pattern unit, control falls to the backtrack
      // below.
      if (esc && p[pi] == escU) {
        if (pi + 1 < pl && Eq(p[pi + 1], t[ti], icase)) {
          ti += 1;
          pi += 2;
          lastWild = false;
          continue;
        }
      } else if (p[pi] == one || Eq(p[pi], t[ti], icase)) {
        if (p[pi] == one) {
          if (!lastWild) rec = ti;
          lastWild = true;
        } else {
          lastWild = false;
        }
        ++ti;
        ++pi;
        continue;
      }
    }
    // Example: pattern "a*c" against "abbc": "a" matches, the run sets star = 2 and mark = 1, then
    // "c" fails against each "b" while mark moves on, and it matches at index 3, so the result is
    // true.
    if (star == npos) return false;   // mismatch: the last run takes one more unit
    ti = mark + 1;
    pi = star;
    mark = ti;
  }
  // When the match ends inside a wildcard stretch, wildStart is that stretch's start. Otherwise it
  // is the last text index, or 0 for empty text; in the "a*c" example it is 3.
  if (wildStart) *wildStart = lastWild ? rec : (tl ? tl - 1 : 0);
  return true;
}

}  // namespace

// ==== members of all three classes ==============================================
template <class S, class U>
bool text_search_common<S, U>::StartsWith(const S& affix) const VN_NOTHROW {
  const S& s = self();
  size_t m = affix.size();
  if (!m) return true;
  if (m > s.size()) return false;
  // The pointer test accepts an affix that shares s's first unit, such as s itself, without
  // comparing units.
  return affix.data() == s.data() || unit_traits<U>::Same(s.data(), affix.data(), m);
}

template <class S, class U>
bool text_search_common<S, U>::EndsWith(const S& affix) const VN_NOTHROW {
  const S& s = self();
  size_t m = affix.size();
  if (!m) return true;
  if (m > s.size()) return false;
  // part points at the last m units of s.
  const U* part = s.data() + (s.size() - m);
  return affix.data() == part || unit_traits<U>::Same(part, affix.data(), m);
}

template <class S, class U>
bool text_search_common<S, U>::FrontCharIn(const S& set) const VN_NOTHROW {
  const S& s = self();
  if (s.empty() || set.empty()) return false;
  // Exact membership of the first unit. The NoCase forms below fold both sides instead.
  return unit_traits<U>::Find(set.data(), set.size(), s.data()[0]) != nullptr;
}

template <class S, class U>
bool text_search_common<S, U>::BackCharIn(const S& set) const VN_NOTHROW {
  const S& s = self();
  if (s.empty() || set.empty()) return false;
  return unit_traits<U>::Find(set.data(), set.size(), s.data()[s.size() - 1]) != nullptr;
}

// ==== stepping ======================================================================
template <class S, class U>
size_t text_search_text<S, U>::CharCount() const VN_NOTHROW {
  const U* t = self().data();
  size_t n = 0;
  // Each unit that is not a Trail unit starts a character. Example: "a" followed by a two-byte
  // UTF-8 character is 3 units and counts 2; a surrogate pair also counts once.
  for (size_t i = 0, L = self().size(); i < L; ++i) n += !Trail(t[i]);
  return n;
}

template <class S, class U>
size_t text_search_text<S, U>::NextCharIndex(size_t pos) const VN_NOTHROW {
  const U* t = self().data();
  size_t L = self().size();
  // Either test alone covers a start at or past the end. A start at the last unit has no next
  // character either.
  if (pos >= L || pos + 1 >= L) return npos;
  size_t i = pos + 1;
  // For wchar_t one low surrogate after pos is skipped. Example: a pair at 0..1 followed by "x"
  // gives 2 from pos 0.
  if (std::is_same<U, wchar_t>::value) {   // a surrogate pair has one trail unit
    if (!Trail(t[i])) return i;
    return pos + 2 < L ? pos + 2 : npos;
  }
  // For char all continuation bytes are skipped; running off the end gives npos.
  while (Trail(t[i]))
    if (++i >= L) return npos;
  return i;
}

template <class S, class U>
size_t text_search_text<S, U>::PrevCharStart(size_t pos) const VN_NOTHROW {
  const U* t = self().data();
  size_t L = self().size();
  // A position past the end is clamped to L and returned unchanged. Inside the text it moves back
  // over trail units to the unit that starts the character.
  if (pos > L) pos = L;
  while (pos > 0 && pos < L && Trail(t[pos])) --pos;
  return pos;
}

template <class S, class U>
int32_t text_search_text<S, U>::CharLengthAtUnit(size_t pos) const VN_NOTHROW {
  const U* t = self().data();
  size_t L = self().size();
  if (pos >= L) return -1;
  // For wchar_t the count is decided by the unit at pos alone. For char it first moves back to the
  // lead byte, so a position inside a character gives that character's full length.
  if (std::is_same<U, wchar_t>::value) return Surrogate(t[pos]) ? 2 : 1;
  return int32_t(CharUnits(t, L, PrevCharStart(pos)));
}

template <class S, class U>
size_t text_search_text<S, U>::CharToUnitIndex(size_t n) const VN_NOTHROW {
  const U* t = self().data();
  size_t L = self().size();
  // There are never more characters than units, so n >= L can be rejected at once. The loop counts
  // n down at each starting unit and returns the unit index where it reaches zero.
  if (n >= L) return npos;
  for (size_t i = 0; i < L; ++i)
    if (!Trail(t[i]) && n-- == 0) return i;
  return npos;
}

template <class S, class U>
int32_t text_search_text<S, U>::CharLengthAt(size_t n) const VN_NOTHROW {
  size_t u = CharToUnitIndex(n);
  if (u == npos) return -1;
  return int32_t(CharUnits(self().data(), self().size(), u));
}

// ==== case mapping ===================================================================
namespace {
// Maps the units [pos, pos + n) of s through map.
template <class S, class U>
S& MapUnits(S& s, size_t pos, size_t n, U (*map)(U)) {
  size_t L = s.size();
  // The capacity call gives s a private body with a terminator even when the range is empty. A
  // null body is an empty string with nothing to map.
  s.set_capacity(L + 1);   // private even when nothing changes
  if (!s.data()) return s;
  s.set_length(L);
  U* d = const_cast<U*>(s.data());
  if (pos < L) {
    // n is clamped to the text that remains. Example: L = 5, pos = 2 and n = npos map units 2..4.
    size_t e = (n > L - pos) ? L : pos + n;
    for (size_t i = pos; i < e; ++i) d[i] = map(d[i]);
  }
  return s;
}
}  // namespace

template <class S, class U>
S& text_search_text<S, U>::MakeUpper(size_t pos, size_t n) {
  return MapUnits<S, U>(self(), pos, n, unit_traits<U>::Upper);
}

template <class S, class U>
S& text_search_text<S, U>::MakeLower(size_t pos, size_t n) {
  return MapUnits<S, U>(self(), pos, n, unit_traits<U>::Lower);
}

// ==== case-insensitive comparison and search ==========================================
namespace {
template <class U>
int CompareFold(const U* a, size_t na, const U* b, size_t nb) {
  // When both sides are the same buffer the shared prefix is equal, so only the lengths decide.
  if (a != b) {
    for (size_t i = 0, n = na < nb ? na : nb; i < n; ++i) {
      int r = unit_traits<U>::Order(unit_traits<U>::Fold(a[i]), unit_traits<U>::Fold(b[i]));
      if (r) return r;
    }
  }
  // A shorter string that matches the other's start sorts first: "ab" against "ABC" gives -1.
  return na == nb ? 0 : (na < nb ? -1 : 1);
}
template <class U>
bool SameFold(const U* a, const U* b, size_t n) {
  if (a == b) return true;
  for (size_t i = 0; i < n; ++i)
    if (unit_traits<U>::Fold(a[i]) != unit_traits<U>::Fold(b[i])) return false;
  return true;
}
}  // namespace

template <class S, class U>
int text_search_text<S, U>::CompareNoCase(const S& other) const VN_NOTHROW {
  return CompareFold(self().data(), self().size(), other.data(), other.size());
}

template <class S, class U>
int text_search_text<S, U>::CompareNoCase(size_t pos, size_t n, const S& other) const VN_NOTHROW {
  size_t L = self().size();
  if (pos > L) pos = L;
  // pos is clamped to L and the compared length to the units left after it, so an over-long n
  // reads only up to the end.
  size_t k = n < L - pos ? n : L - pos;
  return CompareFold(self().c_str() + pos, k, other.data(), other.size());
}

template <class S, class U>
bool text_search_text<S, U>::EqualsNoCase(const S& other) const VN_NOTHROW {
  return self().size() == other.size() && SameFold(self().data(), other.data(), other.size());
}

template <class S, class U>
size_t text_search_text<S, U>::FindNoCase(const S& needle, size_t pos) const VN_NOTHROW {
  size_t L = self().size();
  if (pos >= L) return npos;
  // An empty needle is found at pos, but only when pos lies inside the text.
  if (needle.empty()) return pos;
  return FindFold(self().data(), L, pos, needle.data(), needle.size());
}

template <class S, class U>
size_t text_search_text<S, U>::RFindNoCase(const S& needle, size_t pos) const VN_NOTHROW {
  size_t L = self().size(), m = needle.size();
  if (!L) return npos;
  // Example: L = 10, pos = npos and a 3-unit needle give e = 9, so candidate starts go from 7 down
  // to 0.
  size_t e = pos >= L ? L - 1 : pos;   // where the needle's last unit may lie
  if (!m) return e;
  // There are fewer than m units up to e, so the needle cannot fit.
  if (e + 1 < m) return npos;
  const U* t = self().data();
  for (size_t s = e + 1 - m;; --s) {
    if (SameFold(t + s, needle.data(), m)) return s;
    if (!s) return npos;
  }
}

template <class S, class U>
size_t text_search_text<S, U>::FindCharNoCase(U c, size_t pos) const VN_NOTHROW {
  const U* t = self().data();
  U f = unit_traits<U>::Fold(c);
  // A pos at or past the end skips the loop and gives npos.
  for (size_t i = pos, L = self().size(); i < L; ++i)
    if (unit_traits<U>::Fold(t[i]) == f) return i;
  return npos;
}

template <class S, class U>
size_t text_search_text<S, U>::RFindCharNoCase(U c, size_t pos) const VN_NOTHROW {
  size_t L = self().size();
  if (!L) return npos;
  const U* t = self().data();
  U f = unit_traits<U>::Fold(c);
  // The scan starts at pos clamped to the last unit and goes down to 0. It tests i before
  // decrementing, so the index never wraps.
  for (size_t i = pos < L ? pos : L - 1;; --i) {
    if (unit_traits<U>::Fold(t[i]) == f) return i;
    if (!i) return npos;
  }
}

template <class S, class U>
size_t text_search_text<S, U>::FindAnyOfNoCase(const S& set, size_t pos) const {
  // The folded copy of the set is built and allocated on every call. These four members are the
  // search members here that are not declared VN_NOTHROW.
  unit_set<U, true> us(set.data(), set.size());
  return us.Scan(self().data(), self().size(), pos, true);
}

template <class S, class U>
size_t text_search_text<S, U>::FindNotAnyOfNoCase(const S& set, size_t pos) const {
  unit_set<U, true> us(set.data(), set.size());
  return us.Scan(self().data(), self().size(), pos, false);
}

template <class S, class U>
size_t text_search_text<S, U>::RFindAnyOfNoCase(const S& set, size_t pos) const {
  unit_set<U, true> us(set.data(), set.size());
  return us.RScan(self().data(), self().size(), pos, true);
}

template <class S, class U>
size_t text_search_text<S, U>::RFindNotAnyOfNoCase(const S& set, size_t pos) const {
  unit_set<U, true> us(set.data(), set.size());
  return us.RScan(self().data(), self().size(), pos, false);
}

template <class S, class U>
bool text_search_text<S, U>::StartsWithNoCase(const S& affix) const VN_NOTHROW {
  size_t m = affix.size();
  if (!m) return true;
  if (m > self().size()) return false;
  return SameFold(self().data(), affix.data(), m);
}

template <class S, class U>
bool text_search_text<S, U>::EndsWithNoCase(const S& affix) const VN_NOTHROW {
  size_t m = affix.size();
  if (!m) return true;
  if (m > self().size()) return false;
  return SameFold(self().data() + (self().size() - m), affix.data(), m);
}

namespace {
// The unit at index at of s occurs in set, ignoring case.
template <class S, class U>
bool UnitInFold(const S& s, size_t at, const S& set) {
  // The empty checks come before any indexing, so BackCharInNoCase never reads index size() - 1 of
  // an empty string.
  if (s.empty() || set.empty()) return false;
  U f = unit_traits<U>::Fold(s.data()[at]);
  for (size_t i = 0; i < set.size(); ++i)
    if (unit_traits<U>::Fold(set.data()[i]) == f) return true;
  return false;
}
}  // namespace

template <class S, class U>
bool text_search_text<S, U>::FrontCharInNoCase(const S& set) const VN_NOTHROW {
  return UnitInFold<S, U>(self(), 0, set);
}

template <class S, class U>
bool text_search_text<S, U>::BackCharInNoCase(const S& set) const VN_NOTHROW {
  return UnitInFold<S, U>(self(), self().size() - 1, set);
}

// ==== wildcards =========================================================================
namespace {
// The text of s from pos against pattern; wildStart (when given) is set
// only on a match.
template <class S, class U>
bool WildFrom(const S& s, const S& pattern, size_t pos, U anyOne, U anyRun, bool esc, U escape,
              bool icase, size_t* wildStart) {
  size_t L = s.size(), w = 0;
  // A start at or past the end fails, even for an empty pattern.
  if (pos >= L) return false;
  if (!Wild(s.data() + pos, L - pos, pattern.c_str(), pattern.size(), anyOne, anyRun, esc, escape,
            icase, wildStart ? &w : nullptr))
    return false;
  // Wild reports wildStart relative to pos, so it is shifted back into s's indices here.
  if (wildStart) *wildStart = pos + w;
  return true;
}
}  // namespace

template <class S, class U>
bool text_search_text<S, U>::WildcardMatch(const S& pattern, size_t pos, U anyOne, U anyRun,
                                            bool icase) const VN_NOTHROW {
  // The forms without an escape pass esc = false, and the escape unit is then never looked at.
  return WildFrom(self(), pattern, pos, anyOne, anyRun, false, U(0), icase, nullptr);
}

template <class S, class U>
bool text_search_text<S, U>::WildcardMatch(const S& pattern, size_t pos, U anyOne, U anyRun,
                                            U escape, bool icase) const VN_NOTHROW {
  return WildFrom(self(), pattern, pos, anyOne, anyRun, true, escape, icase, nullptr);
}

template <class S, class U>
bool text_search_text<S, U>::WildcardMatch(const S& pattern, size_t& wildStart, size_t pos,
                                            U anyOne, U anyRun, bool icase) const VN_NOTHROW {
  return WildFrom(self(), pattern, pos, anyOne, anyRun, false, U(0), icase, &wildStart);
}

template <class S, class U>
bool text_search_text<S, U>::WildcardMatch(const S& pattern, size_t& wildStart, size_t pos,
                                            U anyOne, U anyRun, U escape,
                                            bool icase) const VN_NOTHROW {
  return WildFrom(self(), pattern, pos, anyOne, anyRun, true, escape, icase, &wildStart);
}

// ==== find and replace ======================================================================
namespace {
template <class S, class U, bool NoCase>
int64_t TextReplace(S& s, const S& find, const S& repl, size_t pos, bool all) {
  // find is detached from s because s's body is rewritten while the matcher still points into f.
  // keep lives until the call returns.
  S keep;
  const S& f = Detached<S, U>(s, find, keep);
  // Empty find text replaces nothing and leaves s unchanged.
  if (f.empty()) return 0;
  text_matcher<U, NoCase> m = {f.data(), f.size()};
  return ReplaceInPlace<S, U>(s, pos, all, m, repl);
}

template <class S, class U, bool NoCase>
int64_t TextReplaceTo(const S& s, S& out, const S& find, const S& repl, size_t pos) {
  S keep;
  // find is detached from out, which ReplaceTo empties before writing. Empty find text is passed
  // as none, so out gets a full copy and the count is 0.
  const S& f = Detached<S, U>(out, find, keep);
  text_matcher<U, NoCase> m = {f.c_str(), f.size()};
  return ReplaceTo<S, U>(s, out, pos, f.empty(), m, repl, f.size());
}
}  // namespace

template <class S, class U>
int64_t text_search_text<S, U>::FindReplace(const S& find, const S& repl, size_t pos, bool all) {
  return TextReplace<S, U, false>(self(), find, repl, pos, all);
}

template <class S, class U>
int64_t text_search_text<S, U>::FindReplaceNoCase(const S& find, const S& repl, size_t pos,
                                                  bool all) {
  return TextReplace<S, U, true>(self(), find, repl, pos, all);
}

template <class S, class U>
int64_t text_search_text<S, U>::FindReplaceTo(S& out, const S& find, const S& repl,
                                              size_t pos) const {
  return TextReplaceTo<S, U, false>(self(), out, find, repl, pos);
}

template <class S, class U>
int64_t text_search_text<S, U>::FindReplaceNoCaseTo(S& out, const S& find, const S& repl,
                                                    size_t pos) const {
  return TextReplaceTo<S, U, true>(self(), out, find, repl, pos);
}

// ==== characters and runs of a set ===============================================================
namespace {
template <class S, class U, bool NoCase, bool Runs>
int64_t SetReplace(S& s, const S& setIn, const S& repl, size_t pos, bool all) {
  S keep;
  const S& set = Detached<S, U>(s, setIn, keep);
  // An empty set replaces nothing and leaves s unchanged.
  if (set.empty()) return 0;
  unit_set<U, NoCase> us(set.data(), set.size());
  set_matcher<U, NoCase, Runs> m = {us};
  return ReplaceInPlace<S, U>(s, pos, all, m, repl);
}

template <class S, class U, bool NoCase, bool Runs>
int64_t SetReplaceTo(const S& s, S& out, const S& setIn, const S& repl, size_t pos) {
  S keep;
  const S& set = Detached<S, U>(out, setIn, keep);
  unit_set<U, NoCase> us(set.c_str(), set.size());
  set_matcher<U, NoCase, Runs> m = {us};
  // Each set span removes at least one unit, so 1 is the amount passed for sizing the reserve.
  return ReplaceTo<S, U>(s, out, pos, set.empty(), m, repl, 1);
}
}  // namespace

template <class S, class U>
int64_t text_search_text<S, U>::ReplaceAnyOf(const S& set, const S& repl, size_t pos, bool all) {
  // Each member unit is replaced on its own. Example: "a,,b" with set "," and replacement ";"
  // gives "a;;b" and count 2.
  return SetReplace<S, U, false, false>(self(), set, repl, pos, all);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceAnyOfTo(S& out, const S& set, const S& repl,
                                               size_t pos) const {
  return SetReplaceTo<S, U, false, false>(self(), out, set, repl, pos);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceAnyOfNoCase(const S& set, const S& repl, size_t pos,
                                                   bool all) {
  return SetReplace<S, U, true, false>(self(), set, repl, pos, all);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceAnyOfNoCaseTo(S& out, const S& set, const S& repl,
                                                     size_t pos) const {
  return SetReplaceTo<S, U, true, false>(self(), out, set, repl, pos);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceRunsOf(const S& set, const S& repl, size_t pos, bool all) {
  // A whole run of member units is replaced once. Example: "a,,b" with set "," and replacement ";"
  // gives "a;b" and count 1.
  return SetReplace<S, U, false, true>(self(), set, repl, pos, all);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceRunsOfTo(S& out, const S& set, const S& repl,
                                                size_t pos) const {
  return SetReplaceTo<S, U, false, true>(self(), out, set, repl, pos);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceRunsOfNoCase(const S& set, const S& repl, size_t pos,
                                                    bool all) {
  return SetReplace<S, U, true, true>(self(), set, repl, pos, all);
}
template <class S, class U>
int64_t text_search_text<S, U>::ReplaceRunsOfNoCaseTo(S& out, const S& set, const S& repl,
                                                      size_t pos) const {
  return SetReplaceTo<S, U, true, true>(self(), out, set, repl, pos);
}

// ==== trimming ======================================================================================
namespace {
// Units of white space that s starts with.
template <class S, class U>
size_t LeadSpace(const S& s) {
  size_t L = s.size(), n = 0;
  const U* t = s.data();
  while (n < L && unit_traits<U>::IsSpace(t[n])) ++n;
  return n;
}
// Length of s without its trailing white space.
template <class S, class U>
size_t EndBeforeSpace(const S& s) {
  size_t m = s.size();
  const U* t = s.data();
  while (m > 0 && unit_traits<U>::IsSpace(t[m - 1])) --m;
  return m;
}
}  // namespace

template <class S, class U>
S& text_search_text<S, U>::TrimLeft() {
  S& s = self();
  size_t L = s.size(), n = LeadSpace<S, U>(s);
  if (!n) return s;
  size_t m = L - n;
  // The remaining m units are shifted to the front of a writable body; the length is then set to
  // m.
  U* d = Room<S, U>(s, m);
  MoveUnits(d, d + n, m);
  s.set_length(m);
  return s;
}

template <class S, class U>
S& text_search_text<S, U>::TrimRight() {
  S& s = self();
  size_t L = s.size(), m = EndBeforeSpace<S, U>(s);
  if (m == L) return s;
  // Called only so s has a body of its own before its length is cut to m; the pointer it returns
  // is not needed.
  Room<S, U>(s, m);
  s.set_length(m);
  return s;
}

template <class S, class U>
S text_search_text<S, U>::TrimmedLeft() const {
  const S& s = self();
  size_t L = s.size(), n = LeadSpace<S, U>(s);
  // Text that is all space, or empty, gives a default-constructed string.
  if (n == L) return S();   // the shared empty string: no body
  return s.slice(n, L - n);
}

template <class S, class U>
S text_search_text<S, U>::TrimmedRight() const {
  const S& s = self();
  // The result is built with attach_n from s's units, cut to the length without trailing space.
  return S::attach_n(s.c_str(), EndBeforeSpace<S, U>(s));
}

// ==== byteEx ============================================================================================
template <class S, class U>
int64_t text_search_bytes<S, U>::FindReplace(const S& find, const S& repl, bool all) {
  // Same as the form with a position, starting at 0.
  return FindReplace(find, repl, 0, all);
}

template <class S, class U>
int64_t text_search_bytes<S, U>::FindReplace(const S& find, const S& repl, size_t pos, bool all) {
  return TextReplace<S, U, false>(self(), find, repl, pos, all);
}

template <class S, class U>
int64_t text_search_bytes<S, U>::FindReplaceTo(S& out, const S& find, const S& repl) const {
  return TextReplaceTo<S, U, false>(self(), out, find, repl, 0);
}

template <class S, class U>
int64_t text_search_bytes<S, U>::ReplaceAnyOf(const S& set, const S& repl, bool all) {
  return SetReplace<S, U, false, false>(self(), set, repl, 0, all);
}

template <class S, class U>
int64_t text_search_bytes<S, U>::ReplaceAnyOf(const S& set, const S& repl, size_t pos, bool all) {
  return SetReplace<S, U, false, false>(self(), set, repl, pos, all);
}

template <class S, class U>
int64_t text_search_bytes<S, U>::ReplaceAnyOfTo(S& out, const S& set, const S& repl) const {
  return SetReplaceTo<S, U, false, false>(self(), out, set, repl, 0);
}

// The templates are defined only in this file, so these lines produce the members for the three
// classes. byteEx gets only the common and byte members, so the case, stepping, wildcard and
// trimming members exist only for stringEx and wstringEx.
template class text_search_common<stringEx, char>;
template class text_search_common<wstringEx, wchar_t>;
template class text_search_common<byteEx, unsigned char>;
template class text_search_text<stringEx, char>;
template class text_search_text<wstringEx, wchar_t>;
template class text_search_bytes<byteEx, unsigned char>;

}  // namespace Vorn
