// Exception lists of the library's functions.
//
// The library declares which exception classes a function may throw; an
// exception outside that list goes to the unexpected-exception handler,
// which logs it and ends the process. The declarations are dynamic
// throw lists, which gnu++14 still enforces; this header is the one place
// that chooses that form.
//
// Marked as a system header so that the deprecation warning each dynamic
// throw list draws in C++14 is not repeated at every declaration.
#pragma GCC system_header
#ifndef VORN_STRINGS_EXSPEC_H
#define VORN_STRINGS_EXSPEC_H

// VN_THROWS(a, b)  -- may throw only a or b (and what derives from them)
// VN_NOTHROW       -- throws nothing
// VN_DTOR_THROWS   -- a destructor that reports a failed release
// C++17 dropped dynamic throw lists: a program of its own built as C++17
// sees the same functions as "may throw" and "noexcept", which is what the
// library's gnu++14 build enforces for it.
#if __cplusplus >= 201703L
#define VN_THROWS(...) noexcept(false)
#define VN_NOTHROW noexcept
#else
#define VN_THROWS(...) throw(__VA_ARGS__)
#define VN_NOTHROW throw()
#endif
#define VN_DTOR_THROWS noexcept(false)

#endif
