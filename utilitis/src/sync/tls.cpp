// Thread-local slot.
#include "sync/sync.h"
#include "time/time.h"   // start-up: counts a CTimeInit, as the module's other units do

#include <errno.h>

namespace Vorn {

namespace {

// Each table maps an error number to its text and ends with a {0, nullptr} row; ThrowTls stops its
// scan at that row because it tests e->text.
const ErrText kCreateErrs[] = {
    {ENOMEM, "insufficient memory"},
    {EAGAIN, "no necessary resources or process limit reached"},
    {0, nullptr}};
const ErrText kSetErrs[] = {
    {ENOMEM, "insufficient memory"},
    {EINVAL, "the handle (key) value is invalid"},
    {0, nullptr}};
const ErrText kDeleteErrs[] = {
    {EINVAL, "the handle (key) value is invalid"},
    {0, nullptr}};

// Unlisted numbers get a fixed text here, not the system's.
[[noreturn]] void ThrowTls(const char* where, const char* what, int err, const ErrText* table,
                           uint32_t code) {
  // A number missing from the table keeps this text. For example, EPERM passed with kSetErrs is
  // reported as "unknown system error".
  const char* desc = "unknown system error";
  for (const ErrText* e = table; e->text; ++e) {
    if (e->err == err) {
      desc = e->text;
      break;
    }
  }
  // The message carries the place and the action, then the numeric error and its text; code tells
  // the kinds apart (create, delete, set).
  throw tlsExp(CExpMsg(where, what).Add("error code", int64_t(err)).Add("error desc", desc).Str(),
               code);
}

}  // namespace

CTlsSlot::CTlsSlot() VN_THROWS(tlsExp) {
  // pthread_key_create returns its error number rather than setting errno. The null destructor
  // means no function is run on a thread's value at thread exit.
  const int err = pthread_key_create(&m_key, nullptr);
  if (err != 0)
    ThrowTls("CTlsSlot::CTlsSlot", "error create TLS Slot", err, kCreateErrs, kTlsErrCreate);
}

CTlsSlot::~CTlsSlot() VN_DTOR_THROWS {
  const int err = pthread_key_delete(m_key);
  // The destructor throws only when no exception is already propagating, since a second throw
  // during unwinding would end the process.
  if (err != 0 && !std::uncaught_exception())
    ThrowTls("CTlsSlot::~CTlsSlot", "error release TLS Slot", err, kDeleteErrs, kTlsErrDelete);
}

void CTlsSlot::SetValue(void* p) VN_THROWS(tlsExp) {
  // The value is stored for the calling thread only; other threads keep their own values for the
  // same key.
  const int err = pthread_setspecific(m_key, p);
  if (err != 0)
    ThrowTls("CTlsSlot::SetValue", "error set TLS Slot", err, kSetErrs, kTlsErrSetValue);
}

}  // namespace Vorn
