// Private: output written straight into a string's buffer, for the
// codecs here and the converters above them.
#ifndef VORN_TEXT_TEXT_UTF_IMPL_H
#define VORN_TEXT_TEXT_UTF_IMPL_H

#include <stddef.h>

#include "strings/strings.h"

namespace Vorn {
namespace IMPL {

// Asks for huge pages over a large buffer that is about to be written
// whole: far fewer page faults. Advice only; failures are ignored.
void AdviseHugePages(void* p, size_t bytes) VN_NOTHROW;

// The roads of IsUtf8, each the whole strict rule: a character at a time
// (the decoders' walk, and the road where no vector road is built), sixteen
// bytes a vector (SSE2), thirty-two (AVX2, where the processor has it).
// IsUtf8 takes the widest road there is; the tests hold each one against
// the others.
enum Utf8Road { kUtf8ByChars, kUtf8By16, kUtf8By32 };
bool HasUtf8Road(Utf8Road road) VN_NOTHROW;
// IsUtf8 on the given road; one that is missing (HasUtf8Road) gives way to
// the road by characters.
bool IsUtf8On(Utf8Road road, const void* p, size_t n) VN_NOTHROW;

// Output written in place into a string's own buffer, grown by doubling:
// whole texts convert in large chunks without a call per character.
template <class S>
class OutBuf {
 public:
  typedef typename S::value_type U;
  OutBuf(S& s, size_t room) : m_s(s), m_p(nullptr), m_len(0), m_cap(0) {
    m_s.clear();
    _Reserve(room);
  }
  U* At() const VN_NOTHROW { return m_p + m_len; }
  size_t Room() const VN_NOTHROW { return m_cap - m_len; }
  size_t Len() const VN_NOTHROW { return m_len; }
  void Ensure(size_t room) {
    if (m_cap - m_len < room) _Reserve(m_cap * 2 > m_len + room ? m_cap * 2 : m_len + room);
  }
  void Put(U u) {
    Ensure(1);
    m_p[m_len++] = u;
  }
  void Commit(size_t n) VN_NOTHROW { m_len += n; }
  void Finish() VN_NOTHROW { m_s.set_length(m_len); }

 private:
  void _Reserve(size_t cap) {
    m_s.set_size(m_len);
    m_s.set_capacity(cap + 1);
    m_p = m_s.get_buffer();
    m_cap = cap;
    AdviseHugePages(m_p, cap * sizeof(U));
  }
  S& m_s;
  U* m_p;
  size_t m_len;
  size_t m_cap;
};

}  // namespace IMPL
}  // namespace Vorn

#endif
