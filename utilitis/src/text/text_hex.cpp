// Text forms of byte buffers: hex text (narrow and wide), hex parsing,
// C-array definitions, and raw appends of text bytes.
#include "text/text_fields_impl.h"

namespace Vorn {
namespace {

// Digit tables are indexed by a nibble value from 0 to 15, so a byte b gives the digits [b >> 4]
// and [b & 15].
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";
const wchar_t kHexUpperW[] = L"0123456789ABCDEF";
const wchar_t kHexLowerW[] = L"0123456789abcdef";

// The unit parameter only selects the overload, which lets HexTo choose the narrow or wide table
// from T::value_type.
const char* HexDigits(char, bool upper) { return upper ? kHexUpper : kHexLower; }
const wchar_t* HexDigits(wchar_t, bool upper) { return upper ? kHexUpperW : kHexLowerW; }

template <class T>
void HexTo(const byteEx& b, T& out, const T& sep, bool upper) {
  const typename T::value_type* digits = HexDigits(typename T::value_type(), upper);
  const size_t n = b.length(), s = sep.length();
  out.clear();
  // The reserve covers two digits per byte and a separator after each one, with slack. For
  // example, 3 bytes with a one-unit separator reserve 4 + 6 + 2 = 12 units for "AB:CD:EF".
  out.set_capacity((n + 1) * s + 2 * n + 2);
  const unsigned char* p = b.data();
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
    // A separator follows every byte and the last one is cut off below. For example, {0xAB, 0x01}
    // with ":" gives "AB:01:" and then "AB:01". An empty buffer gives empty text.
    if (s) out.append(sep);
  }
  if (!out.empty() && s) out.erase(out.length() - s, s);
}

template <class T>
T HexString(const byteEx& b, const T& sep, bool upper) {
  T out;
  HexTo(b, out, sep, upper);
  return out;
}

template <class T>
void HexFrom(byteEx& b, const T& hexIn, size_t sepLen) {
  // The copy must come before the buffer is reset, or text that views these bytes would be cleared
  // under the loop.
  const T hex(hexIn);  // keeps the text should it view this buffer's body
  if (b.is_shared() || b.is_borrowed())
    b = byteEx();  // the other holders keep their bytes
  else
    b.set_size(0);
  const size_t L = hex.length();
  if (L == 0) return;
  // Each byte uses two digits plus a separator. Only the separator's length is used, never its
  // content. For example, "AB:01" with step 3 reads at 0 and 3. A short tail is read alone, so
  // "ABC" gives 0xAB, 0x0C. A pair with no hex digit gives 0.
  const size_t step = sepLen + 2;
  b.set_capacity(L / step + 1);
  for (size_t i = 0; i < L; i += step)
    b.push_back(static_cast<unsigned char>(hex.ToUInt64(i, 2, 16, nullptr)));
}

// Bytes of a zero-terminated text; a text inside the buffer's own bytes is
// measured only up to their end, since a byte buffer keeps no terminator.
template <class C>
size_t RawLength(const byteEx& b, const C* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // This case covers text that lies inside the buffer's own bytes.
  if (b.contains_ptr(p)) {
    size_t avail = static_cast<size_t>(b.data() + b.length() - p);
    size_t k = 0;
    const size_t units = avail / sizeof(C);
    while (k < units) {
      C c;
      // memcpy reads each unit without needing the pointer to be aligned for C.
      memcpy(&c, p + k * sizeof(C), sizeof(C));
      if (c == 0) break;
      ++k;
    }
    // With no zero unit before the end, every remaining byte is taken, including a partial unit.
    // For example, 5 bytes with 2-byte units and no zero give 5.
    return k == units ? avail : k * sizeof(C);
  }
  size_t k = 0;
  while (text[k]) ++k;
  return k * sizeof(C);
}

template <class C>
byteEx& AppendRawText(byteEx& b, const C* text) {
  if (!text) return b;
  size_t k = RawLength(b, text);
  // The units go in as raw bytes, with no terminator and no change of encoding.
  return b.append(reinterpret_cast<const unsigned char*>(text), k);
}

}  // namespace

namespace IMPL {

// The hex members pass the buffer itself to the shared helpers above.
template <class S>
void text_fields_unit_ops<S, unsigned char>::ToHexTo(stringEx& out, const stringEx& sep,
                                                      bool upper) const {
  HexTo(self(), out, sep, upper);
}
template <class S>
stringEx text_fields_unit_ops<S, unsigned char>::ToHexString(const stringEx& sep,
                                                              bool upper) const {
  return HexString(self(), sep, upper);
}
template <class S>
void text_fields_unit_ops<S, unsigned char>::ToHexWTo(wstringEx& out, const wstringEx& sep,
                                                       bool upper) const {
  HexTo(self(), out, sep, upper);
}
template <class S>
wstringEx text_fields_unit_ops<S, unsigned char>::ToHexWString(const wstringEx& sep,
                                                               bool upper) const {
  return HexString(self(), sep, upper);
}
template <class S>
S& text_fields_unit_ops<S, unsigned char>::FromHexString(const stringEx& hex,
                                                         const stringEx& sep) {
  HexFrom(self(), hex, sep.length());
  return self();
}
template <class S>
S& text_fields_unit_ops<S, unsigned char>::FromHexWString(const wstringEx& hex,
                                                          const wstringEx& sep) {
  HexFrom(self(), hex, sep.length());
  return self();
}
template <class S>
stringEx text_fields_unit_ops<S, unsigned char>::ToCArray(const stringEx& name,
                                                          bool isConst) const {
  stringEx r;
  // An empty name yields empty text rather than a nameless array.
  if (name.empty()) return r;
  const size_t n = self().length();
  // The reserve allows about six characters per byte for "0XAB, ", one tab and newline per row of
  // twelve, the name, and the fixed words.
  r.set_capacity(6 * n + name.length() + n / 6 + 33);
  if (isConst) r.append("const ");
  r.append("unsigned char ");
  r.append(name);
  r.append("[] = {\n");
  const unsigned char* p = self().data();
  // Rows hold twelve bytes each, and a comma follows every byte but the last. For example, bytes
  // {1, 255} named d give "unsigned char d[] = {\n\t0X01, 0XFF\n};\n". An empty buffer gives just
  // the braces.
  for (size_t i = 0; i < n; i += 12) {
    r.push_back('\t');
    for (size_t j = i; j < n && j < i + 12; ++j) {
      r.append("0X");
      r.push_back(kHexUpper[p[j] >> 4]);
      r.push_back(kHexUpper[p[j] & 15]);
      if (j + 1 < n) r.append(", ");
    }
    r.push_back('\n');
  }
  r.append("};\n");
  return r;
}
template <class S>
S& text_fields_unit_ops<S, unsigned char>::AppendRaw(const char* text) {
  return AppendRawText(self(), text);
}
template <class S>
S& text_fields_unit_ops<S, unsigned char>::AppendRawW(const wchar_t* text) {
  return AppendRawText(self(), text);
}
template <class S>
S& text_fields_unit_ops<S, unsigned char>::AppendRawW(const wstringEx& text) {
  if (text.empty()) return self();
  // The wide units are appended as their raw bytes, length times sizeof(wchar_t).
  return self().append(reinterpret_cast<const unsigned char*>(text.data()),
                       text.length() * sizeof(wchar_t));
}

// Explicit instantiation makes these member definitions available for byteEx outside this file.
template class text_fields_unit_ops<byteEx, unsigned char>;

}  // namespace IMPL
}  // namespace Vorn
