// Stream input and output of stringEx and wstringEx: width, fill and
// adjustment on output, word extraction and line reading on input.
// Failures are reported through the stream's state bits only.
#include <istream>
#include <locale>
#include <ostream>

#include "text/text_fields_impl.h"

namespace Vorn {
namespace {

// Writes the whole string straight to the stream buffer and pads it with the fill unit up to
// os.width(). For example, width 6 with "abc" gives 3 fill units, placed after the text only when
// adjustfield is left and before it otherwise.
template <class C, class S>
std::basic_ostream<C>& Insert(std::basic_ostream<C>& os, const S& s) {
  typedef std::char_traits<C> Tr;
  const std::streamsize w = os.width();
  const size_t len = s.length();
  // The padding is taken before the sentry runs. A width of zero or less, or a string at least as
  // long as the width, gives no padding.
  const size_t pad = (w > 0 && len < static_cast<size_t>(w)) ? static_cast<size_t>(w) - len : 0;
  typename std::basic_ostream<C>::sentry ok(os);
  if (!ok) {
    os.setstate(std::ios_base::badbit);
    return os;
  }
  bool failed = false;
  try {
    std::basic_streambuf<C>* sb = os.rdbuf();
    const bool left = (os.flags() & std::ios_base::adjustfield) == std::ios_base::left;
    const C fill = os.fill();
    auto put = [&](C c) {
      if (!failed && Tr::eq_int_type(sb->sputc(c), Tr::eof())) failed = true;
      return !failed;
    };
    if (!left)
      for (size_t i = 0; i < pad && put(fill); ++i) {}
    const C* p = s.c_str();
    for (size_t i = 0; i < len && put(p[i]); ++i) {}
    if (left)
      for (size_t i = 0; i < pad && put(fill); ++i) {}
    os.width(0);
  } catch (...) {
    os.setstate(std::ios_base::badbit);  // throws failure instead when badbit is in the mask
    return os;
  }
  if (failed) os.setstate(std::ios_base::badbit);
  return os;
}

// Reads one word, which ends at a space of the stream locale's ctype. The sentry skips leading
// white space when skipws is set. The word holds at most width units when the width is positive;
// for example, width 3 on "hello" stores "hel" and leaves "lo" unread.
template <class C, class S>
std::basic_istream<C>& Extract(std::basic_istream<C>& is, S& s) {
  typedef std::char_traits<C> Tr;
  typename std::basic_istream<C>::sentry ok(is, false);
  if (!ok) {
    is.width(0);
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate st = std::ios_base::goodbit;
  size_t count = 0;
  try {
    s.clear();
    const std::streamsize w = is.width();
    const size_t limit =
        (w > 0 && static_cast<size_t>(w) < S::max_size()) ? static_cast<size_t>(w) : S::max_size();
    const std::ctype<C>& ct = std::use_facet<std::ctype<C> >(is.getloc());
    std::basic_streambuf<C>* sb = is.rdbuf();
    // sgetc only peeks and snextc advances, then peeks. The space that stops the word therefore
    // stays in the buffer for the next read.
    typename Tr::int_type c = sb->sgetc();
    while (count < limit) {
      if (Tr::eq_int_type(c, Tr::eof())) {
        st |= std::ios_base::eofbit;
        break;
      }
      C ch = Tr::to_char_type(c);
      if (ct.is(std::ctype_base::space, ch)) break;
      s.push_back(ch);
      ++count;
      c = sb->snextc();
    }
  } catch (...) {
    is.setstate(std::ios_base::badbit);
    return is;
  }
  is.width(0);
  // Storing nothing, whether because input ended or because a space came first, sets failbit
  // alongside any eofbit.
  if (count == 0) st |= std::ios_base::failbit;
  if (st) is.setstate(st);
  return is;
}

// Reads up to the delimiter without skipping white space. The delimiter is consumed and counted
// but not stored: "ab\ncd" yields "ab" and leaves the stream at 'c'.
template <class C, class S>
std::basic_istream<C>& GetLine(std::basic_istream<C>& is, S& s, C delim) {
  typedef std::char_traits<C> Tr;
  typename std::basic_istream<C>::sentry ok(is, true);
  if (!ok) {
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate st = std::ios_base::goodbit;
  size_t extracted = 0;
  try {
    s.clear();
    std::basic_streambuf<C>* sb = is.rdbuf();
    for (;;) {
      typename Tr::int_type c = sb->sgetc();
      if (Tr::eq_int_type(c, Tr::eof())) {
        st |= std::ios_base::eofbit;
        break;
      }
      C ch = Tr::to_char_type(c);
      if (Tr::eq(ch, delim)) {
        sb->sbumpc();
        // Counting the delimiter makes an empty line a successful read rather than a failure.
        ++extracted;
        break;
      }
      // At max_size the loop stops with failbit and leaves the unit unread.
      if (s.length() >= S::max_size()) {
        st |= std::ios_base::failbit;
        break;
      }
      s.push_back(ch);
      ++extracted;
      sb->sbumpc();
    }
  } catch (...) {
    is.setstate(std::ios_base::badbit);
    return is;
  }
  // failbit here means nothing was consumed at all, such as end of input right away.
  if (extracted == 0) st |= std::ios_base::failbit;
  if (st) is.setstate(st);
  return is;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const stringEx& s) { return Insert(os, s); }
std::wostream& operator<<(std::wostream& os, const wstringEx& s) { return Insert(os, s); }
std::istream& operator>>(std::istream& is, stringEx& s) { return Extract(is, s); }
std::wistream& operator>>(std::wistream& is, wstringEx& s) { return Extract(is, s); }
std::istream& getline(std::istream& is, stringEx& s, char delim) { return GetLine(is, s, delim); }
// The forms without a delimiter read to a newline.
std::istream& getline(std::istream& is, stringEx& s) { return GetLine(is, s, '\n'); }
std::wistream& getline(std::wistream& is, wstringEx& s, wchar_t delim) {
  return GetLine(is, s, delim);
}
std::wistream& getline(std::wistream& is, wstringEx& s) { return GetLine(is, s, L'\n'); }

}  // namespace Vorn
