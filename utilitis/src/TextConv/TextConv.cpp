// Converter interface, locale converter, system locale and process-wide
// converters, the factory, per-thread converters and the helpers.
#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"

#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <new>
#include <typeinfo>

namespace Vorn {

// ---- plain conversion ----------------------------------------------------------------

TTextConv* TTextConv::CreateByCP(uint32_t) { return new TTextConv; }
TTextConv* TTextConv::CreateByEnc(const stringEx&) { return new TTextConv; }
TTextConv* TTextConv::Clone() { return new TTextConv; }

wstringEx TTextConv::MBtoWC(const stringEx& text) { return text.CastCopy(); }
void TTextConv::MBtoWC(wstringEx& out, const stringEx& text) { out.AssignCast(text); }
stringEx TTextConv::WCtoMB(const wstringEx& text) { return text.CastCopy(); }
void TTextConv::WCtoMB(stringEx& out, const wstringEx& text) { out.AssignCast(text); }

bool TTextConv::MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled) {
  if (pRespelled) *pRespelled = npos;
  MBtoWC(out, text);
  // widening then cutting to the low byte gives every byte back
  if (IsPlainConv(this)) return true;
  return EncodesBack(out, text);
}

bool TTextConv::ShiftStates() { return false; }

const uint32_t IMPL::kShiftSample[] = {
    'a',    0xE9,   0x100,  0x3B1,  0x416,  0x561,  0x5D0,  0x636,  0x915,  0x995,  0xB95,
    0xC15,  0xE01,  0x20AC, 0x263A, 0x3042, 0x30A2, 0x3131, 0x4E02, 0x4E2D, 0xD55C, 0xFF21,
    0x20000};
const size_t IMPL::kShiftSampleSize = sizeof(IMPL::kShiftSample) / sizeof(IMPL::kShiftSample[0]);

bool TTextConv::WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad) {
  WCtoMB(out, text);
  wstringEx back;
  MBtoWC(back, out);
  const size_t n = text.size() < back.size() ? text.size() : back.size();
  size_t i = 0;
  while (i < n && back[i] == text[i]) ++i;
  if (i == text.size() && back.size() == text.size()) return true;
  if (pFirstBad) *pFirstBad = i < text.size() ? i : text.size() - 1;
  return false;
}

bool TTextConv::EncodesBack(const wstringEx& text, const stringEx& bytes) {
  stringEx back;
  WCtoMB(back, text);
  return back.size() == bytes.size() && (bytes.empty() || memcmp(back.data(), bytes.data(), bytes.size()) == 0);
}

bool TTextConv::IsPlainConv(const TTextConv* conv) VN_NOTHROW {
  return conv && typeid(*conv) == typeid(TTextConv);
}

// ---- locale converter ------------------------------------------------------------------
namespace {

// Through mbrtowc and wcrtomb in the LC_CTYPE locale in force at each call;
// "?" for what does not convert. Keeps nothing between calls.
class CIsoSysDefConv : public TTextConv {
 public:
  CIsoSysDefConv() {}
  ~CIsoSysDefConv() VN_DTOR_THROWS {}

  TTextConv* Clone() { return new CIsoSysDefConv; }

  wstringEx MBtoWC(const stringEx& text) {
    wstringEx r;
    MBtoWC(r, text);
    return r;
  }

  // Stops after a NUL character. The state goes back to the initial one
  // after every failed or incomplete sequence, so that the bytes after it
  // never complete a character that is not in the input.
  void MBtoWC(wstringEx& out, const stringEx& text) { _Decode(out, text); }

  // A failed sequence, or bytes after a NUL, is not exact.
  bool MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled) {
    if (pRespelled) *pRespelled = npos;
    if (!_Decode(out, text)) return false;
    return EncodesBack(out, text);
  }

  stringEx WCtoMB(const wstringEx& text) {
    stringEx r;
    WCtoMB(r, text);
    return r;
  }

  void WCtoMB(stringEx& out, const wstringEx& text) { _Encode(out, text, nullptr); }

  bool WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad) {
    size_t bad = npos;
    _Encode(out, text, &bad);
    if (bad == npos) return true;
    if (pFirstBad) *pFirstBad = bad;
    return false;
  }

 private:
  // "?" for what has no form; *pFirstBad (when given) gets the index of
  // the first such character, when there is one.
  void _Encode(stringEx& out, const wstringEx& text, size_t* pFirstBad) {
    IMPL::OutBuf<stringEx> ob(out, text.size() + MB_LEN_MAX);
    mbstate_t st;
    memset(&st, 0, sizeof(st));
    const wchar_t* p = text.data();
    for (size_t i = 0, n = text.size(); i < n; ++i) {
      ob.Ensure(MB_LEN_MAX);
      // nothing past U+10FFFF is a character, whatever long form the
      // locale's codec would write for it
      size_t r = uint32_t(p[i]) > 0x10FFFF ? size_t(-1) : wcrtomb(ob.At(), p[i], &st);
      if (r == 0 || r == size_t(-1)) {
        *ob.At() = '?';
        ob.Commit(1);
        memset(&st, 0, sizeof(st));
        if (pFirstBad && *pFirstBad == npos) *pFirstBad = i;
      } else {
        ob.Commit(r);
      }
    }
    ob.Finish();
  }

  // False when a sequence failed or bytes followed a NUL.
  bool _Decode(wstringEx& out, const stringEx& text) {
    bool exact = true;
    IMPL::OutBuf<wstringEx> ob(out, text.size());
    mbstate_t st;
    memset(&st, 0, sizeof(st));
    const char* p = text.data();
    size_t left = text.size();
    while (left) {
      wchar_t wc = 0;
      size_t r = mbrtowc(&wc, p, left, &st);
      if (r != size_t(-2) && uint32_t(wc) > 0x10FFFF) r = size_t(-1);
      if (r == 0) {
        ob.Put(L'\0');
        if (left > 1) exact = false;
        break;
      }
      if (r == size_t(-1) || r == size_t(-2)) {
        ob.Put(L'?');
        exact = false;
        memset(&st, 0, sizeof(st));
        ++p;
        --left;
        continue;
      }
      ob.Put(wc);
      p += r;
      left -= r;
    }
    ob.Finish();
    return exact;
  }
};

// Shared last-resort converters, never destroyed: lent by the per-thread
// operations after a failure, with nobody to release them.
template <class C>
TTextConv* Immortal() {
  alignas(C) static unsigned char s_mem[sizeof(C)];
  static TTextConv* s_p = new (s_mem) C;
  return s_p;
}

}  // namespace

namespace IMPL {
TTextConv* NewLocaleConv() { return new CIsoSysDefConv; }
bool IsLocaleConv(const TTextConv* conv) VN_NOTHROW {
  return conv && typeid(*conv) == typeid(CIsoSysDefConv);
}
}  // namespace IMPL

// ---- system locale ------------------------------------------------------------------------
namespace {

bool IsBlank(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

stringEx Trimmed(const char* p, size_t n) {
  while (n && IsBlank(*p)) ++p, --n;
  while (n && IsBlank(p[n - 1])) --n;
  return stringEx(p, n);
}

// "de_DE.ISO8859-1@euro" -> "de_DE"
stringEx LangOf(const char* value) {
  if (!value) return stringEx();
  size_t n = strcspn(value, "@");
  n = std::min(n, strcspn(value, "."));
  return Trimmed(value, n);
}

// The order in which the C library gives the variables precedence.
stringEx DetectSysLang() {
  try {
    static const char* const kVars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* v : kVars) {
      stringEx lang = LangOf(getenv(v));
      if (!lang.empty()) return lang;
    }
  } catch (...) {
  }
  return stringEx("en_US");
}

// The codeset of the environment's LC_CTYPE locale, read from a locale
// object of its own so that no thread sees the process locale change; when
// the environment names no valid locale, the codeset of the locale in force.
stringEx DetectSysDefEnc() {
  try {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (loc) {
      const char* cs = nl_langinfo_l(CODESET, loc);
      stringEx r = cs ? Trimmed(cs, strlen(cs)) : stringEx();
      freelocale(loc);
      return r;
    }
    const char* cs = nl_langinfo(CODESET);
    return cs ? Trimmed(cs, strlen(cs)) : stringEx();
  } catch (...) {
  }
  return stringEx("ASCII");
}

// Builds a cached value once, under the library-wide lock.
// The services that wait on library locks declare that they throw nothing:
// a thread cancellation is held off while they run (CCancelHold) and acted
// on after they have returned.
template <class T, class F>
T* CachedOnce(IMPL::LazyOwned<T>& holder, F build) {
  T* p = holder.Get();
  if (p) return p;
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
  p = holder.Get();
  if (!p) {
    p = build();
    holder.Publish(p);
  }
  return p;
}

// 0 unknown, 1 UTF-8, 2 not UTF-8
uint32_t s_nUtf8Flag = 0;
// 0 unknown, else the code page + 1 (a "CP0" system encoding has 0)
uint64_t s_nSysCP = 0;

uint32_t CheckSysDefUtf8() VN_NOTHROW {
  uint32_t f = __atomic_load_n(&s_nUtf8Flag, __ATOMIC_ACQUIRE);
  if (f) return f;
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
  f = s_nUtf8Flag;
  if (!f) {
    f = 2;
    try {
      if (IMPL::EqualsEncName(TTextConv::GetSysDefEnc(), "UTF-8")) f = 1;
    } catch (...) {
    }
    __atomic_store_n(&s_nUtf8Flag, f, __ATOMIC_RELEASE);
  }
  return f;
}

// iconv, then ICU, then the given last resort; memory running out is
// passed on rather than taken for a back-end that cannot serve.
TTextConv* OpenBackEnd(const stringEx& enc, TTextConv* (*lastResort)()) {
  try {
    return new CTextLibIConv(enc);
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  try {
    return new CTextLibIcu(enc);
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  return lastResort();
}

TTextConv* NewLocale() { return new CIsoSysDefConv; }
TTextConv* NewPlain() { return new TTextConv; }
TTextConv* NewUtf8LastResort() {
  return CheckSysDefUtf8() == 1 ? NewLocale() : NewPlain();
}

// A copy of a process-wide converter; a copy that fails for another reason
// than memory gives a new last resort instead.
CRefPtr<TTextConv> CloneOr(TTextConv* conv, TTextConv* (*lastResort)()) {
  try {
    return CRefPtr<TTextConv>(conv->Clone());
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  return CRefPtr<TTextConv>(lastResort());
}

}  // namespace

// Memory running out on first use gives the fallback for this call only;
// a later call builds the value again.
stringEx TTextConv::GetSysLang() VN_NOTHROW {
  static IMPL::LazyOwned<stringEx> s_lang;
  try {
    return *CachedOnce(s_lang, [] { return new stringEx(DetectSysLang()); });
  } catch (...) {
  }
  return stringEx();
}

stringEx TTextConv::GetSysDefEnc() VN_NOTHROW {
  static IMPL::LazyOwned<stringEx> s_enc;
  try {
    return *CachedOnce(s_enc, [] { return new stringEx(DetectSysDefEnc()); });
  } catch (...) {
  }
  return stringEx();
}

bool TTextConv::IsSysDefUtf8() VN_NOTHROW { return CheckSysDefUtf8() == 1; }

uint32_t TTextConv::GetSysDefCP() VN_NOTHROW {
  uint64_t v = __atomic_load_n(&s_nSysCP, __ATOMIC_ACQUIRE);
  if (v) return uint32_t(v - 1);
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
  v = s_nSysCP;
  if (!v) {
    uint32_t cp = 20127;
    try {
      cp = EncToCP(GetSysDefEnc());
    } catch (std::bad_alloc&) {
      return cp;  // not kept: a later call looks again
    } catch (...) {
    }
    v = uint64_t(cp) + 1;
    __atomic_store_n(&s_nSysCP, v, __ATOMIC_RELEASE);
  }
  return uint32_t(v - 1);
}

namespace {

// The process-wide converters' copies; memory running out is passed on,
// and nothing half made is kept.
CRefPtr<TTextConv> SysDefConv() {
  static IMPL::LazyOwned<TTextConv> s_conv;
  TTextConv* conv =
      CachedOnce(s_conv, [] { return OpenBackEnd(TTextConv::GetSysDefEnc(), &NewLocale); });
  return CloneOr(conv, &NewLocale);
}

CRefPtr<TTextConv> Utf8Conv() {
  static IMPL::LazyOwned<TTextConv> s_conv;
  TTextConv* conv = CachedOnce(s_conv, [] { return OpenBackEnd(stringEx("UTF-8"), &NewUtf8LastResort); });
  return CloneOr(conv, &NewPlain);
}

}  // namespace

CRefPtr<TTextConv> TTextConv::GetSysDefConv() VN_NOTHROW {
  CCancelHold hold;
  try {
    return SysDefConv();
  } catch (...) {
  }
  return CRefPtr<TTextConv>(NewLocale());
}

CRefPtr<TTextConv> TTextConv::GetUtf8Conv() VN_NOTHROW {
  CCancelHold hold;
  try {
    return Utf8Conv();
  } catch (...) {
  }
  return CRefPtr<TTextConv>(NewPlain());
}

// ---- factory -------------------------------------------------------------------------------
namespace {

template <class C, class A>
bool TryOpen(CRefPtr<TTextConv>& out, const A& arg) {
  try {
    out = CRefPtr<TTextConv>(new C(arg));
    return true;
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  return false;
}

CRefPtr<TTextConv> CreateConv(uint32_t codePage, const stringEx& encoding) {
  if (codePage == TTextConv::GetSysDefCP()) return SysDefConv();
  if (IMPL::CompareEncName(encoding, TTextConv::GetSysDefEnc()) == 0) return SysDefConv();
  if (codePage == 65001) return Utf8Conv();
  if (IMPL::EqualsEncName(encoding, "UTF-8")) return Utf8Conv();
  CRefPtr<TTextConv> r;
  if (!encoding.empty() && TryOpen<CTextLibIConv>(r, encoding)) return r;
  if (codePage && TryOpen<CTextLibIConv>(r, codePage)) return r;
  if (!encoding.empty() && TryOpen<CTextLibIcu>(r, encoding)) return r;
  if (codePage && TryOpen<CTextLibIcu>(r, codePage)) return r;
  return CRefPtr<TTextConv>(new TTextConv);
}

}  // namespace

CRefPtr<TTextConv> TTextConv::Create(uint32_t codePage, const stringEx& encoding,
                                     bool* pbLastResort) VN_THROWS(std::bad_alloc) {
  CCancelHold hold;
  CRefPtr<TTextConv> r = CreateConv(codePage, encoding);
  if (pbLastResort) *pbLastResort = IsPlainConv(r.get());
  return r;
}

// ---- per-thread converters --------------------------------------------------------------------
namespace {

struct ThreadConvSlot {
  CRefPtr<TTextConv> pSys;
  CRefPtr<TTextConv> pUtf8;
};

ThreadConvSlot* ThreadPair(bool make) {
  CTlsSlot* key = TTextConv::GetThreadConvKey();
  ThreadConvSlot* pair = static_cast<ThreadConvSlot*>(key->GetValue());
  if (!pair && make) {
    pair = new ThreadConvSlot;
    try {
      key->SetValue(pair);
    } catch (...) {
      delete pair;
      throw;
    }
  }
  return pair;
}

// The thread's converter in own; on a UTF-8 system the other field's
// converter serves both.
TTextConv* ThreadConv(CRefPtr<TTextConv> ThreadConvSlot::*own, CRefPtr<TTextConv> ThreadConvSlot::*other,
                      CRefPtr<TTextConv> (*make)()) {
  ThreadConvSlot* pair = ThreadPair(true);
  if (!(pair->*own)) {
    if (TTextConv::IsSysDefUtf8() && (pair->*other))
      pair->*own = pair->*other;
    else
      pair->*own = make();
  }
  return (pair->*own).get();
}

}  // namespace

CTlsSlot* TTextConv::GetThreadConvKey() {
  static IMPL::LazyOwned<CTlsSlot> s_key;
  return CachedOnce(s_key, [] { return new CTlsSlot; });
}

TTextConv* TTextConv::GetThreadSysDefConv() VN_NOTHROW {
  CCancelHold hold;
  try {
    TTextConv* c = ThreadConv(&ThreadConvSlot::pSys, &ThreadConvSlot::pUtf8, &GetSysDefConv);
    if (c) return c;
  } catch (...) {
  }
  return Immortal<CIsoSysDefConv>();
}

TTextConv* TTextConv::GetThreadUtf8Conv() VN_NOTHROW {
  CCancelHold hold;
  try {
    TTextConv* c = ThreadConv(&ThreadConvSlot::pUtf8, &ThreadConvSlot::pSys, &GetUtf8Conv);
    if (c) return c;
  } catch (...) {
  }
  return Immortal<TTextConv>();
}

void TTextConv::ReleaseThreadConv() VN_NOTHROW {
  CCancelHold hold;
  CTlsSlot* key = nullptr;
  ThreadConvSlot* pair = nullptr;
  try {
    key = GetThreadConvKey();
    pair = static_cast<ThreadConvSlot*>(key->GetValue());
  } catch (...) {
    return;
  }
  if (!pair) return;
  try {
    key->SetValue(nullptr);
  } catch (...) {
  }
  try {
    pair->pSys.reset();
  } catch (...) {
  }
  try {
    pair->pUtf8.reset();
  } catch (...) {
  }
  try {
    delete pair;
  } catch (...) {
  }
}

namespace {

// Registers the converters' release with the threads at start-up, before any
// thread can have converters to give back.
struct CConvReleaserInit {
  CConvReleaserInit() {
    CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
    IMPL::ThreadReleasers r = IMPL::GetThreadCacheReleasers();
    r.converters = &TTextConv::ReleaseThreadConv;
    IMPL::SetThreadCacheReleasers(r);
  }
} s_convReleaserInit;

}  // namespace

// ---- helpers -------------------------------------------------------------------------------------
namespace {

struct ToSys {
  static TTextConv* Conv() VN_NOTHROW { return TTextConv::GetThreadSysDefConv(); }
};
struct ToUtf8 {
  static TTextConv* Conv() VN_NOTHROW { return TTextConv::GetThreadUtf8Conv(); }
};

// A unit that plain widening makes of a byte: ASCII, or a byte above 0x7F
// sign-extended (past U+10FFFF, so no character).
bool IsByteUnit(wchar_t u) { return uint32_t(u) < 0x80 || uint32_t(u) >= 0xFFFFFF80u; }

// The units between two byte units, with the converter: each character
// gets its form, or the converter's one mark. The plain converter knows no
// form, and a converter that fails gives none: "?" for each unit.
void NarrowRun(TTextConv* conv, stringEx& out, const wstringEx& text, size_t from, size_t to) {
  if (!TTextConv::IsPlainConv(conv)) {
    try {
      stringEx piece;
      conv->WCtoMBExact(piece, text.substr(from, to - from), nullptr);
      out += piece;
      return;
    } catch (...) {
    }
  }
  out.append(to - from, '?');
}

// Unit by unit, for a text that does not convert whole exactly: a byte
// unit gets its byte back, so that a text Decode widened plainly comes back
// as its bytes; every other unit goes to the converter, in runs, and one
// without a form becomes a mark, never the low byte another character owns.
// False when it did not convert whole.
template <class Which>
bool Encode(stringEx& out, const wstringEx& text) VN_NOTHROW {
  CCancelHold hold;
  TTextConv* conv = Which::Conv();
  try {
    if (conv->WCtoMBExact(out, text, nullptr)) return true;
  } catch (...) {
  }
  stringEx r;
  r.reserve(text.size());
  for (size_t i = 0, n = text.size(); i < n;) {
    if (IsByteUnit(text[i])) {
      r.append(1, char(text[i++]));
      continue;
    }
    size_t j = i + 1;
    while (j < n && !IsByteUnit(text[j])) ++j;
    NarrowRun(conv, r, text, i, j);
    i = j;
  }
  out.swap(r);
  return false;
}

// Every byte gives a unit: a text that does not decode exactly (a byte
// the converter would drop or replace), or that would be written back as
// other bytes, is widened plainly, whole, so that Encode gives it back.
// False when it widened plainly.
template <class Which>
bool Decode(wstringEx& out, const stringEx& text) VN_NOTHROW {
  CCancelHold hold;
  try {
    size_t respelled = npos;
    if (Which::Conv()->MBtoWCExact(out, text, &respelled) && respelled == npos) return true;
  } catch (...) {
  }
  out.AssignCast(text);
  return false;
}

// Decode with From and encode with To, each step exact: what does not
// convert both ways unchanged is not taken.
template <class From, class To>
bool ConvertsExactly(stringEx& out, const stringEx& text, wstringEx& scratch) {
  return From::Conv()->MBtoWCExact(scratch, text) && To::Conv()->WCtoMBExact(out, scratch, nullptr);
}

// Decode with From, encode with To; a copy on a UTF-8 system and when the
// text does not convert exactly (the C locale's bytes above 0x7F, a
// character the target lacks) or anything fails, so no byte is lost.
template <class From, class To>
void Recode(stringEx& out, const stringEx& text, wstringEx& scratch) VN_NOTHROW {
  if (TTextConv::IsSysDefUtf8()) {
    out = text;
    return;
  }
  CCancelHold hold;
  try {
    if (&out == &text) {
      stringEx r;
      if (ConvertsExactly<From, To>(r, text, scratch)) {
        out = r;
        return;
      }
    } else if (ConvertsExactly<From, To>(out, text, scratch)) {
      return;
    }
  } catch (...) {
  }
  out = text;
}

}  // namespace

void MBToSys(stringEx& out, const stringEx& text) VN_NOTHROW { out = text; }
stringEx MBToSys(const stringEx& text) VN_NOTHROW { return text; }

void WCToSys(stringEx& out, const wstringEx& text) VN_NOTHROW { Encode<ToSys>(out, text); }
stringEx WCToSys(const wstringEx& text) VN_NOTHROW {
  stringEx r;
  Encode<ToSys>(r, text);
  return r;
}

void SysToWC(wstringEx& out, const stringEx& text) VN_NOTHROW { Decode<ToSys>(out, text); }
wstringEx SysToWC(const stringEx& text) VN_NOTHROW {
  wstringEx r;
  Decode<ToSys>(r, text);
  return r;
}

void WCToUtf8(stringEx& out, const wstringEx& text) VN_NOTHROW { Encode<ToUtf8>(out, text); }
stringEx WCToUtf8(const wstringEx& text) VN_NOTHROW {
  stringEx r;
  Encode<ToUtf8>(r, text);
  return r;
}

void Utf8ToWC(wstringEx& out, const stringEx& text) VN_NOTHROW { Decode<ToUtf8>(out, text); }
wstringEx Utf8ToWC(const stringEx& text) VN_NOTHROW {
  wstringEx r;
  Decode<ToUtf8>(r, text);
  return r;
}

namespace IMPL {
bool WCToSysConverted(stringEx& out, const wstringEx& text) VN_NOTHROW {
  return Encode<ToSys>(out, text);
}
bool SysToWCConverted(wstringEx& out, const stringEx& text) VN_NOTHROW {
  return Decode<ToSys>(out, text);
}
}  // namespace IMPL

void Utf8ToSys(stringEx& out, const stringEx& text, wstringEx& scratch) VN_NOTHROW {
  Recode<ToUtf8, ToSys>(out, text, scratch);
}
void Utf8ToSys(stringEx& out, const stringEx& text) VN_NOTHROW {
  wstringEx scratch;
  Recode<ToUtf8, ToSys>(out, text, scratch);
}
stringEx Utf8ToSys(const stringEx& text) VN_NOTHROW {
  stringEx r;
  Utf8ToSys(r, text);
  return r;
}

void SysToUtf8(stringEx& out, const stringEx& text, wstringEx& scratch) VN_NOTHROW {
  Recode<ToSys, ToUtf8>(out, text, scratch);
}
void SysToUtf8(stringEx& out, const stringEx& text) VN_NOTHROW {
  wstringEx scratch;
  Recode<ToSys, ToUtf8>(out, text, scratch);
}
stringEx SysToUtf8(const stringEx& text) VN_NOTHROW {
  stringEx r;
  SysToUtf8(r, text);
  return r;
}

// ---- API lock of the back-ends --------------------------------------------------------------------
namespace IMPL {

void MakeApiLock(ApiLockHolder& h) {
  if (__atomic_load_n(&h.pLock, __ATOMIC_ACQUIRE)) return;
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(g_lockGlobalInit());
  if (h.pLock) return;
  uint64_t* count = new uint64_t(1);
  FAST_PCLOCK* lock;
  try {
    lock = new FAST_PCLOCK;
  } catch (...) {
    delete count;
    throw;
  }
  h.pCount = count;
  __atomic_store_n(&h.pLock, lock, __ATOMIC_RELEASE);
}

void AddApiLockRef(ApiLockHolder& h) VN_NOTHROW { __atomic_add_fetch(h.pCount, 1, __ATOMIC_SEQ_CST); }

void ReleaseApiLockRef(ApiLockHolder& h) {
  if (!h.pCount || __atomic_sub_fetch(h.pCount, 1, __ATOMIC_SEQ_CST) != 0) return;
  FAST_PCLOCK* lock = h.pLock;
  delete h.pCount;
  h.pCount = nullptr;
  __atomic_store_n(&h.pLock, static_cast<FAST_PCLOCK*>(nullptr), __ATOMIC_RELEASE);
  delete lock;
}

}  // namespace IMPL

}  // namespace Vorn
