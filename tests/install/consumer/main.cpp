// A program of someone else's: built against the installed library only.
#include <cstdio>

#include "strings/strings.h"
#include "text/text.h"
#include "TextConv/TextConv.h"

int main() {
  Vorn::stringEx s("colour and colour");
  s.FindReplace(Vorn::stringEx("colour"), Vorn::stringEx("color"), 0, true);
  std::printf("%s\n", s.c_str());
  return s == Vorn::stringEx("color and color") ? 0 : 1;
}
