// kov: find and replace in files or a pipe, converting encodings on the way.
// Internal interface between the tool's units.
#ifndef KOV_KOV_H
#define KOV_KOV_H

#include <cstdint>
#include <vector>

#include "strings/strings.h"
#include "TextConv/TextConv.h"
#include "log/log.h"
#include "time/time.h"

namespace Kov {

enum FindMode { kFindNone = 0, kFindPlain, kFindPlainNoCase, kFindRegEx, kFindAny };

// How a text is stored on the outside: through a converter, or as 16-bit
// units that the tool reads and writes itself (the UTF-16 family).
struct Encoding {
  Vorn::CRefPtr<Vorn::TTextConv> conv;
  Vorn::stringEx name;
  bool wide = false;       // UTF-16 family
  bool bigEndian = false;
  bool pairs = false;      // UTF-16 names combine surrogate pairs; UCS-2 names do not
};

// What main has decided before the run.
struct Settings {
  FindMode mode = kFindNone;
  bool regexNoCase = false;
  bool regexWholeText = false;   // a line break is an ordinary character
  Vorn::wstringEx find;
  bool hasReplacement = false;
  Vorn::wstringEx replacement;
  bool inPlace = false;
  bool recursive = false;
  bool stdio = false;
  bool toStdout = false;
  bool reportFile = false;
  bool reportTotal = false;
  bool bom = false;
  bool errStop = false;
  bool force = false;            // also: a character the output lacks gets a mark
  std::vector<Vorn::stringEx> patterns;
  Encoding in, out;
};

// Standard output failures (a closed pipe, a full disk) end the run.
struct OutputFailed {
  int err;
};
// Throws OutputFailed when standard output has failed.
void CheckStdout();

// Per-file road; returns main's exit code.
int Run(const Settings& s);

// One error line on standard error: head and subject, then "@ " and the
// cause on a line of its own when there is one.
void ReportError(const char* head, const Vorn::stringEx& subject,
                 const Vorn::stringEx& cause = Vorn::stringEx());

void PrintUsage();
void PrintEncodings();
void PrintCompatibleConversions();

// UTF-8 on both sides lets a plain find work on the bytes themselves.
bool IsUtf8Encoding(const Encoding& enc);
bool IsValidUtf8(const unsigned char* p, size_t n);
// false when the text holds a unit that is no character (no UTF-8 form)
bool EncodeUtf8(const Vorn::wstringEx& text, Vorn::stringEx& out);

// The UTF-16 family, read and written by the tool itself.
bool IsUtf16Family(const Vorn::stringEx& name, bool* bigEndian, bool* pairs);
Vorn::wstringEx DecodeUnits16(const Vorn::byteEx& bytes, bool bigEndian, bool pairs);
// false when a character has no 16-bit form (U+FFFD stands in its place);
// *firstBad is then its index
bool EncodeUnits16(const Vorn::wstringEx& text, bool bigEndian, bool pairs, bool bom,
                   Vorn::byteEx& out, size_t* firstBad);

}  // namespace Kov

#endif
