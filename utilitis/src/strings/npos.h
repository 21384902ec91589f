// The library's one "not found" position, for the headers that the string
// classes' own header includes before it declares anything.
#ifndef VORN_STRINGS_NPOS_H
#define VORN_STRINGS_NPOS_H

#include <stddef.h>

namespace Vorn {

constexpr size_t npos = size_t(-1);

}  // namespace Vorn

#endif
