// Environment variables and expansion of references to them.
//
//   GetEnvVar / SetEnvVar      read and set the process environment
//   GetEnvVarLeadChar          "$"
//   GetEnvVarDelimiters        "${" and "}"
//   ExpandEnvStrings           expand "$NAME" and "${NAME}" references
//
// "$NAME" takes the longest run of ASCII letters, digits and "_"; "${...}"
// takes everything up to the next "}". Unset or empty variables leave their
// reference alone, "$$" stands for one "$". Values that hold references are
// expanded again, at most 64 rounds, and never past a length bound, so that
// a variable that refers to itself cannot exhaust memory.
#ifndef VORN_ENV_ENV_H
#define VORN_ENV_ENV_H

#include <cstddef>

#include "strings/strings.h"

namespace Vorn {

// The value, or an empty string when the variable is not set. The wide form
// gives an empty string also for a name or value without an exact form in
// the other encoding (a value: errno EILSEQ), never a text with characters
// left out.
stringEx GetEnvVar(const stringEx& name);
wstringEx GetEnvVar(const wstringEx& name);

// NAME=value. False, with errno set, when the text is no assignment (no "=",
// an empty name, a NUL inside: EINVAL), when a wide text does not convert
// exactly to the system encoding (EILSEQ) or when putenv fails. The text
// handed to the environment is kept alive by the library.
bool SetEnvVar(const stringEx& assignment);
bool SetEnvVar(const wstringEx& assignment);

char GetEnvVarLeadChar() VN_NOTHROW;
void GetEnvVarDelimiters(stringEx& opening, stringEx& closing);
void GetEnvVarDelimiters(wstringEx& opening, wstringEx& closing);

stringEx ExpandEnvStrings(const stringEx& text);
// A set variable whose value has no exact wide form fails the whole
// expansion: an empty result with errno EILSEQ, never the reference left
// as written nor the value with characters left out (either would name
// another path).
wstringEx ExpandEnvStrings(const wstringEx& text);

// Largest text, in characters, that expansion grows a text to (or the
// text's own length when that is larger); expansion stops there.
const size_t kEnvExpandLimit = size_t(1) << 20;

}  // namespace Vorn

#endif
