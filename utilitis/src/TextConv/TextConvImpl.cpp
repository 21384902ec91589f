// Services of other modules that text conversion needs, kept in one place
// until those modules provide them.
#include "TextConv/TextConv.h"

#include <dlfcn.h>
#include <pthread.h>

#include <new>

namespace Vorn {
namespace IMPL {

// Creates a recursive mutex, so a thread that already holds it can lock it again. The mutex lives
// on the heap behind the untyped m_p, and m_p is set only after pthread_mutex_init has run.
ConvLock::ConvLock() : m_p(nullptr) {
  pthread_mutex_t* m = new pthread_mutex_t;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  m_p = m;
}

ConvLock::~ConvLock() {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(m_p);
  pthread_mutex_destroy(m);
  delete m;
}

// Lock and Unlock must pair on the same thread. Because the mutex is recursive, a thread that
// locked it n times must unlock it n times before any other thread gets in.
void ConvLock::Lock() { pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_p)); }
void ConvLock::Unlock() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_p)); }

ConvLock& GlobalInitLock() {
  // never destroyed: exit-time code may still build things under it
  static ConvLock* s_p = new ConvLock;
  return *s_p;
}

// Creates the key with no destructor, so a value a thread stores is not freed when that thread
// exits. If creating the key fails, the constructor throws code 1 with the system error attached.
ThreadSlot::ThreadSlot() : m_key(0) {
  pthread_key_t k;
  int err = pthread_key_create(&k, nullptr);
  if (err) throw DllExp(CExpMsg("ThreadSlot::ThreadSlot", "error create TLS Slot").AddSysError(err).Str(), 1);
  m_key = k;
}

ThreadSlot::~ThreadSlot() { pthread_key_delete(m_key); }

void* ThreadSlot::GetValue() const VN_NOTHROW { return pthread_getspecific(m_key); }

void ThreadSlot::SetValue(void* p) {
  int err = pthread_setspecific(m_key, p);
  if (err) throw DllExp(CExpMsg("ThreadSlot::SetValue", "error set TLS Slot").AddSysError(err).Str(), 3);
}

namespace {
// Returns dlerror's text, or a fixed message when dlerror has nothing pending.
stringEx DlError() {
  const char* e = dlerror();
  return stringEx(e ? e : "unknwon system error");
}
}  // namespace

// An empty name opens the running program itself. Otherwise the file name is built as name, then
// ".ext", then ".version", each added only when it is non-empty.
DllLoader::DllLoader(const stringEx& name, const stringEx& version, const stringEx& ext)
    : m_h(nullptr) {
  if (name.empty()) {
    m_h = dlopen(nullptr, RTLD_LAZY);
    if (!m_h) throw DllExp(CExpMsg("DllLoader::DllLoader", "error loading dynamic library").Add("sys error desc", DlError()).Str(), 1);
    return;
  }
  stringEx file(name);
  if (!ext.empty()) file.append(".").append(ext);
  if (!version.empty()) file.append(".").append(version);
  m_h = dlopen(file.c_str(), RTLD_LAZY);
  // A relative name that fails and does not already start with "lib" is tried once more with "lib"
  // in front. For example, name "iconv" with ext "so" tries "iconv.so", then "libiconv.so".
  if (!m_h && file[0] != '/' && file.compare(0, 3, "lib") != 0) {
    file.insert(0, "lib");
    m_h = dlopen(file.c_str(), RTLD_LAZY);
  }
  if (!m_h)
    throw DllExp(CExpMsg("DllLoader::DllLoader", "error loading dynamic library")
                     .Add("dll path", file)
                     .Add("sys error desc", DlError())
                     .Str(),
                 1);
}

// A failed dlclose throws code 2 only when no exception is already unwinding. During unwinding the
// failure is dropped, so the program is not terminated.
DllLoader::~DllLoader() VN_DTOR_THROWS {
  if (m_h && dlclose(m_h) != 0 && !std::uncaught_exception())
    throw DllExp(CExpMsg("DllLoader::~DllLoader", "error release dynamic library").Add("sys error desc", DlError()).Str(), 2);
}

void* DllLoader::GetProc(const char* symbol) {
  // Clears any earlier error first, so that DlError after a failed dlsym reports this lookup.
  dlerror();
  void* p = dlsym(m_h, symbol);
  if (!p)
    throw DllExp(CExpMsg("DllLoader::GetProc", "error get the address of specific proc")
                     .Add("proc name", symbol)
                     .Add("sys error desc", DlError())
                     .Str(),
                 3);
  return p;
}

}  // namespace IMPL
}  // namespace Vorn
