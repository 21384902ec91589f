// glibc's iconv, strict, as the reference the converters are checked
// against.
#ifndef VORN_TESTS_TEXTCONV_ICONV_REF_H
#define VORN_TESTS_TEXTCONV_ICONV_REF_H

#include <iconv.h>

#include <string>
#include <vector>

namespace {

// iconv over the whole input at once, then the closing call; false when
// the descriptor cannot be opened or the input does not convert.
inline bool RefIConv(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return false;
  std::vector<char> buf(in.size() * 8 + 64);
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = buf.data();
  size_t ol = buf.size();
  bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) &&
            iconv(cd, nullptr, nullptr, &op, &ol) != size_t(-1);
  iconv_close(cd);
  out.assign(buf.data(), buf.size() - ol);
  return ok;
}

inline std::string Utf32(const std::u32string& u) {
  return std::string(reinterpret_cast<const char*>(u.data()), u.size() * 4);
}

inline bool RefEncode(const char* enc, const std::u32string& text, std::string& out) {
  return RefIConv(enc, "UTF-32LE", Utf32(text), out);
}

inline bool RefDecode(const char* enc, const std::string& bytes, std::u32string& out) {
  std::string raw;
  if (!RefIConv("UTF-32LE", enc, bytes, raw)) return false;
  out.assign(reinterpret_cast<const char32_t*>(raw.data()), raw.size() / 4);
  return true;
}

}  // namespace

#endif
