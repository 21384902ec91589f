// String buffers of the library.
//
//   basic_buffer<T, Tr, D>   storage (four fields), copy-on-write sharing,
//                            borrowed bodies, growth, the standard members
//   stringEx, wstringEx,     narrow, wide (UTF-32) and byte classes; their
//   byteEx                   text members come from text/text.h mixins;
//                            views and casts between the three
//   CRefPtr<T>               counted pointer
//   vnExp and its tree       exception root, VN_DECLARE_EXP for leaf classes
//   CExpMsg, ErrText         the one builder of exception messages
//   g_i64Max..., CLimitsInit library limits and their counting initialiser
//                            (strings/limits_init.h)
//   CErrHandlerInit          the fatal-error handler's counting initialiser
//                            (strings/errhandler_init.h), every unit's first
//   IStrMatchCmd<S>          callback of the escape and token expanders
//   g_emptyStringEx...       shared empty strings
#ifndef VORN_STRINGS_STRINGS_H
#define VORN_STRINGS_STRINGS_H

// The counting initialisers come first in every unit.
#include "strings/errhandler_init.h"
#include "strings/limits_init.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "strings/exspec.h"
#include "strings/npos.h"
#include "strings/unit_traits_impl.h"

namespace Vorn {

// Tag of the slice constructor (a borrowed view, see basic_buffer::slice).
struct borrow_t {};
constexpr borrow_t borrow{};

namespace IMPL {

// The zero unit an empty string's c_str points at (out of line: its size is
// nobody's business).
const char* empty_text(char) noexcept;
const wchar_t* empty_text(wchar_t) noexcept;
const unsigned char* empty_text(unsigned char) noexcept;

// The bodies' malloc and realloc (released with free). Large blocks ask the
// kernel for huge pages: a large text written whole then takes one page
// fault per 2 MiB instead of per 4 KiB.
void* alloc_block(size_t bytes) noexcept;
void* realloc_block(void* p, size_t bytes) noexcept;

// True when bytes of address space can be had now, for work whose own
// allocations cannot fail softly. The reservation is never writable, so it
// charges nothing against a strict commit limit.
bool HasRoom(size_t bytes) noexcept;

}  // namespace IMPL

// ---- basic_buffer ------------------------------------------------------------
// Fields: length, capacity (counting the terminator in the text classes, or
// the borrowed marker), data, count (separately allocated, shared by all
// holders; null when empty or borrowed). Ownership is told by the count
// alone: the capacity of a borrowed body is the marker, which passes every
// size test.
//
// Positions: a position argument past the end counts as the end, in every
// member that takes one (substr, slice, the substring constructor, assign,
// append, insert, erase, replace, compare, copy_to, assign_borrowed, and
// the source position of each); so substr(5) of a 3-unit string is empty
// and insert(5, s) appends. Counts are clipped to what is there. The find
// family keeps its standard answers (npos), operator[] stays unchecked, and
// at() throws std::out_of_range.
//
// Views of the own body: a string given a view of the body it holds, alone
// or shared (s = s.slice(6), s.assign(t.Field(...)) where t shares s's
// body), ends with that text in a counted body, never as a view of a body
// it let go; only assign_borrowed borrows on request, and of another's text
// alone: a piece of the own counted body, alone or shared, is kept in a
// counted body too (all of it at its own start: the count goes, and the
// caller answers for the block). A string source of
// append, insert, replace and assign is read whole, as from a copy taken
// first, also where it overlaps this string's text; a pointer source that
// starts inside the text is cut at its end.
//
// Names handed to the system: a slice (slice, borrowed_range, and the views
// that Field, Between, TrimmedLeft/TrimmedRight and their kin return) and a
// text view of a byte buffer are not terminated at their length, so their
// c_str() runs on into the text they were cut from. Every library call that
// hands a caller's text to the system as a C string (a path, an environment
// name or entry, a user, a library or command name) takes terminated() of it
// first and never the caller's c_str() itself. Such a text holding a zero
// unit, which the system would read as its end, is refused (EINVAL) through
// terminated_name(), never cut.
template <class T, class Tr, class D>
class basic_buffer {
  typedef IMPL::unit_traits<T> P;

 public:
  typedef T value_type;
  typedef Tr traits_type;
  typedef size_t size_type;
  typedef ptrdiff_t difference_type;
  typedef T& reference;
  typedef const T& const_reference;
  typedef T* pointer;
  typedef const T* const_pointer;
  typedef __gnu_cxx::__normal_iterator<T*, D> iterator;
  typedef __gnu_cxx::__normal_iterator<const T*, D> const_iterator;
  typedef std::reverse_iterator<iterator> reverse_iterator;
  typedef std::reverse_iterator<const_iterator> const_reverse_iterator;

  static constexpr size_t npos = Vorn::npos;   // the one "not found"

  // ---- construction ----
  constexpr basic_buffer() noexcept : m_nLen(0), m_nCap(0), m_pData(nullptr), m_pCount(nullptr) {}
  basic_buffer(const basic_buffer& s) noexcept;
  basic_buffer(basic_buffer&& s) noexcept;
  basic_buffer(const D& s, size_t pos, size_t n = npos);   // substring
  basic_buffer(const T* p, size_t n);
  basic_buffer(const T* p);                                 // implicit, zero-terminated
  basic_buffer(size_t n, T c);
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  basic_buffer(It first, It last) : basic_buffer() {
    for (; first != last; ++first) push_back(static_cast<T>(*first));
  }
  basic_buffer(const D& s, size_t pos, size_t n, borrow_t) noexcept;  // slice (borrowed)
  ~basic_buffer() {
    if (m_pCount) _release();   // an empty or borrowed string writes nothing
  }

  basic_buffer& operator=(const basic_buffer& s);
  // not noexcept: a view of the own shared body is copied (see _keep_view)
  basic_buffer& operator=(basic_buffer&& s);
  D& operator=(const T* p) { return assign(p); }
  D& operator=(T c);

  // ---- storage ----
  D& alloc(size_t n);
  D& set_capacity(size_t n);
  D& reserve(size_t n) { return set_capacity(_add(n, P::term())); }
  D& grow(size_t n);
  D& make_own();
  D& shrink_to_fit();
  // p from malloc holding capacity units (wstringEx takes bytes, see wstringEx::adopt)
  D& adopt(T* p, size_t length, size_t capacity);
  static D attach(const T* p) noexcept { return attach_n(p, P::len(p)); }
  static D attach_n(const T* p, size_t n) noexcept;
  D& assign_borrowed(const T* p) { return assign_borrowed(p, P::len(p)); }
  D& assign_borrowed(const T* p, size_t n);
  D& assign_borrowed(const D& s, size_t pos, size_t n) {
    pos = s._pos(pos);
    return assign_borrowed(s.m_pData + pos, s._clip(pos, n));
  }
  D slice(size_t pos, size_t n = npos) const noexcept { return D(self(), pos, n, borrow); }
  D borrowed_range(const_iterator first, const_iterator last) const noexcept {
    return attach_n(first.base(), size_t(last - first));
  }
  D borrowed_range(const_iterator it) const noexcept {
    return attach_n(it.base(), size_t(_end() - it.base()));
  }
  T* get_buffer();
  D& set_length(size_t n) noexcept {
    m_nLen = n;
    _term();
    return self();
  }
  D& set_size(size_t n) noexcept {
    m_nLen = n;
    return self();
  }
  D& resize_raw(size_t n);
  bool is_borrowed() const noexcept { return m_pData && !m_pCount; }
  bool is_shared() const noexcept { return m_pCount && __atomic_load_n(m_pCount, __ATOMIC_ACQUIRE) > 1; }
  // Byte bodies carry none, so a byte view's next unit may lie past its
  // block: never read.
  bool has_terminator() const noexcept {
    return !std::is_same<T, unsigned char>::value && m_pData && m_nCap > m_nLen &&
           m_pData[m_nLen] == T(0);
  }
  // This string when it holds a body of its own with the zero unit at its
  // length; otherwise (borrowed, or a text view of a byte buffer) an owned,
  // terminated copy. For the text classes.
  D terminated() const;
  // terminated() of a name handed to the system, into out; false with errno
  // EINVAL, out untouched, when the text holds a zero unit.
  bool terminated_name(D& out) const;
  bool contains_ptr(const T* p) const noexcept {
    return m_pData && uintptr_t(p) >= uintptr_t(m_pData) && uintptr_t(p) < uintptr_t(m_pData + m_nLen);
  }
  const T* c_str() const noexcept { return m_pData ? m_pData : _empty_text(); }
  const T* data() const noexcept { return m_pData; }
  size_t size() const noexcept { return m_nLen; }
  size_t length() const noexcept { return m_nLen; }
  size_t capacity() const noexcept { return m_nCap; }
  bool empty() const noexcept { return m_nLen == 0; }
  static constexpr size_t max_size() noexcept { return P::max(); }
  static constexpr size_t borrowed_marker() noexcept { return P::max(); }
  const T& at(size_t pos) const;
  T& at(size_t pos);
  uint64_t hash() const noexcept;

  // ---- assign ----
  D& assign(const D& s) { return self() = s; }
  D& assign(const D& s, size_t pos, size_t n = npos);
  D& assign(const T* p, size_t n) {
    return _from_units(p, n, true, [this](const T* q, size_t m, size_t off) -> D& {
      return _assign(q, m, off);
    });
  }
  D& assign(const T* p) { return assign(p, P::len(p)); }
  D& assign(size_t n, T c);

  // ---- append ----
  D& append(const D& s) { return append(s, 0, npos); }
  D& append(const D& s, size_t pos, size_t n = npos);
  D& append(const T* p, size_t n) {
    return _from_units(p, n, true, [this](const T* q, size_t m, size_t off) -> D& {
      return _append(q, m, off);
    });
  }
  D& append(const T* p) { return append(p, P::len(p)); }
  D& append(size_t n, T c);
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  D& append(It first, It last) { return append(D(first, last)); }
  D& operator+=(const D& s) { return append(s); }
  D& operator+=(const T* p) { return append(p); }
  D& operator+=(T c) { return append(size_t(1), c); }
  void push_back(T c) { append(size_t(1), c); }
  void pop_back();   // the string must not be empty

  // ---- insert ----
  D& insert(size_t pos, const D& s) { return insert(pos, s, 0, npos); }
  D& insert(size_t pos, const D& s, size_t pos2, size_t n = npos);
  D& insert(size_t pos, const T* p, size_t n) {
    return _from_units(p, n, true, [this, pos](const T* q, size_t m, size_t off) -> D& {
      return _insert(pos, q, m, off);
    });
  }
  D& insert(size_t pos, const T* p) { return insert(pos, p, P::len(p)); }
  D& insert(size_t pos, size_t n, T c);
  iterator insert(const_iterator it, T c = T(0));
  iterator insert(const_iterator it, size_t n, T c);
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  iterator insert(const_iterator it, It first, It last) {
    size_t off = _off(it);
    insert(off, D(first, last));
    return iterator(m_pData + off);
  }

  // ---- erase ----
  D& erase(size_t pos = 0, size_t n = npos);
  iterator erase(const_iterator it);
  iterator erase(const_iterator first, const_iterator last);

  // ---- replace ----
  D& replace(size_t pos, size_t n1, const D& s) { return replace(pos, n1, s, 0, npos); }
  D& replace(size_t pos, size_t n1, const D& s, size_t pos2, size_t n2 = npos);
  D& replace(size_t pos, size_t n1, const T* p, size_t n2) {
    return _from_units(p, n2, true, [this, pos, n1](const T* q, size_t m, size_t off) -> D& {
      return _replace(pos, n1, q, m, off);
    });
  }
  D& replace(size_t pos, size_t n1, const T* p) { return replace(pos, n1, p, P::len(p)); }
  D& replace(size_t pos, size_t n1, size_t n2, T c);
  D& replace(const_iterator i1, const_iterator i2, const D& s) {
    return replace(_off(i1), size_t(i2 - i1), s);
  }
  D& replace(const_iterator i1, const_iterator i2, const T* p, size_t n) {
    return replace(_off(i1), size_t(i2 - i1), p, n);
  }
  D& replace(const_iterator i1, const_iterator i2, const T* p) {
    return replace(_off(i1), size_t(i2 - i1), p);
  }
  D& replace(const_iterator i1, const_iterator i2, size_t n, T c) {
    return replace(_off(i1), size_t(i2 - i1), n, c);
  }
  template <class It, class = typename std::enable_if<!std::is_integral<It>::value>::type>
  D& replace(const_iterator i1, const_iterator i2, It first, It last) {
    if (first == last) return erase(_off(i1), size_t(i2 - i1));
    return replace(_off(i1), size_t(i2 - i1), D(first, last));
  }

  // ---- find ----
  size_t find(const D& s, size_t pos = 0) const noexcept { return find(s.m_pData, pos, s.m_nLen); }
  size_t find(const T* p, size_t pos, size_t n) const noexcept;
  size_t find(const T* p, size_t pos = 0) const noexcept { return find(p, pos, P::len(p)); }
  size_t find(T c, size_t pos = 0) const noexcept { return find(&c, pos, 1); }
  size_t rfind(const D& s, size_t pos = npos) const noexcept { return rfind(s.m_pData, pos, s.m_nLen); }
  size_t rfind(const T* p, size_t pos, size_t n) const noexcept;
  size_t rfind(const T* p, size_t pos = npos) const noexcept { return rfind(p, pos, P::len(p)); }
  size_t rfind(T c, size_t pos = npos) const noexcept { return rfind(&c, pos, 1); }
#define VN_FIND_SET(name)                                                                \
  size_t name(const D& s, size_t pos = _defpos_##name) const noexcept {                  \
    return name(s.m_pData, pos, s.m_nLen);                                               \
  }                                                                                      \
  size_t name(const T* p, size_t pos, size_t n) const noexcept;                          \
  size_t name(const T* p, size_t pos = _defpos_##name) const noexcept {                  \
    return name(p, pos, P::len(p));                                                      \
  }                                                                                      \
  size_t name(T c, size_t pos = _defpos_##name) const noexcept { return name(&c, pos, 1); }
  static const size_t _defpos_find_first_of = 0;
  static const size_t _defpos_find_first_not_of = 0;
  static const size_t _defpos_find_last_of = npos;
  static const size_t _defpos_find_last_not_of = npos;
  VN_FIND_SET(find_first_of)
  VN_FIND_SET(find_first_not_of)
  VN_FIND_SET(find_last_of)
  VN_FIND_SET(find_last_not_of)
#undef VN_FIND_SET

  // ---- compare ----
  int compare(const D& s) const noexcept { return _cmp(m_pData, m_nLen, s.m_pData, s.m_nLen); }
  int compare(size_t pos, size_t n, const D& s) const noexcept {
    pos = _pos(pos);
    return _cmp(m_pData + pos, _clip(pos, n), s.m_pData, s.m_nLen);
  }
  int compare(size_t pos, size_t n1, const D& s, size_t pos2, size_t n2 = npos) const noexcept {
    pos = _pos(pos);
    pos2 = s._pos(pos2);
    return _cmp(m_pData + pos, _clip(pos, n1), s.m_pData + pos2, s._clip(pos2, n2));
  }
  int compare(const T* p) const noexcept { return _cmp(m_pData, m_nLen, p, P::len(p)); }
  int compare(size_t pos, size_t n, const T* p) const noexcept {
    pos = _pos(pos);
    return _cmp(m_pData + pos, _clip(pos, n), p, P::len(p));
  }
  int compare(size_t pos, size_t n1, const T* p, size_t n2) const noexcept {
    pos = _pos(pos);
    return _cmp(m_pData + pos, _clip(pos, n1), p, n2);
  }

  // ---- others ----
  D substr(size_t pos = 0, size_t n = npos) const { return D(self(), pos, n); }
  D copy_range(const_iterator first, const_iterator last) const {
    return D(first.base(), size_t(last - first));
  }
  D copy_range(const_iterator it) const { return D(it.base(), size_t(_end() - it.base())); }
  D& resize(size_t n) { return resize(n, T(0)); }
  D& resize(size_t n, T c);
  D& clear();
  void swap(D& s) noexcept;
  // copies min(destsize - 1, length - pos) units and a zero unit; returns the count
  size_t copy_to(T* dest, size_t destsize, size_t pos = 0) const noexcept;
  const T& back() const noexcept { return m_pData[m_nLen - 1]; }
  T& back() { return get_buffer()[m_nLen - 1]; }
  const T& front() const noexcept { return m_pData[0]; }
  T& front() { return get_buffer()[0]; }
  const T& operator[](size_t pos) const noexcept { return m_pData[pos]; }

  // The non-const forms make the body private first.
  iterator begin() { return iterator(get_buffer()); }
  iterator end() { return iterator(get_buffer() + m_nLen); }
  const_iterator begin() const noexcept { return const_iterator(c_str()); }
  const_iterator end() const noexcept { return const_iterator(c_str() + m_nLen); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  // ---- comparison operators ----
  friend bool operator==(const D& a, const D& b) noexcept { return a._eq(b.m_pData, b.m_nLen); }
  friend bool operator==(const D& a, const T* p) noexcept { return a._eq(p, P::len(p)); }
  friend bool operator==(const T* p, const D& a) noexcept { return a._eq(p, P::len(p)); }
  friend bool operator!=(const D& a, const D& b) noexcept { return !(a == b); }
  friend bool operator!=(const D& a, const T* p) noexcept { return !(a == p); }
  friend bool operator!=(const T* p, const D& a) noexcept { return !(a == p); }
  friend bool operator<(const D& a, const D& b) noexcept { return a.compare(b) < 0; }
  friend bool operator<(const D& a, const T* p) noexcept { return a.compare(p) < 0; }
  friend bool operator<(const T* p, const D& a) noexcept { return a.compare(p) > 0; }
  friend bool operator>(const D& a, const D& b) noexcept { return b < a; }
  friend bool operator<=(const D& a, const D& b) noexcept { return !(b < a); }
  friend bool operator>=(const D& a, const D& b) noexcept { return !(a < b); }

  friend D operator+(const D& a, const D& b) { return _concat(a.m_pData, a.m_nLen, b.m_pData, b.m_nLen); }
  friend D operator+(const D& a, const T* p) { return _concat(a.m_pData, a.m_nLen, p, P::len(p)); }
  friend D operator+(const D& a, T c) { return _concat(a.m_pData, a.m_nLen, &c, 1); }
  friend D operator+(T c, const D& b) { return _concat(&c, 1, b.m_pData, b.m_nLen); }
  // a copy of p (exact size), then b appended with amortised growth
  friend D operator+(const T* p, const D& b) {
    D r(p);
    r.append(b);
    return r;
  }

  // ---- internal: raw fields for the views between classes ----
  uint64_t* _count_ptr() const noexcept { return m_pCount; }
  // A new holder of (data, count) with the given length and capacity.
  static D _from_raw(T* data, size_t len, size_t cap, uint64_t* count) noexcept;

 protected:
  D& self() noexcept { return static_cast<D&>(*this); }
  const D& self() const noexcept { return static_cast<const D&>(*this); }

  size_t m_nLen;
  size_t m_nCap;
  T* m_pData;
  uint64_t* m_pCount;

 private:
  static const T* _empty_text() noexcept { return IMPL::empty_text(T()); }
  static T* _alloc_units(size_t n);
  static T* _realloc_units(T* p, size_t n);
  static uint64_t* _new_count() { return new uint64_t(1); }
  // a past the largest size (npos, a count worked out as 0 - 1) is refused
  // too: max() - a would wrap round and let it through
  static size_t _add(size_t a, size_t b) {
    if (a > P::max() || b > P::max() - a) throw std::bad_alloc();
    return a + b;
  }
  const T* _end() const noexcept { return c_str() + m_nLen; }
  size_t _off(const_iterator it) const noexcept { return size_t(it.base() - c_str()); }
  // Every position argument goes through _pos: past the end counts as the end.
  size_t _pos(size_t pos) const noexcept { return pos < m_nLen ? pos : m_nLen; }
  size_t _clip(size_t pos, size_t n) const noexcept { return std::min(n, m_nLen - _pos(pos)); }
  // n units at p within the counted block this string holds; its end only
  // for an empty view (another block may begin right there)
  bool _in_own_block(const T* p, size_t n) const noexcept {
    return m_pCount && p && uintptr_t(p) >= uintptr_t(m_pData) &&
           (uintptr_t(p) < uintptr_t(m_pData + m_nCap) ||
            (n == 0 && uintptr_t(p) == uintptr_t(m_pData + m_nCap)));
  }
  bool _private_or_empty() const noexcept {
    return m_pData ? (m_pCount && __atomic_load_n(m_pCount, __ATOMIC_ACQUIRE) == 1) : true;
  }
  void _term() noexcept {
    if (P::term() && m_pData) m_pData[m_nLen] = T(0);
  }
  void _release() noexcept;
  void _take(T* p, uint64_t* c, size_t cap) noexcept;
  void _renew(size_t m, size_t keep, size_t from = 0);
  D& _keep_units(size_t off, size_t n);
  D& _keep_view(const T* p, size_t n);
  void _resize_own(size_t m);
  bool _eq(const T* p, size_t n) const noexcept {
    return m_nLen == n && (m_pData == p || n == 0 || memcmp(m_pData, p, n * sizeof(T)) == 0);
  }
  static int _cmp(const T* a, size_t na, const T* b, size_t nb) noexcept;
  static D _concat(const T* a, size_t na, const T* b, size_t nb);
  D& _assign(const T* p, size_t n, size_t off);
  D& _append(const T* p, size_t n, size_t off);
  D& _insert(size_t pos, const T* p, size_t n, size_t off);
  D& _replace(size_t pos, size_t n1, const T* p, size_t n2, size_t off);
  template <class F>
  D& _from_units(const T* p, size_t n, bool cut, F op);
  template <class F>
  D& _from_source(const D& s, size_t pos, size_t k, F op);
  bool _shares_body(const D& s) const noexcept {
    return &s != &self() && s.m_pCount && s.m_pCount == m_pCount;
  }

 protected:
  // AppendSafe: bytes of a one-byte-unit buffer appended as whole units.
  D& _append_safe(const void* src, size_t bytes);
};

template <class T, class Tr, class D>
constexpr size_t basic_buffer<T, Tr, D>::npos;
template <class T, class Tr, class D>
const size_t basic_buffer<T, Tr, D>::_defpos_find_first_of;
template <class T, class Tr, class D>
const size_t basic_buffer<T, Tr, D>::_defpos_find_first_not_of;
template <class T, class Tr, class D>
const size_t basic_buffer<T, Tr, D>::_defpos_find_last_of;
template <class T, class Tr, class D>
const size_t basic_buffer<T, Tr, D>::_defpos_find_last_not_of;

// ---- counted pointer ---------------------------------------------------------
// How the last holder destroys the object; specialise for blocks that need
// more than delete (a compiled regular expression).
template <class T>
struct CRefPtrRelease {
  static void Release(T* p) { delete p; }
};

template <class T>
class CRefPtr {
 public:
  typedef T element_type;
  CRefPtr() noexcept : m_pObj(nullptr), m_pCount(nullptr) {}
  // takes ownership of p
  explicit CRefPtr(T* p) : m_pObj(p), m_pCount(nullptr) {
    if (p) {
      try {
        m_pCount = new uint64_t(1);
      } catch (...) {
        CRefPtrRelease<T>::Release(p);
        throw;
      }
    }
  }
  CRefPtr(const CRefPtr& o) noexcept : m_pObj(o.m_pObj), m_pCount(o.m_pCount) { _addref(); }
  CRefPtr(CRefPtr&& o) noexcept : m_pObj(o.m_pObj), m_pCount(o.m_pCount) {
    o.m_pObj = nullptr;
    o.m_pCount = nullptr;
  }
  template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
  CRefPtr(const CRefPtr<U>& o) noexcept : m_pObj(o.m_pObj), m_pCount(o.m_pCount) {
    _addref();
  }
  ~CRefPtr() { reset(); }

  CRefPtr& operator=(const CRefPtr& o) noexcept {
    if (m_pObj != o.m_pObj) {
      reset();
      m_pObj = o.m_pObj;
      m_pCount = o.m_pCount;
      _addref();
    }
    return *this;
  }
  CRefPtr& operator=(CRefPtr&& o) noexcept {
    if (this != &o) {
      if (m_pObj == o.m_pObj) {
        o.reset();
      } else {
        reset();
        m_pObj = o.m_pObj;
        m_pCount = o.m_pCount;
        o.m_pObj = nullptr;
        o.m_pCount = nullptr;
      }
    }
    return *this;
  }

  // release: the holder that brings the count to 0 deletes the count, then the object
  void reset() noexcept {
    if (m_pCount) {
      T* obj = m_pObj;
      uint64_t* cnt = m_pCount;
      m_pObj = nullptr;
      m_pCount = nullptr;
      if (__atomic_sub_fetch(cnt, 1, __ATOMIC_SEQ_CST) == 0) {
        delete cnt;
        CRefPtrRelease<T>::Release(obj);
      }
    }
  }
  void reset(T* p) { *this = CRefPtr(p); }

  T* get() const noexcept { return m_pObj; }
  T* operator->() const noexcept { return m_pObj; }
  T& operator*() const noexcept { return *m_pObj; }
  explicit operator bool() const noexcept { return m_pObj != nullptr; }
  bool operator!() const noexcept { return m_pObj == nullptr; }
  bool IsNull() const noexcept { return m_pObj == nullptr; }
  uint64_t use_count() const noexcept {
    return m_pCount ? __atomic_load_n(m_pCount, __ATOMIC_ACQUIRE) : 0;
  }
  friend bool operator==(const CRefPtr& a, const CRefPtr& b) noexcept { return a.m_pObj == b.m_pObj; }
  friend bool operator!=(const CRefPtr& a, const CRefPtr& b) noexcept { return a.m_pObj != b.m_pObj; }

 private:
  template <class U>
  friend class CRefPtr;
  void _addref() noexcept {
    if (m_pCount) __atomic_add_fetch(m_pCount, 1, __ATOMIC_SEQ_CST);
  }
  T* m_pObj;
  uint64_t* m_pCount;
};

// ---- string-match callback -----------------------------------------------------
// Driven by the escape and token expanders. Match returns 0 (leave the text),
// 1 (put out in its place) or anything else (stop). text is a borrowed view,
// valid only during the call and not terminated at its length.
template <class S>
class IStrMatchCmd {
 public:
  virtual ~IStrMatchCmd() {}
  virtual int32_t Match(const S& text, S& out) = 0;
  // units of text consumed by the last successful Match (escape expanders only)
  virtual uint64_t GetMatchLength() { return 0; }
};

class stringEx;
class wstringEx;
class byteEx;

}  // namespace Vorn

// The text members: mixin bases of the three classes.
#include "text/text.h"

namespace Vorn {

// ---- the three classes ---------------------------------------------------------
class stringEx : public basic_buffer<char, std::char_traits<char>, stringEx>,
                 public text_members<stringEx, char> {
 public:
  typedef basic_buffer<char, std::char_traits<char>, stringEx> base_type;
  using base_type::base_type;
  using base_type::operator=;
  using base_type::npos;
  stringEx() = default;

  // views: same body, no copy
  byteEx AsByteEx() const noexcept;
  byteEx ToByteEx() const noexcept;
  // casts: each wide unit narrowed to its low byte
  stringEx& AppendCast(const wstringEx& s);
  stringEx& AppendCast(const std::wstring& s);
  stringEx& AppendCast(const wchar_t* p);
  void AssignCast(const wstringEx& s);
  wstringEx CastCopy() const;   // each byte sign-extended
  static stringEx GetBOM() noexcept;   // EF BB BF, borrowed
  template <class S>
  stringEx& AppendSafe(const S& src) {
    static_assert(sizeof(typename S::value_type) == 1, "one-byte-unit source");
    return _append_safe(src.data(), src.size());
  }
};

class wstringEx : public basic_buffer<wchar_t, std::char_traits<wchar_t>, wstringEx>,
                  public text_members<wstringEx, wchar_t> {
 public:
  typedef basic_buffer<wchar_t, std::char_traits<wchar_t>, wstringEx> base_type;
  using base_type::base_type;
  using base_type::operator=;
  using base_type::npos;
  wstringEx() = default;

  // length and capacity in bytes, stored divided by 4
  wstringEx& adopt(wchar_t* p, size_t lengthBytes, size_t capacityBytes) {
    base_type::adopt(p, lengthBytes / sizeof(wchar_t), capacityBytes / sizeof(wchar_t));
    return *this;
  }

  byteEx AsByteEx() const noexcept;
  byteEx ToByteEx() const noexcept;
  // casts: each byte sign-extended
  wstringEx& AppendCast(const stringEx& s);
  wstringEx& AppendCast(const std::string& s);
  wstringEx& AppendCast(const char* p);
  void AssignCast(const stringEx& s);
  stringEx CastCopy() const;   // low bytes
  static wstringEx GetBOM() noexcept;   // U+FEFF, borrowed
  wstringEx& ByteSwap();
  wstringEx& ToLittleEndian() noexcept { return *this; }   // little-endian host
  template <class S>
  wstringEx& AppendSafe(const S& src) {
    static_assert(sizeof(typename S::value_type) == 1, "one-byte-unit source");
    return _append_safe(src.data(), src.size());
  }
};

class byteEx : public basic_buffer<unsigned char, std::char_traits<unsigned char>, byteEx>,
               public text_members<byteEx, unsigned char> {
 public:
  typedef basic_buffer<unsigned char, std::char_traits<unsigned char>, byteEx> base_type;
  using base_type::base_type;
  using base_type::operator=;
  using base_type::npos;
  byteEx() = default;

  // views: same body, no copy; a wide view holds length / 4 units
  wstringEx AsWString() const noexcept;
  stringEx AsString() const noexcept;
  template <class S>
  byteEx& AppendSafe(const S& src) {
    static_assert(sizeof(typename S::value_type) == 1, "one-byte-unit source");
    return _append_safe(src.data(), src.size());
  }
};

static_assert(sizeof(stringEx) == 32, "stringEx is its four fields");
static_assert(sizeof(wstringEx) == 32, "wstringEx is its four fields");
static_assert(sizeof(byteEx) == 32, "byteEx is its four fields");

// low bytes of s
stringEx CastCopy(const wstringEx& s);

extern const stringEx g_emptyStringEx;
extern const wstringEx g_emptyWStringEx;
extern const byteEx g_emptyByteEx;

// ---- exceptions ------------------------------------------------------------------
// Root of the library's exceptions; not derived from std::exception. Callers
// read the two fields directly.
class vnExp {
 public:
  vnExp(const stringEx& msg, uint32_t code) : m_strMsg(msg), m_nCode(code) {}
  vnExp(const vnExp&) = default;
  virtual ~vnExp() {}

  stringEx m_strMsg;
  uint32_t m_nCode;
};

// A leaf (or grouping) class: no field, no virtual of its own.
#define VN_DECLARE_EXP(name, base)                                                   \
  class name : public base {                                                         \
   public:                                                                           \
    name(const ::Vorn::stringEx& m, uint32_t c) : base(m, c) {}                      \
  }

VN_DECLARE_EXP(utilExp, vnExp);
VN_DECLARE_EXP(ioExp, utilExp);
VN_DECLARE_EXP(syssrvExp, utilExp);
VN_DECLARE_EXP(syncExp, utilExp);
VN_DECLARE_EXP(auxExp, utilExp);

// errno descriptions of one operation; ends with {0, nullptr}
struct ErrText {
  int err;
  const char* text;
};

// Builds a message: "where - what", then "  label = value" lines with the
// labels padded to one column, then "@ " and a caught exception's message.
//   throw sysfileExp(CExpMsg("CSysFile::Open", "failed opening file")
//                      .Add("file path", path).AddSysError(errno, kOpenErrs).Str(),
//                    kSysFileErrOpen);
class CExpMsg {
 public:
  CExpMsg(const char* where, const char* what);
  // A value shows a NUL as \0 (the message would end there), a wide unit
  // past ASCII by its whole value, \uXXXX or \UXXXXXXXX (never as a byte
  // that the system's encoding reads as another character), and a
  // backslash before "0", "u", "U", a backslash or such an escape as \\,
  // so that no two values show alike; every other unit (a wide one in
  // ASCII) as its byte. A narrow value without a NUL or such a backslash
  // shows as it is.
  CExpMsg& Add(const char* label, const stringEx& value);
  CExpMsg& Add(const char* label, const wstringEx& value);
  CExpMsg& Add(const char* label, const char* value);
  CExpMsg& Add(const char* label, int64_t value);            // decimal
  template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
  CExpMsg& Add(const char* label, I value) {
    return std::is_signed<I>::value ? Add(label, int64_t(value)) : AddU(label, uint64_t(value));
  }
  CExpMsg& AddU(const char* label, uint64_t value);          // decimal
  CExpMsg& AddHex(const char* label, uint64_t value, int digits = 0);   // "0x.."
  // "error code" (errno, decimal) and "error desc": the table's text, else
  // "unexpect system error: " + the system's text
  CExpMsg& AddSysError(int err, const ErrText* table = nullptr);
  CExpMsg& Nested(const vnExp& lower);      // final "@ " + lower.m_strMsg
  CExpMsg& Separator(const char* sep);      // default " = "
  stringEx Str() const;

  // the text a table gives for err, else "unexpect system error: " + strerror
  static stringEx SysErrorDesc(int err, const ErrText* table = nullptr);

 private:
  stringEx m_strHead;
  std::vector<std::pair<stringEx, stringEx> > m_lines;
  stringEx m_strNested;
  bool m_bNested;
  stringEx m_strSep;
};

}  // namespace Vorn

#include "strings/basic_buffer_impl.h"

#endif
