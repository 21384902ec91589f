// The outer form of a text: converters, the 16-bit units of the UTF-16
// family, the byte-order mark and the exactness of both directions.
#include <set>

#include "kov/kov.h"

namespace Kov {

namespace {

struct NoCaseLess {
  bool operator()(const Vorn::stringEx& a, const Vorn::stringEx& b) const {
    return Vorn::stringEx::CompareNoCase(a, b) < 0;
  }
};
typedef std::set<Vorn::stringEx, NoCaseLess> NameSet;

const NameSet& Utf16Family() {
  static const NameSet s{"UTF-16",   "CP1200",  "UTF-16LE", "UCS-2",
                         "UCS-2LE",  "UTF-16BE", "UCS-2BE", "CP1201"};
  return s;
}
const NameSet& BigEndianNames() {
  static const NameSet s{"UTF-16BE", "UCS-2BE", "CP1201"};
  return s;
}
const NameSet& SingleUnitNames() {
  static const NameSet s{"UCS-2", "UCS-2LE", "UCS-2BE"};
  return s;
}

// "CP" + number names the table's encoding of that code page.
Vorn::stringEx CanonicalName(const Vorn::stringEx& name) {
  if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p')) {
    uint64_t cp = 0;
    size_t i = 2;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && cp < 0xFFFFFFFFu; ++i)
      cp = cp * 10 + static_cast<unsigned>(name[i] - '0');
    if (i == name.size() && cp <= 0xFFFFFFFFu)
      return Vorn::TTextConv::CPToEnc(static_cast<uint32_t>(cp));
  }
  return name;
}

// The library's UTF-16 codec over a whole text.
void DecodeUnits16(const unsigned char* p, size_t size, bool bigEndian, bool pairs,
                   Vorn::wstringEx& text) {
  text.clear();
  const size_t units = size / 2;
  if (!units) return;
  text.resize_raw(units);
  text.resize_raw(Vorn::DecodeUtf16(text.get_buffer(), p, units, bigEndian, pairs));
}

void DecodeUnits16(const Vorn::byteEx& bytes, bool bigEndian, bool pairs, Vorn::wstringEx& text) {
  DecodeUnits16(bytes.data(), bytes.size(), bigEndian, pairs, text);
}

bool EncodeUnits16(const Vorn::wstringEx& text, bool bigEndian, bool pairs, bool mark,
                   Vorn::byteEx& out, size_t* firstBad) {
  out.clear();
  const size_t n = (mark ? 1 : 0) + Vorn::Utf16Units(text.data(), text.size(), pairs);
  if (!n) return true;
  out.resize_raw(n * 2);
  unsigned char* b = out.get_buffer();
  if (mark) {
    const wchar_t kMark = 0xFEFF;
    Vorn::EncodeUtf16(b, &kMark, 1, bigEndian, pairs);
    b += 2;
  }
  const size_t bad = Vorn::EncodeUtf16(b, text.data(), text.size(), bigEndian, pairs);
  if (bad == Vorn::npos) return true;
  if (firstBad) *firstBad = bad;
  return false;
}

// One byte per character, each alone and with no state, both ways (as the
// converters take these names): a text of them may be cut anywhere. Names
// not listed take the whole-text road.
const NameSet& SingleByteNames() {
  static const NameSet s{
      "CP1250",      "CP1251",      "CP1252",      "CP1253",      "CP1254",      "CP1256",
      "CP1257",      "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253",
      "WINDOWS-1254", "WINDOWS-1256", "WINDOWS-1257", "ISO-8859-1",  "ISO-8859-2",
      "ISO-8859-3",  "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",
      "ISO-8859-9",  "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16",
      "LATIN1",      "KOI8-R",      "KOI8-U",      "CP437",       "CP850",       "CP852",
      "CP855",       "CP866",       "IBM866",      "US-ASCII",    "ASCII"};
  return s;
}

// The double-byte encodings whose converters (the C library's iconv modules)
// keep no state either way. In each, every lead byte is 0x81 or above and a
// character has at most two bytes, or more only of 0x8E, 0x8F and 0xA1 up
// (EUC): so a byte below 0x80 is always the last of its character, ASCII or
// a trail byte, and a piece may end right after one. GB18030 alone puts
// 0x30-0x39 inside its four-byte forms: there those never end a piece. Not
// here: Big5-HKSCS and the JIS X 0213 forms, whose converters hold a
// character back for a combining one that may follow. UHC (CP949) is here
// since the iconv back-end keeps its converter, which on A2 E8 would skip
// two bytes more than it read, inside the text it was given.
const NameSet& DoubleByteNames() {
  static const NameSet s{"EUC-JP",      "EUCJP",     "EUC-KR", "EUCKR",    "EUC-CN", "GB2312",
                         "EUC-TW",      "GBK",       "CP936",  "BIG5",     "BIG-5",  "CP950",
                         "SHIFT_JIS",   "SHIFT-JIS", "SJIS",   "MS_KANJI", "CP932",  "MS932",
                         "WINDOWS-31J", "JOHAB",     "CP1361", "GB18030",  "UHC",    "CP949"};
  return s;
}

// The kind of a double-byte name when iconv itself serves that name: the
// rule above is proven for those converters only.
Encoding::DoubleByte DoubleByteKind(const Vorn::stringEx& name, Vorn::TTextConv* conv) {
  if (!DoubleByteNames().count(name)) return Encoding::kNotDoubleByte;
  const Vorn::CTextLibIConv* ic = dynamic_cast<const Vorn::CTextLibIConv*>(conv);
  if (!ic || !ic->GetEncoding().EqualsNoCase(name)) return Encoding::kNotDoubleByte;
  return name.EqualsNoCase("GB18030") ? Encoding::kDigitsInside : Encoding::kAsciiEnds;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Encoding Encoding::SystemDefault() {
  Encoding e;
  e.conv_ = Vorn::TTextConv::GetSysDefConv();
  e.name_ = Vorn::TTextConv::GetSysDefEnc();
  e.doubleByte_ = DoubleByteKind(e.name_, e.conv_.get());
  return e;
}

bool Encoding::SetName(const Vorn::stringEx& name) {
  name_ = name;
  doubleByte_ = kNotDoubleByte;
  if (IsUtf16Name(name_, &bigEndian_, &pairs_)) {
    wide_ = true;   // the converter stays, unused
    return true;
  }
  wide_ = bigEndian_ = pairs_ = false;
  conv_ = Converter(name_);
  if (conv_) {
    doubleByte_ = DoubleByteKind(name_, conv_.get());
    return true;
  }
  ReportError("[FATAL ERROR] unsupported text encoding: ", "\"" + name_ + "\"");
  return false;
}

Vorn::CRefPtr<Vorn::TTextConv> Encoding::Converter(const Vorn::stringEx& name) {
  bool lastResort = false;
  Vorn::CRefPtr<Vorn::TTextConv> conv = Vorn::TTextConv::Create(0, name, &lastResort);
  if (lastResort) conv.reset();
  return conv;
}

bool Encoding::Converts(const Vorn::stringEx& name) {
  return IsUtf16Name(name) || Converter(name);
}

bool Encoding::IsUtf8() const {
  if (wide_) return false;
  static const char* const kNames[] = {"UTF-8", "UTF8", "CP65001"};
  for (const char* n : kNames)
    if (name_.EqualsNoCase(n)) return true;
  return false;
}

bool Encoding::SameAs(const Encoding& other) const {
  // names compare as the encoding table orders them: ASCII case only
  const Vorn::EncTable::key_compare less;
  const Vorn::stringEx a = CanonicalName(name_), b = CanonicalName(other.name_);
  return !less(a, b) && !less(b, a);
}

bool Encoding::Decode(const Vorn::byteEx& bytes, Vorn::wstringEx& text) const {
  if (wide_) {
    DecodeUnits16(bytes, bigEndian_, pairs_, text);
    return true;
  }
  return DecodeExact(reinterpret_cast<const char*>(bytes.data()), bytes.size(), text);
}

// The converter's exact decode; where the text goes back to this encoding,
// the first byte it would write back otherwise is kept for the writer.
bool Encoding::DecodeExact(const char* p, size_t size, Vorn::wstringEx& text) const {
  size_t respelled = Vorn::npos;
  if (!conv_->MBtoWCExact(text, Vorn::stringEx::attach_n(p, size), keepBytes_ ? &respelled : nullptr))
    return false;
  if (respelled != Vorn::npos && !respelled_) respelled_ = reinterpret_cast<const unsigned char*>(p) + respelled;
  return true;
}

void Encoding::DropMark(Vorn::wstringEx& text) {
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
}

Vorn::byteEx Encoding::Mark() const {
  if (wide_) {
    static const unsigned char kLe[] = {0xFF, 0xFE}, kBe[] = {0xFE, 0xFF};
    return Vorn::byteEx(bigEndian_ ? kBe : kLe, 2);
  }
  if (name_.EqualsNoCase("utf-8")) return Vorn::stringEx::GetBOM().ToByteEx();
  return Vorn::byteEx();
}

// The converter's exact encode; a character without a form in an encoding
// that has no mark to stand for it is the text's fault, not the library's.
bool Encoding::EncodeExact(Vorn::stringEx& out, const Vorn::wstringEx& text, size_t* firstBad) const {
  try {
    return conv_->WCtoMBExact(out, text, firstBad);
  } catch (const Vorn::libiconvExp& e) {
    if (e.m_nCode == Vorn::kIConvErrNoMark) throw NoMark();
    throw;
  } catch (const Vorn::libicuExp& e) {
    if (e.m_nCode == Vorn::kIcuErrNoMark) throw NoMark();
    throw;
  }
}

bool Encoding::Encode(const Vorn::wstringEx& text, bool mark, Vorn::byteEx& out,
                      size_t* firstBad) const {
  if (wide_) return EncodeUnits16(text, bigEndian_, pairs_, mark, out, firstBad);
  Vorn::stringEx mb;
  const bool exact = EncodeExact(mb, text, firstBad);
  const Vorn::byteEx m = mark ? Mark() : Vorn::byteEx();
  if (!m.empty()) {
    Vorn::stringEx marked(reinterpret_cast<const char*>(m.data()), m.size());
    marked.append(mb);
    mb.swap(marked);
  }
  out = mb.ToByteEx();
  return exact;
}

bool Encoding::Stateless() const {
  return wide_ || IsUtf8() || doubleByte_ != kNotDoubleByte || SingleByteNames().count(name_) != 0;
}

size_t Encoding::Cut(const unsigned char* p, size_t size, size_t want) const {
  if (!Stateless()) return size;
  if (wide_) {
    want *= 2;   // units
    if (want >= size) return size;
    // never between the two halves of a pair
    const size_t i = want - 2;
    const unsigned u = bigEndian_ ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
    if (pairs_ && u >= 0xD800 && u <= 0xDBFF) want += (want > 2) ? -2 : 2;
    return want < size ? want : size;
  }
  if (want >= size) return size;
  if (doubleByte_ != kNotDoubleByte) {
    const bool digitsInside = doubleByte_ == kDigitsInside;
    auto ends = [digitsInside](unsigned char b) {
      return b < 0x80 && !(digitsInside && b >= '0' && b <= '9');
    };
    // no such byte near want: the piece grows, at worst to the whole text
    for (size_t k = want; k > 0; --k)
      if (ends(p[k - 1])) return k;
    for (size_t k = want; k < size; ++k)
      if (ends(p[k])) return k + 1;
    return size;
  }
  if (IsUtf8()) {
    // before a byte that starts a character; four continuation bytes in a
    // row are no text, wherever the cut falls
    if (want < 4) want = 4;
    if (want >= size) return size;
    for (size_t k = 0; k < 4; ++k)
      if (!IsContinuation(p[want - k])) return want - k;
  }
  return want;
}

bool Encoding::DecodePiece(const unsigned char* p, size_t size, Vorn::wstringEx& text) const {
  if (wide_) {
    DecodeUnits16(p, size, bigEndian_, pairs_, text);
    return true;
  }
  return DecodeExact(reinterpret_cast<const char*>(p), size, text);
}

bool Encoding::EncodePiece(const Vorn::wstringEx& text, EncodedPiece& out, size_t* firstBad) const {
  bool exact;
  if (wide_) {
    exact = EncodeUnits16(text, bigEndian_, pairs_, false, out.units, firstBad);
    out.data = out.units.data();
    out.size = out.units.size();
  } else {
    exact = EncodeExact(out.bytes, text, firstBad);
    out.data = out.bytes.data();
    out.size = out.bytes.size();
  }
  return exact;
}

bool Encoding::IsUtf16Name(const Vorn::stringEx& name, bool* bigEndian, bool* pairs) {
  if (!Utf16Family().count(name)) return false;
  if (bigEndian) *bigEndian = BigEndianNames().count(name) != 0;
  if (pairs) *pairs = SingleUnitNames().count(name) == 0;
  return true;
}

}  // namespace Kov
