// Escape-table coding and escape / token expansion through IStrMatchCmd.
#include "text/text_fields_impl.h"

namespace Vorn {
namespace {

using IMPL::unit_traits;

template <class S>
size_t FindUnit(const S& t, typename S::value_type c, size_t from) {
  typedef unit_traits<typename S::value_type> P;
  if (from >= t.length()) return npos;
  const typename S::value_type* h = P::Find(t.c_str() + from, t.length() - from, c);
  return h ? static_cast<size_t>(h - t.c_str()) : npos;
}

// Empties dest for a To form and reserves once for the expanded text.
template <class S>
void PrepareDest(S& dest, size_t srcLen) {
  IMPL::ClearOut(dest);
  dest.set_capacity(static_cast<size_t>(1.17 * static_cast<double>(srcLen)) +
                    IMPL::unit_traits<typename S::value_type>::term());
}

// The walk over lead units (the escape, or a token prefix's first unit)
// shared by the expanders. In place: returns the next lone lead at or after
// p, or npos when the walk is over; a doubled lead is stepped over whole
// (keepDoubled) or made single, and a lead at the very end ends the walk,
// erased when dropTrailing.
template <class S>
size_t NextLead(S& t, typename S::value_type lead, size_t& p, bool dropTrailing,
                bool keepDoubled) {
  while (p < t.length()) {
    size_t e = FindUnit(t, lead, p);
    if (e == npos) break;
    if (e == t.length() - 1) {
      if (dropTrailing) t.erase(e, 1);
      break;
    }
    if (t[e + 1] != lead) return e;
    if (keepDoubled) {
      p = e + 2;
    } else {
      t.erase(e, 1);
      p = e + 1;
    }
  }
  return npos;
}

// The To forms' walk: copies src from c up to the next lone lead at or
// after p into dest and returns that lead's place, or npos once the rest
// is copied. A doubled lead is written twice (keepDoubled) or once; a lead
// at the very end is written unless dropTrailing.
template <class S>
size_t NextLeadTo(const S& src, S& dest, typename S::value_type lead, size_t& c, size_t& p,
                  bool dropTrailing, bool keepDoubled) {
  const size_t L = src.length();
  for (;;) {
    size_t e = FindUnit(src, lead, p);
    if (e == npos) {
      dest.append(src, c, npos);
      return npos;
    }
    dest.append(src, c, e - c);
    if (e == L - 1) {
      if (!dropTrailing) dest.push_back(lead);
      return npos;
    }
    if (src[e + 1] != lead) return e;
    dest.append(keepDoubled ? 2 : 1, lead);
    c = p = e + 2;
    if (p == L) return npos;
  }
}

template <class S>
S& ExpandEscapeCmdsT(S& t, typename S::value_type esc, IStrMatchCmd<S>& cmd, bool dropTrailing,
                     bool keepDoubled) {
  S out;
  size_t p = 0;
  for (size_t e; (e = NextLead(t, esc, p, dropTrailing, keepDoubled)) != npos;) {
    size_t L = t.length();
    int32_t r = cmd.Match(t.slice(e + 1), out);
    if (r == 0) {
      p = e + 1;
    } else if (r == 1) {
      uint64_t n = cmd.GetMatchLength();
      size_t k = n < L - e - 1 ? static_cast<size_t>(n) : L - e - 1;
      t.replace(e, 1 + k, out);
      p = e + out.length();
    } else {
      break;
    }
  }
  return t;
}

template <class S>
void ExpandEscapeCmdsToT(const S& source, S& dest, typename S::value_type esc,
                         IStrMatchCmd<S>& cmd, bool dropTrailing, bool keepDoubled) {
  const S src(source);  // holds the text when dest is the source itself
  const size_t L = src.length();
  PrepareDest(dest, L);
  S out;
  size_t c = 0, p = 0;
  for (size_t e; (e = NextLeadTo(src, dest, esc, c, p, dropTrailing, keepDoubled)) != npos;) {
    int32_t r = cmd.Match(src.slice(e + 1), out);
    if (r == 0) {
      dest.push_back(esc);
      c = p = e + 1;
    } else if (r == 1) {
      dest.append(out);
      uint64_t n = cmd.GetMatchLength();
      c = p = n < L - e - 1 ? e + 1 + static_cast<size_t>(n) : L;
    } else {
      dest.append(src, e, npos);
      return;
    }
  }
}

template <class S>
S& ExpandTokensT(S& t, const S& prefix, const S& suffix, IStrMatchCmd<S>& cmd, bool keepDoubled) {
  typedef unit_traits<typename S::value_type> P;
  const size_t PL = prefix.length(), SL = suffix.length();
  if (PL == 0 || SL == 0) return t;
  const typename S::value_type lead = prefix[0];
  S out;
  size_t p = 0;
  // a trailing lead stays
  for (size_t e; (e = NextLead(t, lead, p, false, keepDoubled)) != npos;) {
    size_t L = t.length();
    if (e + PL + SL > L || !P::Same(t.c_str() + e, prefix.c_str(), PL)) {
      p = e + 1;
      continue;
    }
    size_t s = t.find(suffix, e + PL);
    if (s == npos) break;
    int32_t r = cmd.Match(t.slice(e + PL, s - e - PL), out);
    if (r == 0) {
      p = s + SL;
    } else if (r == 1) {
      t.replace(e, s + SL - e, out);
      p = e + out.length();
    } else {
      break;
    }
  }
  return t;
}

template <class S>
void ExpandTokensToT(const S& source, S& dest, const S& prefix, const S& suffix,
                     IStrMatchCmd<S>& cmd, bool keepDoubled) {
  typedef unit_traits<typename S::value_type> P;
  const S src(source);  // holds the text when dest is the source itself
  const size_t L = src.length(), PL = prefix.length(), SL = suffix.length();
  if (PL == 0 || SL == 0) {
    IMPL::ClearOut(dest);
    dest.append(src);
    return;
  }
  PrepareDest(dest, L);
  const typename S::value_type lead = prefix[0];
  S out;
  size_t c = 0, p = 0;
  // a trailing lead is copied
  for (size_t e; (e = NextLeadTo(src, dest, lead, c, p, false, keepDoubled)) != npos;) {
    if (e + PL + SL > L || !P::Same(src.c_str() + e, prefix.c_str(), PL)) {
      c = e;
      p = e + 1;
      continue;
    }
    size_t s = src.find(suffix, e + PL);
    if (s == npos) {
      dest.append(src, e, npos);
      return;
    }
    int32_t r = cmd.Match(src.slice(e + PL, s - e - PL), out);
    if (r == 0) {
      dest.append(src, e, s + SL - e);  // a declined token is copied unchanged
    } else if (r == 1) {
      dest.append(out);
    } else {
      dest.append(src, e, npos);
      return;
    }
    c = p = s + SL;
  }
}

template <class S>
bool TableEnd(const ESC_ENTRY<S>* t) {
  return t->value.empty() && t->key.empty();
}

template <class S>
S& ExpandEscapesT(S& t, typename S::value_type esc, const ESC_ENTRY<S>* table, bool dropUnmatched,
                  bool keepDoubled) {
  typedef unit_traits<typename S::value_type> P;
  size_t p = 0;
  for (size_t e; (e = NextLead(t, esc, p, dropUnmatched, keepDoubled)) != npos;) {
    size_t L = t.length();
    const ESC_ENTRY<S>* hit = nullptr;
    for (const ESC_ENTRY<S>* en = table; !TableEnd(en); ++en) {
      size_t K = en->key.length();
      if (K == 0 || (L - e - 1 >= K && P::Same(t.c_str() + e + 1, en->key.c_str(), K))) {
        hit = en;
        break;
      }
    }
    if (hit) {
      t.replace(e, 1 + hit->key.length(), hit->value);
      p = e + hit->value.length();
    } else if (dropUnmatched) {
      t.erase(e, 1);
      p = e;
    } else {
      p = e + 1;
    }
  }
  return t;
}

// Replaces every occurrence of what by with, left to right, resuming after
// each inserted text; builds the result once.
template <class S>
void ReplaceEvery(S& t, const S& what, const S& with) {
  if (t.empty() || what.empty()) return;
  size_t p = t.find(what, 0);
  if (p == npos) return;
  S r;
  r.reserve(t.length() + (with.length() > what.length() ? with.length() - what.length() : 0) * 4);
  size_t c = 0;
  while (p != npos) {
    r.append(t, c, p - c);
    r.append(with);
    c = p + what.length();
    p = t.find(what, c);
  }
  r.append(t, c, npos);
  t = r;
}

template <class S>
S& EncodeEscapesT(S& t, typename S::value_type esc, const ESC_ENTRY<S>* table, bool doubleEsc) {
  if (doubleEsc) {
    S one(size_t(1), esc), two(size_t(2), esc);
    ReplaceEvery(t, one, two);
  }
  for (const ESC_ENTRY<S>* en = table; !TableEnd(en); ++en) {
    if (t.empty() || en->value.empty()) continue;
    S with(size_t(1), esc);
    with.append(en->key);
    ReplaceEvery(t, en->value, with);
  }
  return t;
}

}  // namespace

template <class S, class U>
S& text_fields_ops<S, U>::ExpandEscapeCmds(U esc, IStrMatchCmd<S>& cmd, bool dropTrailingEsc,
                                           bool keepDoubledEsc) {
  return ExpandEscapeCmdsT(self(), esc, cmd, dropTrailingEsc, keepDoubledEsc);
}
template <class S, class U>
void text_fields_ops<S, U>::ExpandEscapeCmdsTo(S& dest, U esc, IStrMatchCmd<S>& cmd,
                                               bool dropTrailingEsc, bool keepDoubledEsc) const {
  ExpandEscapeCmdsToT(self(), dest, esc, cmd, dropTrailingEsc, keepDoubledEsc);
}
template <class S, class U>
S& text_fields_ops<S, U>::ExpandTokens(const S& prefix, const S& suffix, IStrMatchCmd<S>& cmd,
                                       bool keepDoubledLead) {
  return ExpandTokensT(self(), prefix, suffix, cmd, keepDoubledLead);
}
template <class S, class U>
void text_fields_ops<S, U>::ExpandTokensTo(S& dest, const S& prefix, const S& suffix,
                                           IStrMatchCmd<S>& cmd, bool keepDoubledLead) const {
  ExpandTokensToT(self(), dest, prefix, suffix, cmd, keepDoubledLead);
}
template <class S, class U>
S& text_fields_ops<S, U>::ExpandEscapes(U esc, const ESC_ENTRY<S>* table, bool dropUnmatchedEsc,
                                        bool keepDoubledEsc) {
  return ExpandEscapesT(self(), esc, table, dropUnmatchedEsc, keepDoubledEsc);
}
template <class S, class U>
S& text_fields_ops<S, U>::EncodeEscapes(U esc, const ESC_ENTRY<S>* table, bool doubleEsc) {
  return EncodeEscapesT(self(), esc, table, doubleEsc);
}

#define VN_ESCAPE_INST(S, U)                                                                 \
  template S& text_fields_ops<S, U>::ExpandEscapeCmds(U, IStrMatchCmd<S>&, bool, bool);      \
  template void text_fields_ops<S, U>::ExpandEscapeCmdsTo(S&, U, IStrMatchCmd<S>&, bool, bool) \
      const;                                                                                 \
  template S& text_fields_ops<S, U>::ExpandTokens(const S&, const S&, IStrMatchCmd<S>&, bool); \
  template void text_fields_ops<S, U>::ExpandTokensTo(S&, const S&, const S&,                \
                                                      IStrMatchCmd<S>&, bool) const;         \
  template S& text_fields_ops<S, U>::ExpandEscapes(U, const ESC_ENTRY<S>*, bool, bool);      \
  template S& text_fields_ops<S, U>::EncodeEscapes(U, const ESC_ENTRY<S>*, bool);

VN_ESCAPE_INST(stringEx, char)
VN_ESCAPE_INST(wstringEx, wchar_t)
VN_ESCAPE_INST(byteEx, unsigned char)

}  // namespace Vorn
