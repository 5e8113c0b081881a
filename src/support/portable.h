// portable.h - the few C library functions the Windows runtime lacks.
//
// Include it wherever one of them is used. On Linux it only pulls in
// <cstring>, which declares the glibc versions (_GNU_SOURCE); in the
// Windows build it declares torvane's own definitions (portable.cpp), which
// behave as the glibc ones do.
#pragma once

#include <cstddef>
#include <cstring>

#ifdef _WIN32
// Zeroes n bytes at s in a way the compiler may not leave out.
void explicit_bzero(void *s, size_t n);

// First occurrence of the needle's bytes in the haystack's, or null. An empty
// needle is found at the haystack's start.
void *memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len);

// Last byte equal to (unsigned char)c among the first n bytes of s, or null.
void *memrchr(const void *s, int c, size_t n);
#endif
