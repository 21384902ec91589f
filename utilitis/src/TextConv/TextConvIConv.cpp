// Converter over iconv, opened at run time: the library and its entry
// points, shared by all converters, and the converter itself.
#include "TextConv/TextConv.h"

#include <errno.h>

namespace Vorn {

namespace {

// The roles of iconv_open, iconv and iconv_close; declared here so that no
// particular iconv header (nor its const-ness of the input) is needed.
typedef void* IConvDesc;
typedef IConvDesc (*PfnIConvOpen)(const char* toCode, const char* fromCode);
typedef size_t (*PfnIConv)(IConvDesc cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
typedef int (*PfnIConvClose)(IConvDesc cd);

const IConvDesc kNoDesc = reinterpret_cast<IConvDesc>(-1);

}  // namespace

struct CTextLibIConv::ICONV_API {
  ICONV_API() : pLoader(nullptr), open(nullptr), convert(nullptr), close(nullptr) {}
  ~ICONV_API() VN_DTOR_THROWS { SetLoader(nullptr); }
  // Replaces the loader; the old one closes its library.
  void SetLoader(CDllLoader* l) {
    CDllLoader* old = pLoader;
    pLoader = l;
    if (old != l) delete old;
  }

  CDllLoader* pLoader;
  PfnIConvOpen open;
  PfnIConv convert;
  PfnIConvClose close;
};

// The configured path, then iconv.so / libiconv.so, then the program's own
// symbols (where the C library's iconv is found).
CDllLoader* CreateIConvLoader(const stringEx& path) {
  if (!path.empty()) {
    try {
      return new CDllLoader(path, stringEx(), stringEx());
    } catch (...) {
    }
  }
  try {
    return new CDllLoader(stringEx("iconv"), stringEx(), stringEx("so"));
  } catch (...) {
  }
  return new CDllLoader(stringEx(), stringEx(), stringEx("so"));
}

namespace {

void LoadEntryPoints(CTextLibIConv::ICONV_API& api, const stringEx& path) {
  api.SetLoader(CreateIConvLoader(path));
  try {
    api.open = reinterpret_cast<PfnIConvOpen>(api.pLoader->GetProc("libiconv_open"));
    api.convert = reinterpret_cast<PfnIConv>(api.pLoader->GetProc("libiconv"));
    api.close = reinterpret_cast<PfnIConvClose>(api.pLoader->GetProc("libiconv_close"));
  } catch (dlllExp& e) {
    if (e.m_nCode != 3) throw;
    api.open = reinterpret_cast<PfnIConvOpen>(api.pLoader->GetProc("iconv_open"));
    api.convert = reinterpret_cast<PfnIConv>(api.pLoader->GetProc("iconv"));
    api.close = reinterpret_cast<PfnIConvClose>(api.pLoader->GetProc("iconv_close"));
  }
}

void DropLoader(CTextLibIConv::ICONV_API& api) VN_NOTHROW {
  try {
    api.SetLoader(nullptr);
  } catch (...) {
  }
}

}  // namespace

// The holders keep their own reference to the end of the process: the
// library, once loaded, stays loaded, and converters released during exit
// still find their lock and entry points.
CTextLibIConv::ApiHolder& CTextLibIConv::GetApi() VN_NOTHROW {
  static ApiHolder s_holder = {nullptr, nullptr};
  return s_holder;
}

CTextLibIConv::ApiLockHolder& CTextLibIConv::GetApiLock() {
  static ApiLockHolder s_holder = {nullptr, nullptr};
  IMPL::MakeApiLock(s_holder);
  return s_holder;
}

stringEx& CTextLibIConv::GetLibPath() VN_NOTHROW {
  static stringEx s_path;
  return s_path;
}

void CTextLibIConv::SetLibPath(const stringEx& path) {
  ApiLockHolder& lh = GetApiLock();
  CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
  GetLibPath() = path;
}

void CTextLibIConv::__AddRef() VN_THROWS(libiconvExp) {
  ApiLockHolder* lh;
  try {
    lh = &GetApiLock();
  } catch (...) {
    throw libiconvExp(CExpMsg("CTextLibIConv::__AddRef", "unknwon error").Str(), 3);
  }
  CAutoLock<FAST_PCLOCK> guard(*lh->pLock);
  ApiHolder& h = GetApi();
  try {
    if (!h.pApi) {
      ICONV_API* api = new ICONV_API;
      try {
        h.pCount = new uint64_t(1);
      } catch (...) {
        delete api;
        throw;
      }
      h.pApi = api;
    }
    if (!h.pApi->pLoader) LoadEntryPoints(*h.pApi, GetLibPath());
  } catch (dlllExp& e) {
    if (h.pApi) DropLoader(*h.pApi);
    throw libiconvExp(CExpMsg("CTextLibIConv::__AddRef",
                              e.m_nCode == 1 ? "failed load dynamic library" : "failed locate iconv api")
                          .Nested(e)
                          .Str(),
                      3);
  } catch (...) {
    if (h.pApi) DropLoader(*h.pApi);
    throw libiconvExp(CExpMsg("CTextLibIConv::__AddRef", "unknwon error").Str(), 3);
  }
  IMPL::AddApiLockRef(*lh);
  ++*h.pCount;
}

void CTextLibIConv::__Release() {
  ApiLockHolder& lh = GetApiLock();
  ICONV_API* dead = nullptr;
  {
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    ApiHolder& h = GetApi();
    if (h.pCount && --*h.pCount == 0) {
      dead = h.pApi;
      delete h.pCount;
      h.pCount = nullptr;
      h.pApi = nullptr;
    }
  }
  // closing the library may fail; the lock's count is dropped all the same
  try {
    delete dead;
  } catch (...) {
    IMPL::ReleaseApiLockRef(lh);
    throw;
  }
  IMPL::ReleaseApiLockRef(lh);
}

bool CTextLibIConv::IsLibLoadable() VN_NOTHROW {
  try {
    ApiLockHolder& lh = GetApiLock();
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    ApiHolder& h = GetApi();
    if (h.pApi && h.pApi->pLoader) return true;
    delete CreateIConvLoader(GetLibPath());
    return true;
  } catch (...) {
  }
  return false;
}

// ---- the converter ---------------------------------------------------------------------------
namespace {

const char kWide[] = "UCS-4LE";
const char kWideIgnore[] = "UCS-4LE//IGNORE";

stringEx CPName(uint32_t cp) {
  char buf[16];
  snprintf(buf, sizeof(buf), "CP%u", cp);
  return stringEx(buf);
}

[[noreturn]] void ThrowInit(const stringEx& detail, const uint32_t* codePage) {
  CExpMsg m("CTextLibIConv::CTextLibIConv", "failed init encoding convertion");
  if (codePage) m.AddU("code page", *codePage);
  throw libiconvExp(m.Add("encoding name", detail).Str(), 3);
}

// One conversion run over a whole text. Unit sizes: In of the input, Out of
// the output. Input at which the library makes no progress becomes one "?";
// glibc's //IGNORE skips bad input inside a call and then reports EILSEQ,
// which counts as progress when anything was produced. A run that ends an
// encoding flushes the descriptor, so stateful encodings are closed.
template <class OutS, class InS>
void RunIConv(PfnIConv convert, IConvDesc cd, OutS& out, const InS& in, size_t room, bool flush) {
  typedef typename OutS::value_type OU;
  typedef typename InS::value_type IU;
  const size_t kMinRoom = 16;
  IMPL::OutBuf<OutS> ob(out, room);
  if (in.empty()) {
    ob.Finish();
    return;
  }
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = reinterpret_cast<char*>(const_cast<IU*>(in.data()));
  size_t il = in.size() * sizeof(IU);
  while (il) {
    ob.Ensure(kMinRoom);
    char* op = reinterpret_cast<char*>(ob.At());
    size_t cap = ob.Room() * sizeof(OU);
    size_t ol = cap;
    size_t r = convert(cd, &ip, &il, &op, &ol);
    int err = errno;
    size_t made = (cap - ol) / sizeof(OU);
    ob.Commit(made);
    if (r != size_t(-1) || made) continue;
    if (err == E2BIG) {
      ob.Ensure(ob.Room() + kMinRoom);
      continue;
    }
    ob.Put(OU('?'));
    if (il <= sizeof(IU)) break;
    ip += sizeof(IU);
    il -= sizeof(IU);
  }
  while (flush) {
    ob.Ensure(kMinRoom);
    char* op = reinterpret_cast<char*>(ob.At());
    size_t cap = ob.Room() * sizeof(OU);
    size_t ol = cap;
    size_t r = convert(cd, nullptr, nullptr, &op, &ol);
    int err = errno;
    ob.Commit((cap - ol) / sizeof(OU));
    if (r != size_t(-1) || err != E2BIG) break;
    ob.Ensure(ob.Room() + kMinRoom);
  }
  ob.Finish();
}

}  // namespace

CTextLibIConv::CTextLibIConv(const stringEx& encoding) VN_THROWS(tconvExp)
    : m_cdToWide(kNoDesc), m_cdFromWide(kNoDesc) {
  __AddRef();
  try {
    _Open(encoding, false, 0);
  } catch (...) {
    _Fail();
    throw;
  }
}

CTextLibIConv::CTextLibIConv(uint32_t codePage) VN_THROWS(tconvExp)
    : m_cdToWide(kNoDesc), m_cdFromWide(kNoDesc) {
  __AddRef();
  try {
    _Open(stringEx(), true, codePage);
  } catch (...) {
    _Fail();
    throw;
  }
}

void CTextLibIConv::_Open(const stringEx& given, bool byCodePage, uint32_t codePage) {
  ICONV_API& api = *GetApi().pApi;
  m_strEnc = byCodePage ? CPName(codePage) : given;
  m_cdToWide = api.open(kWideIgnore, m_strEnc.c_str());
  if (m_cdToWide == kNoDesc) {
    m_strEnc = byCodePage ? CPToEnc(codePage) : CPName(EncToCP(given));
    m_cdToWide = api.open(kWideIgnore, m_strEnc.c_str());
    if (m_cdToWide == kNoDesc) {
      if (byCodePage) ThrowInit(m_strEnc, &codePage);
      stringEx detail(given);
      ThrowInit(detail.append(" (").append(m_strEnc).append(")"), nullptr);
    }
  }
  stringEx to(m_strEnc);
  to.append("//IGNORE");
  m_cdFromWide = api.open(to.c_str(), kWide);
  if (m_cdFromWide == kNoDesc) ThrowInit(m_strEnc, byCodePage ? &codePage : nullptr);
}

void CTextLibIConv::_Fail() {
  if (m_cdToWide != kNoDesc) GetApi().pApi->close(m_cdToWide);
  m_cdToWide = kNoDesc;
  __Release();
}

CTextLibIConv::~CTextLibIConv() VN_DTOR_THROWS {
  ICONV_API& api = *GetApi().pApi;
  int r1 = api.close(m_cdFromWide);
  int r2 = api.close(m_cdToWide);
  __Release();
  if ((r1 == -1 || r2 == -1) && !std::uncaught_exception())
    throw libiconvExp(CExpMsg("CTextLibIConv::~CTextLibIConv",
                              "failed release lib iconv's convertion descriptor")
                          .Str(),
                      5);
}

TTextConv* CTextLibIConv::CreateByCP(uint32_t codePage) VN_THROWS(tconvExp) {
  return new CTextLibIConv(codePage);
}

TTextConv* CTextLibIConv::CreateByEnc(const stringEx& encoding) VN_THROWS(tconvExp) {
  return new CTextLibIConv(encoding);
}

TTextConv* CTextLibIConv::Clone() VN_THROWS(tconvExp) { return new CTextLibIConv(m_strEnc); }

wstringEx CTextLibIConv::MBtoWC(const stringEx& text) VN_THROWS(libiconvExp) {
  wstringEx r;
  MBtoWC(r, text);
  return r;
}

void CTextLibIConv::MBtoWC(wstringEx& out, const stringEx& text) VN_THROWS(libiconvExp) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  // one character per byte covers all but a few encodings; more grows
  RunIConv(GetApi().pApi->convert, m_cdToWide, out, text, text.size(), false);
}

stringEx CTextLibIConv::WCtoMB(const wstringEx& text) VN_THROWS(libiconvExp) {
  stringEx r;
  WCtoMB(r, text);
  return r;
}

void CTextLibIConv::WCtoMB(stringEx& out, const wstringEx& text) VN_THROWS(libiconvExp) {
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  RunIConv(GetApi().pApi->convert, m_cdFromWide, out, text, text.size() + text.size() / 2, true);
}

}  // namespace Vorn
