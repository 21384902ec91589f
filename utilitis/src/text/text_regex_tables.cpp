// The constant objects the regular-expression wrapper reads: the director
// prefix and the two escape tables, narrow and wide. Every string borrows a
// literal, so nothing here allocates.
#include "strings/strings.h"
#include "envMgr/envMgr.h"

namespace Vorn {

#define VN_RE_ENTRY(S, pre, value, key) {S::attach(pre##value), S::attach(pre##key)}

// value first, key second, as every escape table
#define VN_RE_PERL_TABLE(S, pre)                                                     \
  {VN_RE_ENTRY(S, pre, "[[:alpha:]]", "a"),   VN_RE_ENTRY(S, pre, "[[:lower:]]", "l"),    \
   VN_RE_ENTRY(S, pre, "[[:upper:]]", "u"),   VN_RE_ENTRY(S, pre, "[[:space:]]", "s"),    \
   VN_RE_ENTRY(S, pre, "[[:digit:]]", "d"),   VN_RE_ENTRY(S, pre, "[[:xdigit:]]", "x"),   \
   VN_RE_ENTRY(S, pre, "[[:print:]]", "p"),   VN_RE_ENTRY(S, pre, "[0-7]", "o"),          \
   VN_RE_ENTRY(S, pre, "[^0-7]", "O"),        VN_RE_ENTRY(S, pre, "[[:alnum:]_]", "w"),   \
   VN_RE_ENTRY(S, pre, "[^[:alnum:]_]", "W"), VN_RE_ENTRY(S, pre, "[^[:alpha:]]", "A"),   \
   VN_RE_ENTRY(S, pre, "[^[:lower:]]", "L"),  VN_RE_ENTRY(S, pre, "[^[:upper:]]", "U"),   \
   VN_RE_ENTRY(S, pre, "[^[:space:]]", "S"),  VN_RE_ENTRY(S, pre, "[^[:digit:]]", "D"),   \
   VN_RE_ENTRY(S, pre, "[^[:xdigit:]]", "X"), VN_RE_ENTRY(S, pre, "[^[:print:]]", "P"),   \
   VN_RE_ENTRY(S, pre, "[^[:alpha:]_]", "<"), VN_RE_ENTRY(S, pre, "[^[:alnum:]_]", ">"),  \
   VN_RE_CONTROLS(S, pre),                    {S(), S()}}

#define VN_RE_CONTROLS(S, pre)                                                    \
  VN_RE_ENTRY(S, pre, "\r", "r"), VN_RE_ENTRY(S, pre, "\n", "n"),                 \
      VN_RE_ENTRY(S, pre, "\b", "b"), VN_RE_ENTRY(S, pre, "\t", "t"),             \
      VN_RE_ENTRY(S, pre, "\v", "v"), VN_RE_ENTRY(S, pre, "\"", "\""),            \
      VN_RE_ENTRY(S, pre, "'", "'")

// Built in this order: prefix, perl escapes, replacement escapes; narrow
// before wide. Destroyed in reverse at exit.
const stringEx g_strAREPrefix = stringEx::attach("***");
const ESC_ENTRY<stringEx> g_regPerlEscTable[28] = VN_RE_PERL_TABLE(stringEx, );
const ESC_ENTRY<stringEx> g_regReplEscTable[8] = {VN_RE_CONTROLS(stringEx, ), {stringEx(), stringEx()}};

const wstringEx g_wstrAREPrefix = wstringEx::attach(L"***");
const ESC_ENTRY<wstringEx> g_regPerlEscTableW[28] = VN_RE_PERL_TABLE(wstringEx, L);
const ESC_ENTRY<wstringEx> g_regReplEscTableW[8] = {VN_RE_CONTROLS(wstringEx, L),
                                                     {wstringEx(), wstringEx()}};

#undef VN_RE_PERL_TABLE
#undef VN_RE_CONTROLS
#undef VN_RE_ENTRY

}  // namespace Vorn
