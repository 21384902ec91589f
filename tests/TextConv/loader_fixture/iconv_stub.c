/* A stand-in iconv library for the loader's tests. It exports the entry
   point names of its set (STUB_SET_both, _half or _none), forwards each to
   the C library's iconv and counts the calls of each name. It is linked
   without the C library, so a name it does not export is not found through
   it either. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

enum { kLibOpen, kLib, kLibClose, kOpen, kConv, kClose, kNames };
static const char* const kNameOf[kNames] = {"libiconv_open", "libiconv", "libiconv_close",
                                            "iconv_open",    "iconv",    "iconv_close"};
static int g_calls[kNames];

static int Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Calls of one entry point name so far; -1 for a name of neither set. */
int stub_calls(const char* name) {
  for (int i = 0; i < kNames; ++i)
    if (Same(name, kNameOf[i])) return g_calls[i];
  return -1;
}

typedef void* (*Open)(const char*, const char*);
typedef size_t (*Conv)(void*, char**, size_t*, char**, size_t*);
typedef int (*Close)(void*);

#define OPEN(name, i)                                                    \
  void* name(const char* to, const char* from) {                         \
    ++g_calls[i];                                                        \
    return ((Open)dlsym(RTLD_DEFAULT, "iconv_open"))(to, from);          \
  }
#define CONV(name, i)                                                    \
  size_t name(void* cd, char** in, size_t* inLeft, char** out, size_t* outLeft) { \
    ++g_calls[i];                                                        \
    return ((Conv)dlsym(RTLD_DEFAULT, "iconv"))(cd, in, inLeft, out, outLeft); \
  }
#define CLOSE(name, i)                                                   \
  int name(void* cd) {                                                   \
    ++g_calls[i];                                                        \
    return ((Close)dlsym(RTLD_DEFAULT, "iconv_close"))(cd);              \
  }

/* both: the two sets whole; half: libiconv_close missing; none: both
   close entry points missing. */
OPEN(libiconv_open, kLibOpen)
CONV(libiconv, kLib)
#if defined(STUB_SET_both)
CLOSE(libiconv_close, kLibClose)
#endif
OPEN(iconv_open, kOpen)
CONV(iconv, kConv)
#if defined(STUB_SET_both) || defined(STUB_SET_half)
CLOSE(iconv_close, kClose)
#endif
