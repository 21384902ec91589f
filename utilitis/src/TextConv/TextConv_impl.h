// Steps shared by the back-ends whose library is loaded at run time (iconv,
// ICU): the process-wide counted table of entry points under its own lock.
// Lib is the back-end class (ApiHolder, GetApi, GetApiLock), Exp its exception.
// No cancellation lands while a lock is waited for or held here: the
// converters' members let only their own exceptions out.
#ifndef VN_TEXTCONV_TEXTCONV_IMPL_H
#define VN_TEXTCONV_TEXTCONV_IMPL_H

#include <sys/mman.h>

#include <new>
#include <type_traits>

#include "TextConv/TextConv.h"

namespace Vorn {
namespace IMPL {

// The loader part of a back-end's table of entry points: the table owns the
// loader, and replacing or dropping it closes the library.
struct LoadedApi {
  LoadedApi() : pLoader(nullptr) {}
  ~LoadedApi() VN_DTOR_THROWS { SetLoader(nullptr); }
  void SetLoader(CDllLoader* l) {
    CDllLoader* old = pLoader;
    pLoader = l;
    if (old != l) delete old;
  }

  CDllLoader* pLoader;
};

// Closes the table's library; a failure to close is dropped.
template <class Api>
void DropApiLoader(Api& api) VN_NOTHROW {
  try {
    api.SetLoader(nullptr);
  } catch (...) {
  }
}

// The room that opening an iconv converter may need: its modules mapped
// (glibc's largest chain, ISO-2022-CN-EXT's, maps under 1 MiB) and the
// heap grown once (a MiB or two at a time), with a wide margin.
const size_t kIConvOpenRoom = size_t(8) << 20;
// The room that loading ICU may need: its common and data libraries mapped
// whole (some 33 MB together in ICU 72), with a wide margin.
const size_t kIcuLoadRoom = size_t(96) << 20;

// True when size bytes of address space can be had now.
inline bool HasRoom(size_t size) VN_NOTHROW {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, size);
  return true;
}

// Sets one of Lib's load settings (path, version) under its API lock.
template <class Lib>
void SetUnderApiLock(stringEx& setting, const stringEx& value) {
  CCancelHold hold;
  ApiLockHolder& lh = Lib::GetApiLock();
  CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
  setting = value;
}

// One more reference to Lib's table: made on first need, and the library
// loaded by load(api) while none is. A failed load leaves no library behind;
// both back-ends give it the code of a failed open. A library that cannot
// be opened may lack only the room to be mapped: without loadRoom memory
// has run out; with it in hand, a second failure is a library that is not
// there.
static_assert(uint32_t(kIConvErrOpen) == uint32_t(kIcuErrOpen),
              "one load-failure code for both back-ends");
template <class Lib, class Exp, class Load>
void AddApiRef(const char* where, const char* locateWhat, size_t loadRoom, Load load) {
  typedef typename std::remove_pointer<decltype(Lib::GetApi().pApi)>::type Api;
  CCancelHold hold;
  ApiLockHolder* lh;
  try {
    lh = &Lib::GetApiLock();
  } catch (std::bad_alloc&) {
    throw;
  } catch (...) {
    throw Exp(CExpMsg(where, "unknwon error").Str(), kIConvErrOpen);
  }
  CAutoLock<FAST_PCLOCK> guard(*lh->pLock);
  typename Lib::ApiHolder& h = Lib::GetApi();
  try {
    if (!h.pApi) {
      Api* api = new Api;
      try {
        h.pCount = new uint64_t(1);
      } catch (...) {
        delete api;
        throw;
      }
      h.pApi = api;
    }
    if (!h.pApi->pLoader) {
      try {
        load(*h.pApi);
      } catch (dlllExp& e) {
        if (e.m_nCode != kDllErrOpen) throw;
        DropApiLoader(*h.pApi);
        if (!HasRoom(loadRoom)) throw std::bad_alloc();
        load(*h.pApi);
      }
    }
  } catch (dlllExp& e) {
    if (h.pApi) DropApiLoader(*h.pApi);
    throw Exp(CExpMsg(where, e.m_nCode == kDllErrOpen ? "failed load dynamic library" : locateWhat)
                  .Nested(e)
                  .Str(),
              kIConvErrOpen);
  } catch (std::bad_alloc&) {
    // memory running out is the caller's to report, not a library that
    // cannot be loaded
    if (h.pApi) DropApiLoader(*h.pApi);
    throw;
  } catch (...) {
    if (h.pApi) DropApiLoader(*h.pApi);
    throw Exp(CExpMsg(where, "unknwon error").Str(), kIConvErrOpen);
  }
  AddApiLockRef(*lh);
  ++*h.pCount;
}

// One reference less; the last deletes the table and so closes the library.
template <class Lib>
void ReleaseApiRef() {
  typedef typename std::remove_pointer<decltype(Lib::GetApi().pApi)>::type Api;
  ApiLockHolder& lh = Lib::GetApiLock();
  CCancelHold hold;
  Api* dead = nullptr;
  {
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    typename Lib::ApiHolder& h = Lib::GetApi();
    if (h.pCount && --*h.pCount == 0) {
      dead = h.pApi;
      delete h.pCount;
      h.pCount = nullptr;
      h.pApi = nullptr;
    }
  }
  // closing the library may fail; the lock's count is dropped all the same
  try {
    delete dead;
  } catch (...) {
    ReleaseApiLockRef(lh);
    throw;
  }
  ReleaseApiLockRef(lh);
}

// Loaded already, or open() can open it now (and it is closed again).
template <class Lib, class Open>
bool ApiLoadable(Open open) VN_NOTHROW {
  CCancelHold hold;
  try {
    ApiLockHolder& lh = Lib::GetApiLock();
    CAutoLock<FAST_PCLOCK> guard(*lh.pLock);
    typename Lib::ApiHolder& h = Lib::GetApi();
    if (h.pApi && h.pApi->pLoader) return true;
    delete open();
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace IMPL
}  // namespace Vorn

#endif  // VN_TEXTCONV_TEXTCONV_IMPL_H
