// Steps shared by the back-ends whose library is loaded at run time (iconv,
// ICU): the process-wide counted table of entry points under its own lock.
// Lib is the back-end class (ApiHolder, GetApi, GetApiLock), Exp its exception.
// No cancellation lands while a lock is waited for or held here: the
// converters' members let only their own exceptions out.
#ifndef VN_TEXTCONV_TEXTCONV_IMPL_H
#define VN_TEXTCONV_TEXTCONV_IMPL_H


#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <new>
#include <type_traits>
#include <vector>

#include "TextConv/TextConv.h"

namespace Vorn {
namespace IMPL {

// The loader part of a back-end's table of entry points: the table owns the
// loader, and replacing or dropping it closes the library.
struct LoadedApi {
  LoadedApi() : pLoader(nullptr) {}
  ~LoadedApi() VN_DTOR_THROWS { SetLoader(nullptr); }
  void SetLoader(CDllLoader* l) {
    CDllLoader* old = pLoader;
    pLoader = l;
    if (old != l) delete old;
  }

  CDllLoader* pLoader;
};

// The name iconv knows a code page by: "CP" and the number, or its own name
// for the code pages it knows only so.
stringEx IConvCPName(uint32_t cp);

// The name a back-end opens for a table name it does not know, where that
// name's code page would serve it wrongly; null for the others.
const char* ServedAs(const stringEx& name) VN_NOTHROW;

// Closes the table's library; a failure to close is dropped.
template <class Api>
void DropApiLoader(Api& api) VN_NOTHROW {
  try {
    api.SetLoader(nullptr);
  } catch (...) {
  }
}

// The room that opening an iconv converter may need: its modules mapped
// (glibc's largest chain, ISO-2022-CN-EXT's, maps under 1 MiB) and the
// heap grown once (a MiB or two at a time), with a wide margin.
const size_t kIConvOpenRoom = size_t(8) << 20;
// The room that loading ICU may need: its common and data libraries mapped
// whole (some 33 MB together in ICU 72), with a wide margin.
const size_t kIcuLoadRoom = size_t(96) << 20;

// Appends the canonical decomposition of c (in canonical order) to chars,
// and the combining class of each of its characters to classes: through
// ICU's normaliser, loaded on first need; c alone, class 0, where that
// cannot be had.
void AppendDecomposition(uint32_t c, std::vector<uint32_t>& chars, std::vector<uint8_t>& classes);

// Puts each run of characters with a combining class in canonical order.
inline void CanonicalOrder(std::vector<uint32_t>& chars, std::vector<uint8_t>& classes) {
  for (size_t i = 0; i < chars.size();) {
    if (!classes[i]) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < chars.size() && classes[e]) ++e;
    for (size_t a = i + 1; a < e; ++a)  // stable: runs are short
      for (size_t b = a; b > i && classes[b - 1] > classes[b]; --b) {
        std::swap(classes[b - 1], classes[b]);
        std::swap(chars[b - 1], chars[b]);
      }
    i = e;
  }
}

// Whether part from *i (up to stop) and back from *j begin with the same
// text canonically: the shortest stretches of each whose decompositions
// meet, with no combining character after either that could belong to
// them; on true both move past them. An encoder may write a letter as its
// canonical equivalent (CP1258 a Vietnamese letter as letter and accent,
// ISCII a nukta consonant as the pair that reads back precomposed).
inline bool SameCanonically(const wstringEx& part, size_t* i, size_t stop, const wstringEx& back, size_t* j) {
  const size_t kMaxStretch = 32;
  std::vector<uint32_t> a, b, na, nb;
  std::vector<uint8_t> ca, cb, nca, ncb;
  size_t ii = *i, jj = *j;
  // the decomposition of the character at k, and whether it starts with a
  // combining character
  auto next = [](const wstringEx& s, size_t k, std::vector<uint32_t>& d, std::vector<uint8_t>& c) {
    d.clear();
    c.clear();
    AppendDecomposition(uint32_t(s[k]), d, c);
    return !c.empty() && c[0] != 0;
  };
  auto take = [](std::vector<uint32_t>& to, std::vector<uint8_t>& toC, const std::vector<uint32_t>& d,
                 const std::vector<uint8_t>& c) {
    to.insert(to.end(), d.begin(), d.end());
    toC.insert(toC.end(), c.begin(), c.end());
  };
  if (ii >= stop || jj >= back.size()) return false;
  next(part, ii++, na, nca);
  take(a, ca, na, nca);
  next(back, jj++, nb, ncb);
  take(b, cb, nb, ncb);
  while (a.size() + b.size() <= 2 * kMaxStretch) {
    if (a.size() < b.size()) {
      if (ii >= stop) return false;
      next(part, ii++, na, nca);
      take(a, ca, na, nca);
    } else if (b.size() < a.size()) {
      if (jj >= back.size()) return false;
      next(back, jj++, nb, ncb);
      take(b, cb, nb, ncb);
    } else if (ii < stop && next(part, ii, na, nca)) {
      // a combining character next on either side belongs here
      ++ii;
      take(a, ca, na, nca);
    } else if (jj < back.size() && next(back, jj, nb, ncb)) {
      ++jj;
      take(b, cb, nb, ncb);
    } else {
      CanonicalOrder(a, ca);
      CanonicalOrder(b, cb);
      if (a != b) return false;
      *i = ii;
      *j = jj;
      return true;
    }
  }
  return false;
}

// The first character of part that back does not give back, npos when it
// gives back all: a mark (at the indexes in marks) reads back as any one
// character; a stretch reads back as its canonical equivalent; an
// unreadable end or an invented tail is the last character's.
inline size_t FirstUnread(const wstringEx& part, const wstringEx& back, const std::vector<size_t>& marks,
                          bool readable) {
  size_t k = 0, i = 0, j = 0;
  while (i < part.size()) {
    if (k < marks.size() && marks[k] == i) {
      if (j >= back.size()) return i;
      ++k, ++i, ++j;
      continue;
    }
    if (j < back.size() && back[j] == part[i]) {
      ++i, ++j;
      continue;
    }
    if (!SameCanonically(part, &i, k < marks.size() ? marks[k] : part.size(), back, &j)) return i;
  }
  if (j < back.size() || !readable) return part.empty() ? 0 : part.size() - 1;
  return npos;
}

// Encodes text in pieces, each from the initial state back to it, that
// read back: a character that does not read back, alone, gets the mark
// (markText encoded) and nothing else. encode(piece, part, marks) writes
// the bytes of part, each character it marked itself listed in marks (in
// order); decode(back, piece) reads them back, false when they do not read.
// Where a piece joins what came before, the two characters at the joint
// must read back together too, else the text is not exact: glibc's TCVN and
// CP1258 read a letter and a combining accent as one character, which is
// the same text in another form, so the accent is written all the same
// rather than lost to a mark. The first piece is the first win characters
// (what is known to read back); after a piece that does not read back the
// next pieces start at one character and double while they read back, so a
// text costs its length plus a few characters' work per bad character.
// True when no character needed a mark; else *pFirstBad (when given) is the
// first. *pMarked (when given) gets the index of each character marked.
template <class Encode, class Decode>
bool EncodeReadingBack(stringEx& out, const wstringEx& text, size_t* pFirstBad, const wstringEx& markText,
                       size_t win, Encode encode, Decode decode, std::vector<size_t>* pMarked = nullptr) {
  if (pMarked) pMarked->clear();
  stringEx result, piece;
  wstringEx part, back;
  std::vector<size_t> marks;
  size_t firstBad = npos;
  bool lastMarked = false;  // the character before s got a mark
  // text[at] written alone reads back after what was written alone for
  // text[at - 1], as the pieces join
  stringEx second;
  auto joins = [&](size_t at) {
    if (at == 0) return true;
    part.assign(1, lastMarked ? markText[0] : text[at - 1]);
    marks.clear();
    encode(piece, part, marks);
    part.assign(1, text[at]);
    encode(second, part, marks);
    piece.append(second);
    part.insert(0, 1, lastMarked ? markText[0] : text[at - 1]);
    marks.assign(lastMarked ? 1 : 0, 0);
    return FirstUnread(part, back, marks, decode(back, piece)) == npos;
  };
  const size_t n = text.size();
  size_t s = 0;
  if (!win) win = 1;
  while (s < n) {
    const size_t len = std::min(win, n - s);
    part.assign(text.data() + s, len);
    marks.clear();
    encode(piece, part, marks);
    const size_t j = FirstUnread(part, back, marks, decode(back, piece));
    if (j > 0 && j != npos) {
      win = j;  // what comes before it reads back
      continue;
    }
    if (j == 0 && len > 1) {
      win = 1;  // the character alone may read back
      continue;
    }
    if (j == npos) {
      const size_t lastMark = marks.empty() ? npos : marks.back();
      const size_t firstMark = marks.empty() ? npos : marks.front();
      if (pMarked)
        for (size_t m : marks) pMarked->push_back(s + m);
      stringEx done;
      done.swap(piece);
      if (!joins(s) && firstBad == npos) firstBad = s;
      result.append(done);
      if (firstMark != npos && firstBad == npos) firstBad = s + firstMark;
      lastMarked = lastMark == len - 1;
      s += len;
      win = len * 2;
      continue;
    }
    marks.clear();
    encode(piece, markText, marks);
    result.append(piece);
    if (firstBad == npos) firstBad = s;
    if (pMarked) pMarked->push_back(s);
    lastMarked = true;
    ++s;
    win = 1;
  }
  out.swap(result);
  if (firstBad == npos) return true;
  if (pFirstBad) *pFirstBad = firstBad;
  return false;
}

// Sets one of Lib's load settings (path, version) under its API lock.
template <class Lib>
void SetUnderApiLock(stringEx& setting, const stringEx& value) {
  CCancelHold hold;
  ApiLockHolder& lh = Lib::GetApiLock();
  CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
  setting = value;
}

// One more reference to Lib's table: made on first need, and the library
// loaded by load(api) while none is. A failed load leaves no library behind;
// both back-ends give it the code of a failed open. A library that is
// there but cannot be opened may lack only the room to be mapped: without
// loadRoom memory has run out; with it in hand, a second failure is a
// library that cannot be loaded. load(api, &missing) says whether the
// library was not found at all.
static_assert(uint32_t(kIConvErrOpen) == uint32_t(kIcuErrOpen),
              "one load-failure code for both back-ends");
template <class Lib, class Exp, class Load>
void AddApiRef(const char* where, const char* locateWhat, size_t loadRoom, Load load) {
  typedef typename std::remove_pointer<decltype(Lib::GetApi().pApi)>::type Api;
  CCancelHold hold;
  ApiLockHolder* lh;
  try {
    lh = &Lib::GetApiLock();
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
    throw Exp(CExpMsg(where, "unknwon error").Str(), kIConvErrOpen);
  }
  CAutoLock<FAST_PCLOCK> guard(*lh->pLock);
  typename Lib::ApiHolder& h = Lib::GetApi();
  try {
    if (!h.pApi) {
      Api* api = new Api;
      try {
        h.pCount = new uint64_t(1);
      } catch (...) {
        delete api;
        throw;
      }
      h.pApi = api;
    }
    if (!h.pApi->pLoader) {
      bool missing = false;
      try {
        load(*h.pApi, &missing);
      } catch (dlllExp& e) {
        // a library that is not there needs no room
        if (e.m_nCode != kDllErrOpen || missing) throw;
        DropApiLoader(*h.pApi);
        if (!HasRoom(loadRoom)) throw std::bad_alloc();
        load(*h.pApi, &missing);
      }
    }
  } catch (dlllExp& e) {
    if (h.pApi) DropApiLoader(*h.pApi);
    throw Exp(CExpMsg(where, e.m_nCode == kDllErrOpen ? "failed load dynamic library" : locateWhat)
                  .Nested(e)
                  .Str(),
              kIConvErrOpen);
  } catch (std::bad_alloc&) {
    // memory running out is the caller's to report, not a library that
    // cannot be loaded
    if (h.pApi) DropApiLoader(*h.pApi);
    throw;
  } catch (...) {
    if (h.pApi) DropApiLoader(*h.pApi);
    throw Exp(CExpMsg(where, "unknwon error").Str(), kIConvErrOpen);
  }
  AddApiLockRef(*lh);
  ++*h.pCount;
}

// One reference less; the last deletes the table and so closes the library.
template <class Lib>
void ReleaseApiRef() {
  typedef typename std::remove_pointer<decltype(Lib::GetApi().pApi)>::type Api;
  ApiLockHolder& lh = Lib::GetApiLock();
  CCancelHold hold;
  Api* dead = nullptr;
  {
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    typename Lib::ApiHolder& h = Lib::GetApi();
    if (h.pCount && --*h.pCount == 0) {
      dead = h.pApi;
      delete h.pCount;
      h.pCount = nullptr;
      h.pApi = nullptr;
    }
  }
  // closing the library may fail; the lock's count is dropped all the same
  try {
    delete dead;
  } catch (...) {
    ReleaseApiLockRef(lh);
    throw;
  }
  ReleaseApiLockRef(lh);
}

// Loaded already, or open() can open it now (and it is closed again).
template <class Lib, class Open>
bool ApiLoadable(Open open) VN_NOTHROW {
  CCancelHold hold;
  try {
    ApiLockHolder& lh = Lib::GetApiLock();
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    typename Lib::ApiHolder& h = Lib::GetApi();
    if (h.pApi && h.pApi->pLoader) return true;
    delete open();
    return true;
  } catch (...) {
  }
  return false;
}

// ---- written as read ------------------------------------------------------------------------

// Characters across scripts, each written twice in one run and alone twice
// by ShiftStates: an encoder without shift states writes both alike.
extern const uint32_t kShiftSample[];
extern const size_t kShiftSampleSize;

// encodeAlone(chars, bytes): the bytes of chars in one run from the initial
// state to the closing one, false where the encoder refuses any.
// Whether the sample's i-th character, written twice in one run, is not its
// bytes alone twice: one gets the character, alone and twice those bytes.
template <class EncodeAlone>
bool SampleShifts(size_t i, EncodeAlone& encodeAlone, wstringEx& one, stringEx& alone,
                  stringEx& twice) {
  one.assign(1, wchar_t(kShiftSample[i]));
  wstringEx two(one);
  two.append(one);
  if (!encodeAlone(one, alone) || !encodeAlone(two, twice)) return false;
  stringEx both(alone);
  both.append(alone);
  return twice != both;
}

template <class EncodeAlone>
bool HasShiftStates(EncodeAlone encodeAlone) {
  wstringEx one;
  stringEx alone, twice;
  for (size_t i = 0; i < kShiftSampleSize; ++i)
    if (SampleShifts(i, encodeAlone, one, alone, twice)) return true;
  return false;
}

// The offset of the first byte where a and b differ (the shorter's size
// where one begins the other), npos where they are equal.
inline size_t FirstDifference(const stringEx& a, const stringEx& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i == n && a.size() == b.size() ? npos : i;
}

// The rule of an exact decode once the decoder met nothing invalid: its
// text, written again, is the bytes read; or, with shift states, another
// spelling that reads back as the text; or else, without them, it is exact
// and respelled from the first byte that differs (*respelled, else npos),
// even where the encoder writes a character as another (IBM1046's 83 for
// the form U+FEB1, written as D3, the letter's).
inline bool WrittenAsRead(const stringEx& text, const stringEx& again, bool readsBack, bool shifts,
                          size_t* respelled) {
  *respelled = npos;
  if (again == text) return true;
  if (shifts) return readsBack;
  *respelled = FirstDifference(text, again);
  return true;
}

// Whether a decoder with shift states was left inside a character at the
// end of text (UTF-7's "+b", HZ's "~" or a lead byte after "~{"), which its
// closing call drops unseen. A newline, as the encoder writes it after a
// newline and after each shifted character of the sample, is put after the
// text: from a place between characters one of them reads as one newline
// after out (one after a shifted character where the encoder leaves a
// shift only before the newline: ICU's HZ writes "~}" there). encodeAlone as above; decode(back, bytes) reads
// bytes from the initial state, false where it met what does not decode.
template <class EncodeAlone, class Decode>
bool CutShortAtEnd(const stringEx& text, const wstringEx& out, EncodeAlone encodeAlone, Decode decode) {
  // the bytes of before + "\n" past those of before, when they begin so
  auto newlineAfter = [&](const wstringEx& before, stringEx& nl) {
    stringEx one, two;
    wstringEx withNewline(before);
    withNewline.append(1, L'\n');
    if (!encodeAlone(before, one) || !encodeAlone(withNewline, two) || two.size() <= one.size() ||
        memcmp(two.data(), one.data(), one.size()) != 0)
      return false;
    nl.assign(two.data() + one.size(), two.size() - one.size());
    return true;
  };
  std::vector<stringEx> newlines;
  stringEx nl, alone, twice;
  wstringEx back;
  if (newlineAfter(wstringEx(1, L'\n'), nl)) newlines.push_back(nl);
  wstringEx one;
  for (size_t i = 0; i < kShiftSampleSize; ++i) {
    if (!SampleShifts(i, encodeAlone, one, alone, twice)) continue;
    if (newlineAfter(one, nl) && std::find(newlines.begin(), newlines.end(), nl) == newlines.end())
      newlines.push_back(nl);
    // a complete text may end inside a shift: there the encoder's close
    // and newline read as one newline after out; the open run is what the
    // sample alone and twice begin with
    size_t open = 0;
    while (open < alone.size() && open < twice.size() && alone[open] == twice[open]) ++open;
    stringEx closed;
    wstringEx withNewline(one);
    withNewline.append(1, L'\n');
    if (!encodeAlone(withNewline, closed) || closed.size() <= open ||
        memcmp(closed.data(), alone.data(), open) != 0)
      continue;
    nl.assign(closed.data() + open, closed.size() - open);
    // the close reads as a newline alone too, so it finishes no character
    // cut short
    if (decode(back, nl) && back == wstringEx(1, L'\n') &&
        std::find(newlines.begin(), newlines.end(), nl) == newlines.end())
      newlines.push_back(nl);
  }
  if (newlines.empty()) return false;
  for (const stringEx& n : newlines) {
    stringEx probe(text);
    probe.append(n);
    if (decode(back, probe) && back.size() == out.size() + 1 && back[out.size()] == L'\n' &&
        wmemcmp(back.data(), out.data(), out.size()) == 0)
      return false;
  }
  return true;
}

}  // namespace IMPL
}  // namespace Vorn

#endif  // VN_TEXTCONV_TEXTCONV_IMPL_H
