// Split, fields, tails and spans between delimiters, and their in-place
// replacement. One template per algorithm over the string class; the
// NoCase members run the same walk with a folding search.
#include "text/text_fields_impl.h"

namespace Vorn {
namespace {

using IMPL::FldSearch;
using IMPL::unit_traits;

// Maps a string class to its unit type, which is the type FldSearch and unit_traits are
// instantiated with in the walks below.
template <class S>
struct unit_of {
  typedef typename S::value_type type;
};

// What a walk selected.
enum SelKind {
  kSelRange,     // [pos, pos + len)
  kSelWholeNeg,  // the whole text, asked for with n < 0: handed back as a view
  kSelWhole,     // the whole text: handed back as a copy of the text object
  kSelNone,      // nothing
  kSelEmpty0     // an empty piece at position 0
};

// A walk's result. pos and len are read only for kSelRange; every other kind carries zeros, and
// the forms below decide from the kind alone what to hand back.
struct Sel {
  SelKind k;
  size_t pos, len;
  static Sel Range(size_t p, size_t l) { return Sel{kSelRange, p, l}; }
  static Sel Of(SelKind k) { return Sel{k, 0, 0}; }
};

// ---- field n counted from the start -----------------------------------------
template <class S>
Sel SelectField(const S& t, const S& delim, long n, bool nc) {
  typedef typename unit_of<S>::type U;
  // The empty delimiter is checked before n, so it yields the empty piece at 0 for any n, negative
  // included.
  if (delim.empty()) return Sel::Of(kSelEmpty0);
  if (n < 0) return Sel::Of(kSelWholeNeg);
  FldSearch<U> fs(t, delim, nc);
  size_t start = 0;
  long k = 0;
  // Each delimiter found ends field k, and start then moves past it. For "a,b,c" with "," and n =
  // 1, the delimiter at 1 ends field 0 and start becomes 2; the one at 3 ends field 1, giving
  // Range(2, 1), "b".
  for (;;) {
    size_t p = fs.Find(start);
    if (p == npos) break;
    if (k == n) return Sel::Range(start, p - start);
    ++k;
    start = p + fs.dlen;
  }
  // With no delimiter at all the text is its only field, field 0. Otherwise the last field runs
  // from the last start to the end: in "a,b,c" n = 2 gives Range(4, 1), and in "a," n = 1 gives
  // the empty Range(2, 0).
  if (k == 0) return n == 0 ? Sel::Of(kSelWhole) : Sel::Of(kSelNone);
  if (k == n) return Sel::Range(start, t.length() - start);
  return Sel::Of(kSelNone);
}

// ---- field n counted from the end ---------------------------------------------
template <class S>
Sel SelectFieldFromRight(const S& t, const S& delim, long n, bool nc) {
  typedef typename unit_of<S>::type U;
  // Unlike SelectField, a negative n or an empty delimiter selects nothing here.
  if (n < 0 || delim.empty()) return Sel::Of(kSelNone);
  FldSearch<U> fs(t, delim, nc);
  size_t len = t.length(), limit = len, prevStart = len;
  long count = 0;
  // The flag passed to RFind is true only on the first search. limit and prevStart move to each
  // delimiter found, so prevStart is where the field right of the current delimiter ends. For
  // "a,b,c" and n = 1, the searches find 3 then 1, and the field is Range(2, 1), "b".
  for (;; ++count) {
    size_t p = fs.RFind(limit, count == 0);
    if (p == npos) break;
    if (count == n) {
      size_t s = p + fs.dlen;
      // A delimiter that ends the text leaves an empty last field, and this form reports it as
      // nothing rather than as an empty range.
      if (s >= len) return Sel::Of(kSelNone);  // empty field at the end
      return Sel::Range(s, prevStart - s);
    }
    prevStart = limit = p;
  }
  // Exactly n delimiters mean field n is the leftmost one, running from 0 to the leftmost
  // delimiter: "a,b,c" with n = 2 gives Range(0, 1). With no delimiter and n = 0, the whole text
  // is the field.
  if (count == n) return n == 0 ? Sel::Of(kSelWhole) : Sel::Range(0, prevStart);
  return Sel::Of(kSelNone);
}

// ---- span n between open and close ------------------------------------------------
template <class S>
bool BadPair(const S& open, const S& close) {
  // A pair is refused when either side is empty or when IMPL::FldSameUnits holds for open and
  // close; the Between selectors then report nothing.
  return open.empty() || close.empty() || IMPL::FldSameUnits(open, close);
}

// Calls f(start, length) for each span between open and close from the
// left until f returns false. A span ends at the first close after its
// open; the next open is looked for from the span's start.
template <class S, class F>
void WalkBetween(const S& t, const S& open, const S& close, bool nc, F f) {
  // Two searches run over the same text, one per marker, and both fold when nc is set.
  typedef typename unit_of<S>::type U;
  FldSearch<U> fo(t, open, nc), fc(t, close, nc);
  for (size_t pos = 0;;) {
    // Because the next open is searched for from s, spans can nest or overlap. In "(a(b)c)" with
    // "(" and ")", the spans are (1, 3), "a(b", then (3, 1), "b". The walk ends when no open
    // follows position 3.
    size_t o = fo.Find(pos);
    if (o == npos) return;
    size_t s = o + fo.dlen;
    size_t c = fc.Find(s);
    if (c == npos || !f(s, c - s)) return;
    pos = s;
  }
}

template <class S>
Sel SelectBetween(const S& t, const S& open, const S& close, long n, bool nc) {
  if (BadPair(open, close)) return Sel::Of(kSelNone);
  // A negative n asks for the empty piece at 0. ReplaceBetweenT turns that into inserting repl at
  // the front, and LocateBetweenT reports it as start 0, length 0.
  if (n < 0) return Sel::Of(kSelEmpty0);
  Sel r = Sel::Of(kSelNone);
  long i = 0;
  // The first n spans are skipped; span n is kept and ends the walk. Fewer than n + 1 spans leave
  // r as nothing.
  WalkBetween(t, open, close, nc, [&](size_t s, size_t len) {
    if (i++ < n) return true;
    r = Sel::Range(s, len);
    return false;
  });
  return r;
}

template <class S>
Sel SelectBetweenFromRight(const S& t, const S& open, const S& close, long n, bool nc) {
  typedef typename unit_of<S>::type U;
  if (BadPair(open, close) || n < 0) return Sel::Of(kSelNone);
  FldSearch<U> fo(t, open, nc), fc(t, close, nc);
  size_t limit = t.length();
  for (long k = 0;; ++k) {
    // Each round takes the last close before limit, then the last open before that close. limit
    // then moves to that open, so the next span must close before it. In "(a(b)c)" n = 0 finds the
    // close at 6 and the open at 2, giving Range(3, 3), "b)c"; n = 1 then finds no close before 2.
    size_t c = fc.RFind(limit, true);
    if (c == npos) return Sel::Of(kSelNone);
    size_t o = fo.RFind(c, true);
    if (o == npos) return Sel::Of(kSelNone);
    if (k == n) return Sel::Range(o + fo.dlen, c - o - fo.dlen);
    limit = o;
  }
}

// ---- tails ----------------------------------------------------------------------
enum TailKind { kTailWhole, kTailWholeNeg, kTailAt, kTailEmpty, kTailNone };
// start is read for kTailAt, where the tail begins, and for kTailEmpty, where it is at or past the
// end; the other kinds ignore it.
struct TailSel {
  TailKind k;
  size_t start;
};

template <class S>
TailSel WalkForward(const S& t, const S& delim, long n, bool nc) {
  typedef typename unit_of<S>::type U;
  // A negative n hands back the whole text as a view and n = 0 as the text object, both before the
  // delimiter is looked at.
  if (n < 0) return TailSel{kTailWholeNeg, 0};
  if (n == 0) return TailSel{kTailWhole, 0};
  size_t len = t.length();
  if (nc && len == 0) return TailSel{kTailNone, 0};
  FldSearch<U> fs(t, delim, nc);
  size_t pos = 0;
  // Skips n delimiters from the left, so the tail starts after the n-th. For "a,b,c" and n = 2,
  // pos goes to 2 then 4, giving the tail "c". Too few delimiters select nothing.
  for (long i = 0; i < n; ++i) {
    // In the folding search, a position at or past the end after a delimiter has been passed
    // selects nothing before any further search.
    if (nc && i > 0 && pos >= len) return TailSel{kTailNone, 0};
    size_t p = fs.Find(pos);
    if (p == npos) return TailSel{kTailNone, 0};
    pos = p + fs.dlen;
  }
  return TailSel{kTailAt, pos};
}

// lastP: start of the last occurrence found; prevP: of the one found before
// it (len when there is none)
template <class S>
TailSel WalkBackward(const S& t, const S& delim, long n, bool nc, size_t* lastP = nullptr,
                     size_t* prevP = nullptr) {
  typedef typename unit_of<S>::type U;
  if (n < 0) return TailSel{kTailNone, 0};
  FldSearch<U> fs(t, delim, nc);
  size_t len = t.length(), limit = len, last = len, prev = len;
  long count = 0;
  // Looks for up to n + 1 delimiters from the right. last holds the leftmost one found and prev
  // the one just to its right.
  while (count <= n) {
    size_t p = fs.RFind(limit, count == 0);
    if (p == npos) break;
    ++count;
    prev = last;
    last = limit = p;
  }
  if (lastP) *lastP = last;
  if (prevP) *prevP = prev;
  // When n + 1 delimiters are found, the tail starts after the leftmost of them. In "a,b,c" n = 0
  // gives start 4, "c", and n = 1 gives start 2, "b,c". A delimiter ending the text gives
  // kTailEmpty. With exactly n delimiters the whole text is the tail, so n = 2 hands back "a,b,c".
  if (count == n + 1) {
    size_t start = last + fs.dlen;
    if (start >= len) return TailSel{kTailEmpty, start};
    return TailSel{kTailAt, start};
  }
  if (count == n) return TailSel{kTailWhole, 0};
  return TailSel{kTailNone, 0};
}

// ---- result forms: view, Copy and To of a selection ----------------------------------
template <class S>
const S& EmptyOf() {
  // The shared empty text of the unit type, handed back by the view and Copy forms when a walk
  // selected nothing.
  return unit_traits<typename unit_of<S>::type>::Empty();
}

template <class S>
S ViewOf(const S& t, const Sel& s) {
  // kSelRange, kSelWholeNeg and kSelEmpty0 come back as slices of t, and kSelWhole as t itself;
  // kSelNone falls to the shared empty text.
  switch (s.k) {
    case kSelRange: return t.slice(s.pos, s.len);
    case kSelWholeNeg: return t.slice(0);
    case kSelWhole: return t;
    case kSelEmpty0: return t.slice(0, 0);
    default: return EmptyOf<S>();
  }
}

template <class S>
S CopyOf(const S& t, const Sel& s) {
  // Takes the same kinds as ViewOf, but the range is built as its own text with S(t, pos, len),
  // and the empty piece as a default-constructed S.
  switch (s.k) {
    case kSelRange: return S(t, s.pos, s.len);
    case kSelWholeNeg:
    case kSelWhole: return t;
    case kSelEmpty0: return S();
    default: return EmptyOf<S>();
  }
}

template <class S>
void ToOut(const S& t, S& out, const Sel& s) {
  // kSelEmpty0 and kSelNone both land in the default branch and clear out, so an empty piece and
  // no piece read the same here.
  switch (s.k) {
    case kSelRange: out.assign(t, s.pos, s.len); break;
    case kSelWholeNeg:
    case kSelWhole: out = t; break;
    default: IMPL::ClearOut(out); break;
  }
}

template <class S>
S ViewOf(const S& t, const TailSel& s) {
  // kTailWhole comes back as t itself, kTailWholeNeg and kTailAt as slices; kTailEmpty and
  // kTailNone get the shared empty text.
  switch (s.k) {
    case kTailWhole: return t;
    case kTailWholeNeg: return t.slice(0);
    case kTailAt: return t.slice(s.start);
    default: return EmptyOf<S>();
  }
}

template <class S>
S CopyOf(const S& t, const TailSel& s) {
  switch (s.k) {
    case kTailWhole:
    case kTailWholeNeg: return t;
    // A tail starting at 0 is the whole text, so it is handed back as t rather than through the
    // substring constructor.
    case kTailAt: return s.start == 0 ? t : S(t, s.start);
    default: return EmptyOf<S>();
  }
}

template <class S>
void ToOut(const S& t, S& out, const TailSel& s) {
  switch (s.k) {
    case kTailWhole:
      // When out is t itself the whole text is already in place, so the assign from its own units
      // is skipped.
      if (&out != &t) out.assign(t.c_str(), t.length());
      break;
    case kTailWholeNeg: out = t; break;
    case kTailAt:
      if (s.start == 0)
        out = t;
      else
        out.assign(t, s.start);
      break;
    // kTailEmpty and kTailNone both clear out, so an empty tail after a final delimiter reads the
    // same as no tail.
    default: IMPL::ClearOut(out); break;
  }
}

// ---- in-place replacement --------------------------------------------------------------
template <class S>
S& ReplaceTailT(S& t, const S& delim, long n, const S& repl, bool nc) {
  // n = 0 makes the tail the whole text, and a negative n likewise replaces everything from 0.
  if (n == 0) {
    t = repl;
    return t.replace(0, t.length(), repl);  // a private copy of repl's text
  }
  if (n < 0) return t.replace(0, t.length(), repl);
  TailSel s = WalkForward(t, delim, n, nc);
  // Too few delimiters leave t as it is.
  if (s.k != kTailAt) return t;
  return t.replace(s.start, t.length() - s.start, repl);
}

template <class S>
S& ReplaceTailFromRightT(S& t, const S& delim, long n, const S& repl, bool nc) {
  // WalkBackward picks the case. A tail after the (n + 1)-th delimiter from the right is replaced.
  // An empty tail after a delimiter ending the text gets repl appended. With exactly n delimiters
  // the whole text becomes repl.
  TailSel s = WalkBackward(t, delim, n, nc);
  switch (s.k) {
    case kTailAt: return t.replace(s.start, t.length() - s.start, repl);
    case kTailEmpty: return t.append(repl);
    case kTailWhole: return t = repl;
    default: return t;
  }
}

template <class S>
S& ReplaceFieldT(S& t, const S& delim, long n, const S& repl, bool nc) {
  // With an empty delimiter SelectField picks the empty piece at 0, so repl is put in front of t.
  // Only the folding form with n >= 1 on an empty text leaves t unchanged.
  if (delim.empty() && nc && n >= 1 && t.empty()) return t;
  Sel s = SelectField(t, delim, n, nc);
  // A negative n replaces the whole text. Field 0 of a text without delimiters is assigned repl. A
  // missing field leaves t unchanged.
  switch (s.k) {
    case kSelRange: return t.replace(s.pos, s.len, repl);
    case kSelWholeNeg: return t.replace(0, t.length(), repl);
    case kSelWhole: return t = repl;
    case kSelEmpty0: return t.replace(0, 0, repl);
    default: return t;
  }
}

template <class S>
S& ReplaceFieldFromRightT(S& t, const S& delim, long n, const S& repl, bool nc) {
  if (n < 0) return t;
  size_t last = 0, prev = 0;
  TailSel s = WalkBackward(t, delim, n, nc, &last, &prev);
  // field n ends where occurrence n - 1 counted from the end starts (the
  // end of the text for n = 0)
  switch (s.k) {
    // The field runs from after the (n + 1)-th delimiter from the right up to prev, the n-th. For
    // "a,b,c" and n = 1, start is 2 and prev is 3, so "b" is replaced; for n = 0, prev stays at
    // the length and "c" is replaced.
    case kTailAt: return t.replace(s.start, prev - s.start, repl);
    // A delimiter ending the text leaves an empty last field, which is filled by appending repl.
    case kTailEmpty: return t.append(repl);
    case kTailWhole:
      if (n == 0) return t = repl;
      // Exactly n delimiters make field n the leftmost field, ending at last: in "a,b,c" n = 2
      // replaces [0, 1), "a".
      return t.replace(0, last, repl);
    default: return t;
  }
}

template <class S>
S& ReplaceBetweenT(S& t, const S& open, const S& close, const S& repl, long n, bool nc) {
  Sel s = SelectBetween(t, open, close, n, nc);
  if (s.k == kSelEmpty0) return t.replace(0, 0, repl);
  if (s.k != kSelRange) return t;
  return t.replace(s.pos, s.len, repl);
}

template <class S>
S& ReplaceBetweenFromRightT(S& t, const S& open, const S& close, const S& repl, long n,
                            bool nc) {
  Sel s = SelectBetweenFromRight(t, open, close, n, nc);
  // Any kind but a range, including a refused pair or a negative n, leaves t unchanged.
  if (s.k != kSelRange) return t;
  return t.replace(s.pos, s.len, repl);
}

// ---- whole-text walks --------------------------------------------------------------------
template <class S>
bool SplitT(const S& t, FieldSpans& parts, const S& delim, bool nc) {
  typedef typename unit_of<S>::type U;
  // parts is cleared first, so on every return it holds only this text's pieces.
  parts.clear();
  size_t len = t.length(), pos = 0;
  if (delim.empty()) {  // outside the contract: the whole text as one piece
    parts.emplace_back(0, len);
    return false;
  }
  FldSearch<U> fs(t, delim, nc);
  // Each delimiter closes one piece, so "a,,b" with "," gives (0, 1), (2, 0), (3, 1). A delimiter
  // ending the text adds the empty piece (len, 0) and stops without another search, so "a," gives
  // (0, 1), (2, 0).
  for (;;) {
    size_t p = fs.Find(pos);
    if (p == npos) {
      parts.emplace_back(pos, len - pos);
      break;
    }
    parts.emplace_back(pos, p - pos);
    pos = p + fs.dlen;
    if (pos >= len) {
      parts.emplace_back(len, 0);
      break;
    }
  }
  // True only when at least one delimiter was found; a text without one still gets its single
  // piece (0, len).
  return parts.size() > 1;
}

template <class S>
size_t CountFieldsT(const S& t, const S& delim, bool nc) {
  typedef typename unit_of<S>::type U;
  // Counts delimiters plus one, so "a," has two fields, the same number of pieces SplitT gives. An
  // empty delimiter counts the text as one field.
  if (delim.empty()) return 1;
  FldSearch<U> fs(t, delim, nc);
  size_t count = 1, pos = 0;
  for (size_t p; (p = fs.Find(pos)) != npos; pos = p + fs.dlen) ++count;
  return count;
}

template <class S>
bool LocateFieldT(const S& t, const S& delim, long n, size_t& start, size_t& length, bool nc) {
  // Both outputs stay npos whenever false is returned.
  start = length = npos;
  Sel s = SelectField(t, delim, n, nc);
  switch (s.k) {
    case kSelRange: start = s.pos; length = s.len; return true;
    case kSelWholeNeg:
    // A negative n, and field 0 of a text without delimiters, both report the whole text.
    case kSelWhole: start = 0; length = t.length(); return true;
    case kSelEmpty0: start = 0; length = 0; return true;
    default: return false;
  }
}

template <class S>
bool FieldIndexAtT(const S& t, size_t pos, const S& delim, size_t& index, size_t& offset,
                   bool nc) {
  typedef typename unit_of<S>::type U;
  index = offset = npos;
  // index and offset stay npos on every false return: pos past the text, an empty delimiter, or
  // pos on a delimiter.
  if (pos >= t.length() || delim.empty()) return false;
  FldSearch<U> fs(t, delim, nc);
  size_t count = 0, fieldStart = 0, from = 0;
  for (;;) {
    // Counts the delimiters that start at or before pos. For "ab,cd" and pos 4, the delimiter at 2
    // is counted and the field starts at 3, giving index 1 and offset 1. pos 2 lies on the
    // delimiter and gives false.
    size_t p = fs.Find(from);
    if (p == npos || p > pos) break;
    if (p + fs.dlen > pos) return false;  // pos lies inside a delimiter
    ++count;
    fieldStart = from = p + fs.dlen;
  }
  index = count;
  offset = pos - fieldStart;
  return true;
}

template <class S>
bool LocateBetweenT(const S& t, const S& open, const S& close, size_t& start, size_t& length,
                    long n, bool nc) {
  start = length = npos;
  Sel s = SelectBetween(t, open, close, n, nc);
  if (s.k == kSelEmpty0) {
    start = length = 0;
    return true;
  }
  if (s.k != kSelRange) return false;
  start = s.pos;
  length = s.len;
  return true;
}

template <class S>
bool BetweenAllT(const S& t, FieldSpans& spans, const S& open, const S& close, bool nc) {
  spans.clear();
  // A refused pair leaves spans empty and returns false; otherwise every span WalkBetween finds is
  // kept, overlapping ones included.
  if (BadPair(open, close)) return false;
  WalkBetween(t, open, close, nc, [&](size_t s, size_t len) {
    spans.emplace_back(s, len);
    return true;
  });
  return !spans.empty();
}

template <class S>
size_t CountBetweenT(const S& t, const S& open, const S& close, bool nc) {
  // Counts by collecting every span, so the count follows BetweenAllT's overlap rule, and a
  // refused pair counts 0.
  FieldSpans spans;
  BetweenAllT(t, spans, open, close, nc);
  return spans.size();
}

}  // namespace

// ===================================================================================
// Member bodies: the exact members and their NoCase twins share every walk.

// The view, Copy and To forms of the part SELECT picks; the rest of the
// arguments are the members' parameters.
#define VN_FIELD_FORMS(CLS, NAME, SELECT, ...)                  \
  template <class S, class U>                                   \
  S CLS<S, U>::NAME(__VA_ARGS__) const {                        \
    return ViewOf(self(), SELECT);                              \
  }                                                             \
  template <class S, class U>                                   \
  S CLS<S, U>::NAME##Copy(__VA_ARGS__) const {                  \
    return CopyOf(self(), SELECT);                              \
  }                                                             \
  template <class S, class U>                                   \
  void CLS<S, U>::NAME##To(S& out, __VA_ARGS__) const {         \
    ToOut(self(), out, SELECT);                                 \
  }

// Defines every member for one class: NC is passed to each walk as the folding flag, and SFX is
// added to each name. A member added here also needs its line in VN_FIELD_INST, or it is never
// built for the string classes.
#define VN_FIELD_MEMBERS(CLS, NC, SFX)                                                       \
  template <class S, class U>                                                                \
  bool CLS<S, U>::Split##SFX(FieldSpans& parts, const S& delim) const {                      \
    return SplitT(self(), parts, delim, NC);                                                 \
  }                                                                                          \
  template <class S, class U>                                                                \
  size_t CLS<S, U>::CountFields##SFX(const S& delim) const {                                 \
    return CountFieldsT(self(), delim, NC);                                                  \
  }                                                                                          \
  VN_FIELD_FORMS(CLS, Field##SFX, SelectField(self(), delim, n, NC), const S& delim, long n) \
  VN_FIELD_FORMS(CLS, FieldFromRight##SFX, SelectFieldFromRight(self(), delim, n, NC),       \
                 const S& delim, long n)                                                     \
  template <class S, class U>                                                                \
  bool CLS<S, U>::LocateField##SFX(const S& delim, long n, size_t& start, size_t& length)    \
      const {                                                                                \
    return LocateFieldT(self(), delim, n, start, length, NC);                                \
  }                                                                                          \
  template <class S, class U>                                                                \
  bool CLS<S, U>::FieldIndexAt##SFX(size_t pos, const S& delim, size_t& index,               \
                                    size_t& offset) const {                                  \
    return FieldIndexAtT(self(), pos, delim, index, offset, NC);                             \
  }                                                                                          \
  VN_FIELD_FORMS(CLS, Between##SFX, SelectBetween(self(), open, close, n, NC), const S& open, \
                 const S& close, long n)                                                     \
  template <class S, class U>                                                                \
  bool CLS<S, U>::LocateBetween##SFX(const S& open, const S& close, size_t& start,           \
                                     size_t& length, long n) const {                         \
    return LocateBetweenT(self(), open, close, start, length, n, NC);                        \
  }                                                                                          \
  template <class S, class U>                                                                \
  bool CLS<S, U>::BetweenAll##SFX(FieldSpans& spans, const S& open, const S& close) const {  \
    return BetweenAllT(self(), spans, open, close, NC);                                      \
  }                                                                                          \
  template <class S, class U>                                                                \
  size_t CLS<S, U>::CountBetween##SFX(const S& open, const S& close) const {                 \
    return CountBetweenT(self(), open, close, NC);                                           \
  }                                                                                          \
  VN_FIELD_FORMS(CLS, Tail##SFX, WalkForward(self(), delim, n, NC), const S& delim, long n)  \
  VN_FIELD_FORMS(CLS, TailFromRight##SFX, WalkBackward(self(), delim, n, NC), const S& delim, \
                 long n)                                                                     \
  VN_FIELD_FORMS(CLS, BetweenFromRight##SFX, SelectBetweenFromRight(self(), open, close, n, NC), \
                 const S& open, const S& close, long n)                                      \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceTail##SFX(const S& delim, long n, const S& repl) {                    \
    return ReplaceTailT(self(), delim, n, repl, NC);                                         \
  }                                                                                          \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceTailFromRight##SFX(const S& delim, long n, const S& repl) {           \
    return ReplaceTailFromRightT(self(), delim, n, repl, NC);                                \
  }                                                                                          \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceField##SFX(const S& delim, long n, const S& repl) {                   \
    return ReplaceFieldT(self(), delim, n, repl, NC);                                        \
  }                                                                                          \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceFieldFromRight##SFX(const S& delim, long n, const S& repl) {          \
    return ReplaceFieldFromRightT(self(), delim, n, repl, NC);                               \
  }                                                                                          \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceBetween##SFX(const S& open, const S& close, const S& repl, long n) {  \
    return ReplaceBetweenT(self(), open, close, repl, n, NC);                                \
  }                                                                                          \
  template <class S, class U>                                                                \
  S& CLS<S, U>::ReplaceBetweenFromRight##SFX(const S& open, const S& close, const S& repl,   \
                                             long n) {                                       \
    return ReplaceBetweenFromRightT(self(), open, close, repl, n, NC);                       \
  }

// The exact members, with no name suffix.
VN_FIELD_MEMBERS(text_fields_ops, false, )
namespace IMPL {
// The NoCase twins live in IMPL::text_fields_unit_ops and run the same walks with folding on.
VN_FIELD_MEMBERS(text_fields_unit_ops, true, NoCase)
}

template <class S, class U>
S text_fields_ops<S, U>::FieldCopy(U c, long n) const {
  // Makes a one-unit text over c with S::attach_n and hands it to the FieldCopy that takes a text
  // delimiter.
  return FieldCopy(S::attach_n(&c, 1), n);
}

// ---- explicit instantiation ----------------------------------------------------------
#define VN_FIELD_FORMS_INST(CLS, S, U, NAME, ...)             \
  template S CLS<S, U>::NAME(__VA_ARGS__) const;                \
  template S CLS<S, U>::NAME##Copy(__VA_ARGS__) const;          \
  template void CLS<S, U>::NAME##To(S&, __VA_ARGS__) const;

// Lists each member of VN_FIELD_MEMBERS for one class and string type; the two lists must stay in
// step.
#define VN_FIELD_INST(CLS, S, U, SFX)                                                  \
  template bool CLS<S, U>::Split##SFX(FieldSpans&, const S&) const;                    \
  template size_t CLS<S, U>::CountFields##SFX(const S&) const;                         \
  VN_FIELD_FORMS_INST(CLS, S, U, Field##SFX, const S&, long)                           \
  VN_FIELD_FORMS_INST(CLS, S, U, FieldFromRight##SFX, const S&, long)                  \
  template bool CLS<S, U>::LocateField##SFX(const S&, long, size_t&, size_t&) const;   \
  template bool CLS<S, U>::FieldIndexAt##SFX(size_t, const S&, size_t&, size_t&) const; \
  VN_FIELD_FORMS_INST(CLS, S, U, Between##SFX, const S&, const S&, long)               \
  template bool CLS<S, U>::LocateBetween##SFX(const S&, const S&, size_t&, size_t&, long) \
      const;                                                                           \
  template bool CLS<S, U>::BetweenAll##SFX(FieldSpans&, const S&, const S&) const;     \
  template size_t CLS<S, U>::CountBetween##SFX(const S&, const S&) const;              \
  VN_FIELD_FORMS_INST(CLS, S, U, Tail##SFX, const S&, long)                            \
  VN_FIELD_FORMS_INST(CLS, S, U, TailFromRight##SFX, const S&, long)                   \
  VN_FIELD_FORMS_INST(CLS, S, U, BetweenFromRight##SFX, const S&, const S&, long)      \
  template S& CLS<S, U>::ReplaceTail##SFX(const S&, long, const S&);                   \
  template S& CLS<S, U>::ReplaceTailFromRight##SFX(const S&, long, const S&);          \
  template S& CLS<S, U>::ReplaceField##SFX(const S&, long, const S&);                  \
  template S& CLS<S, U>::ReplaceFieldFromRight##SFX(const S&, long, const S&);         \
  template S& CLS<S, U>::ReplaceBetween##SFX(const S&, const S&, const S&, long);      \
  template S& CLS<S, U>::ReplaceBetweenFromRight##SFX(const S&, const S&, const S&, long);

// The exact forms are built for all three string classes, and the single-unit FieldCopy for each
// of them below.
VN_FIELD_INST(text_fields_ops, stringEx, char, )
VN_FIELD_INST(text_fields_ops, wstringEx, wchar_t, )
VN_FIELD_INST(text_fields_ops, byteEx, unsigned char, )
template stringEx text_fields_ops<stringEx, char>::FieldCopy(char, long) const;
template wstringEx text_fields_ops<wstringEx, wchar_t>::FieldCopy(wchar_t, long) const;
template byteEx text_fields_ops<byteEx, unsigned char>::FieldCopy(unsigned char, long) const;
namespace IMPL {
// The NoCase forms are built only for stringEx and wstringEx; byteEx has only the exact forms.
VN_FIELD_INST(text_fields_unit_ops, stringEx, char, NoCase)
VN_FIELD_INST(text_fields_unit_ops, wstringEx, wchar_t, NoCase)
}

}  // namespace Vorn
