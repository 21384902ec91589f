// The regular-expression road when the text is UTF-8 in and out: matched
// where it lies, with no wide copy of the text and no encoding pass.
#include <cstring>

#include "kov/kov.h"

namespace Kov {

bool RegExOverUtf8(const Settings& s) {
  Vorn::stringEx repl;
  return s.mode == kFindRegEx && s.in.IsUtf8() && s.out.IsUtf8() &&
         Vorn::IMPL::EncodeUtf8(repl, s.replacement);
}

int64_t RegExReplaceUtf8(const Settings& s, const Vorn::RegExHandle& re, const Vorn::byteEx& bytes,
                         bool mark, Vorn::byteEx& out) {
  const char* text = reinterpret_cast<const char*>(bytes.data());
  size_t size = bytes.size();
  if (size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    size -= 3;
  }
  Vorn::stringEx result;
  if (mark) {
    const Vorn::byteEx m = s.out.Mark();
    result.append(reinterpret_cast<const char*>(m.data()), m.size());
  }
  // The members translate the escapes of the replacement they are given.
  const size_t n = Vorn::IMPL::RegExReplaceAllUtf8(result, re, text, size, s.replacement, true);
  if (n == Vorn::kRegExFailed) return -1;
  out = result.ToByteEx();
  return static_cast<int64_t>(n);
}

}  // namespace Kov
