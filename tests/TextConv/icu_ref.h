// ICU's common library with its stop callback, as the reference that
// output served by ICU is read back with.
#ifndef VORN_TESTS_TEXTCONV_ICU_REF_H
#define VORN_TESTS_TEXTCONV_ICU_REF_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "strings/strings.h"

namespace {

// Characters as hexadecimal numbers, for messages.
inline std::string Hex(const std::u32string& u) {
  std::string r;
  char b[16];
  for (char32_t c : u) {
    // Each character becomes uppercase hex and a space, so U+1F600 gives "1F600 "; 16 bytes hold
    // eight digits, the space and the terminator.
    snprintf(b, sizeof(b), "%X ", unsigned(c));
    r += b;
  }
  return r;
}

// The first n of ICU's 16-bit units as characters, pairs joined.
inline void Pair(const std::vector<uint16_t>& u, int32_t n, std::u32string& out) {
  out.clear();
  // Stops at n or at the vector's end, whichever comes first, so a count past the buffer reads
  // nothing beyond it; a zero or negative n leaves out empty.
  for (int32_t i = 0; i < n && i < int32_t(u.size()); ++i) {
    char32_t c = u[size_t(i)];
    // A high surrogate is joined only when the next unit inside n is a low one; any other
    // surrogate passes through alone as its own value.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[size_t(i) + 1] >= 0xDC00 && u[size_t(i) + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (u[size_t(++i)] - 0xDC00);
    out += c;
  }
}

// Characters as ICU's 16-bit units, astral ones as pairs; a value past
// U+10FFFF, which is no character, as a lone surrogate.
inline std::vector<uint16_t> Split(const std::u32string& text) {
  std::vector<uint16_t> u;
  for (char32_t c : text) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // 0xD7C0 + (c >> 10) equals 0xD800 + ((c - 0x10000) >> 10): 0x1F600 >> 10 = 0x7D, giving
      // 0xD83D.
      u.push_back(uint16_t(0xD7C0 + (c >> 10)));
      // The low ten bits: 0x1F600 & 0x3FF = 0x200, giving 0xDE00.
      u.push_back(uint16_t(0xDC00 | (c & 0x3FF)));
    } else {
      // BMP values pass as they are, lone surrogates included.
      u.push_back(uint16_t(c > 0xFFFF ? 0xDC00 : c));
    }
  }
  return u;
}

// ICU's common library with the stop callback: what does not decode fails.
class IcuReader {
 public:
  // If the library does not load, every entry point stays null and Usable reports false.
  IcuReader() : m_lib(dlopen("libicuuc.so.72", RTLD_LAZY)) {
    if (!m_lib) return;
    m_open = reinterpret_cast<Open>(dlsym(m_lib, "ucnv_open_72"));
    m_close = reinterpret_cast<Close>(dlsym(m_lib, "ucnv_close_72"));
    m_setCb = reinterpret_cast<SetCb>(dlsym(m_lib, "ucnv_setToUCallBack_72"));
    m_stop = dlsym(m_lib, "UCNV_TO_U_CALLBACK_STOP_72");
    m_toU = reinterpret_cast<ToU>(dlsym(m_lib, "ucnv_toUChars_72"));
  }
  ~IcuReader() {
    if (m_lib) dlclose(m_lib);
  }
  // Read calls through the pointers without checking them, so callers test Usable first.
  bool Usable() const { return m_lib && m_open && m_close && m_setCb && m_stop && m_toU; }

  bool Read(const char* enc, const Vorn::stringEx& bytes, std::u32string& out) const {
    int st = 0;
    void* cnv = m_open(enc, &st);
    if (!cnv) return false;
    const void* oldCb = nullptr;
    const void* oldCtx = nullptr;
    // With the stop callback, an undecodable byte sets an error status instead of being
    // substituted.
    m_setCb(cnv, m_stop, nullptr, &oldCb, &oldCtx, &st);
    std::vector<uint16_t> u(bytes.size() * 2 + 16);
    // ICU calls do nothing when the status already holds an error, so it is cleared before the
    // conversion and only the conversion's result is judged.
    st = 0;
    const int32_t n = m_toU(cnv, u.data(), int32_t(u.size()), bytes.data(), int32_t(bytes.size()), &st);
    m_close(cnv);
    Pair(u, n, out);
    // ICU errors are positive and warnings negative, so st <= 0 means success; out holds whatever
    // decoded before a failure in either case.
    return st <= 0;
  }

 private:
  typedef void* (*Open)(const char*, int*);
  typedef void (*Close)(void*);
  typedef void (*SetCb)(void*, const void*, const void*, const void**, const void**, int*);
  typedef int32_t (*ToU)(void*, uint16_t*, int32_t, const char*, int32_t, int*);
  void* m_lib;
  Open m_open = nullptr;
  Close m_close = nullptr;
  SetCb m_setCb = nullptr;
  const void* m_stop = nullptr;
  ToU m_toU = nullptr;
};

// ICU with the stop callback both ways: what has no form, or does not
// decode, fails. Each call opens its own converter, from the initial
// state (ucnv_reset does not clear all of x11-compound-text's).
class IcuStrict {
 public:
  // The library handle is borrowed, not closed here; the caller keeps it open for this object's
  // life.
  IcuStrict(void* lib, const char* enc) : m_lib(lib), m_enc(enc) {
    if (!m_lib) return;
    m_open = reinterpret_cast<void* (*)(const char*, int*)>(dlsym(m_lib, "ucnv_open_72"));
    m_setTo = reinterpret_cast<SetCb>(dlsym(m_lib, "ucnv_setToUCallBack_72"));
    m_setFrom = reinterpret_cast<SetCb>(dlsym(m_lib, "ucnv_setFromUCallBack_72"));
    m_stopTo = dlsym(m_lib, "UCNV_TO_U_CALLBACK_STOP_72");
    m_stopFrom = dlsym(m_lib, "UCNV_FROM_U_CALLBACK_STOP_72");
    m_close = reinterpret_cast<void (*)(void*)>(dlsym(m_lib, "ucnv_close_72"));
    m_toU = reinterpret_cast<ToU>(dlsym(m_lib, "ucnv_toUChars_72"));
    m_fromU = reinterpret_cast<FromU>(dlsym(m_lib, "ucnv_fromUChars_72"));
    // A trial converter tells whether ICU knows the name; m_usable records that once, and the
    // trial is closed at once.
    void* cnv = Open();
    m_usable = cnv != nullptr;
    if (cnv) m_close(cnv);
  }
  bool Usable() const { return m_usable; }

  bool Encode(const std::u32string& text, std::string& out) {
    const std::vector<uint16_t> u = Split(text);
    std::vector<char> b(u.size() * 8 + 32);
    int st = 0;
    void* cnv = Open();
    if (!cnv) return false;
    const int32_t n = m_fromU(cnv, b.data(), int32_t(b.size()), u.data(), int32_t(u.size()), &st);
    m_close(cnv);
    // On failure or a negative length, out is left as it was.
    if (st > 0 || n < 0) return false;
    out.assign(b.data(), size_t(n));
    return true;
  }

  bool Decode(const std::string& bytes, std::u32string& out) {
    std::vector<uint16_t> u(bytes.size() * 2 + 16);
    int st = 0;
    void* cnv = Open();
    if (!cnv) return false;
    const int32_t n = m_toU(cnv, u.data(), int32_t(u.size()), bytes.data(), int32_t(bytes.size()), &st);
    m_close(cnv);
    Pair(u, n, out);
    return st <= 0;
  }

 private:
  typedef void (*SetCb)(void*, const void*, const void*, const void**, const void**, int*);
  typedef int32_t (*ToU)(void*, uint16_t*, int32_t, const char*, int32_t, int*);
  typedef int32_t (*FromU)(void*, char*, int32_t, const uint16_t*, int32_t, int*);
  // Returns null when any entry point is missing, so Encode and Decode never call through a null
  // pointer.
  void* Open() {
    if (!m_open || !m_setTo || !m_setFrom || !m_stopTo || !m_stopFrom || !m_close || !m_toU || !m_fromU)
      return nullptr;
    int st = 0;
    void* cnv = m_open(m_enc.c_str(), &st);
    if (!cnv) return nullptr;
    const void* oldCb = nullptr;
    const void* oldCtx = nullptr;
    m_setTo(cnv, m_stopTo, nullptr, &oldCb, &oldCtx, &st);
    // Both directions get the stop callback on each fresh converter; the previous callback and
    // context are discarded, so one pair of variables serves both calls.
    m_setFrom(cnv, m_stopFrom, nullptr, &oldCb, &oldCtx, &st);
    return cnv;
  }
  void* m_lib;
  std::string m_enc;
  bool m_usable = false;
  void* (*m_open)(const char*, int*) = nullptr;
  SetCb m_setTo = nullptr;
  SetCb m_setFrom = nullptr;
  const void* m_stopTo = nullptr;
  const void* m_stopFrom = nullptr;
  void (*m_close)(void*) = nullptr;
  ToU m_toU = nullptr;
  FromU m_fromU = nullptr;
};

// Canonical equality through ICU's normaliser (NFD of both); plain
// equality where ICU cannot be had.
class IcuCanon {
 public:
  IcuCanon() : m_lib(dlopen("libicuuc.so.72", RTLD_LAZY)) {
    if (!m_lib) return;
    auto inst = reinterpret_cast<const void* (*)(int*)>(dlsym(m_lib, "unorm2_getNFDInstance_72"));
    m_norm = reinterpret_cast<Norm>(dlsym(m_lib, "unorm2_normalize_72"));
    int st = 0;
    // When either symbol is missing m_nfd stays null, Nfd returns its input, and Same falls back
    // to plain equality.
    if (inst && m_norm) m_nfd = inst(&st);
  }
  ~IcuCanon() {
    if (m_lib) dlclose(m_lib);
  }
  std::u32string Nfd(const std::u32string& s) const {
    if (!m_nfd) return s;
    const std::vector<uint16_t> u = Split(s);
    // Room for four output units per input unit plus 16.
    std::vector<uint16_t> o(u.size() * 4 + 16);
    int st = 0;
    const int32_t n = m_norm(m_nfd, u.data(), int32_t(u.size()), o.data(), int32_t(o.size()), &st);
    // On a normalisation error the input comes back unchanged, so Same then compares the
    // originals.
    if (st > 0) return s;
    std::u32string r;
    Pair(o, n, r);
    return r;
  }
  // Equal strings short-circuit before any normalisation.
  bool Same(const std::u32string& a, const std::u32string& b) const { return a == b || Nfd(a) == Nfd(b); }

 private:
  typedef int32_t (*Norm)(const void*, const uint16_t*, int32_t, uint16_t*, int32_t, int*);
  void* m_lib;
  Norm m_norm = nullptr;
  const void* m_nfd = nullptr;
};

}  // namespace

#endif
