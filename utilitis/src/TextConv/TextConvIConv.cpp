// Converter over iconv, opened at run time: the library and its entry
// points, shared by all converters, and the converter itself.
#include "TextConv/TextConv.h"
#include "TextConv/TextConv_impl.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

struct CTextLibIConv::ICONV_API : IMPL::LoadedApi {
  ICONV_API() : open(nullptr), convert(nullptr), close(nullptr) {}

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
    if (e.m_nCode != kDllErrNoSymbol) throw;
    api.open = reinterpret_cast<PfnIConvOpen>(api.pLoader->GetProc("iconv_open"));
    api.convert = reinterpret_cast<PfnIConv>(api.pLoader->GetProc("iconv"));
    api.close = reinterpret_cast<PfnIConvClose>(api.pLoader->GetProc("iconv_close"));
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
  IMPL::SetUnderApiLock<CTextLibIConv>(GetLibPath(), path);
}

void CTextLibIConv::__AddRef() VN_THROWS(libiconvExp, std::bad_alloc) {
  IMPL::AddApiRef<CTextLibIConv, libiconvExp>("CTextLibIConv::__AddRef", "failed locate iconv api",
                                              IMPL::kIConvOpenRoom,
                                              [](ICONV_API& api, bool*) { LoadEntryPoints(api, GetLibPath()); });
}

void CTextLibIConv::__Release() { IMPL::ReleaseApiRef<CTextLibIConv>(); }

bool CTextLibIConv::IsLibLoadable() VN_NOTHROW {
  return IMPL::ApiLoadable<CTextLibIConv>([] { return CreateIConvLoader(GetLibPath()); });
}

// ---- the converter ---------------------------------------------------------------------------
namespace {

const char kWide[] = "UCS-4LE";
const char kWideIgnore[] = "UCS-4LE//IGNORE";

[[noreturn]] void ThrowInit(const stringEx& detail, const uint32_t* codePage) {
  CExpMsg m("CTextLibIConv::CTextLibIConv", "failed init encoding convertion");
  if (codePage) m.AddU("code page", *codePage);
  throw libiconvExp(m.Add("encoding name", detail).Str(), kIConvErrOpen);
}

// An encode needed a mark that the encoding has no form for.
struct NoMark {};

// One pass of RunIConv. False when an encode ran out of room: glibc's
// encoders may count bytes of a shift sequence as written when E2BIG cuts
// it (ISO-2022-CN's SO and SS2), so an encode is never resumed after E2BIG
// but redone from the start with more room. An encode's mark goes through
// the encoder itself, in the state it keeps. After a refusal the library
// gets one unit of input, and twice as much after each call that converts:
// glibc's multi-step converters redo a whole internal buffer per call, so
// a refusal costs about one character's work. On false
// *want is the room a new pass needs, judged from this one's progress.
bool IsTag(uint32_t c) { return (c >> 7) == (0xE0000u >> 7); }

template <class OutS, class InS, class Convert>
bool RunIConvOnce(Convert convert, IConvDesc cd, OutS& out, const InS& in, size_t room, bool encode,
                  uint32_t markChar, bool refuseTags, bool* skipped, std::vector<size_t>* marks,
                  size_t* want) {
  typedef typename OutS::value_type OU;
  typedef typename InS::value_type IU;
  const size_t kMinRoom = 16;
  IMPL::OutBuf<OutS> ob(out, room);
  if (marks) marks->clear();
  if (in.empty()) {
    ob.Finish();
    return true;
  }
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  // Closes the run: the closing call of iconv, which also hands out what
  // a decoder held back.
  auto close = [&]() -> bool {
    for (;;) {
      ob.Ensure(kMinRoom);
      char* op = reinterpret_cast<char*>(ob.At());
      size_t cap = ob.Room() * sizeof(OU);
      size_t ol = cap;
      size_t r = convert(cd, nullptr, nullptr, &op, &ol);
      int err = errno;
      ob.Commit((cap - ol) / sizeof(OU));
      if (r != size_t(-1) || err != E2BIG) return true;
      if (encode) return false;
      ob.Ensure(ob.Room() + kMinRoom);
    }
  };
  // An encode's mark where the encoder stands, else from the initial
  // state; a decode writes "?".
  auto mark = [&]() -> bool {
    if (!encode) {
      ob.Put(OU('?'));
      return true;
    }
    for (int tries = 0; tries < 2; ++tries) {
      if (tries && !close()) return false;
      IU q[1] = {IU(markChar)};
      char* ip = reinterpret_cast<char*>(q);
      size_t il = sizeof(q);
      ob.Ensure(kMinRoom);
      char* op = reinterpret_cast<char*>(ob.At());
      size_t cap = ob.Room() * sizeof(OU);
      size_t ol = cap;
      size_t r = convert(cd, &ip, &il, &op, &ol);
      int err = errno;
      if (r != size_t(-1) && il == 0) {
        ob.Commit((cap - ol) / sizeof(OU));
        return true;
      }
      if (r == size_t(-1) && err == E2BIG) return false;
    }
    throw NoMark();
  };
  char* ip = reinterpret_cast<char*>(const_cast<IU*>(in.data()));
  size_t il = in.size() * sizeof(IU);
  auto full = [&]() {
    const size_t used = in.size() - il / sizeof(IU);
    const double rate = double(ob.Len() + kMinRoom) / double(used ? used : 1);
    *want = size_t(rate * double(in.size()) * 1.125) + kMinRoom * 4;
    return false;
  };
  size_t win = SIZE_MAX;  // input bytes a call may take
  auto grow = [&]() { win = win > SIZE_MAX / 2 ? SIZE_MAX : win * 2; };
  const IU* const inEnd = in.data() + in.size();
  const IU* nextTag = refuseTags ? in.data() : inEnd;
  while (il) {
    // a tag that the encoder would skip unseen goes as refused
    size_t take = std::min(il, win);
    if (refuseTags) {
      const IU* at = reinterpret_cast<const IU*>(ip);
      if (nextTag < at) nextTag = at;
      while (nextTag < inEnd && !IsTag(uint32_t(*nextTag))) ++nextTag;
      if (nextTag == at) {
        if (!mark()) return full();
        if (marks) marks->push_back(size_t(at - in.data()));
        win = sizeof(IU);
        ip += sizeof(IU);
        il -= sizeof(IU);
        continue;
      }
      take = std::min(take, size_t(nextTag - at) * sizeof(IU));
    }
    ob.Ensure(kMinRoom);
    char* op = reinterpret_cast<char*>(ob.At());
    size_t cap = ob.Room() * sizeof(OU);
    size_t ol = cap;
    size_t tl = take;
    size_t r = convert(cd, &ip, &tl, &op, &ol);
    int err = errno;
    il -= take - tl;
    const bool cut = take < il + (take - tl);  // the window ends before the text
    size_t made = (cap - ol) / sizeof(OU);
    ob.Commit(made);
    if (r == size_t(-1) && err == E2BIG) {
      if (encode) return full();
      if (!made) ob.Ensure(ob.Room() + kMinRoom);
      continue;
    }
    if (r == size_t(-1) && err == EINVAL && cut) {
      // a character that the window cut short
      if (tl == take && !made) grow();
      continue;
    }
    if (skipped && r == size_t(-1) && (err == EILSEQ || err == EINVAL)) *skipped = true;
    // an irreversible step counts as skipped: the output is not the input's
    if (skipped && r != size_t(-1) && r > 0) *skipped = true;
    if (r != size_t(-1)) {
      if (win != SIZE_MAX) grow();
      continue;
    }
    if (made) continue;
    if (!mark()) return full();
    if (skipped) *skipped = true;
    if (marks) marks->push_back(size_t(ip - reinterpret_cast<const char*>(in.data())) / sizeof(IU));
    win = sizeof(IU);
    if (il <= sizeof(IU)) break;
    ip += sizeof(IU);
    il -= sizeof(IU);
  }
  if (!close()) return full();
  ob.Finish();
  return true;
}

// One conversion run over a whole text, from the initial state to the
// closing call. Unit sizes: In of the input, Out of the output; room is the
// first guess of the output's size. Input at which the library makes no
// progress becomes one "?"; glibc's //IGNORE skips bad input inside a call
// and then reports EILSEQ, which counts as progress when anything was
// produced. *marks (when given) gets the index of each input unit that got
// a mark (markChar encoded, for an encode), in order.
template <class OutS, class InS, class Convert>
void RunIConv(Convert convert, IConvDesc cd, OutS& out, const InS& in, size_t room, bool encode,
              uint32_t markChar = '?', bool* skipped = nullptr, std::vector<size_t>* marks = nullptr,
              bool refuseTags = false) {
  for (;;) {
    bool sk = false;
    size_t want = 0;
    if (RunIConvOnce(convert, cd, out, in, room, encode, markChar, refuseTags, &sk, marks, &want)) {
      if (skipped && sk) *skipped = true;
      return;
    }
    room = std::max(want, room + room / 2 + 64);
  }
}

// The first guess of an encode's size: two bytes a character, which takes
// the double-byte encodings in one pass.
size_t EncodeRoom(size_t chars) { return chars * 2 + 16; }

// How a guarded convert ends, as iconv would: the failure that stopped it,
// else EILSEQ when it stepped over bytes that do not decode.
size_t GuardedEnd(const char* in, const char* end, size_t* inLeft, size_t r, int err,
                  bool skipped) {
  *inLeft = size_t(end - in);
  if (r == size_t(-1) && (err == E2BIG || in < end)) {
    errno = err;
    return r;
  }
  if (!skipped) return 0;
  errno = EILSEQ;
  return size_t(-1);
}

// glibc's UHC decoder, with //IGNORE, steps four bytes over the undecodable
// pair A2 E8 that it read two of: past the end of the text when the pair
// comes last or second last, and over the next two bytes anywhere else.
// This convert in its place never hands it that pair: the text goes in runs
// that stop before each A2 E8, and where the pair starts a character it is
// stepped over here, as the decoder steps over other undecodable pairs.
// Where a character starts before it, the run goes up to the A2 and the
// decoder takes that character (or drops its lead) as it would have; E8
// then starts a run of its own. The results are iconv's, also for EILSEQ
// (something skipped), E2BIG and EINVAL (incomplete at the very end).
struct AroundPairA2E8 {
  PfnIConv convert;

  static const char* FindPair(const char* p, const char* end) {
    while (p < end) {
      const char* a = static_cast<const char*>(memchr(p, 0xA2, size_t(end - p)));
      if (!a || a + 1 >= end) return end;
      if (static_cast<unsigned char>(a[1]) == 0xE8) return a;
      p = a + 1;
    }
    return end;
  }

  size_t operator()(IConvDesc cd, char** in, size_t* inLeft, char** out, size_t* outLeft) const {
    if (!in || !*in) return convert(cd, in, inLeft, out, outLeft);
    const char* const end = *in + *inLeft;
    bool skipped = false;
    size_t r = 0;
    int err = 0;
    while (*in < end) {
      const char* const pair = FindPair(*in, end);
      if (*in < pair) {
        size_t left = size_t(pair - *in);
        r = convert(cd, in, &left, out, outLeft);
        err = errno;
        if (r == size_t(-1)) {
          if (err == EILSEQ && !left) {
            skipped = true;
          } else if (err != EINVAL || pair == end) {
            break;
          }
        }
      }
      if (pair == end) break;
      if (*in < pair) {
        // a character starts before the pair: the decoder takes it with the
        // pair's first byte, or drops its lead and stops at that byte
        char* const from = *in;
        size_t left = size_t(pair + 1 - from);
        r = convert(cd, in, &left, out, outLeft);
        err = errno;
        if (r == size_t(-1) && err == E2BIG) break;
        if (r == size_t(-1) && err == EILSEQ) skipped = true;
        if (*in > pair) continue;
        if (*in == from) {
          // stuck before the pair (not so in glibc): that byte goes as
          // undecodable, so that each round moves on
          *in += 1;
          skipped = true;
          continue;
        }
        if (*in < pair) continue;
        skipped = true;  // the lead was dropped
      }
      *in += 2;
      skipped = true;
      r = 0;
    }
    return GuardedEnd(*in, end, inLeft, r, err, skipped);
  }
};

// glibc's ISO-2022-CN-EXT decoder, with //IGNORE, steps over a shift-out
// (SO, 0E) that no designation allows and over the byte after it too: past
// the end of the text when SO comes last. This convert in its place hands
// it each SO first in a copy followed by a shift-in (SI): where SO is
// allowed the pair shifts out and back and the text goes on from the SO;
// where it is not the decoder drops the copy's two bytes, and the SO is
// stepped over here, the byte after it kept. An escape that the SO cuts
// short (ESC right before it) goes into the copy too, so that the decoder
// sees it ended as in the text (ESC is then a character).
struct AroundShiftOut {
  PfnIConv convert;

  size_t operator()(IConvDesc cd, char** in, size_t* inLeft, char** out, size_t* outLeft) const {
    if (!in || !*in) return convert(cd, in, inLeft, out, outLeft);
    const char* const end = *in + *inLeft;
    const size_t kMaxPending = 6;  // longer than any escape
    bool skipped = false;
    size_t r = 0;
    int err = 0;
    while (*in < end) {
      const char* so = static_cast<const char*>(memchr(*in, 0x0E, size_t(end - *in)));
      if (!so) so = end;
      if (*in < so) {
        size_t left = size_t(so - *in);
        r = convert(cd, in, &left, out, outLeft);
        err = errno;
        if (r == size_t(-1)) {
          const bool cutBySo = err == EINVAL && so < end && left <= kMaxPending;
          if (!cutBySo && (err != EILSEQ || left)) break;
          if (!cutBySo) skipped = true;
        }
      }
      if (so == end) break;
      const size_t pending = size_t(so - *in);
      char probe[kMaxPending + 2];
      memcpy(probe, *in, pending);
      probe[pending] = '\x0E';
      probe[pending + 1] = '\x0F';
      if (pending && *outLeft < (pending + 2) * sizeof(wchar_t)) {
        r = size_t(-1);
        err = E2BIG;
        break;
      }
      char* ip = probe;
      size_t il = pending + 2;
      r = convert(cd, &ip, &il, out, outLeft);
      err = errno;
      if (r != size_t(-1)) {
        // allowed: the text's own SO shifts out again
        *in += pending;
        size_t left = 1;
        r = convert(cd, in, &left, out, outLeft);
        err = errno;
        if (r == size_t(-1)) break;
        continue;
      }
      if (err == E2BIG) break;
      *in += pending + 1;
      skipped = true;
      r = 0;
    }
    return GuardedEnd(*in, end, inLeft, r, err, skipped);
  }
};

enum DecodeGuard { kGuardNone, kGuardPairA2E8, kGuardShiftOut, kGuardUnknown };

// The guard a decoder needs. Each trigger goes first, with four "a" after
// it, safely inside the text: a decoder of ASCII that steps too far leaves
// two "a" after A2 E8 or three after SO. (A decoder of other units, say
// UCS-4, can drop as much with no fault: it is not asked.)
unsigned char FindDecodeGuard(PfnIConv convert, IConvDesc cd) {
  const wstringEx four(L"aaaa");
  wstringEx got;
  RunIConv(convert, cd, got, stringEx("aaaa"), 8, false);
  if (got != four) return kGuardNone;
  RunIConv(convert, cd, got, stringEx("\xA2\xE8" "aaaa"), 8, false);
  if (got == four.substr(0, 2)) return kGuardPairA2E8;
  RunIConv(convert, cd, got, stringEx("\x0E" "aaaa"), 8, false);
  if (got == four.substr(0, 3)) return kGuardShiftOut;
  return kGuardNone;
}

// Calls f with the convert that a decoder with this guard is handed.
template <class F>
void WithDecodeGuard(unsigned char guard, PfnIConv convert, F f) {
  if (guard == kGuardPairA2E8) {
    f(AroundPairA2E8{convert});
  } else if (guard == kGuardShiftOut) {
    f(AroundShiftOut{convert});
  } else {
    f(convert);
  }
}

// The guard of a converter's decoder, found by its first decoding (a
// converter that only encodes never asks).
unsigned char DecodeGuard(unsigned char& guard, IConvDesc cd) {
  if (guard == kGuardUnknown) guard = FindDecodeGuard(CTextLibIConv::GetApi().pApi->convert, cd);
  return guard;
}

// To wide through the descriptor of a converter, behind its guard.
template <class InS>
void ToWide(unsigned char& guard, IConvDesc cd, wstringEx& out, const InS& in, bool* skipped = nullptr) {
  // one character per byte covers all but a few encodings; more grows
  WithDecodeGuard(DecodeGuard(guard, cd), CTextLibIConv::GetApi().pApi->convert,
                  [&](auto convert) { RunIConv(convert, cd, out, in, in.size(), false, '?', skipped); });
}

// The first character of text that bytes do not read back as, npos when
// they read back whole, as FirstUnread judges (a mark, at the indexes in
// marks, reads back as any one character; a skip or an irreversible step
// is where the text stops reading back): decoded a buffer at a time, so
// that no copy of the text is made.
template <class Convert>
size_t FirstUnreadOf(Convert convert, IConvDesc cd, const stringEx& bytes, const wstringEx& text,
                     const std::vector<size_t>& marks) {
  wchar_t buf[2048];
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = const_cast<char*>(bytes.data());
  size_t il = bytes.size();
  const size_t n = text.size();
  size_t at = 0, k = 0;
  const size_t kTake = sizeof(buf) / 2;  // input bytes a call gets
  for (bool closing = false;;) {
    char* op = reinterpret_cast<char*>(buf);
    size_t ol = sizeof(buf);
    closing = closing || !il;
    const size_t take = std::min(il, kTake);
    size_t tl = take;
    size_t r = closing ? convert(cd, nullptr, nullptr, &op, &ol) : convert(cd, &ip, &tl, &op, &ol);
    const int err = errno;
    il -= take - tl;
    // a character that the call's share cuts short goes with the next
    if (r == size_t(-1) && err == EINVAL && take < il + (take - tl) && take - tl) r = 0;
    const size_t made = (sizeof(buf) - ol) / sizeof(wchar_t);
    for (size_t m = 0; m < made; ++m, ++at) {
      if (at >= n) return n - 1;  // an invented tail
      if (k < marks.size() && marks[k] == at) {
        ++k;
        continue;
      }
      if (buf[m] != text[at]) return at;
    }
    if (r == size_t(-1) && err == E2BIG) continue;
    if (r == size_t(-1) || r > 0) return at < n ? at : n - 1;
    if (closing) break;
  }
  return at == n ? npos : at;
}

}  // namespace

CTextLibIConv::CTextLibIConv(const stringEx& encoding) VN_THROWS(tconvExp, std::bad_alloc)
    : m_cdToWide(kNoDesc),
      m_cdFromWide(kNoDesc),
      m_cdFromWideStrict(kNoDesc),
      m_cdToWideStrict(kNoDesc),
      m_nFast(kFastUnknown),
      m_bFastOn(true),
      m_pTable(nullptr),
      m_bHoldsNothing(false),
      m_nShift(2),
      m_nDecodeGuard(kGuardUnknown),
      m_nMark(kMarkUnknown),
      m_bTagsVanish(false) {
  CCancelHold hold;
  __AddRef();
  try {
    _Open(encoding, false, 0);
  } catch (...) {
    _Fail();
    throw;
  }
}

CTextLibIConv::CTextLibIConv(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc)
    : m_cdToWide(kNoDesc),
      m_cdFromWide(kNoDesc),
      m_cdFromWideStrict(kNoDesc),
      m_cdToWideStrict(kNoDesc),
      m_nFast(kFastUnknown),
      m_bFastOn(true),
      m_pTable(nullptr),
      m_bHoldsNothing(false),
      m_nShift(2),
      m_nDecodeGuard(kGuardUnknown),
      m_nMark(kMarkUnknown),
      m_bTagsVanish(false) {
  CCancelHold hold;
  __AddRef();
  try {
    _Open(stringEx(), true, codePage);
  } catch (...) {
    _Fail();
    throw;
  }
}

namespace {

// A descriptor, or none when iconv does not know a name. glibc says EINVAL
// both for a name it does not know and for a module that it could not load
// (memory running out while the module is mapped or set up), so a name is
// taken as unknown only when it fails again with the room in hand; without
// that room memory has run out.
IConvDesc OpenDesc(PfnIConvOpen open, const char* to, const char* from) {
  IConvDesc cd = open(to, from);
  if (cd == kNoDesc && errno == EINVAL) {
    if (!IMPL::HasRoom(IMPL::kIConvOpenRoom)) throw std::bad_alloc();
    cd = open(to, from);
  }
  if (cd == kNoDesc && errno == ENOMEM) throw std::bad_alloc();
  return cd;
}

}  // namespace

void CTextLibIConv::_Open(const stringEx& given, bool byCodePage, uint32_t codePage) {
  ICONV_API& api = *GetApi().pApi;
  // iconv takes a C string: a borrowed name may run on, and one holding a
  // NUL would name the encoding before it
  if (!byCodePage && !given.terminated_name(m_strEnc)) {
    stringEx detail(given);
    ThrowInit(detail.append(" (the name holds a NUL)"), nullptr);
  }
  if (byCodePage) m_strEnc = IMPL::IConvCPName(codePage);
  m_strEnc.make_own();
  m_cdToWide = OpenDesc(api.open, kWideIgnore, m_strEnc.c_str());
  if (m_cdToWide == kNoDesc) {
    const char* served = byCodePage ? nullptr : IMPL::ServedAs(given);
    m_strEnc = byCodePage ? CPToEnc(codePage)
               : served   ? stringEx::attach(served)
                          : IMPL::IConvCPName(EncToCP(given));
    m_cdToWide = OpenDesc(api.open, kWideIgnore, m_strEnc.c_str());
    if (m_cdToWide == kNoDesc) {
      if (byCodePage) ThrowInit(m_strEnc, &codePage);
      stringEx detail(given);
      ThrowInit(detail.append(" (").append(m_strEnc).append(")"), nullptr);
    }
  }
  stringEx to(m_strEnc);
  to.append("//IGNORE");
  m_cdFromWide = OpenDesc(api.open, to.c_str(), kWide);
  if (m_cdFromWide == kNoDesc) ThrowInit(m_strEnc, byCodePage ? &codePage : nullptr);
}

void CTextLibIConv::_Fail() {
  if (m_cdToWide != kNoDesc) GetApi().pApi->close(m_cdToWide);
  m_cdToWide = kNoDesc;
  __Release();
}

CTextLibIConv::~CTextLibIConv() VN_DTOR_THROWS {
  delete m_pTable;
  ICONV_API& api = *GetApi().pApi;
  int r1 = api.close(m_cdFromWide);
  int r2 = api.close(m_cdToWide);
  int r3 = m_cdFromWideStrict != kNoDesc ? api.close(m_cdFromWideStrict) : 0;
  int r4 = m_cdToWideStrict != kNoDesc ? api.close(m_cdToWideStrict) : 0;
  __Release();
  if ((r1 == -1 || r2 == -1 || r3 == -1 || r4 == -1) && !std::uncaught_exception())
    throw libiconvExp(CExpMsg("CTextLibIConv::~CTextLibIConv",
                              "failed release lib iconv's convertion descriptor")
                          .Str(),
                      kIConvErrClose);
}

TTextConv* CTextLibIConv::CreateByCP(uint32_t codePage) VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIConv(codePage);
}

TTextConv* CTextLibIConv::CreateByEnc(const stringEx& encoding)
    VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIConv(encoding);
}

TTextConv* CTextLibIConv::Clone() VN_THROWS(tconvExp, std::bad_alloc) {
  return new CTextLibIConv(m_strEnc);
}

// ---- native paths ------------------------------------------------------------------------
namespace {

// Converts one input alone from the initial state; true when all of it
// converted without an error or an irreversible step, and the final flush
// adds nothing (a decoder holding a character back is no table), unless
// held is given: then what the flush hands out counts, and *held tells
// whether it handed out anything.
template <class Convert>
bool ConvertAlone(Convert convert, IConvDesc cd, const void* in, size_t inLen, void* out, size_t cap,
                  size_t* outLen, bool* held = nullptr) {
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = static_cast<char*>(const_cast<void*>(in));
  size_t il = inLen;
  char* op = static_cast<char*>(out);
  size_t ol = cap;
  size_t r = convert(cd, &ip, &il, &op, &ol);
  if (r != 0 || il != 0) return false;
  size_t made = cap - ol;
  r = convert(cd, nullptr, nullptr, &op, &ol);
  if (r != 0 || (!held && cap - ol != made)) return false;
  if (held) *held = cap - ol != made;
  *outLen = cap - ol;
  return true;
}

bool IsUtf8Name(const stringEx& enc) {
  return IMPL::EqualsEncName(enc, "UTF-8") || IMPL::EqualsEncName(enc, "UTF8");
}

// UTF-8 that breaks the strict rule (shortest forms, no surrogates, nothing
// past U+10FFFF), which iconv's codec would stretch, decoded as the iconv
// road decodes other bad input: bytes that start no character are skipped,
// and each byte of a character cut short by the end becomes a "?".
void DecodeUtf8Marked(wstringEx& out, const stringEx& text) {
  IMPL::OutBuf<wstringEx> ob(out, text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ob.Put(wchar_t(c));
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t cp = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    for (; need && k <= need && i + k < n; ++k) {
      const unsigned b = p[i + k];
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
      cp = cp << 6 | (b & 0x3F);
    }
    if (need && k > need) {
      ob.Put(wchar_t(cp));
    } else if (need && i + k == n) {
      for (size_t j = 0; j < k; ++j) ob.Put(L'?');
    }
    i += k;
  }
  ob.Finish();
}

}  // namespace

void CTextLibIConv::UseFastPaths(bool on) VN_NOTHROW {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  m_bFastOn = on;
}

// Texts shorter than this never make a converter build its table, unless
// its decoder holds a byte back (and so may merge it with the next).
const size_t kTableMinLen = 4096;

// Under m_lock. Fast paths or not, the first conversion finds whether the
// reader merges: a reader that merges must never read a text.
CTextLibIConv::FastKind CTextLibIConv::_Fast(size_t len) {
  if (m_nFast == kFastUnknown) {
    if (IsUtf8Name(m_strEnc)) {
      m_nFast = _ProbeUtf8() ? kFastUtf8 : kFastNone;
    } else if (!m_bHoldsNothing || (m_bFastOn && len >= kTableMinLen)) {
      // a fast path is wanted, or whether the reader merges is not known
      const bool wanted = m_bFastOn && len >= kTableMinLen;
      bool holds = false, merges = false;
      m_pTable = _BuildTable(!wanted, &holds, &merges);
      if (m_pTable || wanted || holds)
        m_nFast = !m_pTable ? kFastNone : merges ? kFastMerging : kFastTable;
      else
        m_bHoldsNothing = true;
    }
  }
  if (m_nFast == kFastUnknown) return kFastNone;
  return m_nFast == kFastMerging || m_bFastOn ? m_nFast : kFastNone;
}

// The library must agree with the native codec on characters of every
// length (another iconv than the C library's may be loaded).
bool CTextLibIConv::_ProbeUtf8() {
  PfnIConv convert = GetApi().pApi->convert;
  const stringEx probe("a\x7F\xC2\x80\xD0\xBF\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  wstringEx viaLib, native;
  RunIConv(convert, m_cdToWide, viaLib, probe, probe.size(), false);
  if (!IMPL::DecodeUtf8(native, probe) || viaLib != native) return false;
  stringEx back, nativeBack;
  RunIConv(convert, m_cdFromWide, back, native, native.size() + native.size() / 2, true);
  return IMPL::EncodeUtf8(nativeBack, native) && back == nativeBack && back == probe;
}

// The table of a single-byte encoding, from the library itself: each byte
// alone (behind the decoder's guard: a shift byte alone is what glibc's
// ISO-2022-CN-EXT decoder must not be handed), each of its characters alone
// back where those bytes read back as it, then every pair of bytes and of
// characters in one run each, which must match the tables (no byte changes
// what its neighbour means), or else differ only where the decoder, which
// holds a letter back, merged it with the mark after it into the one
// character those bytes read as together (*merges). Null when nothing
// qualifies, and when onlyIfHeld and no byte alone is held back (*holds).
IMPL::ByteTable* CTextLibIConv::_BuildTable(bool onlyIfHeld, bool* holds, bool* merges) {
  PfnIConv convert = GetApi().pApi->convert;
  std::unique_ptr<IMPL::ByteTable> t(new IMPL::ByteTable);
  std::vector<unsigned char> bytes;
  bool& held = *holds;
  held = false;
  WithDecodeGuard(DecodeGuard(m_nDecodeGuard, m_cdToWide), convert, [&](auto decode) {
    for (unsigned b = 0; b < 256; ++b) {
      const char in = char(b);
      uint32_t u[2];
      size_t made = 0;
      bool back = false;
      if (!ConvertAlone(decode, m_cdToWide, &in, 1, u, sizeof(u), &made, &back) || made != 4) continue;
      if (u[0] > 0x10FFFF) continue;
      held = held || back;
      t->SetByte(static_cast<unsigned char>(b), u[0]);
      bytes.push_back(static_cast<unsigned char>(b));
    }
  });
  if (bytes.empty() || (onlyIfHeld && !held)) return nullptr;
  std::vector<uint32_t> chars;
  for (unsigned char b : bytes) {
    const uint32_t u = t->Entry(b);
    unsigned char e[8];
    size_t made = 0;
    if (t->Byte(u) < 0 && ConvertAlone(convert, m_cdFromWide, &u, 4, e, sizeof(e), &made) && made == 1 &&
        (t->Entry(e[0]) & ~IMPL::ByteTable::kInexact) == u) {
      t->SetChar(u, e[0]);
      chars.push_back(u);
    }
    if (t->Byte(u) != int(b)) t->SetByte(b, u | IMPL::ByteTable::kInexact);
  }
  // pairs, decoded and encoded in one run each
  stringEx pairs;
  pairs.reserve(bytes.size() * bytes.size() * 2);
  for (unsigned char a : bytes)
    for (unsigned char b : bytes) {
      pairs += char(a);
      pairs += char(b);
    }
  wstringEx viaLib, viaTable;
  ToWide(m_nDecodeGuard, m_cdToWide, viaLib, pairs);
  if (!t->Decode(viaTable, pairs, IMPL::ByteTable::kNone)) return nullptr;
  *merges = viaLib != viaTable;
  if (*merges) {
    // where they differ, the library's character is what the next two to
    // four bytes read as, alone (CP1255 merges a letter and two points)
    if (!held) return nullptr;
    size_t j = 0, k = 0;
    WithDecodeGuard(m_nDecodeGuard, convert, [&](auto decode) {
      while (j < viaTable.size() && k < viaLib.size()) {
        if (viaLib[k] == viaTable[j]) {
          ++j, ++k;
          continue;
        }
        size_t m = 2;
        for (; m <= 4 && j + m <= pairs.size(); ++m) {
          uint32_t u[2];
          size_t made = 0;
          bool back = false;
          if (ConvertAlone(decode, m_cdToWide, pairs.data() + j, m, u, sizeof(u), &made, &back) && made == 4 &&
              wchar_t(u[0]) == viaLib[k])
            break;
        }
        if (m > 4 || j + m > pairs.size()) return;
        j += m, ++k;
      }
    });
    if (j != viaTable.size() || k != viaLib.size()) return nullptr;
  }
  if (!chars.empty()) {
    wstringEx wpairs;
    wpairs.reserve(chars.size() * chars.size() * 2);
    for (uint32_t a : chars)
      for (uint32_t b : chars) {
        wpairs += wchar_t(a);
        wpairs += wchar_t(b);
      }
    stringEx encLib, encTable;
    RunIConv(convert, m_cdFromWide, encLib, wpairs, wpairs.size() + wpairs.size() / 2, true);
    if (!t->Encode(encTable, wpairs) || encLib != encTable) return nullptr;
  }
  return t.release();
}

wstringEx CTextLibIConv::MBtoWC(const stringEx& text) VN_THROWS(libiconvExp, std::bad_alloc) {
  wstringEx r;
  MBtoWC(r, text);
  return r;
}

void CTextLibIConv::MBtoWC(wstringEx& out, const stringEx& text)
    VN_THROWS(libiconvExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const FastKind fast = _Fast(text.size());
  if (fast == kFastMerging) {
    m_pTable->Decode(out, text, 0);
    return;
  }
  if (fast == kFastUtf8 && IMPL::DecodeUtf8(out, text)) return;
  if (fast == kFastTable && m_pTable->Decode(out, text, IMPL::ByteTable::kNone)) return;
  if (IsUtf8Name(m_strEnc) && !IMPL::IsUtf8(text.data(), text.size())) {
    DecodeUtf8Marked(out, text);
    return;
  }
  ToWide(m_nDecodeGuard, m_cdToWide, out, text);
}

namespace {

// The bytes of n characters alone, from the initial state with the
// closing call; false when the library refuses them.
bool EncodeAlone(PfnIConv convert, IConvDesc cd, const uint32_t* chars, size_t n, stringEx& bytes) {
  char buf[64];
  convert(cd, nullptr, nullptr, nullptr, nullptr);
  char* ip = reinterpret_cast<char*>(const_cast<uint32_t*>(chars));
  size_t il = n * 4;
  char* op = buf;
  size_t ol = sizeof(buf);
  if (convert(cd, &ip, &il, &op, &ol) == size_t(-1) || il) return false;
  if (convert(cd, nullptr, nullptr, &op, &ol) == size_t(-1)) return false;
  bytes.assign(buf, sizeof(buf) - ol);
  return true;
}

}  // namespace

// Under m_lock: the descriptor encodes go through.
void* CTextLibIConv::_EncodeDesc() {
  const ICONV_API& api = *GetApi().pApi;
  // UTF-32 rather than UCS-4: it refuses surrogates and values past
  // U+10FFFF, which have no form anywhere; the encoder that skips what it
  // has no form for serves where the library has no strict one
  if (m_cdFromWideStrict == kNoDesc) m_cdFromWideStrict = api.open(m_strEnc.c_str(), "UTF-32LE");
  return m_cdFromWideStrict != kNoDesc ? m_cdFromWideStrict : m_cdFromWide;
}

// Exact without a check where a native path took the text: a byte read
// alone is what it says, and the table holds a byte as exact only where its
// character writes back as it, so a twin byte (ARMSCII-8's A9, read as the
// full stop of 2E) is found there. UTF-8 off the strict rule and a skip or
// an irreversible step in iconv are never exact; anything else is judged
// by WrittenAsRead, once a decoder that stops at anything invalid or
// irreversible took all of it the same, and, with shift states, no
// character was cut short by the end.
bool CTextLibIConv::MBtoWCExact(wstringEx& out, const stringEx& text, size_t* pRespelled)
    VN_THROWS(libiconvExp, std::bad_alloc) {
  if (pRespelled) *pRespelled = npos;
  {
    CCancelHold hold;
    CAutoLock<FAST_PCLOCK> guard(m_lock);
    const FastKind fast = _Fast(text.size());
    if (fast == kFastUtf8 && IMPL::DecodeUtf8(out, text)) return true;
    if (fast == kFastTable || fast == kFastMerging) {
      uint32_t seen = 0;
      if (m_pTable->Decode(out, text, IMPL::ByteTable::kNone | IMPL::ByteTable::kInexact, &seen)) return true;
      if (!(seen & IMPL::ByteTable::kNone) && m_pTable->Decode(out, text, IMPL::ByteTable::kNone)) {
        size_t i = 0;
        while (i < text.size() && !(m_pTable->Entry(static_cast<unsigned char>(text[i])) & IMPL::ByteTable::kInexact))
          ++i;
        if (pRespelled) *pRespelled = i;
        return true;
      }
      if (fast == kFastMerging) {
        m_pTable->Decode(out, text, 0);
        return false;
      }
    }
    if (IsUtf8Name(m_strEnc) && !IMPL::IsUtf8(text.data(), text.size())) {
      DecodeUtf8Marked(out, text);
      return false;
    }
    bool skipped = false;
    ToWide(m_nDecodeGuard, m_cdToWide, out, text, &skipped);
    if (skipped) return false;
  }
  // a surrogate or a value past U+10FFFF is no character, whatever form
  // the encoding has for it (glibc's UTF-7 and UCS-4 decode them)
  const wchar_t* p = out.data();
  for (const wchar_t* const end = p + out.size(); p < end; ++p)
    if ((uint32_t(*p) >= 0xD800 && uint32_t(*p) <= 0xDFFF) || uint32_t(*p) > 0x10FFFF) return false;
  stringEx again;
  const bool readsBack = WCtoMBExact(again, out, nullptr);
  if (again == text) return true;
  const bool shifts = ShiftStates();
  size_t respelled = npos;
  if (!IMPL::WrittenAsRead(text, again, readsBack, shifts, &respelled)) return false;
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const ICONV_API& api = *GetApi().pApi;
  if (m_cdToWideStrict == kNoDesc) m_cdToWideStrict = api.open(kWide, m_strEnc.c_str());
  if (m_cdToWideStrict == kNoDesc) return false;
  wstringEx strict;
  bool skipped = false;
  RunIConv(api.convert, m_cdToWideStrict, strict, text, text.size(), false, '?', &skipped);
  if (skipped || strict != out) return false;
  if (!shifts) {
    if (pRespelled) *pRespelled = respelled;
    return true;
  }
  const IConvDesc cd = _EncodeDesc();
  return !IMPL::CutShortAtEnd(
      text, out,
      [&](const wstringEx& chars, stringEx& bytes) {
        std::vector<uint32_t> units(chars.begin(), chars.end());
        return EncodeAlone(api.convert, cd, units.data(), units.size(), bytes);
      },
      [&](wstringEx& back, const stringEx& bytes) {
        bool sk = false;
        ToWide(m_nDecodeGuard, m_cdToWide, back, bytes, &sk);
        return !sk;
      });
}

// The sample written by iconv's strict encoder, alone and twice in a run.
bool CTextLibIConv::ShiftStates() VN_THROWS(libiconvExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  if (m_nShift == 2) {
    const PfnIConv convert = GetApi().pApi->convert;
    const IConvDesc cd = _EncodeDesc();
    m_nShift = IMPL::HasShiftStates([&](const wstringEx& chars, stringEx& bytes) {
      std::vector<uint32_t> units(chars.begin(), chars.end());
      return EncodeAlone(convert, cd, units.data(), units.size(), bytes);
    }) ? 1 : 0;
  }
  return m_nShift == 1;
}

stringEx CTextLibIConv::WCtoMB(const wstringEx& text) VN_THROWS(libiconvExp, std::bad_alloc) {
  stringEx r;
  WCtoMB(r, text);
  return r;
}

void CTextLibIConv::WCtoMB(stringEx& out, const wstringEx& text)
    VN_THROWS(libiconvExp, std::bad_alloc) {
  WCtoMBExact(out, text, nullptr);
}


// Under m_lock.
bool CTextLibIConv::_ReadBack(wstringEx& back, const stringEx& bytes) {
  if (m_nFast == kFastMerging) return m_pTable->Decode(back, bytes, IMPL::ByteTable::kNone);
  bool skipped = false;
  ToWide(m_nDecodeGuard, m_cdToWide, back, bytes, &skipped);
  return !skipped;
}

// Under m_lock: the mark that the encoder writes for a character without a
// form, the first that it has and that reads back alone: "?", else the SUB
// control (E13B, INIS), else U+FFFD; 0 when it has none.
uint32_t CTextLibIConv::_Mark(void* cd) {
  if (m_nMark != kMarkUnknown) return m_nMark;
  const PfnIConv convert = GetApi().pApi->convert;
  uint32_t found = 0;
  for (uint32_t c : {uint32_t('?'), uint32_t(0x1A), uint32_t(0xFFFD)}) {
    stringEx bytes;
    wstringEx back;
    bool skipped = false;
    if (!EncodeAlone(convert, cd, &c, 1, bytes)) continue;
    ToWide(m_nDecodeGuard, m_cdToWide, back, bytes, &skipped);
    if (!skipped && back.size() == 1 && uint32_t(back[0]) == c) {
      found = c;
      break;
    }
  }
  // glibc's encoders skip a tag without an error where they have no form
  // for it: the mark and a tag give the mark's bytes
  const uint32_t tagged[] = {found, 0xE0001};
  stringEx alone, withTag;
  m_bTagsVanish = found && EncodeAlone(convert, cd, tagged, 1, alone) &&
                  EncodeAlone(convert, cd, tagged, 2, withTag) && alone == withTag;
  m_nMark = found;
  return found;
}

// The native paths take only what has a form. The rest is encoded in one
// run, each character that the encoder refuses getting a mark, and the
// whole output is read back once: it is exact only when it reads back as
// the text. Where it does not (glibc's ISO-2022-CN drops the SO after an
// SS2 character, EUC-KR writes U+20A9 as the bytes of U+FFE6, an encoder
// skips a tag), the text is encoded again in pieces that read back, and
// each character that does not gets a mark.
bool CTextLibIConv::WCtoMBExact(stringEx& out, const wstringEx& text, size_t* pFirstBad)
    VN_THROWS(libiconvExp, std::bad_alloc) {
  CCancelHold hold;
  CAutoLock<FAST_PCLOCK> guard(m_lock);
  const FastKind fast = _Fast(text.size());
  if (fast == kFastUtf8 && IMPL::EncodeUtf8(out, text)) return true;
  if ((fast == kFastTable || (fast == kFastMerging && m_bFastOn)) && m_pTable->Encode(out, text)) return true;
  const IConvDesc cd = _EncodeDesc();
  const PfnIConv convert = GetApi().pApi->convert;
  const uint32_t mark = _Mark(cd);
  try {
    std::vector<size_t> marks;
    RunIConv(convert, cd, out, text, EncodeRoom(text.size()), true, mark, nullptr, &marks, m_bTagsVanish);
    // read back a buffer at a time; where that differs, whole, as this
    // converter reads, so that a canonical equivalent counts
    size_t j = 0;
    if (fast != kFastMerging)
      WithDecodeGuard(DecodeGuard(m_nDecodeGuard, m_cdToWide), convert,
                      [&](auto decode) { j = FirstUnreadOf(decode, m_cdToWide, out, text, marks); });
    if (j != npos) {
      wstringEx back;
      j = IMPL::FirstUnread(text, back, marks, _ReadBack(back, out));
    }
    if (j == npos) {
      if (marks.empty()) return true;
      if (pFirstBad) *pFirstBad = marks[0];
      return false;
    }
    return IMPL::EncodeReadingBack(
        out, text, pFirstBad, wstringEx(1, wchar_t(mark)), j,
        [&](stringEx& piece, const wstringEx& part, std::vector<size_t>& pieceMarks) {
          RunIConv(convert, cd, piece, part, EncodeRoom(part.size()), true, mark, nullptr, &pieceMarks,
                   m_bTagsVanish);
        },
        [&](wstringEx& piece, const stringEx& bytes) { return _ReadBack(piece, bytes); });
  } catch (NoMark&) {
    throw libiconvExp(CExpMsg("CTextLibIConv::WCtoMB", "no substitution mark in the encoding")
                          .Add("encoding name", m_strEnc)
                          .Str(),
                      kIConvErrNoMark);
  }
}

}  // namespace Vorn
