/* Preloaded by the loader's tests: a dlopen that cannot open the running
   program (a null name) and opens everything else as the C library does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void* dlopen(const char* file, int mode) {
  if (!file) return NULL;
  return ((void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen"))(file, mode);
}
