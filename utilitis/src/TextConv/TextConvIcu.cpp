// Converter over ICU's common library, opened at run time under its
// versioned symbol names: the library and its entry points, shared by all
// converters, and the converter itself.
#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

// The ICU whose library and symbols are used unless SetLibVersion says
// otherwise.
#ifndef VN_ICU_VERSION
#define VN_ICU_VERSION "72"
#endif

namespace Vorn {

namespace {

// ICU's C interface as far as it is used; UChar is a 16-bit unit and a
// status 0 success, negative a warning, positive an error.
typedef void* UConv;
typedef uint16_t UUnit;
typedef int32_t UStatus;
typedef UConv (*PfnOpen)(const char* name, UStatus* status);
typedef int32_t (*PfnToUChars)(UConv cnv, UUnit* dest, int32_t destCap, const char* src,
                               int32_t srcLen, UStatus* status);
typedef int32_t (*PfnFromUChars)(UConv cnv, char* dest, int32_t destCap, const UUnit* src,
                                 int32_t srcLen, UStatus* status);
typedef void (*PfnClose)(UConv cnv);
typedef const char* (*PfnErrorName)(UStatus status);

const UStatus kIllegalArgument = 1;       // U_ILLEGAL_ARGUMENT_ERROR
const UStatus kInvalidChar = 10;          // U_INVALID_CHAR_FOUND
const UStatus kTruncatedChar = 11;        // U_TRUNCATED_CHAR_FOUND
const UStatus kIllegalChar = 12;          // U_ILLEGAL_CHAR_FOUND
const UStatus kBufferOverflow = 15;       // U_BUFFER_OVERFLOW_ERROR

}  // namespace

struct CTextLibIcu::ICU_API : IMPL::LoadedApi {
  ICU_API() : open(nullptr), toUChars(nullptr), fromUChars(nullptr), close(nullptr), errorName(nullptr) {}

  PfnOpen open;
  PfnToUChars toUChars;
  PfnFromUChars fromUChars;
  PfnClose close;
  PfnErrorName errorName;
};

namespace {


// The configured path (path.so) first, then icuuc.so.<version>. *missing
// (when given) tells, on failure, whether neither was found.
CDllLoader* OpenIcu(bool* missing = nullptr) {
  const stringEx& path = CTextLibIcu::GetLibPath();
  bool pathMissing = true;
  if (!path.empty()) {
    try {
      return new CDllLoader(path, stringEx(), stringEx("so"), &pathMissing);
    } catch (...) {
    }
  }
  bool libMissing = false;
  try {
    return new CDllLoader(stringEx("icuuc"), CTextLibIcu::GetLibVersion(), stringEx("so"), &libMissing);
  } catch (...) {
    if (missing) *missing = pathMissing && libMissing;
    throw;
  }
}

template <class F>
void Resolve(F& fn, CDllLoader& dll, const char* name, const stringEx& suffix) {
  stringEx sym(name);
  sym.append(suffix);
  fn = reinterpret_cast<F>(dll.GetProc(sym.c_str()));
}

bool AllDigits(const stringEx& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// Below 4.4 every character of the version after an underscore ("38" ->
// _3_8, "4.2" -> _4_._2); from 4.4 on "_" + the major version ("4.4" ->
// _44, "72" or "72.1" -> _72).
stringEx CTextLibIcu::SymbolSuffix(const stringEx& version) {
  size_t dot = version.find('.');
  stringEx major = version.substr(0, dot);
  stringEx minor = dot == npos ? stringEx() : version.substr(dot + 1, 1);
  if (AllDigits(major)) {
    unsigned long m = strtoul(major.c_str(), nullptr, 10);
    if (dot == npos && major.size() >= 2 && m >= 44) return stringEx("_") + major;
    if (dot != npos && m >= 5) return stringEx("_") + major;
    if (dot != npos && m == 4 && AllDigits(minor) && minor[0] >= '4') return stringEx("_4") + minor;
  }
  stringEx r;
  for (size_t i = 0; i < version.size(); ++i) r.append(1, '_').append(1, version[i]);
  return r;
}

// The holders keep their own reference to the end of the process: unloading
// ICU at exit would orphan the caches it frees only through a clean-up call
// of its own, and converters released during exit still find their lock
// and entry points.
CTextLibIcu::ApiHolder& CTextLibIcu::GetApi() VN_NOTHROW {
  static ApiHolder s_holder = {nullptr, nullptr};
  return s_holder;
}

CTextLibIcu::ApiLockHolder& CTextLibIcu::GetApiLock() {
  static ApiLockHolder s_holder = {nullptr, nullptr};
  IMPL::MakeApiLock(s_holder);
  return s_holder;
}

stringEx& CTextLibIcu::GetLibVersion() VN_NOTHROW {
  static stringEx s_version = stringEx::attach(VN_ICU_VERSION);
  return s_version;
}

stringEx& CTextLibIcu::GetLibPath() VN_NOTHROW {
  static stringEx s_path;
  return s_path;
}

void CTextLibIcu::SetLibVersion(const stringEx& version) {
  IMPL::SetUnderApiLock<CTextLibIcu>(GetLibVersion(), version);
}

void CTextLibIcu::SetLibPath(const stringEx& path) {
  IMPL::SetUnderApiLock<CTextLibIcu>(GetLibPath(), path);
}

void CTextLibIcu::__AddRef() VN_THROWS(libicuExp, std::bad_alloc) {
  IMPL::AddApiRef<CTextLibIcu, libicuExp>("CTextLibIcu::__AddRef", "failed locate icu api",
                                          IMPL::kIcuLoadRoom, [](ICU_API& api, bool* missing) {
    api.SetLoader(OpenIcu(missing));
    stringEx suffix = SymbolSuffix(GetLibVersion());
    Resolve(api.open, *api.pLoader, "ucnv_open", suffix);
    Resolve(api.toUChars, *api.pLoader, "ucnv_toUChars", suffix);
    Resolve(api.fromUChars, *api.pLoader, "ucnv_fromUChars", suffix);
    Resolve(api.close, *api.pLoader, "ucnv_close", suffix);
    Resolve(api.errorName, *api.pLoader, "u_errorName", suffix);
  });
}

void CTextLibIcu::__Release() { IMPL::ReleaseApiRef<CTextLibIcu>(); }

bool CTextLibIcu::IsLibLoadable() VN_NOTHROW {
  return IMPL::ApiLoadable<CTextLibIcu>([] { return OpenIcu(); });
}

// ---- the converter ------------------------------------------------------------------------------
namespace {

stringEx WindowsName(uint32_t cp) {
  char buf[24];
  snprintf(buf, sizeof(buf), "windows-%u", cp);
  return stringEx(buf);
}

bool Accepted(UStatus st, bool sizing) {
  return st <= 0 || (sizing && st == kBufferOverflow) || st == kInvalidChar ||
         st == kTruncatedChar || st == kIllegalChar;
}

[[noreturn]] void ThrowConv(const char* where, const char* what, UStatus st) {
  const char* name = CTextLibIcu::GetApi().pApi->errorName(st);
  throw libicuExp(
      CExpMsg(where, what).Add("error code", int64_t(st)).Add("error desc", name ? name : "").Str(),
      kIcuErrConvert);
}

// The size of src's conversion (without terminator); lengths past ICU's
// int32 are refused before the call.
template <class Fn, class Src>
int32_t DestSize(const char* where, Fn fn, UConv cnv, const Src* src, size_t srcLen) {
  if (srcLen > size_t(INT32_MAX)) ThrowConv(where, "failed retrive dest size", kIllegalArgument);
  UStatus st = 0;
  int32_t n = fn(cnv, nullptr, 0, src, int32_t(srcLen), &st);
  if (!Accepted(st, true) || n < 0) ThrowConv(where, "failed retrive dest size", st);
  return n;
}

// Converts src into dest, sized by DestSize (+1 for the terminator).
template <class Fn, class Dst, class Src>
void ConvertInto(const char* where, Fn fn, UConv cnv, Dst* dest, int32_t n, const Src* src, size_t srcLen) {
  UStatus st = 0;
  fn(cnv, dest, n + 1, src, int32_t(srcLen), &st);
  if (!Accepted(st, false)) ThrowConv(where, "failed converting string", st);
}

// ICU's units are in the machine's byte order.
const bool kBigEndianUnits = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// A temporary buffer of units from malloc: a text too large for memory is
// the caller's std::bad_alloc, not the process's fatal end in operator new.
class UnitBuf {
 public:
  explicit UnitBuf(size_t n) : m_p(nullptr), m_n(n) {
    if (n <= SIZE_MAX / sizeof(UUnit))
      m_p = static_cast<UUnit*>(malloc((n ? n : 1) * sizeof(UUnit)));
    if (!m_p) throw std::bad_alloc();
  }
  ~UnitBuf() { free(m_p); }
  UUnit* data() const { return m_p; }
  size_t size() const { return m_n; }
  UUnit& operator[](size_t i) const { return m_p[i]; }

 private:
  UnitBuf(const UnitBuf&) = delete;
  UnitBuf& operator=(const UnitBuf&) = delete;
  UUnit* m_p;
  size_t m_n;
};

// Appends the bytes of the units src[0, len) to ob.
void AppendFromUnits(const CTextLibIcu::ICU_API& api, UConv cnv, IMPL::OutBuf<stringEx>& ob,
                     const UUnit* src, size_t len);

}  // namespace

CTextLibIcu::CTextLibIcu(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc)
    : m_pConv(nullptr) {
  CCancelHold hold;
  __AddRef();
  try {
    ICU_API& api = *GetApi().pApi;
    UStatus st = 0;
    m_strEnc = encoding;
    m_pConv = api.open(m_strEnc.c_str(), &st);
    if (!m_pConv) {
      m_strEnc = WindowsName(EncToCP(encoding));
      st = 0;
      m_pConv = api.open(m_strEnc.c_str(), &st);
      if (!m_pConv) {
        stringEx detail(encoding);
        detail.append(" (").append(m_strEnc).append(")");
        const char* name = api.errorName(st);
        throw libicuExp(CExpMsg("CTextLibIcu::CTextLibIcu", "failed init encoding convertion")
                            .Add("encoding name", detail)
                            .Add("error number", int64_t(st))
                            .Add("error desc", name ? name : "")
                            .Str(),
                        kIcuErrOpen);
      }
    }
  } catch (...) {
    __Release();
    throw;
  }
}

CTextLibIcu::CTextLibIcu(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc) : m_pConv(nullptr) {
  CCancelHold hold;
  __AddRef();
  try {
    ICU_API& api = *GetApi().pApi;
    UStatus st = 0;
    m_strEnc = WindowsName(codePage);
    m_pConv = api.open(m_strEnc.c_str(), &st);
    if (!m_pConv) {
      m_strEnc = CPToEnc(codePage);
      st = 0;
      m_pConv = api.open(m_strEnc.c_str(), &st);
      if (!m_pConv) {
        const char* name = api.errorName(st);
        throw libicuExp(CExpMsg("CTextLibIcu::CTextLibIcu", "failed init encoding convertion")
                            .AddU("code page", codePage)
                            .Add("encoding name", m_strEnc)
                            .Add("error number", int64_t(st))
                            .Add("error desc", name ? name : "")
                            .Str(),
                        kIcuErrOpen);
      }
    }
  } catch (...) {
    __Release();
    throw;
  }
}

CTextLibIcu::~CTextLibIcu() VN_DTOR_THROWS {
  GetApi().pApi->close(m_pConv);
  __Release();
}

TTextConv* CTextLibIcu::CreateByCP(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIcu(codePage);
}

TTextConv* CTextLibIcu::CreateByEnc(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIcu(encoding);
}

TTextConv* CTextLibIcu::Clone() VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIcu(m_strEnc);
}

wstringEx CTextLibIcu::MBtoWC(const stringEx& text) VN_THROWS(libicuExp, std::bad_alloc) {
  wstringEx r;
  MBtoWC(r, text);
  return r;
}

// Through UTF-16; surrogate pairs become one wide character.
void CTextLibIcu::MBtoWC(wstringEx& out, const stringEx& text)
    VN_THROWS(libicuExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  _Decode(out, text);
}

// Under m_lock.
void CTextLibIcu::_Decode(wstringEx& out, const stringEx& text) {
  if (text.empty()) {
    out.clear();
    return;
  }
  const ICU_API& api = *GetApi().pApi;
  int32_t n = DestSize("CTextLibIcu::MBtoWC", api.toUChars, m_pConv, text.data(), text.size());
  UnitBuf buf(size_t(n) + 1);
  ConvertInto("CTextLibIcu::MBtoWC", api.toUChars, m_pConv, buf.data(), n, text.data(), text.size());
  IMPL::OutBuf<wstringEx> ob(out, size_t(n));
  ob.Commit(DecodeUtf16(ob.At(), buf.data(), size_t(n), kBigEndianUnits, true));
  ob.Finish();
}

stringEx CTextLibIcu::WCtoMB(const wstringEx& text) VN_THROWS(libicuExp, std::bad_alloc) {
  stringEx r;
  WCtoMB(r, text);
  return r;
}

// Every character without a form gets its own mark, written in the
// initial shift state: ICU drops default-ignorables and writes its own
// substitution inside a shift (HZ's GB run), so the output is read back
// and what does not read back is marked alone (EncodeReadingBack). The
// mark is what ICU writes for a lone surrogate.
void CTextLibIcu::WCtoMB(stringEx& out, const wstringEx& text)
    VN_THROWS(libicuExp, std::bad_alloc) {
  WCtoMBExact(out, text, nullptr);
}

bool CTextLibIcu::WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad)
    VN_THROWS(libicuExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  if (text.empty()) {
    out.clear();
    return true;
  }
  const ICU_API& api = *GetApi().pApi;
  UConv cnv = m_pConv;
  // Through UTF-16: characters above U+FFFF as surrogate pairs, values
  // that are no character as U+FFFD. ICU starts and ends a conversion
  // outside the initial state of some encodings (HZ writes "~}" before its
  // first ASCII character and ends inside a GB run), so each piece goes
  // between two line ends, whose own bytes are then cut off: those of a
  // line end alone before it, and after it what a second line end adds.
  auto raw = [&](stringEx& bytes, const wstringEx& part, bool ends) {
    const size_t n = Utf16Units(part.data(), part.size(), true);
    UnitBuf buf(n + (ends ? 2 : 0));
    EncodeUtf16(buf.data() + (ends ? 1 : 0), part.data(), part.size(), kBigEndianUnits, true);
    if (ends) buf[0] = buf[n + 1] = UUnit('\n');
    IMPL::OutBuf<stringEx> ob(bytes, 0);
    AppendFromUnits(api, cnv, ob, buf.data(), buf.size());
    ob.Finish();
  };
  stringEx lead, tail;
  raw(lead, wstringEx(1, L'\n'), false);
  raw(tail, wstringEx(2, L'\n'), false);
  if (tail.size() > lead.size() && memcmp(tail.data(), lead.data(), lead.size()) == 0)
    tail.erase(0, lead.size());
  else
    tail = lead;
  auto endsWith = [](const stringEx& s, const stringEx& e) {
    return s.size() >= e.size() && memcmp(s.data() + s.size() - e.size(), e.data(), e.size()) == 0;
  };
  return IMPL::EncodeReadingBack(
      out, text, pFirstBad, wstringEx(1, wchar_t(0xD800)),
      [&](stringEx& piece, const wstringEx& part, std::vector<size_t>&) {
        raw(piece, part, true);
        if (endsWith(piece, tail)) piece.resize(piece.size() - tail.size());
        if (piece.size() >= lead.size() && memcmp(piece.data(), lead.data(), lead.size()) == 0)
          piece.erase(0, lead.size());
      },
      [&](wstringEx& back, const stringEx& piece) {
        _Decode(back, piece);
        return true;
      });
}

namespace {

void AppendFromUnits(const CTextLibIcu::ICU_API& api, UConv cnv, IMPL::OutBuf<stringEx>& ob,
                     const UUnit* src, size_t len) {
  if (!len) return;
  const int32_t n = DestSize("CTextLibIcu::WCtoMB", api.fromUChars, cnv, src, len);
  ob.Ensure(size_t(n) + 1);
  ConvertInto("CTextLibIcu::WCtoMB", api.fromUChars, cnv, ob.At(), n, src, len);
  ob.Commit(size_t(n));
}

}  // namespace

}  // namespace Vorn
