// Inline part of strings.h: the buffer template's members and the views and
// casts between the three classes. Include strings/strings.h, not this file.
#ifndef VORN_STRINGS_BASIC_BUFFER_IMPL_H
#define VORN_STRINGS_BASIC_BUFFER_IMPL_H

namespace Vorn {

#define VN_BB_TEMPLATE template <class T, class Tr, class D>
#define VN_BB basic_buffer<T, Tr, D>

// ---- allocation ----------------------------------------------------------------
// Never asked for 0 units; sizes no object can have fail before malloc. Every
// new body is made here and starts as an empty text, so that a string of
// length 0 holding it is terminated before any member writes a unit.
VN_BB_TEMPLATE
T* VN_BB::_alloc_units(size_t n) {
  if (n == 0 || n > size_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  T* p = static_cast<T*>(IMPL::alloc_block(n * sizeof(T)));
  if (!p) throw std::bad_alloc();
  p[0] = T(0);
  return p;
}

VN_BB_TEMPLATE
T* VN_BB::_realloc_units(T* old, size_t n) {
  if (n == 0 || n > size_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  void* p = IMPL::realloc_block(old, n * sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

VN_BB_TEMPLATE
void VN_BB::_release() noexcept {
  if (m_pCount) {
    if (__atomic_sub_fetch(m_pCount, 1, __ATOMIC_SEQ_CST) == 0) {
      delete m_pCount;
      free(m_pData);
    }
  }
  m_pCount = nullptr;
  m_pData = nullptr;
}

// Drops the old body and holds the new private block p with count c.
VN_BB_TEMPLATE
void VN_BB::_take(T* p, uint64_t* c, size_t cap) noexcept {
  _release();
  m_pData = p;
  m_pCount = c;
  m_nCap = cap;
}

// Drops the old body for a new private block of m units that starts with
// the keep units of the old one from unit from; m = 0 leaves no body.
VN_BB_TEMPLATE
void VN_BB::_renew(size_t m, size_t keep, size_t from) {
  if (m == 0) {
    _release();
    m_nCap = 0;
    return;
  }
  T* p = _alloc_units(m);
  uint64_t* c;
  try {
    c = _new_count();
  } catch (...) {
    free(p);
    throw;
  }
  if (keep) memcpy(p, m_pData + from, keep * sizeof(T));   // before the old body goes
  _take(p, c, m);
}

// The units [off, off + n) of the own contents become the whole text (n cut
// to what is there). An owned body keeps them, moved to the front in place
// (a text view of a byte buffer's body may have no room there for the
// terminator); a held body keeps them unmoved when they are its text from
// the start (a byte buffer also shares a prefix); else they are copied into
// a body of their own before the old one is let go, so that no view of it
// is left.
VN_BB_TEMPLATE
D& VN_BB::_keep_units(size_t off, size_t n) {
  n = off < m_nLen ? std::min(n, m_nLen - off) : 0;
  if (m_pCount && !is_shared() && n < m_nCap) {
    if (off && n) memmove(m_pData, m_pData + off, n * sizeof(T));
  } else if (m_pCount && off == 0 && (n == m_nLen || P::prefix_share())) {
    m_nLen = n;   // the text is unchanged: nothing written
    return self();
  } else {
    _renew(_add(n, P::term()), n, off);
  }
  m_nLen = n;
  _term();
  return self();
}

// This string becomes the n units at p, which lie in its own counted block:
// a view of its body. A view that runs on past the own text (that of a
// longer holder of a byte buffer's body, or the spare room) is copied as far
// as the block holds it.
VN_BB_TEMPLATE
D& VN_BB::_keep_view(const T* p, size_t n) {
  size_t off = size_t(p - m_pData);
  if (off <= m_nLen && n <= m_nLen - off) return _keep_units(off, n);
  D keep(p, std::min(n, m_nCap - off));
  self().swap(keep);
  return self();
}

// Resizes the body this string alone holds (or has none) to m units,
// contents kept; a borrowed-free empty string gets its count, and its body,
// here.
VN_BB_TEMPLATE
void VN_BB::_resize_own(size_t m) {
  uint64_t* c = m_pCount ? nullptr : _new_count();
  T* p;
  try {
    p = m_pData ? _realloc_units(m_pData, m) : _alloc_units(m);
  } catch (...) {
    delete c;
    throw;
  }
  m_pData = p;
  if (c) m_pCount = c;
  m_nCap = m;
}

// ---- construction --------------------------------------------------------------
VN_BB_TEMPLATE
VN_BB::basic_buffer(const basic_buffer& s) noexcept
    : m_nLen(s.m_nLen), m_nCap(s.m_nCap), m_pData(s.m_pData), m_pCount(s.m_pCount) {
  if (m_pCount) __atomic_add_fetch(m_pCount, 1, __ATOMIC_SEQ_CST);
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(basic_buffer&& s) noexcept
    : m_nLen(s.m_nLen), m_nCap(s.m_nCap), m_pData(s.m_pData), m_pCount(s.m_pCount) {
  s.m_nLen = s.m_nCap = 0;
  s.m_pData = nullptr;
  s.m_pCount = nullptr;
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(const D& s, size_t pos, size_t n) : basic_buffer() {
  assign(s, pos, n);
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(const T* p, size_t n) : basic_buffer() {
  _assign(p, n, npos);
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(const T* p) : basic_buffer() {
  _assign(p, P::len(p), npos);
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(size_t n, T c) : basic_buffer() {
  assign(n, c);
}

VN_BB_TEMPLATE
VN_BB::basic_buffer(const D& s, size_t pos, size_t n, borrow_t) noexcept
    : m_nLen(s._clip(pos, n)), m_nCap(P::max()), m_pData(s.m_pData + s._pos(pos)), m_pCount(nullptr) {
  if (!s.m_pData) *this = basic_buffer();
}

VN_BB_TEMPLATE
VN_BB& VN_BB::operator=(const basic_buffer& s) {
  // A view into the body this string holds, alone or shared: letting the
  // body go would leave the view dangling, so keep its units instead.
  if (!s.m_pCount && _in_own_block(s.m_pData, s.m_nLen)) {
    _keep_view(s.m_pData, s.m_nLen);
    return *this;
  }
  if (m_pData != s.m_pData) {
    _release();
    m_pCount = s.m_pCount;
    if (m_pCount) __atomic_add_fetch(m_pCount, 1, __ATOMIC_SEQ_CST);
    m_pData = s.m_pData;
  } else if (m_pCount != s.m_pCount) {
    // a borrowed holder of a counted body becomes one of its sharers
    m_pCount = s.m_pCount;
    if (m_pCount) __atomic_add_fetch(m_pCount, 1, __ATOMIC_SEQ_CST);
  }
  m_nLen = s.m_nLen;
  m_nCap = s.m_nCap;
  return *this;
}

VN_BB_TEMPLATE
VN_BB& VN_BB::operator=(basic_buffer&& s) {
  if (this != &s) {
    if (!s.m_pCount && _in_own_block(s.m_pData, s.m_nLen)) {
      // a view of this string's own body: nothing to steal, and the copy
      // from a shared body may fail
      _keep_view(s.m_pData, s.m_nLen);
      s.m_nLen = s.m_nCap = 0;
      s.m_pData = nullptr;
      return *this;
    }
    _release();
    m_nLen = s.m_nLen;
    m_nCap = s.m_nCap;
    m_pData = s.m_pData;
    m_pCount = s.m_pCount;
    s.m_nLen = s.m_nCap = 0;
    s.m_pData = nullptr;
    s.m_pCount = nullptr;
  }
  return *this;
}

VN_BB_TEMPLATE
D& VN_BB::operator=(T c) {
  alloc(P::term() ? 2 : 1);
  m_pData[0] = c;
  m_nLen = 1;
  _term();
  return self();
}

VN_BB_TEMPLATE
D VN_BB::attach_n(const T* p, size_t n) noexcept {
  D r;
  if (p) {
    r.m_pData = const_cast<T*>(p);
    r.m_nLen = n;
    r.m_nCap = P::max();
  }
  return r;
}

VN_BB_TEMPLATE
D VN_BB::_from_raw(T* data, size_t len, size_t cap, uint64_t* count) noexcept {
  D r;
  if (data) {
    r.m_pData = data;
    r.m_nLen = len;
    r.m_nCap = cap;
    r.m_pCount = count;
    if (count) __atomic_add_fetch(count, 1, __ATOMIC_SEQ_CST);
  }
  return r;
}

// ---- storage ---------------------------------------------------------------------
VN_BB_TEMPLATE
D& VN_BB::alloc(size_t n) {
  // A new body holds the empty text, and the length says so.
  if (!_private_or_empty()) {
    _renew(std::max<size_t>(n, P::term()), 0);   // a byte buffer asked for nothing: no body
    m_nLen = 0;
  } else if (n > m_nCap) {
    T* p = _alloc_units(n);   // fresh block: the contents are dropped
    if (m_pCount) {
      free(m_pData);
    } else {
      try {
        m_pCount = _new_count();
      } catch (...) {
        free(p);
        throw;
      }
    }
    m_pData = p;
    m_nCap = n;
    m_nLen = 0;
  }
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::set_capacity(size_t n) {
  if (!_private_or_empty()) {
    _renew(std::max(n, _add(m_nLen, P::term())), m_nLen);
    _term();
  } else if (n > m_nCap) {
    _resize_own(n);
  }
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::grow(size_t n) {
  if (!_private_or_empty()) {
    // the text kept and its terminator, whatever n asks for
    size_t m = std::max(n, _add(m_nLen, P::term())) | P::round();
    _renew(m, m_nLen);
    _term();
  } else if (n > m_nCap) {
    size_t m = n | P::round();
    size_t h = m_nCap / 2;
    if (h > m / 3 && m_nCap <= P::max() - h) m = m_nCap + h;
    _resize_own(m);
  }
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::make_own() {
  if (!is_borrowed()) return self();
  _renew(_add(m_nLen, P::term()), m_nLen);
  _term();
  return self();
}

VN_BB_TEMPLATE
D VN_BB::terminated() const {
  // A borrowed body may end where its owner's memory ends: never read past it.
  if (!m_pData || (m_pCount && has_terminator())) return self();
  return D(m_pData, m_nLen);
}

VN_BB_TEMPLATE
bool VN_BB::terminated_name(D& out) const {
  if (m_nLen && P::Find(m_pData, m_nLen, T(0))) {
    errno = EINVAL;
    return false;
  }
  out = terminated();
  return true;
}

VN_BB_TEMPLATE
D& VN_BB::shrink_to_fit() {
  if (is_borrowed()) return make_own();
  if (!m_pCount || is_shared()) return self();
  size_t m = m_nLen + (P::term() ? 1 : 0);
  if (m_nCap <= m) return self();
  if (m == 0) {
    _release();
    m_nCap = 0;
    return self();
  }
  m_pData = _realloc_units(m_pData, m);
  m_nCap = m;
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::adopt(T* p, size_t length, size_t capacity) {
  if (p != m_pData) {
    uint64_t* c = nullptr;
    if (p) {
      try {
        c = _new_count();
      } catch (...) {
        free(p);
        throw;
      }
    }
    _release();
    m_pData = p;
    m_pCount = c;
  }
  m_nLen = length;
  m_nCap = capacity;
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::assign_borrowed(const T* p, size_t n) {
  if (p != m_pData) {
    if (_in_own_block(p, n)) {
      // A view of a piece of its own body would dangle once the body goes:
      // freed here when alone, or later by its last other holder. The
      // units are kept instead.
      return _keep_view(p, n);
    }
    _release();
    m_pData = const_cast<T*>(p);
  } else if (m_pCount) {
    if (!is_shared()) {
      // the caller now answers for the block
      delete m_pCount;
      m_pCount = nullptr;
    } else {
      // still a holder of the shared body, whose text runs on past n: the
      // units in a body of its own, terminated at n
      return _keep_view(p, n);
    }
  }
  m_nLen = p ? n : 0;
  m_nCap = p ? P::max() : 0;
  return self();
}

VN_BB_TEMPLATE
T* VN_BB::get_buffer() {
  set_capacity(std::max<size_t>(_add(m_nLen, P::term()), 1));
  _term();
  return m_pData;
}

VN_BB_TEMPLATE
D& VN_BB::resize_raw(size_t n) {
  if (n < m_nLen) m_nLen = n;
  set_capacity(std::max<size_t>(_add(n, P::term()), 1));
  m_nLen = n;
  _term();
  return self();
}

VN_BB_TEMPLATE
const T& VN_BB::at(size_t pos) const {
  if (pos >= m_nLen) throw std::out_of_range("basic_buffer::at - offset out of range");
  return m_pData[pos];
}

VN_BB_TEMPLATE
T& VN_BB::at(size_t pos) {
  if (pos >= m_nLen) throw std::out_of_range("basic_buffer::at - offset out of range");
  return get_buffer()[pos];
}

VN_BB_TEMPLATE
uint64_t VN_BB::hash() const noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(m_pData);
  size_t n = m_nLen * sizeof(T);
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// ---- units taken from a source ---------------------------------------------------
// Calls op(p, n, off) with the n units of a source at p: off is their offset
// in the own contents when they lie wholly inside them (the edit reads them
// there once it has moved its units), npos when the edit leaves their memory
// as it is. A source that reaches into the own block elsewhere (on past the
// contents, or in the spare room) is copied first, since the edit may move or
// overwrite that block; the copy ends where the block does. cut: a pointer
// source that starts inside the contents is cut to them.
VN_BB_TEMPLATE
template <class F>
D& VN_BB::_from_units(const T* p, size_t n, bool cut, F op) {
  if (contains_ptr(p)) {
    size_t off = size_t(p - m_pData);
    if (cut) n = std::min(n, m_nLen - off);
    if (n <= m_nLen - off) return op(p, n, off);
  }
  if (n == 0 || !_in_own_block(p, n)) return op(p, n, npos);
  D keep(p, std::min(n, size_t(m_pData + m_nCap - p)));
  return op(keep.m_pData, keep.m_nLen, npos);
}

// The same for k units of s from pos. A source that shares this string's
// body is held by one more holder first, since the edit may let go of it.
VN_BB_TEMPLATE
template <class F>
D& VN_BB::_from_source(const D& s, size_t pos, size_t k, F op) {
  if (&s == &self()) return op(m_pData + pos, k, pos);
  if (_shares_body(s)) {
    D keep(s);
    return op(keep.m_pData + pos, k, npos);
  }
  return _from_units(s.m_pData + pos, k, false, op);
}

// ---- assign ----------------------------------------------------------------------
// off: offset of p inside the own contents, or npos.
VN_BB_TEMPLATE
D& VN_BB::_assign(const T* p, size_t n, size_t off) {
  if (off != npos) return _keep_units(off, n);
  // alloc refuses such sizes too; saying it here keeps the copy's bound
  // provably small for the optimiser
  if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  alloc(_add(n, P::term()));
  if (n) memmove(m_pData, p, n * sizeof(T));   // p may lie in the spare room
  m_nLen = n;
  _term();
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::assign(const D& s, size_t pos, size_t n) {
  pos = s._pos(pos);
  size_t k = s._clip(pos, n);
  if (pos == 0 && (k == s.m_nLen || P::prefix_share())) {
    // the whole body shared (a byte buffer also shares a prefix)
    self() = s;
    m_nLen = k;
    return self();
  }
  return _from_source(s, pos, k, [this](const T* p, size_t m, size_t off) -> D& {
    return _assign(p, m, off);
  });
}

VN_BB_TEMPLATE
D& VN_BB::assign(size_t n, T c) {
  alloc(_add(n, P::term()));
  for (size_t i = 0; i < n; ++i) m_pData[i] = c;
  m_nLen = n;
  _term();
  return self();
}

// ---- append ----------------------------------------------------------------------
VN_BB_TEMPLATE
D& VN_BB::_append(const T* p, size_t n, size_t off) {
  return _insert(m_nLen, p, n, off);
}

VN_BB_TEMPLATE
D& VN_BB::append(const D& s, size_t pos, size_t n) {
  pos = s._pos(pos);
  size_t k = s._clip(pos, n);
  if (k == 0) return self();
  return _from_source(s, pos, k, [this](const T* p, size_t m, size_t off) -> D& {
    return _append(p, m, off);
  });
}

VN_BB_TEMPLATE
D& VN_BB::append(size_t n, T c) {
  if (n == 0) return self();
  if (n > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();   // as grow would
  grow(_add(_add(m_nLen, n), P::term()));
  for (size_t i = 0; i < n; ++i) m_pData[m_nLen + i] = c;
  m_nLen += n;
  _term();
  return self();
}

VN_BB_TEMPLATE
void VN_BB::pop_back() {
  erase(m_nLen - 1, 1);
}

// ---- insert ----------------------------------------------------------------------
VN_BB_TEMPLATE
D& VN_BB::_insert(size_t pos, const T* p, size_t n, size_t off) {
  pos = _pos(pos);
  if (off != npos) n = std::min(n, m_nLen - off);
  if (n == 0) return self();
  grow(_add(_add(m_nLen, n), P::term()));
  T* d = m_pData;
  memmove(d + pos + n, d + pos, (m_nLen - pos) * sizeof(T));
  if (off != npos) {
    // read after the move: a source that straddles pos is still whole at off
    const T* src = off > pos ? d + off + n : d + off;
    memmove(d + pos, src, n * sizeof(T));
  } else {
    memcpy(d + pos, p, n * sizeof(T));
  }
  m_nLen += n;
  _term();
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::insert(size_t pos, const D& s, size_t pos2, size_t n) {
  pos2 = s._pos(pos2);
  size_t k = s._clip(pos2, n);
  if (k == 0) return self();
  return _from_source(s, pos2, k, [this, pos](const T* p, size_t m, size_t off) -> D& {
    return _insert(pos, p, m, off);
  });
}

VN_BB_TEMPLATE
D& VN_BB::insert(size_t pos, size_t n, T c) {
  if (n == 0) return self();
  pos = _pos(pos);
  grow(_add(_add(m_nLen, n), P::term()));
  T* d = m_pData;
  memmove(d + pos + n, d + pos, (m_nLen - pos) * sizeof(T));
  for (size_t i = 0; i < n; ++i) d[pos + i] = c;
  m_nLen += n;
  _term();
  return self();
}

VN_BB_TEMPLATE
typename VN_BB::iterator VN_BB::insert(const_iterator it, T c) {
  size_t off = _off(it);
  insert(off, size_t(1), c);
  return iterator(m_pData + off);
}

VN_BB_TEMPLATE
typename VN_BB::iterator VN_BB::insert(const_iterator it, size_t n, T c) {
  size_t off = _off(it);
  insert(off, n, c);
  return iterator(const_cast<T*>(c_str()) + off);
}

// ---- erase -----------------------------------------------------------------------
VN_BB_TEMPLATE
D& VN_BB::erase(size_t pos, size_t n) {
  pos = _pos(pos);
  size_t k = _clip(pos, n);
  if (k == 0) return self();
  grow(m_nLen - k + (P::term() ? 1 : 0));
  T* d = m_pData;
  memmove(d + pos, d + pos + k, (m_nLen - pos - k) * sizeof(T));
  m_nLen -= k;
  _term();
  return self();
}

VN_BB_TEMPLATE
typename VN_BB::iterator VN_BB::erase(const_iterator it) {
  size_t off = _off(it);
  erase(off, off < m_nLen ? 1 : 0);
  return iterator(const_cast<T*>(c_str()) + off);
}

VN_BB_TEMPLATE
typename VN_BB::iterator VN_BB::erase(const_iterator first, const_iterator last) {
  size_t off = _off(first);
  erase(off, size_t(last - first));
  return iterator(const_cast<T*>(c_str()) + off);
}

// ---- replace ---------------------------------------------------------------------
VN_BB_TEMPLATE
D& VN_BB::_replace(size_t pos, size_t n1, const T* p, size_t k2, size_t o) {
  pos = _pos(pos);
  size_t k1 = _clip(pos, n1);
  if (o != npos) k2 = std::min(k2, m_nLen - o);
  size_t newLen = _add(m_nLen - k1, k2);
  grow(newLen + (P::term() ? 1 : 0));   // private even when both counts are 0
  T* d = m_pData;
  size_t tail = m_nLen - pos - k1;
  const size_t u = sizeof(T);
  if (o == npos) {
    if (k1 != k2) memmove(d + pos + k2, d + pos + k1, tail * u);
    if (k2) memcpy(d + pos, p, k2 * u);
  } else if (k2 <= k1) {
    memmove(d + pos, d + o, k2 * u);
    memmove(d + pos + k2, d + pos + k1, tail * u);
  } else if (o <= pos) {
    // [o, pos + k2) keeps its old units while the tail moves right
    memmove(d + pos + k2, d + pos + k1, tail * u);
    memmove(d + pos, d + o, k2 * u);
  } else if (o < pos + k1) {
    memmove(d + pos, d + o, k1 * u);
    memmove(d + pos + k2, d + pos + k1, tail * u);
    memmove(d + pos + k1, d + o + k2, (k2 - k1) * u);
  } else {
    memmove(d + pos + k2, d + pos + k1, tail * u);
    memmove(d + pos, d + o - k1 + k2, k2 * u);
  }
  m_nLen = newLen;
  _term();
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::replace(size_t pos, size_t n1, const D& s, size_t pos2, size_t n2) {
  pos2 = s._pos(pos2);
  size_t k = s._clip(pos2, n2);
  return _from_source(s, pos2, k, [this, pos, n1](const T* p, size_t m, size_t off) -> D& {
    return _replace(pos, n1, p, m, m ? off : npos);
  });
}

VN_BB_TEMPLATE
D& VN_BB::replace(size_t pos, size_t n1, size_t n2, T c) {
  pos = _pos(pos);
  size_t k1 = _clip(pos, n1);
  size_t newLen = _add(m_nLen - k1, n2);
  grow(newLen + (P::term() ? 1 : 0));
  T* d = m_pData;
  if (k1 != n2) memmove(d + pos + n2, d + pos + k1, (m_nLen - pos - k1) * sizeof(T));
  for (size_t i = 0; i < n2; ++i) d[pos + i] = c;
  m_nLen = newLen;
  _term();
  return self();
}

// ---- find ------------------------------------------------------------------------
VN_BB_TEMPLATE
size_t VN_BB::find(const T* p, size_t pos, size_t n) const noexcept {
  if (n == 0) return pos <= m_nLen ? pos : npos;
  if (pos >= m_nLen || n > m_nLen - pos) return npos;
  const T* d = m_pData;
  const T* last = d + (m_nLen - n);   // last place a match can start
  const T* q = d + pos;
  while (q <= last) {
    q = P::Find(q, size_t(last - q) + 1, p[0]);
    if (!q) return npos;
    if (n == 1 || memcmp(q + 1, p + 1, (n - 1) * sizeof(T)) == 0) return size_t(q - d);
    ++q;
  }
  return npos;
}

VN_BB_TEMPLATE
size_t VN_BB::rfind(const T* p, size_t pos, size_t n) const noexcept {
  if (n > m_nLen) return npos;
  size_t i = std::min(pos, m_nLen - n);
  if (n == 0) return i;
  for (;; --i) {
    if (m_pData[i] == p[0] && memcmp(m_pData + i, p, n * sizeof(T)) == 0) return i;
    if (i == 0) break;
  }
  return npos;
}

VN_BB_TEMPLATE
size_t VN_BB::find_first_of(const T* p, size_t pos, size_t n) const noexcept {
  if (n == 0) return npos;
  for (size_t i = pos; i < m_nLen; ++i)
    if (P::Find(p, n, m_pData[i])) return i;
  return npos;
}

VN_BB_TEMPLATE
size_t VN_BB::find_first_not_of(const T* p, size_t pos, size_t n) const noexcept {
  for (size_t i = pos; i < m_nLen; ++i)
    if (n == 0 || !P::Find(p, n, m_pData[i])) return i;
  return npos;
}

VN_BB_TEMPLATE
size_t VN_BB::find_last_of(const T* p, size_t pos, size_t n) const noexcept {
  if (n == 0 || m_nLen == 0) return npos;
  for (size_t i = std::min(pos, m_nLen - 1);; --i) {
    if (P::Find(p, n, m_pData[i])) return i;
    if (i == 0) break;
  }
  return npos;
}

VN_BB_TEMPLATE
size_t VN_BB::find_last_not_of(const T* p, size_t pos, size_t n) const noexcept {
  if (m_nLen == 0) return npos;
  for (size_t i = std::min(pos, m_nLen - 1);; --i) {
    if (n == 0 || !P::Find(p, n, m_pData[i])) return i;
    if (i == 0) break;
  }
  return npos;
}

// ---- compare and the rest -----------------------------------------------------------
VN_BB_TEMPLATE
int VN_BB::_cmp(const T* a, size_t na, const T* b, size_t nb) noexcept {
  if (a != b) {
    size_t m = std::min(na, nb);
    if (m) {
      int r = P::cmp(a, b, m);
      if (r) return r;
    }
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

VN_BB_TEMPLATE
D VN_BB::_concat(const T* a, size_t na, const T* b, size_t nb) {
  D r;
  r.set_capacity(std::max<size_t>(_add(_add(na, nb), P::term()), 1));
  if (na) memcpy(r.m_pData, a, na * sizeof(T));
  if (nb) memcpy(r.m_pData + na, b, nb * sizeof(T));
  r.m_nLen = na + nb;
  r._term();
  return r;
}

VN_BB_TEMPLATE
D& VN_BB::resize(size_t n, T c) {
  set_capacity(std::max<size_t>(_add(m_nLen, P::term()), 1));
  _term();
  if (n > m_nLen) return append(n - m_nLen, c);
  m_nLen = n;
  _term();
  return self();
}

VN_BB_TEMPLATE
D& VN_BB::clear() {
  if (!m_pData) {
    m_nLen = 0;
    return self();
  }
  m_nLen = 0;
  set_capacity(P::term() ? 1 : 0);
  _term();
  return self();
}

VN_BB_TEMPLATE
void VN_BB::swap(D& s) noexcept {
  std::swap(m_nLen, s.m_nLen);
  std::swap(m_nCap, s.m_nCap);
  std::swap(m_pData, s.m_pData);
  std::swap(m_pCount, s.m_pCount);
}

VN_BB_TEMPLATE
size_t VN_BB::copy_to(T* dest, size_t destsize, size_t pos) const noexcept {
  if (destsize == 0) return 0;
  pos = _pos(pos);
  size_t n = std::min(destsize - 1, m_nLen - pos);
  if (n) memcpy(dest, m_pData + pos, n * sizeof(T));
  dest[n] = T(0);
  return n;
}

VN_BB_TEMPLATE
D& VN_BB::_append_safe(const void* src, size_t bytes) {
  const unsigned char* b = src ? static_cast<const unsigned char*>(src)
                               : reinterpret_cast<const unsigned char*>("");
  size_t n = bytes / sizeof(T);
  const unsigned char* d = reinterpret_cast<const unsigned char*>(m_pData);
  if (d && uintptr_t(b) >= uintptr_t(d) && uintptr_t(b) < uintptr_t(d + m_nLen * sizeof(T))) {
    // read again from the same byte offset once the body has grown or moved
    size_t k = size_t(b - d);
    n = std::min((m_nLen * sizeof(T) - k) / sizeof(T), n);
    if (n == 0) return self();
    grow(_add(_add(m_nLen, n), P::term()));
    memcpy(m_pData + m_nLen, reinterpret_cast<const unsigned char*>(m_pData) + k, n * sizeof(T));
  } else if (n && m_pCount && uintptr_t(b) >= uintptr_t(d) &&
             uintptr_t(b) < uintptr_t(d + m_nCap * sizeof(T))) {
    // in the spare room of the own block, which growth may move: copy first
    size_t room = size_t(d + m_nCap * sizeof(T) - b);
    std::string keep(reinterpret_cast<const char*>(b), std::min(n * sizeof(T), room));
    return _append_safe(keep.data(), keep.size());
  } else {
    if (n == 0) return self();
    grow(_add(_add(m_nLen, n), P::term()));
    memcpy(m_pData + m_nLen, b, n * sizeof(T));
  }
  m_nLen += n;
  _term();
  return self();
}

#undef VN_BB_TEMPLATE
#undef VN_BB

// ---- views and casts between the classes -------------------------------------------
namespace IMPL {

// A new holder of the source's body in the target's units.
template <class To, class From>
inline To make_view(const From& s) noexcept {
  typedef typename To::value_type TU;
  typedef typename From::value_type FU;
  size_t len = s.size() * sizeof(FU) / sizeof(TU);
  size_t cap = s.capacity() * sizeof(FU) / sizeof(TU);
  return To::_from_raw(reinterpret_cast<TU*>(const_cast<FU*>(s.data())), len, cap, s._count_ptr());
}

inline wchar_t widen_unit(char c) noexcept { return wchar_t(static_cast<signed char>(c)); }
inline char narrow_unit(wchar_t c) noexcept { return char(uint32_t(c) & 0xff); }

// Appends each converted unit through the growth rule.
template <class S, class U, class F>
inline S& append_cast(S& dst, const U* p, size_t n, F conv) {
  for (size_t i = 0; i < n; ++i) dst.push_back(conv(p[i]));
  return dst;
}

template <class S, class U, class F>
inline void assign_cast(S& dst, const U* p, size_t n, F conv) {
  dst.clear();
  dst.set_capacity(n + 1);
  dst.set_length(0);
  append_cast(dst, p, n, conv);
}

template <class S, class U, class F>
inline S cast_copy(const U* p, size_t n, const S& empty, F conv) {
  if (n == 0) return empty;
  S r;
  r.alloc(n + 1);
  typename S::value_type* d = const_cast<typename S::value_type*>(r.data());
  for (size_t i = 0; i < n; ++i) d[i] = conv(p[i]);
  r.set_length(n);
  return r;
}

}  // namespace IMPL

inline byteEx stringEx::AsByteEx() const noexcept { return IMPL::make_view<byteEx>(*this); }
inline byteEx stringEx::ToByteEx() const noexcept { return AsByteEx(); }
inline byteEx wstringEx::AsByteEx() const noexcept { return IMPL::make_view<byteEx>(*this); }
inline byteEx wstringEx::ToByteEx() const noexcept { return AsByteEx(); }
inline wstringEx byteEx::AsWString() const noexcept { return IMPL::make_view<wstringEx>(*this); }
inline stringEx byteEx::AsString() const noexcept { return IMPL::make_view<stringEx>(*this); }

inline stringEx& stringEx::AppendCast(const wstringEx& s) {
  return IMPL::append_cast(*this, s.data(), s.size(), IMPL::narrow_unit);
}
inline stringEx& stringEx::AppendCast(const std::wstring& s) {
  return IMPL::append_cast(*this, s.data(), s.size(), IMPL::narrow_unit);
}
inline stringEx& stringEx::AppendCast(const wchar_t* p) {
  return IMPL::append_cast(*this, p, p ? wcslen(p) : 0, IMPL::narrow_unit);
}
inline void stringEx::AssignCast(const wstringEx& s) {
  IMPL::assign_cast(*this, s.data(), s.size(), IMPL::narrow_unit);
}
inline wstringEx stringEx::CastCopy() const {
  return IMPL::cast_copy(data(), size(), g_emptyWStringEx, IMPL::widen_unit);
}
inline stringEx stringEx::GetBOM() noexcept {
  static const char bom[] = "\xEF\xBB\xBF";
  return attach_n(bom, 3);
}

inline wstringEx& wstringEx::AppendCast(const stringEx& s) {
  return IMPL::append_cast(*this, s.data(), s.size(), IMPL::widen_unit);
}
inline wstringEx& wstringEx::AppendCast(const std::string& s) {
  return IMPL::append_cast(*this, s.data(), s.size(), IMPL::widen_unit);
}
inline wstringEx& wstringEx::AppendCast(const char* p) {
  return IMPL::append_cast(*this, p, p ? strlen(p) : 0, IMPL::widen_unit);
}
inline void wstringEx::AssignCast(const stringEx& s) {
  IMPL::assign_cast(*this, s.data(), s.size(), IMPL::widen_unit);
}
inline stringEx wstringEx::CastCopy() const {
  return IMPL::cast_copy(data(), size(), g_emptyStringEx, IMPL::narrow_unit);
}
inline wstringEx wstringEx::GetBOM() noexcept {
  static const wchar_t bom[] = {wchar_t(0xFEFF), 0};
  return attach_n(bom, 1);
}
inline wstringEx& wstringEx::ByteSwap() {
  wchar_t* d = get_buffer();
  for (size_t i = 0; i < size(); ++i) d[i] = wchar_t(__builtin_bswap32(uint32_t(d[i])));
  return *this;
}

inline stringEx CastCopy(const wstringEx& s) { return s.CastCopy(); }

}  // namespace Vorn

#endif
