// Shared by the text_fields*, text_escape*, text_number*, text_format*,
// text_stream* and text_hex* sources; not part of the public interface.
#ifndef VORN_TEXT_TEXT_FIELDS_IMPL_H
#define VORN_TEXT_TEXT_FIELDS_IMPL_H

#include "strings/strings.h"

namespace Vorn {
namespace IMPL {

// Searches for one delimiter in one text, exactly or ignoring case.
template <class U>
struct FldSearch {
  typedef unit_traits<U> P;
  const U* s;
  size_t len;
  const U* d;
  size_t dlen;
  bool nocase;

  template <class S>
  FldSearch(const S& text, const S& delim, bool nc)
      : s(text.c_str()), len(text.length()), d(delim.c_str()), dlen(delim.length()),
        nocase(nc) {}

  bool EqAt(size_t p) const {
    if (!nocase) return P::Same(s + p, d, dlen);
    for (size_t i = 0; i < dlen; ++i)
      if (P::Fold(s[p + i]) != P::Fold(d[i])) return false;
    return true;
  }

  // first p >= from with the whole delimiter inside the text; empty
  // delimiter: from itself when from <= len
  size_t Find(size_t from) const {
    if (dlen == 0) return from <= len ? from : npos;
    if (from >= len || dlen > len - from) return npos;
    size_t last = len - dlen;  // last start that still fits
    if (!nocase) {
      size_t p = from;
      while (p <= last) {
        const U* h = P::Find(s + p, last - p + 1, d[0]);
        if (!h) return npos;
        p = static_cast<size_t>(h - s);
        if (P::Same(s + p + 1, d + 1, dlen - 1)) return p;
        ++p;
      }
      return npos;
    }
    for (size_t p = from; p <= last; ++p)
      if (EqAt(p)) return p;
    return npos;
  }

  // last p with p + dlen <= limit. An empty delimiter: the first search of
  // a walk finds it at len (len - 1 ignoring case), each later one a unit
  // before the previous occurrence.
  size_t RFind(size_t limit, bool first) const {
    if (dlen == 0) {
      if (first) return nocase ? (len ? len - 1 : npos) : len;
      return limit ? limit - 1 : npos;
    }
    if (limit < dlen) return npos;
    for (size_t p = limit - dlen + 1; p-- > 0;) {
      if (!nocase) {
        if (s[p] == d[0] && P::Same(s + p + 1, d + 1, dlen - 1)) return p;
      } else {
        size_t i = dlen;
        while (i > 0 && P::Fold(s[p + i - 1]) == P::Fold(d[i - 1])) --i;
        if (i == 0) return p;
      }
    }
    return npos;
  }
};

template <class S>
bool FldSameUnits(const S& a, const S& b) {
  return a.length() == b.length() &&
         unit_traits<typename S::value_type>::Same(a.c_str(), b.c_str(), a.length());
}

}  // namespace IMPL
}  // namespace Vorn

#endif
