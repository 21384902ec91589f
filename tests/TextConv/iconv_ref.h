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

// glibc's iconv for one encoding, strict, with both descriptors kept open:
// each call converts from the initial state and closes.
class IConvStrict {
 public:
  explicit IConvStrict(const char* enc)
      : m_enc(iconv_open(enc, "UTF-32LE")), m_dec(iconv_open("UTF-32LE", enc)) {}
  ~IConvStrict() {
    if (m_enc != iconv_t(-1)) iconv_close(m_enc);
    if (m_dec != iconv_t(-1)) iconv_close(m_dec);
  }
  bool Usable() const { return m_enc != iconv_t(-1) && m_dec != iconv_t(-1); }
  bool Encode(const std::u32string& text, std::string& out) { return Run(m_enc, Utf32(text), out); }
  bool Decode(const std::string& bytes, std::u32string& out) {
    std::string raw;
    const bool ok = Run(m_dec, bytes, raw);
    out.assign(reinterpret_cast<const char32_t*>(raw.data()), raw.size() / 4);
    return ok;
  }

 private:
  bool Run(iconv_t cd, const std::string& in, std::string& out) {
    m_buf.resize(in.size() * 8 + 64);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = &m_buf[0];
    size_t ol = m_buf.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && iconv(cd, nullptr, nullptr, &op, &ol) != size_t(-1);
    out.assign(m_buf.data(), m_buf.size() - ol);
    return ok;
  }
  iconv_t m_enc;
  iconv_t m_dec;
  std::string m_buf;
};

}  // namespace

#endif
