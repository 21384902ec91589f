// printf-style formatting: narrow through vsnprintf, wide through the
// library's own engine VFormatWide, which hands each numeric conversion to
// snprintf. Every buffer of the engine is bounded: widths and precisions
// from the format or from '*' never write past one.
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>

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
namespace {
// The C locale, made once and kept for the process; null only where the
// system cannot make one (glibc's is built in).
locale_t CLocale() {
  static const locale_t s_c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return s_c;
}
}  // namespace

int StrVsnprintfC(char* buf, size_t size, const char* format, va_list args) {
  const locale_t c = CLocale();
  const locale_t was = c ? uselocale(c) : locale_t(0);
  const int r = vsnprintf(buf, size, format, args);
  if (was) uselocale(was);
  return r;
}
int StrSnprintfC(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = StrVsnprintfC(buf, size, format, ap);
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

// The narrow members hand each conversion to the system formatter with its
// width and precision cut to what the window can still show: past that the
// formatter only builds (and allocates for) text that would be dropped. A
// precision is kept up to kPrecisionCap, where a double's digits end.
// Formats the walk does not know (positional arguments, unknown
// conversions) go to the system formatter whole, as do those whose figures
// are all small.
struct NarrowDirective {
  const char* end = nullptr;  // past the conversion letter
  std::string flags;
  bool widthStar = false, precStar = false, hasPrec = false;
  long width = -1, prec = -1;  // literal figures (-1: none)
  std::string length;          // "hh", "l", "ll", "L", "z", ...
  char letter = 0;
};

// A run of digits; false when it ends in '$' (a positional argument).
bool ReadDigits(const char*& f, long& v) {
  v = 0;
  for (; *f >= '0' && *f <= '9'; ++f)
    if (v <= INT_MAX) v = v * 10 + (*f - '0');
  return *f != '$';
}

// f at the '%'; false when the walk does not know the directive.
bool ParseNarrow(const char* f, NarrowDirective& d) {
  ++f;
  for (; *f && strchr("-+ #0'I", *f); ++f) d.flags += *f;
  if (*f == '*') {
    d.widthStar = true;
    ++f;
    if (*f >= '0' && *f <= '9') return false;  // "*m$"
  } else if (*f >= '0' && *f <= '9') {
    if (!ReadDigits(f, d.width)) return false;
  }
  if (*f == '.') {
    d.hasPrec = true;
    ++f;
    if (*f == '*') {
      d.precStar = true;
      ++f;
      if (*f >= '0' && *f <= '9') return false;
    } else if (!ReadDigits(f, d.prec)) {
      return false;
    }
  }
  for (const char* m : {"hh", "ll", "h", "l", "q", "L", "j", "z", "Z", "t"}) {
    const size_t k = strlen(m);
    if (strncmp(f, m, k) == 0) {
      d.length = m;
      f += k;
      break;
    }
  }
  d.letter = *f;
  if (!d.letter || !strchr("diouxXeEfFgGaAcCsSpnm", d.letter)) return false;
  d.end = f + 1;
  return true;
}

bool IsNumericLetter(char c) { return strchr("diouxXeEfFgGaA", c) != nullptr; }

// Whether the format needs the bounded walk: false when some directive is
// unknown to it, or when none has a '*' or a figure past the caps.
bool NeedsBoundedWalk(const char* f) {
  bool big = false;
  for (; *f; ++f) {
    if (*f != '%') continue;
    if (f[1] == '%') {
      ++f;
      continue;
    }
    NarrowDirective d;
    if (!ParseNarrow(f, d)) return false;
    big = big || d.widthStar || d.precStar || d.width > kWidthCap || d.prec > kPrecisionCap;
    f = d.end - 1;
  }
  return big;
}

// Appends what fits of [p, p + k) at the count n.
void PutAt(char* out, size_t cap, size_t& n, const char* p, size_t k) {
  if (n + 1 < cap) memcpy(out + n, p, std::min(k, cap - 1 - n));
  n += k;
}

template <class T>
void Convert(char* out, size_t cap, size_t& n, const char* spec, T value) {
  char spare[1];
  const bool room = n + 1 < cap;
  const int r = snprintf(room ? out + n : spare, room ? cap - n : 1, spec, value);
  if (r > 0) n += static_cast<size_t>(r);
}

int BoundedNarrow(char* out, size_t cap, const char* f, va_list args) {
  const int savedErrno = errno;
  size_t n = 0;
  while (*f) {
    if (*f != '%' || f[1] == '%') {
      const char* lit = *f == '%' ? f + 1 : f;
      const char* stop = strchr(lit + 1, '%');
      if (!stop) stop = lit + strlen(lit);
      PutAt(out, cap, n, lit, static_cast<size_t>(stop - lit));
      f = stop;
      continue;
    }
    NarrowDirective d;
    ParseNarrow(f, d);  // walked before: known
    f = d.end;
    long width = d.width, prec = d.hasPrec ? (d.prec < 0 ? 0 : d.prec) : -1;
    std::string flags = d.flags;
    if (d.widthStar) {
      const int v = va_arg(args, int);
      if (v < 0) flags += '-';
      width = v < 0 ? -static_cast<long>(v) : v;
    }
    if (d.precStar) {
      const int v = va_arg(args, int);
      prec = v < 0 ? -1 : v;
    }
    // What the window can still show, and room for signs, prefixes and a
    // double's integer digits beyond it.
    const long left =
        n + 1 < cap ? static_cast<long>(std::min<size_t>(cap - 1 - n, INT_MAX / 4)) : 0;
    long widthCap = left + 64;
    long cut = 0;  // the precision's units dropped
    if (IsNumericLetter(d.letter)) {
      // a long double has up to 4933 integer and 16445 fractional digits
      const bool ld = d.length == "L";
      const long precCap = std::max(ld ? 16500L : kPrecisionCap, left + 64);
      if (prec > precCap) {
        cut = prec - precCap;
        prec = precCap;
      }
      widthCap = left + std::max(prec, 0L) + (ld ? 5120 : 512);
    } else if (d.letter == 's' && !d.length.empty()) {
      widthCap = left + 512;  // wide text: its length is counted in bytes
    }
    // Where the precision's units lengthen the conversion one for one, the
    // width gives up as many, so that the padding stays what it was.
    auto shrinkWidth = [&]() {
      if (cut && width >= 0) width = width > cut ? width - cut : -1;
    };
    std::string spec = "%" + flags;
    auto finishSpec = [&](long extra) {
      if (width >= 0) spec += std::to_string(std::min(width, widthCap + extra));
      if (prec >= 0) spec += "." + std::to_string(prec);
      spec += d.length;
      spec += d.letter;
    };
    errno = savedErrno;
    switch (d.letter) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        shrinkWidth();
        finishSpec(0);
        if (d.length == "l")
          Convert(out, cap, n, spec.c_str(), va_arg(args, long));
        else if (d.length == "ll" || d.length == "q" || d.length == "L")
          Convert(out, cap, n, spec.c_str(), va_arg(args, long long));
        else if (d.length == "j")
          Convert(out, cap, n, spec.c_str(), va_arg(args, intmax_t));
        else if (d.length == "z" || d.length == "Z")
          Convert(out, cap, n, spec.c_str(), va_arg(args, size_t));
        else if (d.length == "t")
          Convert(out, cap, n, spec.c_str(), va_arg(args, ptrdiff_t));
        else
          Convert(out, cap, n, spec.c_str(), va_arg(args, int));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // "%g" drops trailing zeros unless "#"; inf and nan have no digits
        const bool grows = (d.letter != 'g' && d.letter != 'G') ||
                           flags.find('#') != std::string::npos;
        if (d.length == "L") {
          const long double v = va_arg(args, long double);
          if (grows && std::isfinite(v)) shrinkWidth();
          finishSpec(0);
          Convert(out, cap, n, spec.c_str(), v);
        } else {
          const double v = va_arg(args, double);
          if (grows && std::isfinite(v)) shrinkWidth();
          finishSpec(0);
          Convert(out, cap, n, spec.c_str(), v);
        }
        break;
      }
      case 'c':
      case 'C':
        finishSpec(0);
        if (d.letter == 'C' || d.length == "l")
          Convert(out, cap, n, spec.c_str(), va_arg(args, wint_t));
        else
          Convert(out, cap, n, spec.c_str(), va_arg(args, int));
        break;
      case 's':
      case 'S':
        if (d.letter == 'S' || d.length == "l") {
          finishSpec(0);
          Convert(out, cap, n, spec.c_str(), va_arg(args, const wchar_t*));
        } else {
          const char* s = va_arg(args, const char*);
          const long len =
              s ? static_cast<long>(strnlen(s, prec < 0 ? SIZE_MAX : size_t(prec))) : 6;
          finishSpec(len);
          Convert(out, cap, n, spec.c_str(), s);
        }
        break;
      case 'p':
        finishSpec(0);
        Convert(out, cap, n, spec.c_str(), va_arg(args, void*));
        break;
      case 'm':
        finishSpec(0);
        Convert(out, cap, n, spec.c_str(), 0);
        break;
      case 'n': {
        void* p = va_arg(args, void*);
        if (d.length == "hh")
          *static_cast<signed char*>(p) = static_cast<signed char>(n);
        else if (d.length == "h")
          *static_cast<short*>(p) = static_cast<short>(n);
        else if (d.length.empty())
          *static_cast<int*>(p) = static_cast<int>(n);
        else
          *static_cast<long long*>(p) = static_cast<long long>(n);
        break;
      }
    }
  }
  if (cap) out[std::min(n, cap - 1)] = 0;
  errno = savedErrno;
  return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

int Engine(char* buf, size_t size, const char* format, va_list args) {
  if (NeedsBoundedWalk(format)) return BoundedNarrow(buf, size, format, args);
  return vsnprintf(buf, size, format, args);
}
int Engine(wchar_t* buf, size_t size, const wchar_t* format, va_list args) {
  return VFormatWide(buf, size, format, args);
}

// Formats a window of W units and puts it at s of t. The arguments and the
// format may lie in t's own body: the window is written apart and t is
// touched only once they are read, so they are neither moved nor overwritten
// while the engine reads them.
template <class S>
S& FormatAt(S& t, size_t s, size_t W, const typename S::value_type* format, va_list args) {
  typedef typename S::value_type U;
  if (W == 0) W = 1;
  // a window that cannot exist is refused before anything is written
  if (W > S::max_size() - 1 - s) throw std::bad_alloc();
  U small[kDefaultLimit];
  std::unique_ptr<U[]> large(W > kDefaultLimit ? new U[W] : nullptr);
  U* b = large ? large.get() : small;
  int r = Engine(b, W, format, args);
  size_t k;
  if (r >= 0)
    k = std::min(static_cast<size_t>(r), W - 1);
  else
    k = sizeof(U) == 1 ? 0 : W - 1;  // narrow failure: nothing kept; wide: the full window
  t.replace(s, S::npos, b, k);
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
