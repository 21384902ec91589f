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
void DecodeUnits16(const Vorn::byteEx& bytes, bool bigEndian, bool pairs, Vorn::wstringEx& text) {
  text.clear();
  const size_t units = bytes.size() / 2;
  if (!units) return;
  text.resize_raw(units);
  text.resize_raw(Vorn::DecodeUtf16(text.get_buffer(), bytes.data(), units, bigEndian, pairs));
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

}  // namespace

Encoding Encoding::SystemDefault() {
  Encoding e;
  e.conv_ = Vorn::TTextConv::GetSysDefConv();
  e.name_ = Vorn::TTextConv::GetSysDefEnc();
  return e;
}

bool Encoding::SetName(const Vorn::stringEx& name) {
  name_ = name;
  if (IsUtf16Name(name_, &bigEndian_, &pairs_)) {
    wide_ = true;   // the converter stays, unused
    return true;
  }
  wide_ = bigEndian_ = pairs_ = false;
  bool lastResort = false;
  conv_ = Vorn::TTextConv::Create(0, name_, &lastResort);
  if (conv_ && !lastResort) return true;
  ReportError("[FATAL ERROR] unsupported text encoding: ", "\"" + name_ + "\"");
  return false;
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
  return conv_->MBtoWCExact(text, bytes.AsString());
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

bool Encoding::Encode(const Vorn::wstringEx& text, bool mark, Vorn::byteEx& out,
                      size_t* firstBad) const {
  if (wide_) return EncodeUnits16(text, bigEndian_, pairs_, mark, out, firstBad);
  Vorn::stringEx mb;
  const bool exact = conv_->WCtoMBExact(mb, text, firstBad);
  const Vorn::byteEx m = mark ? Mark() : Vorn::byteEx();
  if (!m.empty()) {
    Vorn::stringEx marked(reinterpret_cast<const char*>(m.data()), m.size());
    marked.append(mb);
    mb.swap(marked);
  }
  out = mb.ToByteEx();
  return exact;
}

bool Encoding::IsUtf16Name(const Vorn::stringEx& name, bool* bigEndian, bool* pairs) {
  if (!Utf16Family().count(name)) return false;
  if (bigEndian) *bigEndian = BigEndianNames().count(name) != 0;
  if (pairs) *pairs = SingleUnitNames().count(name) == 0;
  return true;
}

}  // namespace Kov
