// Shared libraries opened at run time.
//
// CDllLoader opens a library from a name, a version and a suffix: the file
// name is the name, then "." + suffix and "." + version where given
// ("icuuc", "38", "so" -> icuuc.so.38). A relative name that fails is tried
// once more with "lib" before its last path component, unless that
// component already starts with "lib". An empty name opens the program
// itself (its global symbols and those of the libraries it loaded).
#ifndef VORN_DLL_DLL_H
#define VORN_DLL_DLL_H

#include <new>

#include "strings/strings.h"

namespace Vorn {

VN_DECLARE_EXP(dlllExp, syssrvExp);
enum : uint32_t {
  kDllErrOpen = 1,         // the library cannot be opened
  kDllErrClose = 2,
  kDllErrNoSymbol = 3
};

class CDllLoader {
 public:
  // When the library cannot be opened, *pbMissing (when given) tells
  // whether that is because it, or a library it needs, is not there, rather
  // than one that could not be mapped or is no library.
  CDllLoader(const stringEx& name, const stringEx& version, const stringEx& suffix,
             bool* pbMissing = nullptr) VN_THROWS(dlllExp, std::bad_alloc);
  // Fails with kDllErrOpen when the file name has no exact form in the system
  // encoding.
  CDllLoader(const wstringEx& name, const wstringEx& version, const wstringEx& suffix)
      VN_THROWS(dlllExp, std::bad_alloc);
  ~CDllLoader() VN_DTOR_THROWS;

  void* GetProc(const char* symbol) VN_THROWS(dlllExp, std::bad_alloc);

 private:
  CDllLoader(const CDllLoader&);
  CDllLoader& operator=(const CDllLoader&);

  void* m_hDll;
};

}  // namespace Vorn

#endif
