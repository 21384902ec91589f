// Escape coding: table expansion and encoding, and expansion through a
// command, narrow and wide. The first byte picks the escape character and
// flags. The in-place and the copying expansion must agree, and text
// encoded with doubled escapes must expand back to itself.
#include "fuzz_common.h"

using namespace Vorn;

namespace {

// Upper-case letters after the escape name a command; "N" is declined,
// "S" stops the expansion.
template <class S>
class Caps : public IStrMatchCmd<S> {
 public:
  int32_t Match(const S& text, S& out) override {
    size_t n = 0;
    while (n < text.length() && text[n] >= 'A' && text[n] <= 'Z') ++n;
    m_len = n;
    if (n && text[0] == 'S') return 2;
    if (!n || text[0] == 'N') return 0;
    out = S(text, 0, n);
    out.push_back(typename S::value_type('!'));
    return 1;
  }
  uint64_t GetMatchLength() override { return m_len; }

 private:
  uint64_t m_len = 0;
};

template <class S>
void Run(const S& text, typename S::value_type esc, uint8_t f, const ESC_ENTRY<S>* table) {
  S a(text);
  a.ExpandEscapes(esc, table, f & 1, f & 2);
  S enc(text);
  enc.EncodeEscapes(esc, table, true);
  S dec(enc);
  dec.ExpandEscapes(esc, table, false, false);
  if (!(dec == text)) fuzz::Fail("encoded escapes do not expand back to the text");

  Caps<S> cmd;
  S inPlace(text);
  inPlace.ExpandEscapeCmds(esc, cmd, f & 1, f & 2);
  S copied;
  text.ExpandEscapeCmdsTo(copied, esc, cmd, f & 1, f & 2);
  if (!(inPlace == copied)) fuzz::Fail("in-place and copying escape expansion differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return -1;
  fuzz::Input in(data, size);
  uint8_t f = in.Byte();
  static const char kEsc[] = {'\\', '~', '%', '\0'};
  char esc = kEsc[(f >> 2) & 3];
  stringEx text = in.Rest();
  static const ESC_ENTRY<stringEx> kTable[] = {
      {"\n", "n"}, {"\t", "t"}, {"\"", "q"}, {"=", "e"}, {"", ""}};
  static const ESC_ENTRY<wstringEx> kTableW[] = {
      {L"\n", L"n"}, {L"\t", L"t"}, {L"\"", L"q"}, {L"=", L"e"}, {L"", L""}};
  Run(text, esc, f, kTable);
  Run(fuzz::Widen(text), wchar_t(static_cast<unsigned char>(esc)), f, kTableW);
  // the regex wrapper's perl escapes: expansion only (the keys are not
  // one-to-one, so encoding does not invert)
  stringEx p(text);
  p.ExpandEscapes('\\', g_regPerlEscTable, f & 1, f & 2);
  return 0;
}
