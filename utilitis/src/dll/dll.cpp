#include "dll/dll.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <cstring>
#include <exception>

#include "misc/misc.h"

namespace Vorn {
namespace IMPL {
namespace {

// dlerror's text for the failure just seen in this thread.
stringEx DlError() {
  const char* e = dlerror();
  return stringEx(e ? e : "unknwon system error");
}

template <class S>
S BuildFileName(const S& name, const S& version, const S& suffix, typename S::value_type dot) {
  S file(name);
  if (!suffix.empty()) {
    file.append(1, dot);
    file.append(suffix);
  }
  if (!version.empty()) {
    file.append(1, dot);
    file.append(version);
  }
  return file;
}

stringEx HexOf(const void* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* b = static_cast<const unsigned char*>(p);
  stringEx s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.append(1, kDigits[b[i] >> 4]);
    s.append(1, kDigits[b[i] & 15]);
  }
  return s;
}

// True when dlerror's text ends in the system's text for ENOENT, as it does
// when a file was not found: dlopen leaves errno alone, and its text and
// strerror's come from one message catalogue.
bool SaysMissing(const stringEx& error) {
  const char* const missing = strerror(ENOENT);
  const size_t n = strlen(missing);
  return error.size() > n && memcmp(error.data() + error.size() - n, missing, n) == 0;
}

// Opens the built file name; a relative name is retried with "lib" in front
// of its last path component. file receives the name last tried; *missing
// whether every form tried was not found.
void* OpenLib(stringEx& file, stringEx& error, bool* missing) {
  if (file.empty()) {
    void* h = dlopen(nullptr, RTLD_LAZY);
    if (!h) error = DlError();
    *missing = false;
    return h;
  }
  // a caller's slice runs on past its end; a NUL would end the name early
  if (!file.terminated_name(file)) {
    error = stringEx("the library name holds a NUL");
    *missing = false;
    return nullptr;
  }
  void* h = dlopen(file.c_str(), RTLD_LAZY);
  if (h) return h;
  error = DlError();
  *missing = SaysMissing(error);
  const size_t slash = file.rfind('/');
  const size_t base = (slash == npos) ? 0 : slash + 1;
  if (file.data()[0] != '/' && file.compare(base, 3, "lib", 3) != 0) {
    file.insert(base, "lib");
    h = dlopen(file.c_str(), RTLD_LAZY);
    if (!h) {
      error = DlError();
      *missing = *missing && SaysMissing(error);
    }
  }
  return h;
}

}  // namespace
}  // namespace IMPL

CDllLoader::CDllLoader(const stringEx& name, const stringEx& version, const stringEx& suffix,
                       bool* pbMissing) VN_THROWS(dlllExp, std::bad_alloc)
    : m_hDll(nullptr) {
  stringEx file = name.empty() ? stringEx() : IMPL::BuildFileName(name, version, suffix, '.');
  stringEx error;
  bool missing = false;
  m_hDll = IMPL::OpenLib(file, error, &missing);
  if (!m_hDll) {
    if (pbMissing) *pbMissing = missing;
    throw dlllExp(CExpMsg("CDllLoader::CDllLoader", "error loading dynamic library")
                      .Add("dll path", file)
                      .Add("path hex code", IMPL::HexOf(file.data(), file.size()))
                      .Add("sys error desc", error)
                      .Str(),
                  kDllErrOpen);
  }
}

CDllLoader::CDllLoader(const wstringEx& name, const wstringEx& version,
                       const wstringEx& suffix) VN_THROWS(dlllExp, std::bad_alloc)
    : m_hDll(nullptr) {
  const wstringEx wfile =
      name.empty() ? wstringEx() : IMPL::BuildFileName(name, version, suffix, L'.');
  stringEx file;
  stringEx error;
  if (IMPL::WCToSysExact(wfile, file)) {
    bool missing = false;
    m_hDll = IMPL::OpenLib(file, error, &missing);
  } else {
    error = "the file name has no exact form in the system encoding";
  }
  if (!m_hDll) {
    throw dlllExp(CExpMsg("CDllLoader::CDllLoader", "error loading dynamic library")
                      .Add("dll path", wfile)
                      .Add("path hex code", IMPL::HexOf(wfile.data(), wfile.size() * sizeof(wchar_t)))
                      .Add("sys error desc", error)
                      .Str(),
                  kDllErrOpen);
  }
}

CDllLoader::~CDllLoader() VN_DTOR_THROWS {
  if (dlclose(m_hDll) != 0 && !std::uncaught_exception()) {
    throw dlllExp(CExpMsg("CDllLoader::~CDllLoader", "error release dynamic library")
                      .Add("sys error desc", IMPL::DlError())
                      .Str(),
                  kDllErrClose);
  }
}

void* CDllLoader::GetProc(const char* symbol) VN_THROWS(dlllExp, std::bad_alloc) {
  void* p = dlsym(m_hDll, symbol ? symbol : "");
  if (!p) {
    throw dlllExp(CExpMsg("CDllLoader::GetProc", "error get the address of specific proc")
                      .Add("proc name", symbol ? symbol : "")
                      .Add("sys error desc", IMPL::DlError())
                      .Str(),
                  kDllErrNoSymbol);
  }
  return p;
}

}  // namespace Vorn
