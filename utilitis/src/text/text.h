// Text algorithms of the string classes.
//
// The extension members of stringEx, wstringEx and byteEx are grouped in
// mixin templates over the string class S and its unit U; the string classes
// derive from text_members<S, U>. Each group's declarations are the table of
// contents of that family:
//   text_search.h  character classes, case, case-insensitive search,
//                  find and replace, trimming, character sets
//   text_fields.h  fields and splitting, tails and spans, escapes and tokens,
//                  number text, printf-style formatting, byte-buffer text forms
//   text_regex.h   regular expressions over the Tcl engine
// and, included on its own, text_utf.h: the strict UTF-8 and UTF-16 codecs
// that the converters and the regular expressions over UTF-8 share.
// strings.h includes this header where the string classes need their
// mixins; included first, it pulls strings.h in and is re-entered from there.
#include "strings/strings.h"

#ifndef VORN_TEXT_TEXT_H
#define VORN_TEXT_TEXT_H

#include "text/text_search.h"
#include "text/text_fields.h"
#include "text/text_regex.h"

namespace Vorn {

template <class S, class U>
class text_members : public text_search_ops<S, U>,
                     public text_fields_ops<S, U>,
                     public text_regex_ops<S, U> {};

}  // namespace Vorn

#endif
