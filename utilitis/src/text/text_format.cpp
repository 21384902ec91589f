// printf-style formatting: narrow through vsnprintf, wide through the
// library's own engine VFormatWide, which hands each numeric conversion to
// snprintf. Every buffer of the engine is bounded: widths and precisions
// from the format or from '*' never write past one.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <cmath>

#include "text/text_fields_impl.h"

namespace Vorn {

namespace {

const size_t kConvMax = 256;  // one converted value: at most 255 characters
const size_t kSpecMax = 48;   // one narrow conversion directive ("%-08.3ld")
// Past this precision a conversion only adds zeros: a double has at most
// 1074 fractional digits, and an integer's zeros fill the window long before.
const long kPrecisionCap = 1100;
// Wider than any conversion at the capped precision plus a full window of
// padding.
const long kWidthCap = 2048;

class WideOut {
 public:
  WideOut(wchar_t* out, size_t cap) : m_out(out), m_cap(cap), m_n(0) {}
  bool Put(wchar_t c) {
    if (m_n >= m_cap) return false;
    m_out[m_n++] = c;
    return true;
  }
  size_t Count() const { return m_n; }

 private:
  wchar_t* m_out;
  size_t m_cap;
  size_t m_n;
};

// A narrow conversion directive built within a fixed buffer; what does
// not fit is dropped, always leaving room for a length letter, the
// conversion letter and the terminator.
class Spec {
 public:
  Spec() : m_n(0) { Add('%'); }
  void Add(char c) {
    if (m_n < kSpecMax - 4) m_buf[m_n++] = c;
  }
  void AddInt(int v) {
    char tmp[16];
    int k = snprintf(tmp, sizeof tmp, "%d", v);
    for (int i = 0; i < k && i < static_cast<int>(sizeof tmp); ++i) Add(tmp[i]);
  }
  // Cuts a width or precision that cannot show in the window, so that the
  // system formatter never builds text that would be dropped; the units
  // kept stay those of the whole conversion. zerosGrow: a larger precision
  // lengthens the conversion by the same count (not so for "%g" without
  // "#", nor for inf and nan). A directive the system formatter would not
  // take as one, or a figure past INT_MAX, it rejects at once: left alone.
  void Bound(bool zerosGrow) {
    size_t i = 1;
    while (i < m_n && m_buf[i] && strchr("-+ #0", m_buf[i])) ++i;
    const size_t flagsEnd = i;
    long width = 0, precision = 0;
    bool hasWidth = false, hasPrecision = false;
    if (!ReadFigure(i, width, hasWidth)) return;
    if (i < m_n && m_buf[i] == '.') {
      ++i;
      hasPrecision = true;
      bool any;
      if (!ReadFigure(i, precision, any)) return;
    }
    if (i != m_n) return;
    if (precision <= kPrecisionCap && width <= kWidthCap) return;
    if (precision > kPrecisionCap) {
      const long cut = precision - kPrecisionCap;
      if (zerosGrow) width = width > cut ? width - cut : 0;
      precision = kPrecisionCap;
    }
    if (width > kWidthCap) width = kWidthCap;
    m_n = flagsEnd;
    if (hasWidth && width > 0) AddInt(static_cast<int>(width));
    if (hasPrecision) {
      Add('.');
      AddInt(static_cast<int>(precision));
    }
  }
  void Finish(char length, char letter) {
    if (length) m_buf[m_n++] = length;
    m_buf[m_n++] = letter;
    m_buf[m_n] = 0;
  }
  const char* Str() const { return m_buf; }
  // A flag among the directive's leading flags.
  bool Has(char flag) const {
    for (size_t i = 1; i < m_n && m_buf[i] && strchr("-+ #0", m_buf[i]); ++i)
      if (m_buf[i] == flag) return true;
    return false;
  }

 private:
  // A run of digits at i; false past INT_MAX.
  bool ReadFigure(size_t& i, long& value, bool& any) const {
    any = false;
    for (; i < m_n && m_buf[i] >= '0' && m_buf[i] <= '9'; ++i) {
      value = value * 10 + (m_buf[i] - '0');
      if (value > INT_MAX) return false;
      any = true;
    }
    return true;
  }

  char m_buf[kSpecMax];
  size_t m_n;
};

bool PutNarrow(WideOut& o, const char* buf, int r) {
  if (r < 0) return true;
  size_t k = std::min(static_cast<size_t>(r), kConvMax - 1);
  for (size_t i = 0; i < k; ++i)
    if (!o.Put(static_cast<wchar_t>(static_cast<signed char>(buf[i])))) return false;
  return true;
}

bool IsIntLetter(wchar_t c) { return c && wcschr(L"diouxX", c) != nullptr; }
bool IsFloatLetter(wchar_t c) { return c && wcschr(L"fFeEgGaA", c) != nullptr; }
bool IsSigned(wchar_t c) { return c == L'd' || c == L'i'; }

}  // namespace

int VFormatWide(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) {
  WideOut o(out, capacity);
  const wchar_t* f = format;
  char buf[kConvMax];
  while (*f) {
    if (*f != L'%') {
      if (!o.Put(*f++)) return -1;
      continue;
    }
    if (f[1] == L'%') {
      if (!o.Put(L'%')) return -1;
      f += 2;
      continue;
    }
    ++f;
    Spec spec;
    for (; *f && wcschr(L"0+- #*", *f); ++f) {
      if (*f == L'*')
        spec.AddInt(va_arg(args, int));
      else
        spec.Add(static_cast<char>(*f));
    }
    for (; *f >= L'0' && *f <= L'9'; ++f) spec.Add(static_cast<char>(*f));
    if (*f == L'.') {
      spec.Add('.');
      ++f;
      if (*f == L'*') {
        spec.AddInt(va_arg(args, int));
        ++f;
      } else {
        for (; *f >= L'0' && *f <= L'9'; ++f) spec.Add(static_cast<char>(*f));
      }
    }
    char length = 0;
    if (*f == L'h' || *f == L'l') {
      length = static_cast<char>(*f++);
      if (length == 'l' && *f == L'l') ++f;  // "ll": the same 64-bit argument
    }
    const wchar_t letter = *f;
    if (!letter) break;  // the format ends inside a conversion
    ++f;
    if (letter == L'c') {
      if (!o.Put(static_cast<wchar_t>(va_arg(args, int)))) return -1;
    } else if (letter == L's') {
      const wchar_t* s = va_arg(args, const wchar_t*);
      if (!s) s = L"(null)";
      for (; *s; ++s)
        if (!o.Put(*s)) return -1;
    } else if (letter == L'p') {
      unsigned long v = reinterpret_cast<unsigned long>(va_arg(args, void*));
      if (!PutNarrow(o, buf, snprintf(buf, sizeof buf, "%08lX", v))) return -1;
    } else if (IsFloatLetter(letter)) {
      const double v = va_arg(args, double);
      spec.Bound(std::isfinite(v) && (spec.Has('#') || (letter != L'g' && letter != L'G')));
      spec.Finish(0, static_cast<char>(letter));
      if (!PutNarrow(o, buf, snprintf(buf, sizeof buf, spec.Str(), v))) return -1;
    } else if (IsIntLetter(letter)) {
      spec.Bound(true);
      spec.Finish(length, static_cast<char>(letter));
      int r;
      if (length == 'l') {
        long v = va_arg(args, long);
        r = IsSigned(letter) ? snprintf(buf, sizeof buf, spec.Str(), v)
                             : snprintf(buf, sizeof buf, spec.Str(), static_cast<unsigned long>(v));
      } else {
        int v = va_arg(args, int);
        r = IsSigned(letter) ? snprintf(buf, sizeof buf, spec.Str(), v)
                             : snprintf(buf, sizeof buf, spec.Str(), static_cast<unsigned>(v));
      }
      if (!PutNarrow(o, buf, r)) return -1;
    } else {
      // no conversion the engine knows ("%n" among them): the argument is
      // consumed and nothing is written
      (void)va_arg(args, long);
    }
  }
  if (!o.Put(0)) return -1;
  return static_cast<int>(o.Count() - 1);
}

int StrVsnprintf(char* buf, size_t size, const char* format, va_list args) {
  return vsnprintf(buf, size, format, args);
}
int StrSnprintf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vsnprintf(buf, size, format, ap);
  va_end(ap);
  return r;
}
int WcsVsnprintf(wchar_t* buf, size_t size, const wchar_t* format, va_list args) {
  return VFormatWide(buf, size, format, args);
}
int WcsSnprintf(wchar_t* buf, size_t size, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = VFormatWide(buf, size, format, ap);
  va_end(ap);
  return r;
}

namespace {

const size_t kDefaultLimit = 256;

int Engine(char* buf, size_t size, const char* format, va_list args) {
  return vsnprintf(buf, size, format, args);
}
int Engine(wchar_t* buf, size_t size, const wchar_t* format, va_list args) {
  return VFormatWide(buf, size, format, args);
}

// Formats into the window [s, s + W) of t.
template <class S>
S& FormatAt(S& t, size_t s, size_t W, const typename S::value_type* format, va_list args) {
  typedef typename S::value_type U;
  if (W == 0) W = 1;
  // a window that cannot exist is refused before anything is written
  if (W > S::max_size() - 1 - s) throw std::bad_alloc();
  t.set_capacity(s + W + 1);
  U* b = t.get_buffer();
  int r = Engine(b + s, W, format, args);
  size_t k;
  if (r >= 0)
    k = std::min(static_cast<size_t>(r), W - 1);
  else
    k = sizeof(U) == 1 ? 0 : W - 1;  // narrow failure: nothing kept; wide: the full window
  b[s + W - 1] = U(0);
  t.set_length(s + k);
  return t;
}

}  // namespace

namespace IMPL {

template <class S, class U>
S& text_fields_unit_ops<S, U>::FormatV(size_t limit, const U* format, va_list args) {
  return FormatAt(self(), 0, limit, format, args);
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::FormatV(const U* format, va_list args) {
  return FormatAt(self(), 0, kDefaultLimit, format, args);
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendFormatV(size_t limit, const U* format, va_list args) {
  return FormatAt(self(), self().length(), limit, format, args);
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendFormatV(const U* format, va_list args) {
  return FormatAt(self(), self().length(), kDefaultLimit, format, args);
}
// The variadic members: va_start and va_end stay in the member itself, and
// the list is ended on the way out of a throwing format as well.
#define VN_FORMAT_VARIADIC(AT, LIMIT)      \
  va_list ap;                              \
  va_start(ap, format);                    \
  try {                                    \
    FormatAt(self(), AT, LIMIT, format, ap); \
  } catch (...) {                          \
    va_end(ap);                            \
    throw;                                 \
  }                                        \
  va_end(ap);                              \
  return self();

template <class S, class U>
S& text_fields_unit_ops<S, U>::Format(size_t limit, const U* format, ...) {
  VN_FORMAT_VARIADIC(0, limit)
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::Format(const U* format, ...) {
  VN_FORMAT_VARIADIC(0, kDefaultLimit)
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendFormat(size_t limit, const U* format, ...) {
  VN_FORMAT_VARIADIC(self().length(), limit)
}
template <class S, class U>
S& text_fields_unit_ops<S, U>::AppendFormat(const U* format, ...) {
  VN_FORMAT_VARIADIC(self().length(), kDefaultLimit)
}
#undef VN_FORMAT_VARIADIC

#define VN_FORMAT_INST(S, U)                                                     \
  template S& text_fields_unit_ops<S, U>::Format(size_t, const U*, ...);         \
  template S& text_fields_unit_ops<S, U>::Format(const U*, ...);                 \
  template S& text_fields_unit_ops<S, U>::FormatV(size_t, const U*, va_list);    \
  template S& text_fields_unit_ops<S, U>::FormatV(const U*, va_list);            \
  template S& text_fields_unit_ops<S, U>::AppendFormat(size_t, const U*, ...);   \
  template S& text_fields_unit_ops<S, U>::AppendFormat(const U*, ...);           \
  template S& text_fields_unit_ops<S, U>::AppendFormatV(size_t, const U*, va_list); \
  template S& text_fields_unit_ops<S, U>::AppendFormatV(const U*, va_list);

VN_FORMAT_INST(stringEx, char)
VN_FORMAT_INST(wstringEx, wchar_t)

}  // namespace IMPL
}  // namespace Vorn
