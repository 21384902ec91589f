// Converter over ICU's common library, opened at run time under its
// versioned symbol names: the library and its entry points, shared by all
// converters, and the converter itself.
#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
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
typedef const void* (*PfnNfdInstance)(UStatus* status);
typedef int32_t (*PfnGetDecomposition)(const void* norm, int32_t c, UUnit* dest, int32_t cap, UStatus* status);
typedef uint8_t (*PfnCombiningClass)(const void* norm, int32_t c);
typedef const char* (*PfnErrorName)(UStatus status);

// The head of ICU's arguments to a from-Unicode callback, as far as read.
struct FromUArgs {
  uint16_t size;
  int8_t flush;
  UConv converter;
  const UUnit* source;
};
typedef void (*PfnFromUCallback)(const void* ctx, FromUArgs* args, const UUnit* units, int32_t length,
                                 int32_t codePoint, int reason, UStatus* status);
typedef void (*PfnToUCallback)(const void* ctx, void* args, const char* bytes, int32_t length, int reason,
                               UStatus* status);
typedef void (*PfnSetFromUCallBack)(UConv cnv, PfnFromUCallback action, const void* ctx,
                                    PfnFromUCallback* oldAction, const void** oldCtx, UStatus* status);
typedef void (*PfnSetToUCallBack)(UConv cnv, PfnToUCallback action, const void* ctx, PfnToUCallback* oldAction,
                                  const void** oldCtx, UStatus* status);
typedef void (*PfnCbFromUWriteSub)(FromUArgs* args, int32_t offsetIndex, UStatus* status);

const UStatus kIllegalArgument = 1;       // U_ILLEGAL_ARGUMENT_ERROR
const UStatus kInvalidChar = 10;          // U_INVALID_CHAR_FOUND
const UStatus kTruncatedChar = 11;        // U_TRUNCATED_CHAR_FOUND
const UStatus kIllegalChar = 12;          // U_ILLEGAL_CHAR_FOUND
const UStatus kBufferOverflow = 15;       // U_BUFFER_OVERFLOW_ERROR
const UStatus kMemoryError = 7;           // U_MEMORY_ALLOCATION_ERROR
const int kLastFault = 2;                 // reasons up to UCNV_IRREGULAR; then reset, close, clone

}  // namespace

struct CTextLibIcu::ICU_API : IMPL::LoadedApi {
  ICU_API()
      : open(nullptr),
        toUChars(nullptr),
        fromUChars(nullptr),
        close(nullptr),
        errorName(nullptr),
        setFromUCallBack(nullptr),
        setToUCallBack(nullptr),
        writeSub(nullptr),
        toUSubstitute(nullptr),
        nfdInstance(nullptr),
        getDecomposition(nullptr),
        combiningClass(nullptr) {}

  PfnOpen open;
  PfnToUChars toUChars;
  PfnFromUChars fromUChars;
  PfnClose close;
  PfnErrorName errorName;
  PfnSetFromUCallBack setFromUCallBack;
  PfnSetToUCallBack setToUCallBack;
  PfnCbFromUWriteSub writeSub;
  PfnToUCallback toUSubstitute;
  // the normaliser, where the library has it (null otherwise)
  PfnNfdInstance nfdInstance;
  PfnGetDecomposition getDecomposition;
  PfnCombiningClass combiningClass;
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
    Resolve(api.setFromUCallBack, *api.pLoader, "ucnv_setFromUCallBack", suffix);
    Resolve(api.setToUCallBack, *api.pLoader, "ucnv_setToUCallBack", suffix);
    Resolve(api.writeSub, *api.pLoader, "ucnv_cbFromUWriteSub", suffix);
    Resolve(api.toUSubstitute, *api.pLoader, "UCNV_TO_U_CALLBACK_SUBSTITUTE", suffix);
    try {
      Resolve(api.nfdInstance, *api.pLoader, "unorm2_getNFDInstance", suffix);
      Resolve(api.getDecomposition, *api.pLoader, "unorm2_getDecomposition", suffix);
      Resolve(api.combiningClass, *api.pLoader, "unorm2_getCombiningClass", suffix);
    } catch (dlllExp&) {
      api.nfdInstance = nullptr;
    }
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

void MarkFromU(const void* ctx, FromUArgs* args, const UUnit*, int32_t length, int32_t, int reason,
               UStatus* status);
void MarkToU(const void* ctx, void* args, const char* bytes, int32_t length, int reason, UStatus* status);

// What a pass opens its converter by: the name, where the callbacks note
// what they substitute, and the slot of the conversion's own converter
// (null: the pass opens its own).
struct Opener {
  const stringEx& name;
  IMPL::IcuSeen& seen;
  UConv* pass;
};

// The converter of a pass, from the initial state. A conversion opens one
// (into its slot) for all its passes rather than one a pass: x11-compound-
// text's opening costs as much as thousands of characters. Each pass
// starts with a reset (the whole-string calls make one), which does not
// reach all of it: ICU 72's x11-compound-text keeps its state through a
// reset, one for both directions, and ucnv_clone of that converter shares
// what the original frees. So a letter written first, to scratch, brings
// it back to its initial set. Both directions substitute as ICU does,
// noting what they substitute.
class FreshConv {
 public:
  explicit FreshConv(const Opener& o) : m_owned(false) {
    const CTextLibIcu::ICU_API& api = *CTextLibIcu::GetApi().pApi;
    if (o.pass && *o.pass) {
      m_p = *o.pass;
      const UUnit letter = 'x';
      char scratch[32];
      UStatus st = 0;
      api.fromUChars(m_p, scratch, int32_t(sizeof(scratch)), &letter, 1, &st);
      o.seen.units.clear();
      return;
    }
    UStatus st = 0;
    m_p = api.open(o.name.c_str(), &st);
    if (!m_p) {
      if (st == kMemoryError) throw std::bad_alloc();
      ThrowConv("CTextLibIcu::CTextLibIcu", "failed init encoding convertion", st);
    }
    PfnFromUCallback oldFromU = nullptr;
    PfnToUCallback oldToU = nullptr;
    const void* oldCtx = nullptr;
    st = 0;
    api.setFromUCallBack(m_p, MarkFromU, &o.seen, &oldFromU, &oldCtx, &st);
    st = 0;
    api.setToUCallBack(m_p, MarkToU, &o.seen, &oldToU, &oldCtx, &st);
    if (o.pass) *o.pass = m_p;
    else m_owned = true;
  }
  ~FreshConv() {
    if (m_owned) CTextLibIcu::GetApi().pApi->close(m_p);
  }
  UConv get() const { return m_p; }

 private:
  FreshConv(const FreshConv&) = delete;
  FreshConv& operator=(const FreshConv&) = delete;
  UConv m_p;
  bool m_owned;
};

// One conversion, under the converter's lock: its passes share one
// converter, closed at the end; a conversion inside another shares the
// outer's.
class Conversion {
 public:
  explicit Conversion(UConv& slot) : m_slot(slot), m_outer(slot != nullptr) {}
  ~Conversion() {
    if (m_outer || !m_slot) return;
    CTextLibIcu::GetApi().pApi->close(m_slot);
    m_slot = nullptr;
  }

 private:
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  UConv& m_slot;
  const bool m_outer;
};

// The size of src's conversion (without terminator); lengths past ICU's
// int32 are refused before the call.
template <class Fn, class Src>
int32_t DestSize(const char* where, Fn fn, const Opener& cnv, const Src* src, size_t srcLen) {
  if (srcLen > size_t(INT32_MAX)) ThrowConv(where, "failed retrive dest size", kIllegalArgument);
  UStatus st = 0;
  const FreshConv fresh(cnv);
  int32_t n = fn(fresh.get(), nullptr, 0, src, int32_t(srcLen), &st);
  if (!Accepted(st, true) || n < 0) ThrowConv(where, "failed retrive dest size", st);
  return n;
}

// Converts src into dest, sized by DestSize (+1 for the terminator).
template <class Fn, class Dst, class Src>
void ConvertInto(const char* where, Fn fn, const Opener& cnv, Dst* dest, int32_t n, const Src* src,
                 size_t srcLen) {
  UStatus st = 0;
  const FreshConv fresh(cnv);
  fn(fresh.get(), dest, n + 1, src, int32_t(srcLen), &st);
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

// Appends the bytes of the units src[0, len) to ob; seen notes the marks
// of the pass that writes.
void AppendFromUnits(const CTextLibIcu::ICU_API& api, const Opener& cnv, IMPL::OutBuf<stringEx>& ob,
                     const UUnit* src, size_t len, IMPL::IcuSeen& seen);

// A character without a form is noted (ICU's default would skip a
// default-ignorable one unseen) and ICU's substitution keeps the run going.
void MarkFromU(const void* ctx, FromUArgs* args, const UUnit*, int32_t length, int32_t, int reason,
               UStatus* status) {
  if (reason > kLastFault) return;
  IMPL::IcuSeen& seen = *static_cast<IMPL::IcuSeen*>(const_cast<void*>(ctx));
  try {
    seen.units.push_back(int32_t(args->source - seen.base) - length);
  } catch (...) {
    seen.oom = true;
    *status = kMemoryError;
    return;
  }
  *status = 0;
  CTextLibIcu::GetApi().pApi->writeSub(args, 0, status);
}

// ICU's own substitution for bytes that do not decode, noted.
void MarkToU(const void* ctx, void* args, const char* bytes, int32_t length, int reason, UStatus* status) {
  if (reason <= kLastFault) static_cast<IMPL::IcuSeen*>(const_cast<void*>(ctx))->invalid = true;
  CTextLibIcu::GetApi().pApi->toUSubstitute(nullptr, args, bytes, length, reason, status);
}

// The encoding's substitution mark, where -force needs one.
uint16_t MarkOrThrow(uint16_t mark, const stringEx& encoding) {
  if (!mark)
    throw libicuExp(CExpMsg("CTextLibIcu::WCtoMB", "no substitution mark in the encoding")
                        .Add("encoding name", encoding)
                        .Str(),
                    kIcuErrNoMark);
  return mark;
}

}  // namespace

CTextLibIcu::CTextLibIcu(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc)
    : m_pConv(nullptr), m_pPass(nullptr), m_nMark(0xFFFF), m_nShift(2) {
  CCancelHold hold;
  __AddRef();
  try {
    ICU_API& api = *GetApi().pApi;
    UStatus st = 0;
    // ICU takes a C string: a borrowed name may run on, and one holding a
    // NUL would name the encoding before it
    if (!encoding.terminated_name(m_strEnc))
      throw libicuExp(CExpMsg("CTextLibIcu::CTextLibIcu", "failed init encoding convertion")
                          .Add("encoding name", encoding)
                          .Add("reason", "the name holds a NUL")
                          .Str(),
                      kIcuErrOpen);
    m_strEnc.make_own();
    m_pConv = api.open(m_strEnc.c_str(), &st);
    if (!m_pConv) {
      const char* served = IMPL::ServedAs(encoding);
      m_strEnc = served ? stringEx::attach(served) : WindowsName(EncToCP(encoding));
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

CTextLibIcu::CTextLibIcu(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc)
    : m_pConv(nullptr), m_pPass(nullptr), m_nMark(0xFFFF), m_nShift(2) {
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
  const Conversion conversion(m_pPass);
  _Decode(out, text);
}

// Under m_lock.
void CTextLibIcu::_Decode(wstringEx& out, const stringEx& text) {
  if (text.empty()) {
    out.clear();
    return;
  }
  const ICU_API& api = *GetApi().pApi;
  int32_t n = DestSize("CTextLibIcu::MBtoWC", api.toUChars, Opener{m_strEnc, m_seen, &m_pPass}, text.data(), text.size());
  UnitBuf buf(size_t(n) + 1);
  ConvertInto("CTextLibIcu::MBtoWC", api.toUChars, Opener{m_strEnc, m_seen, &m_pPass}, buf.data(), n, text.data(), text.size());
  IMPL::OutBuf<wstringEx> ob(out, size_t(n));
  ob.Commit(DecodeUtf16(ob.At(), buf.data(), size_t(n), kBigEndianUnits, true));
  ob.Finish();
}

stringEx CTextLibIcu::WCtoMB(const wstringEx& text) VN_THROWS(libicuExp, std::bad_alloc) {
  stringEx r;
  WCtoMB(r, text);
  return r;
}

void CTextLibIcu::WCtoMB(stringEx& out, const wstringEx& text)
    VN_THROWS(libicuExp, std::bad_alloc) {
  WCtoMBExact(out, text, nullptr);
}

// Under m_lock. The whole text in one run of ICU's encoder, through UTF-16:
// characters above U+FFFF as surrogate pairs; values that are no character
// (a surrogate, past U+10FFFF) and the characters in placed as the mark,
// which the encoder writes in the state it keeps. marks gets the index of
// each character written as the mark; refused, of each other character the
// encoder had no form for (ICU's substitution stands in its place).
void CTextLibIcu::_Encode(stringEx& out, const wstringEx& text, const std::vector<char>& placed,
                          std::vector<size_t>& marks, std::vector<size_t>& refused) {
  const size_t n = text.size();
  UnitBuf buf(Utf16Units(text.data(), n, true));
  marks.clear();
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = uint32_t(text[i]);
    if ((!placed.empty() && placed[i]) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      const uint16_t mark = MarkOrThrow(_Mark(), m_strEnc);
      buf[k++] = mark;
      marks.push_back(i);
    } else if (c < 0x10000) {
      buf[k++] = UUnit(c);
    } else {
      buf[k++] = UUnit(0xD7C0 + (c >> 10));
      buf[k++] = UUnit(0xDC00 | (c & 0x3FF));
    }
  }
  m_seen.base = buf.data();
  IMPL::OutBuf<stringEx> ob(out, 0);
  AppendFromUnits(*GetApi().pApi, Opener{m_strEnc, m_seen, &m_pPass}, ob, buf.data(), k, m_seen);
  ob.Finish();
  // unit indexes to character indexes
  refused.clear();
  size_t unit = 0, i = 0;
  for (int32_t u : m_seen.units) {
    for (; i < n && unit < size_t(u); ++i) unit += uint32_t(text[i]) >= 0x10000 && uint32_t(text[i]) <= 0x10FFFF ? 2 : 1;
    refused.push_back(i < n ? i : n - 1);
  }
}

// Under m_lock: the mark, a character that the encoder writes alone and
// that reads back alone: ICU's own substitution where it is one of these
// (U+FFFD for UTF-8, SUB for HZ), else the first of "?", SUB and U+FFFD
// (ibm-930's own is a double-byte one that no strict reader takes); 0 when
// there is none.
uint16_t CTextLibIcu::_Mark() {
  if (m_nMark != 0xFFFF) return m_nMark;
  const ICU_API& api = *GetApi().pApi;
  m_nMark = 0;
  stringEx bytes;
  wstringEx back;
  const UUnit lone = 0xDC00;
  {
    IMPL::OutBuf<stringEx> ob(bytes, 0);
    m_seen.base = &lone;
    AppendFromUnits(api, Opener{m_strEnc, m_seen, &m_pPass}, ob, &lone, 1, m_seen);
    ob.Finish();
  }
  _Decode(back, bytes);
  UUnit cands[] = {0, UUnit('?'), UUnit(0x1A), UUnit(0xFFFD)};
  if (back.size() == 1 && (back[0] == L'?' || back[0] == 0x1A || back[0] == 0xFFFD || back[0] == 0xFF1F))
    cands[0] = UUnit(back[0]);
  for (UUnit c : cands) {
    if (!c) continue;
    {
      IMPL::OutBuf<stringEx> ob(bytes, 0);
      m_seen.base = &c;
      AppendFromUnits(api, Opener{m_strEnc, m_seen, &m_pPass}, ob, &c, 1, m_seen);
      ob.Finish();
    }
    if (!m_seen.units.empty()) continue;
    m_seen.invalid = false;
    _Decode(back, bytes);
    if (!m_seen.invalid && back.size() == 1 && back[0] == wchar_t(c)) {
      m_nMark = c;
      break;
    }
  }
  return m_nMark;
}

// Exact when the whole output reads back as the text (a canonical
// equivalent counts). A character that ICU has no form for gets the mark,
// in a second run. Where the output still does not read back, the text is
// encoded in pieces that read back, each character that does not getting
// the mark, and then once more whole with those marks, so that the state
// the encoder keeps runs through (ISCII's script): that output is taken
// where it reads back.
bool CTextLibIcu::WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad)
    VN_THROWS(libicuExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const Conversion conversion(m_pPass);
  if (text.empty()) {
    out.clear();
    return true;
  }
  std::vector<char> placed;
  std::vector<size_t> refused;
  // a run whose refused characters get the mark in a second run
  auto encode = [&](stringEx& piece, const wstringEx& part, std::vector<size_t>& marks) {
    placed.clear();
    _Encode(piece, part, placed, marks, refused);
    if (refused.empty()) return;
    placed.assign(part.size(), 0);
    for (size_t i : refused) placed[i] = 1;
    _Encode(piece, part, placed, marks, refused);
  };
  auto decode = [&](wstringEx& back, const stringEx& bytes) {
    m_seen.invalid = false;
    _Decode(back, bytes);
    return !m_seen.invalid;
  };
  std::vector<size_t> marks;
  wstringEx back;
  encode(out, text, marks);
  size_t j = IMPL::FirstUnread(text, back, marks, decode(back, out));
  if (j == npos) {
    if (marks.empty()) return true;
    if (pFirstBad) *pFirstBad = marks[0];
    return false;
  }
  const uint16_t mark = MarkOrThrow(_Mark(), m_strEnc);
  size_t firstBad = npos;
  std::vector<size_t> marked;
  const bool exact = IMPL::EncodeReadingBack(out, text, &firstBad, wstringEx(1, wchar_t(mark)), j, encode, decode,
                                             &marked);
  if (!marked.empty()) {
    placed.assign(text.size(), 0);
    for (size_t i : marked) placed[i] = 1;
    stringEx whole;
    _Encode(whole, text, placed, marks, refused);
    if (refused.empty() && IMPL::FirstUnread(text, back, marks, decode(back, whole)) == npos) {
      out.swap(whole);
      firstBad = marks.empty() ? npos : marks[0];
    }
  }
  if (exact && firstBad == npos) return true;
  if (pFirstBad) *pFirstBad = firstBad;
  return false;
}

// Exact when the decoder met nothing it could not read and the text is
// judged by WrittenAsRead; with shift states, no character cut short by
// the end either.
bool CTextLibIcu::MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled)
    VN_THROWS(libicuExp, std::bad_alloc) {
  if (pRespelled) *pRespelled = npos;
  {
    CCancelHold hold;
    CAutoLock<FAST_PCLOCK> guard(m_lock);
    const Conversion conversion(m_pPass);
    m_seen.invalid = false;
    _Decode(out, text);
    if (m_seen.invalid) return false;
  }
  const wchar_t* p = out.data();
  for (const wchar_t* const end = p + out.size(); p < end; ++p)
    if ((uint32_t(*p) >= 0xD800 && uint32_t(*p) <= 0xDFFF) || uint32_t(*p) > 0x10FFFF) return false;
  stringEx again;
  const bool readsBack = WCtoMBExact(again, out, nullptr);
  if (again == text) return true;
  const bool shifts = ShiftStates();
  size_t respelled = npos;
  if (!IMPL::WrittenAsRead(text, again, readsBack, shifts, &respelled)) return false;
  if (!shifts) {
    if (pRespelled) *pRespelled = respelled;
    return true;
  }
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const Conversion conversion(m_pPass);
  return !IMPL::CutShortAtEnd(
      text, out, [&](const wstringEx& chars, stringEx& bytes) { return _EncodeAlone(chars, bytes); },
      [&](wstringEx& back, const stringEx& bytes) {
        m_seen.invalid = false;
        _Decode(back, bytes);
        return !m_seen.invalid;
      });
}

// Under m_lock: the bytes of text in one run, false where the encoder has
// no form for any of it.
bool CTextLibIcu::_EncodeAlone(const wstringEx& text, stringEx& out) {
  const std::vector<char> placed;
  std::vector<size_t> marks, refused;
  _Encode(out, text, placed, marks, refused);
  return marks.empty() && refused.empty();
}

// The sample written by ICU's encoder, alone and twice in a run.
bool CTextLibIcu::ShiftStates() VN_THROWS(libicuExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const Conversion conversion(m_pPass);
  if (m_nShift == 2)
    m_nShift = IMPL::HasShiftStates([&](const wstringEx& chars, stringEx& bytes) { return _EncodeAlone(chars, bytes); })
                   ? 1
                   : 0;
  return m_nShift == 1;
}

namespace {

// ICU's canonical decomposer, with a library reference of its own kept to
// the end of the process; null where ICU or its normaliser is not there.
// Memory running out is not remembered: the next call tries again.
const void* NfdInstance() {
  static const void* const s_nfd = []() -> const void* {
    try {
      CTextLibIcu::__AddRef();
    } catch (std::bad_alloc&) {
      throw;
    } catch (...) {
      return nullptr;
    }
    const CTextLibIcu::ICU_API& api = *CTextLibIcu::GetApi().pApi;
    if (!api.nfdInstance) return nullptr;
    UStatus st = 0;
    const void* nfd = api.nfdInstance(&st);
    if (st == kMemoryError) throw std::bad_alloc();
    return st > 0 ? nullptr : nfd;
  }();
  return s_nfd;
}

}  // namespace

void IMPL::AppendDecomposition(uint32_t c, std::vector<uint32_t>& chars, std::vector<uint8_t>& classes) {
  const void* nfd = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF) ? NfdInstance() : nullptr;
  if (!nfd) {
    chars.push_back(c);
    classes.push_back(0);
    return;
  }
  const CTextLibIcu::ICU_API& api = *CTextLibIcu::GetApi().pApi;
  UUnit buf[32];
  UStatus st = 0;
  const int32_t n = api.getDecomposition(nfd, int32_t(c), buf, int32_t(sizeof(buf) / sizeof(buf[0])), &st);
  if (n < 0 || st > 0) {
    chars.push_back(c);
    classes.push_back(api.combiningClass(nfd, int32_t(c)));
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    uint32_t d = buf[i];
    if (d >= 0xD800 && d <= 0xDBFF && i + 1 < n && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF)
      d = 0x10000 + ((d - 0xD800) << 10) + (buf[++i] - 0xDC00u);
    chars.push_back(d);
    classes.push_back(api.combiningClass(nfd, int32_t(d)));
  }
}

namespace {

void AppendFromUnits(const CTextLibIcu::ICU_API& api, const Opener& cnv, IMPL::OutBuf<stringEx>& ob,
                     const UUnit* src, size_t len, IMPL::IcuSeen& seen) {
  seen.units.clear();
  seen.oom = false;
  if (!len) return;
  const char* const where = "CTextLibIcu::WCtoMB";
  if (len > size_t(INT32_MAX)) ThrowConv(where, "failed retrive dest size", kIllegalArgument);
  // one pass into room for four bytes a unit, again with more where that
  // is short: ICU's size of a pass without room is not always the size of
  // the pass (x11-compound-text)
  size_t room = len * 4 + 16;
  for (;;) {
    if (room > size_t(INT32_MAX) - 1) room = size_t(INT32_MAX) - 1;
    ob.Ensure(room + 1);
    seen.units.clear();
    UStatus st = 0;
    const FreshConv fresh(cnv);
    const int32_t n = api.fromUChars(fresh.get(), ob.At(), int32_t(room), src, int32_t(len), &st);
    if (seen.oom) throw std::bad_alloc();
    if (st == kBufferOverflow && room < size_t(INT32_MAX) - 1) {
      room = std::max(size_t(n > 0 ? n : 0) + 16, room * 2);
      continue;
    }
    if (!Accepted(st, false) || n < 0) ThrowConv(where, "failed converting string", st);
    ob.Commit(size_t(n));
    return;
  }
}

}  // namespace

}  // namespace Vorn
