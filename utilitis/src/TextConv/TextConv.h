// Text conversion.
//
// Narrow text in a named encoding <-> wide text (UTF-32 units), in the order
// of this header:
//   exceptions         tconvExp, libiconvExp, libicuExp
//   EncInfo, tables    the 95-name encoding table (EncTable) and the 18
//                      charset groups of compatible conversions
//   native codecs      strict UTF-8, UTF-16 and UCS-2 units (text/text_utf.h),
//                      and single-byte tables behind iconv
//   TTextConv          converter interface; the base class itself converts
//                      plainly (bytes sign-extended, units cut to their low
//                      byte); the exact decode MBtoWCExact and the exact
//                      encode WCtoMBExact; static services:
//                      system language, encoding and code page, process-wide
//                      and per-thread converters, the factory, table look-ups
//   CTextLibIConv      back-end over iconv, loaded at run time; UTF-8 and
//                      single-byte encodings take the native codecs where
//                      their result is certain to be iconv's own
//   CTextLibIcu        back-end over ICU's common library, loaded at run
//                      time, with versioned symbol names
//   helpers            MBToSys, WCToSys, SysToWC, Utf8ToWC, WCToUtf8,
//                      Utf8ToSys, SysToUtf8: never throw, fall back on plain
//                      widening, unit-by-unit narrowing or a copy; a byte is
//                      never dropped, every byte string comes back from its
//                      wide form, and a character without a form becomes
//                      the mark "?", never another character's byte
//
// Converters are held through CRefPtr<TTextConv>. Encoding names are
// compared ignoring ASCII case only, whatever the process locale. Memory
// running out in the factory or in a back-end's member reaches the caller
// as std::bad_alloc.
#ifndef VORN_TEXTCONV_TEXTCONV_H
#define VORN_TEXTCONV_TEXTCONV_H

#include <stdint.h>

#include <map>
#include <new>
#include <set>
#include <vector>

#include "strings/strings.h"
#include "sync/sync.h"
#include "dll/dll.h"
#include "text/text_utf.h"       // the native codecs
#include "text/text_utf_impl.h"  // OutBuf, for the converters

namespace Vorn {

// ---- exceptions ----------------------------------------------------------------
VN_DECLARE_EXP(tconvExp, syssrvExp);
enum : uint32_t {
  kTConvErrEncToCP = 1,      // EncToCP of an unknown name
  kTConvErrEncInfo = 2       // GetEncInfo of an unknown name
};
VN_DECLARE_EXP(libiconvExp, tconvExp);
enum : uint32_t {
  kIConvErrOpen = 3,         // loading the library or opening a conversion
  kIConvErrClose = 5,        // closing a descriptor
  kIConvErrNoMark = 6        // a character without a form, and no mark either
};
VN_DECLARE_EXP(libicuExp, tconvExp);
enum : uint32_t {
  kIcuErrOpen = 3,           // loading the library or opening a converter
  kIcuErrConvert = 4,
  kIcuErrNoMark = 6          // a character without a form, and no mark either
};

namespace IMPL {

// Encoding names order and compare with ASCII case folding only: the
// locale's tolower (a Turkish dotless i) must not change which name is
// which.
int CompareEncName(const stringEx& a, const stringEx& b) VN_NOTHROW;
bool EqualsEncName(const stringEx& a, const char* b) VN_NOTHROW;
bool StartsWithCP(const stringEx& name) VN_NOTHROW;

// Holder of a lazily built process-wide object: published once complete,
// read without a lock, deleted at exit.
template <class T>
class LazyOwned {
 public:
  constexpr LazyOwned() : m_p(nullptr) {}
  ~LazyOwned() VN_DTOR_THROWS { delete __atomic_exchange_n(&m_p, static_cast<T*>(nullptr), __ATOMIC_ACQ_REL); }
  T* Get() const VN_NOTHROW { return __atomic_load_n(&m_p, __ATOMIC_ACQUIRE); }
  void Publish(T* p) VN_NOTHROW { __atomic_store_n(&m_p, p, __ATOMIC_RELEASE); }

 private:
  LazyOwned(const LazyOwned&) = delete;
  LazyOwned& operator=(const LazyOwned&) = delete;
  T* m_p;
};

// Counted holder of a back-end's API lock: 1 for the holder itself, 1 per
// library reference; the count changes atomically.
struct ApiLockHolder {
  FAST_PCLOCK* pLock;
  uint64_t* pCount;
};
// Makes the lock on first use (under the library-wide lock).
void MakeApiLock(ApiLockHolder& h);
void AddApiLockRef(ApiLockHolder& h) VN_NOTHROW;
// Drops one count; the last deletes the lock.
void ReleaseApiLockRef(ApiLockHolder& h);

struct EncNameLess {
  bool operator()(const stringEx& a, const stringEx& b) const VN_NOTHROW {
    return CompareEncName(a, b) < 0;
  }
};

}  // namespace IMPL

// ---- encoding table and charset groups ------------------------------------------
struct EncInfo {
  EncInfo() : nCodePage(0), bRightToLeft(false) {}
  EncInfo(uint32_t cp, const stringEx& desc, bool rtl)
      : nCodePage(cp), strDescription(desc), bRightToLeft(rtl) {}

  uint32_t nCodePage;
  stringEx strDescription;
  bool bRightToLeft;
};

typedef std::map<stringEx, EncInfo, IMPL::EncNameLess> EncTable;
typedef std::set<stringEx, IMPL::EncNameLess> EncNameSet;

// A symmetric group admits every pair of its from-names; any other group
// admits a source in from-names and a target in to-names, an empty set
// standing for any name.
struct CharsetGroup {
  CharsetGroup() : bSymmetric(false) {}

  EncNameSet setFrom;
  EncNameSet setTo;
  bool bSymmetric;
  stringEx strName;
};

typedef std::vector<CharsetGroup> CharsetGroups;

// Positions of a table walk; copies of a cursor share one position.
struct EncTablePos {
  EncTable::const_iterator it;
};
struct CharsetGroupPos {
  size_t nIndex;
};
typedef CRefPtr<EncTablePos> EncTableCursor;
typedef CRefPtr<CharsetGroupPos> CharsetGroupCursor;

// ---- native codecs: strict UTF-8, UTF-16 and UCS-2 (text/text_utf.h) ----

namespace IMPL {
// The UTF-8 codec's earlier private names, still used inside the module.
using Vorn::DecodeUtf8;
using Vorn::EncodeUtf8;
using Vorn::IsUtf8;

// A single-byte encoding as tables: per byte its character and marks, and
// characters back to bytes in 256-entry pages made on need.
class ByteTable {
 public:
  static const uint32_t kNone = 0x80000000u;     // no character: iconv decides
  static const uint32_t kInexact = 0x40000000u;  // does not encode back to its byte
  static const uint32_t kCharMask = 0x3FFFFFFFu;

  ByteTable();
  ~ByteTable() VN_DTOR_THROWS;
  void SetByte(unsigned char b, uint32_t entry) VN_NOTHROW;
  uint32_t Entry(unsigned char b) const VN_NOTHROW { return m_dec[b]; }
  void SetChar(uint32_t cp, unsigned char b);
  int Byte(uint32_t cp) const VN_NOTHROW;  // -1: none
  // False when a byte's entry has a mark of stopMask; a byte without a
  // character reads as "?". *pSeen (when given) gets the marks met.
  bool Decode(wstringEx& out, const stringEx& text, uint32_t stopMask, uint32_t* pSeen = nullptr) const;
  bool Encode(stringEx& out, const wstringEx& text) const;

 private:
  ByteTable(const ByteTable&) = delete;
  ByteTable& operator=(const ByteTable&) = delete;
  uint32_t m_dec[256];
  int16_t* m_pages[256];
};

}  // namespace IMPL

// ---- the converter interface -------------------------------------------------------
class TTextConv {
 public:
  TTextConv() {}
  virtual ~TTextConv() VN_DTOR_THROWS {}

  // New converters of the same kind; the caller owns them. The base class
  // ignores the arguments and returns a new plain converter.
  virtual TTextConv* CreateByCP(uint32_t codePage);
  virtual TTextConv* CreateByEnc(const stringEx& encoding);
  virtual TTextConv* Clone();

  // Decode and encode. The forms with an output replace its whole content.
  virtual wstringEx MBtoWC(const stringEx& text);
  virtual void MBtoWC(wstringEx& out, const stringEx& text);
  virtual stringEx WCtoMB(const wstringEx& text);
  virtual void WCtoMB(stringEx& out, const wstringEx& text);
  // Decodes as MBtoWC does and tells whether the text is exactly the
  // input's: nothing dropped, replaced, merged or invented, each character
  // as its bytes say it (a letter and a combining mark stored apart stay
  // two characters), no character cut short by the end. The base form and
  // the locale converter ask that WCtoMB give the input back; the back-ends
  // that the decoder met nothing invalid or irreversible and that the text
  // encodes to bytes that read back as it. The plain converter is always
  // exact.
  // *pRespelled (when given) gets npos, or, for an exact text that WCtoMB
  // writes as other bytes than these in an encoding without shift states
  // (a twin code, BIG5's A2 CC for the character of A4 51), the offset of
  // the first byte written otherwise. With shift states (ShiftStates)
  // another spelling of the same text is not counted.
  virtual bool MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled = nullptr);
  // True when the encoder writes a character by a state that what came
  // before set (ISO-2022, HZ, UTF-7, SCSU, a header written once): a
  // character written twice in one run is not its bytes alone twice, for
  // some character of a fixed sample across scripts. Such an encoding may
  // write a text back in another spelling of it. The base form: false.
  virtual bool ShiftStates();
  // Encodes as WCtoMB does, except that a character with no form in the
  // encoding never vanishes: it becomes exactly one substitution mark ("?"
  // for the locale; for iconv and ICU a character the encoding writes and
  // reads back: "?", else SUB, else U+FFFD, ICU's own substitution first
  // where it is one of these; the plain converter cuts it to its low byte).
  // True when no character needed that, so that the output reads back to
  // the text (for iconv and ICU, a canonical equivalent of it: CP1258
  // writes a Vietnamese letter as letter and accent, ISCII a nukta letter
  // as the pair that reads back precomposed); else *pFirstBad (when given)
  // is the index of the first one.
  // This base form decodes the result back to find it; the back-ends read
  // their whole output back once. An encoding with no mark throws its
  // back-end's NoMark code when a character needs one.
  virtual bool WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad);

  // ---- system locale and process-wide converters ----
  static stringEx GetSysLang() VN_NOTHROW;
  static stringEx GetSysDefEnc() VN_NOTHROW;
  static uint32_t GetSysDefCP() VN_NOTHROW;
  static bool IsSysDefUtf8() VN_NOTHROW;
  // New copies of the process-wide converters, owned by the caller.
  static CRefPtr<TTextConv> GetSysDefConv() VN_NOTHROW;
  static CRefPtr<TTextConv> GetUtf8Conv() VN_NOTHROW;

  // ---- factory ----
  // A converter for the code page (0: none) or the name (empty: none):
  // the process-wide converters for the system encoding and UTF-8, else
  // iconv, then ICU, by name before code page; the plain converter when
  // nothing serves. Fails only when memory runs out; *pbLastResort (when
  // given) tells whether the plain converter of last resort was handed out.
  static CRefPtr<TTextConv> Create(uint32_t codePage, const stringEx& encoding,
                                   bool* pbLastResort = nullptr) VN_THROWS(std::bad_alloc);
  // True for an object of the base class itself: the plain converter.
  static bool IsPlainConv(const TTextConv* conv) VN_NOTHROW;

  // ---- per-thread converters ----
  // Lent: the thread's own pair keeps them until ReleaseThreadConv; after a
  // failure a shared last-resort converter is lent instead.
  static CTlsSlot* GetThreadConvKey();
  static TTextConv* GetThreadSysDefConv() VN_NOTHROW;
  static TTextConv* GetThreadUtf8Conv() VN_NOTHROW;
  static void ReleaseThreadConv() VN_NOTHROW;

  // ---- encoding table ----
  static const EncTable& GetEncTable();
  // From a null cursor: true and the next row while rows remain, then false
  // once with empty outputs and the cursor null again.
  static bool EnumEncInfo(EncTableCursor& cursor, stringEx& name, EncInfo& info);
  // The first name in key order with the code page, else "CP" + number.
  static stringEx CPToEnc(uint32_t codePage);
  // "CP" + number gives the number, else the table's code page.
  static uint32_t EncToCP(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);
  // A "CP" name is first replaced by CPToEnc of its number.
  static const EncInfo& GetEncInfo(stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);

  // ---- charset groups ----
  static const CharsetGroups& GetCharsetGroups();
  static bool EnumCharsetGroup(CharsetGroupCursor& cursor, CharsetGroup& group);
  // True when a group admits from -> to; *groupName gets the first such
  // group's name and is left alone otherwise.
  static bool IsCompatibleEnc(const stringEx& from, const stringEx& to,
                              stringEx* groupName) VN_NOTHROW;
  static bool IsCompatibleCP(uint32_t fromCP, uint32_t toCP, stringEx* groupName) VN_NOTHROW;

 protected:
  // True when WCtoMB of text gives bytes back.
  bool EncodesBack(const wstringEx& text, const stringEx& bytes);

 private:
  TTextConv(const TTextConv&) = delete;
  TTextConv& operator=(const TTextConv&) = delete;
};

// ---- iconv back-end -----------------------------------------------------------------
class CTextLibIConv : public TTextConv {
 public:
  // Table of entry points of the loaded library.
  struct ICONV_API;
  // Counted holders of the process-wide table and of its lock.
  struct ApiHolder {
    ICONV_API* pApi;
    uint64_t* pCount;
  };
  typedef IMPL::ApiLockHolder ApiLockHolder;

  explicit CTextLibIConv(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);
  explicit CTextLibIConv(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc);
  ~CTextLibIConv() VN_DTOR_THROWS;

  TTextConv* CreateByCP(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc);
  TTextConv* CreateByEnc(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);
  TTextConv* Clone() VN_THROWS(tconvExp, std::bad_alloc);
  wstringEx MBtoWC(const stringEx& text) VN_THROWS(libiconvExp, std::bad_alloc);
  void MBtoWC(wstringEx& out, const stringEx& text) VN_THROWS(libiconvExp, std::bad_alloc);
  stringEx WCtoMB(const wstringEx& text) VN_THROWS(libiconvExp, std::bad_alloc);
  void WCtoMB(stringEx& out, const wstringEx& text) VN_THROWS(libiconvExp, std::bad_alloc);
  bool MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled = nullptr)
      VN_THROWS(libiconvExp, std::bad_alloc);
  bool ShiftStates() VN_THROWS(libiconvExp, std::bad_alloc);
  bool WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad)
      VN_THROWS(libiconvExp, std::bad_alloc);

  // The name the descriptors were opened with.
  const stringEx& GetEncoding() const VN_NOTHROW { return m_strEnc; }

  // UTF-8 and single-byte encodings convert natively where the result is
  // certain to be iconv's own (on by default); off, every text goes
  // through iconv, as comparisons need, except where iconv's reader
  // merges characters (CP1255, CP1258, TCVN): the bytes are read alone.
  void UseFastPaths(bool on) VN_NOTHROW;

  // ---- the loaded library, shared by all objects ----
  static void __AddRef() VN_THROWS(libiconvExp, std::bad_alloc);
  static void __Release();
  static ApiHolder& GetApi() VN_NOTHROW;
  static ApiLockHolder& GetApiLock();
  static stringEx& GetLibPath() VN_NOTHROW;
  static void SetLibPath(const stringEx& path);
  static bool IsLibLoadable() VN_NOTHROW;

 private:
  // kFastMerging: a single-byte encoding whose reader merges a letter and
  // the mark after it into one character; the table, which reads each byte
  // alone, is its reader, fast paths or not.
  enum FastKind { kFastUnknown, kFastNone, kFastUtf8, kFastTable, kFastMerging };

  void _Open(const stringEx& given, bool byCodePage, uint32_t codePage);
  void _Fail();
  // The native path for a text of the given length, found on first need.
  FastKind _Fast(size_t len);
  bool _ProbeUtf8();
  IMPL::ByteTable* _BuildTable(bool onlyIfHeld, bool* holds, bool* merges);
  // Reads bytes back as this converter reads them; false where it skipped
  // or met what does not decode.
  bool _ReadBack(wstringEx& back, const stringEx& bytes);
  void* _EncodeDesc();
  static const uint32_t kMarkUnknown = 0xFFFFFFFFu;
  uint32_t _Mark(void* cd);

  void* m_cdToWide;
  void* m_cdFromWide;
  // From wide without //IGNORE, opened on first need: it stops at a
  // character it has no form for, where the other skips it unseen.
  void* m_cdFromWideStrict;
  // To wide without //IGNORE, opened on first need: it stops at what does
  // not decode, where the other may step over it unseen.
  void* m_cdToWideStrict;
  stringEx m_strEnc;
  FAST_PCLOCK m_lock;
  FastKind m_nFast;
  bool m_bFastOn;
  IMPL::ByteTable* m_pTable;
  // No byte alone is held back by the decoder, so it merges nothing: short
  // texts need no table (found on first need, under m_lock).
  bool m_bHoldsNothing;
  // ShiftStates: 0 no, 1 yes, 2 not yet known (found under m_lock).
  unsigned char m_nShift;
  // What the decoder must not be handed, where it steps past what it read
  // (glibc's UHC, ISO-2022-CN-EXT); found by the first decoding, under m_lock.
  unsigned char m_nDecodeGuard;
  // The mark for a character without a form (0: none), found on first
  // need, under m_lock.
  uint32_t m_nMark;
  // The encoder skips tags unseen: they go as refused (found with m_nMark).
  bool m_bTagsVanish;
};

// Opens iconv: the configured path, then iconv.so or libiconv.so, then the
// program's own symbols (the C library's iconv); the caller owns it.
CDllLoader* CreateIConvLoader(const stringEx& path);

// ---- ICU back-end ---------------------------------------------------------------------
namespace IMPL {
// What ICU's callbacks saw in one conversion of a converter: the unit
// index of each character the encoder had no form for (from base), and
// whether the decoder met bytes it could not read.
struct IcuSeen {
  IcuSeen() : base(nullptr), invalid(false), oom(false) {}
  std::vector<int32_t> units;
  const uint16_t* base;
  bool invalid;
  bool oom;  // memory ran out inside a callback
};
}  // namespace IMPL

class CTextLibIcu : public TTextConv {
 public:
  struct ICU_API;
  struct ApiHolder {
    ICU_API* pApi;
    uint64_t* pCount;
  };
  typedef IMPL::ApiLockHolder ApiLockHolder;

  explicit CTextLibIcu(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);
  explicit CTextLibIcu(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc);
  ~CTextLibIcu() VN_DTOR_THROWS;

  TTextConv* CreateByCP(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc);
  TTextConv* CreateByEnc(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc);
  TTextConv* Clone() VN_THROWS(tconvExp, std::bad_alloc);
  wstringEx MBtoWC(const stringEx& text) VN_THROWS(libicuExp, std::bad_alloc);
  void MBtoWC(wstringEx& out, const stringEx& text) VN_THROWS(libicuExp, std::bad_alloc);
  stringEx WCtoMB(const wstringEx& text) VN_THROWS(libicuExp, std::bad_alloc);
  void WCtoMB(stringEx& out, const wstringEx& text) VN_THROWS(libicuExp, std::bad_alloc);
  bool MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled = nullptr)
      VN_THROWS(libicuExp, std::bad_alloc);
  bool ShiftStates() VN_THROWS(libicuExp, std::bad_alloc);
  bool WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad)
      VN_THROWS(libicuExp, std::bad_alloc);

  // The name under which ICU accepted the encoding.
  const stringEx& GetEncoding() const VN_NOTHROW { return m_strEnc; }

  // ---- the loaded library, shared by all objects ----
  static void __AddRef() VN_THROWS(libicuExp, std::bad_alloc);
  static void __Release();
  static bool IsLibLoadable() VN_NOTHROW;
  // Take effect at the next load, that is while nothing is loaded. The
  // version names the file (icuuc.so.<version>) and the symbol suffix: each
  // character after "_" below 4.4, "_" + the major version from 4.4 on.
  static void SetLibVersion(const stringEx& version);
  static void SetLibPath(const stringEx& path);
  static stringEx& GetLibVersion() VN_NOTHROW;
  static stringEx& GetLibPath() VN_NOTHROW;
  static ApiHolder& GetApi() VN_NOTHROW;
  static ApiLockHolder& GetApiLock();
  // The suffix of the entry-point names for a version string.
  static stringEx SymbolSuffix(const stringEx& version);

 private:
  void _Decode(wstringEx& out, const stringEx& text);
  void _Encode(stringEx& out, const wstringEx& text, const std::vector<char>& placed,
               std::vector<size_t>& marks, std::vector<size_t>& refused);
  uint16_t _Mark();
  bool _EncodeAlone(const wstringEx& text, stringEx& out);

  // Never converts: each conversion opens its own under m_strEnc, which
  // starts from the initial state.
  void* m_pConv;
  // The converter of the conversion at work, under m_lock (null between).
  void* m_pPass;
  IMPL::IcuSeen m_seen;
  // The mark for a character without a form (0: none; 0xFFFF: not yet
  // known), found on first need, under m_lock.
  uint16_t m_nMark;
  stringEx m_strEnc;
  // ShiftStates: 0 no, 1 yes, 2 not yet known (found under m_lock).
  unsigned char m_nShift;
  FAST_PCLOCK m_lock;
};

// ---- conversion helpers -----------------------------------------------------------------
// With the calling thread's converters; on any failure plain narrowing or
// widening, or a copy for the narrow-to-narrow forms. Never throw.
// SysToWC and Utf8ToWC give every byte a unit: a text that does not decode
// exactly (MBtoWCExact: a byte the converter would drop or replace, a
// character cut short at the end), or that the converter would write back
// as other bytes (a twin code), is widened plainly, whole, each byte
// sign-extended, so a byte above 0x7F becomes a unit above U+10FFFF, which
// no text has; never a shorter text.
// WCToSys and WCToUtf8 convert a text whole when every unit has a form in
// the target (WCtoMBExact true); else unit by unit: a unit that plain
// widening makes of a byte (ASCII, or 0xFFFFFF80 and up) gets that byte,
// any other character its form, and one without a form (a surrogate, a
// unit past U+10FFFF, a character the target lacks) the substitution mark
// "?", as the converter writes it; never the low byte, which another
// character owns. They never fail: the mark is the visible trace (a
// caller that must not act on it uses the strict checks below). So every
// byte string x comes back, WCToSys(SysToWC(x)) == x and
// WCToUtf8(Utf8ToWC(x)) == x, and a wide name never becomes another path
// but a marked one. A text that needed a mark, or a byte unit, reads back
// as another text: the strict checks (misc.h: IMPL::WCToSysExact,
// SysToWCExact) refuse both.
// Utf8ToSys and SysToUtf8 copy also a text that does not convert exactly
// (bytes above 0x7F in the C locale, a character the other side lacks), so
// no byte is lost. SysToUtf8 takes its text for the system's own: a UTF-8
// text that Utf8ToSys copied for want of a character is converted again, as
// any system text whose bytes happen to spell UTF-8 must be; a caller that
// sends such a text back remembers where it came from (the registry does).
void MBToSys(stringEx& out, const stringEx& text) VN_NOTHROW;
stringEx MBToSys(const stringEx& text) VN_NOTHROW;
void WCToSys(stringEx& out, const wstringEx& text) VN_NOTHROW;
stringEx WCToSys(const wstringEx& text) VN_NOTHROW;
void SysToWC(wstringEx& out, const stringEx& text) VN_NOTHROW;
wstringEx SysToWC(const stringEx& text) VN_NOTHROW;
void WCToUtf8(stringEx& out, const wstringEx& text) VN_NOTHROW;
stringEx WCToUtf8(const wstringEx& text) VN_NOTHROW;
void Utf8ToWC(wstringEx& out, const stringEx& text) VN_NOTHROW;
wstringEx Utf8ToWC(const stringEx& text) VN_NOTHROW;
// The scratch form leaves the intermediate wide text in scratch (untouched
// when the system encoding is UTF-8).
void Utf8ToSys(stringEx& out, const stringEx& text, wstringEx& scratch) VN_NOTHROW;
void Utf8ToSys(stringEx& out, const stringEx& text) VN_NOTHROW;
stringEx Utf8ToSys(const stringEx& text) VN_NOTHROW;
void SysToUtf8(stringEx& out, const stringEx& text, wstringEx& scratch) VN_NOTHROW;
void SysToUtf8(stringEx& out, const stringEx& text) VN_NOTHROW;
stringEx SysToUtf8(const stringEx& text) VN_NOTHROW;

namespace IMPL {
// WCToSys and SysToWC, false when they did not convert whole: a unit got
// a mark or its own byte, or the text was widened plainly. What the strict
// name checks (misc.h) build on.
bool WCToSysConverted(stringEx& out, const wstringEx& text) VN_NOTHROW;
bool SysToWCConverted(wstringEx& out, const stringEx& text) VN_NOTHROW;
// A new converter through the process's LC_CTYPE locale (mbrtowc and
// wcrtomb, "?" for what does not convert); the caller owns it.
TTextConv* NewLocaleConv();
bool IsLocaleConv(const TTextConv* conv) VN_NOTHROW;
}  // namespace IMPL

}  // namespace Vorn

#endif
