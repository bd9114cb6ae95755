#pragma once
// ONESITE_ADDRESS_SANITIZER is 1 in a build under AddressSanitizer, whose
// allocator then stands in for the C library's: code that reaches into
// glibc's heap, or that serves the program's own operator new, stays out.

#if defined(__SANITIZE_ADDRESS__)
#define ONESITE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ONESITE_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ONESITE_ADDRESS_SANITIZER
#define ONESITE_ADDRESS_SANITIZER 0
#endif
