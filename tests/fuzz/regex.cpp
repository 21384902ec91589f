// The regex wrapper: a pattern and a subject (split at the first zero
// byte), compiled with flags from the first byte, matched repeatedly and
// replaced, in the narrow and the wide form.
#include "fuzz_common.h"

using namespace Vorn;

namespace {

// Runs one pattern over one subject in the narrow or the wide form; a pattern that fails to
// compile ends the run, so only a compiled handle reaches the match and replace calls.
template <class S>
void Run(const S& pattern, const S& subject, uint8_t f, const S& tmpl) {
  // Bits of f: 1 case, 2 newline, 4 extended syntax, 8 translate, 16 not at line start; bits 32
  // and 64 go to the exec calls as they stand.
  const bool icase = f & 1, newline = f & 2, translate = f & 8;
  const uint8_t cflags = (f & 4) ? kRegExtended : 0;
  const uint8_t eflags = (f & 16) ? kRegNotBol : 0;
  stringEx reason;
  RegExHandle h = S::RegExCompile(pattern, icase, newline, cflags, translate, reason);
  if (!h) return;
  RegExGroups groups;
  size_t start = 0;
  // At most 16 matches; start may equal the length, so an empty match at the end is still tried.
  for (int i = 0; i < 16 && start <= subject.length(); ++i) {
    if (!subject.RegExExec(groups, h, 0, start, eflags, f & 32, f & 64)) break;
    if (groups.empty()) fuzz::Fail("a match without its whole-match group");
    const size_t pos = groups[0].first, len = groups[0].second;
    // pos is checked against the length before length - pos is taken, so the subtraction cannot
    // wrap.
    if (pos < start || pos > subject.length() || len > subject.length() - pos)
      fuzz::Fail("a match outside the subject");
    // A group starting at size_t(-1) took no part in the match and is skipped.
    for (auto& g : groups)
      if (g.first != size_t(-1) && (g.first > subject.length() || g.second > subject.length() - g.first))
        fuzz::Fail("a group outside the subject");
    subject.RegExSubstitute(groups, tmpl);
    // An empty match moves on by one: length 0 at 3 sets start to 4.
    start = pos + (len ? len : 1);
  }
  long ms = 0, me = 0;
  subject.RegExExecRaw(h, ms, me, eflags, f & 32);
  S out;
  subject.RegExReplaceAllTo(out, h, tmpl, eflags, f & 32, translate);
  // The subject is const, so the in-place replacement runs on a copy.
  S copy(subject);
  copy.RegExReplaceNth(h, tmpl, 1, 0, eflags, f & 32, translate, f & 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  fuzz::Input in(data, size);
  uint8_t f = in.Byte();
  stringEx pattern = in.Part();
  stringEx subject = in.Rest();
  if (pattern.length() > 256) return -1;
  Run(pattern, subject, f, stringEx("<\\0|\\1>\\n"));
  // The wide pass runs only when bit 128 of f is set.
  if (f & 128)
    Run(fuzz::Widen(pattern), fuzz::Widen(subject), f, fuzz::Widen(stringEx("<\\0|\\1>\\n")));
  return 0;
}
