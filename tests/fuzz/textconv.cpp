// Text conversion of random bytes in several code pages: bytes to wide
// text (plain and exact), wide text back to bytes, and random 32-bit units
// to bytes; also the UTF-8 and system helpers.
#include "fuzz_common.h"
#include "TextConv/TextConv.h"

using namespace Vorn;

namespace {

const char* const kEncodings[] = {"UTF-8",     "ISO-8859-1", "CP1252",    "CP1251",
                                  "KOI8-R",    "CP437",      "SHIFT_JIS", "EUC-JP",
                                  "GB18030",   "BIG5",       "UTF-16LE",  "UTF-16",
                                  "ISO-2022-JP", "UTF-7",    "CP932",     "ISO-8859-8"};
const size_t kCount = sizeof(kEncodings) / sizeof(kEncodings[0]);

// One converter per encoding for the whole run: opening iconv per input
// would measure the loader, not the conversion.
TTextConv* Conv(size_t i) {
  static CRefPtr<TTextConv> s_conv[kCount];
  if (!s_conv[i]) s_conv[i] = TTextConv::Create(0, kEncodings[i]);
  return s_conv[i].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return -1;
  fuzz::Input in(data, size);
  size_t which = in.Pick(kCount);
  stringEx bytes = in.Rest();
  TTextConv* c = Conv(which);
  try {
    wstringEx w = c->MBtoWC(bytes);
    stringEx back = c->WCtoMB(w);
    wstringEx exact;
    if (c->MBtoWCExact(exact, bytes)) c->WCtoMB(exact);
    // the bytes as 32-bit units, most of them no character at all
    wstringEx units;
    for (size_t i = 0; i + 4 <= bytes.length(); i += 4) {
      uint32_t u;
      memcpy(&u, bytes.data() + i, 4);
      units.push_back(wchar_t(u));
    }
    c->WCtoMB(units);
    WCToUtf8(units);
    WCToSys(units);
  } catch (vnExp&) {
  }
  Utf8ToWC(bytes);
  SysToUtf8(bytes);
  Utf8ToSys(bytes);
  MBToSys(bytes);
  return 0;
}
