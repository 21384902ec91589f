// Variable expansion of the environment store: "NAME=VALUE" parts (split
// at zero bytes) define variables, the last part is the text. The first
// byte picks the prefix and suffix.
#include "fuzz_common.h"
#include "envMgr/envMgr.h"

using namespace Vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  fuzz::Input in(data, size);
  static const char* const kPre[] = {"%", "${", "$(", "<<"};
  static const char* const kSuf[] = {"%", "}", ")", ">>"};
  size_t k = in.Pick(4);
  CEnvMgr mgr(kPre[k], kSuf[k]);
  stringEx text;
  for (int vars = 0; vars < 16 && in.Left(); ++vars) {
    stringEx part = in.Part();
    size_t eq = part.find('=');
    if (eq == stringEx::npos || !in.Left()) {
      text = part;
      break;
    }
    mgr.WriteValue(stringEx(part, 0, eq), stringEx(part, eq + 1));
  }
  text.append(in.Rest());
  stringEx a(text);
  mgr.Expand(a);
  stringEx b(text);
  CEnvMgr::ExpandVars(b, &mgr, kPre[k], kSuf[k], stringEx(kPre[k], 0, 1), stringEx(), 0);
  return 0;
}
