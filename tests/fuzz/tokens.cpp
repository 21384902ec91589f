// Token expansion between a prefix and a suffix through a command, narrow
// and wide; the prefix and suffix come from the input. The in-place and
// the copying expansion must agree.
#include "fuzz_common.h"

using namespace Vorn;

namespace {

// Names of up to 8 units are replaced by "<name>", "no" is declined and
// "stop" stops the expansion.
template <class S>
class Names : public IStrMatchCmd<S> {
 public:
  int32_t Match(const S& text, S& out) override {
    if (text.length() == 4 && text[0] == 's' && text[1] == 't' && text[2] == 'o' && text[3] == 'p')
      return 2;
    if (text.length() > 8 || (text.length() == 2 && text[0] == 'n' && text[1] == 'o')) return 0;
    out.clear();
    out.push_back(typename S::value_type('<'));
    out.append(text);
    out.push_back(typename S::value_type('>'));
    return 1;
  }
};

template <class S>
void Run(const S& text, const S& prefix, const S& suffix, bool keepDoubled) {
  Names<S> cmd;
  S inPlace(text);
  inPlace.ExpandTokens(prefix, suffix, cmd, keepDoubled);
  S copied;
  text.ExpandTokensTo(copied, prefix, suffix, cmd, keepDoubled);
  if (!(inPlace == copied)) fuzz::Fail("in-place and copying token expansion differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return -1;
  fuzz::Input in(data, size);
  bool keep = in.Byte() & 1;
  stringEx prefix = in.Part();
  stringEx suffix = in.Part();
  if (prefix.length() > 8 || suffix.length() > 8) return -1;
  stringEx text = in.Rest();
  Run(text, prefix, suffix, keep);
  Run(fuzz::Widen(text), fuzz::Widen(prefix), fuzz::Widen(suffix), keep);
  return 0;
}
