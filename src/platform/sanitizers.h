// Which sanitizer a build runs under, as 0 or 1. GCC says so with a macro of its own; Clang only answers through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VREK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VREK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VREK_ADDRESS_SANITIZER
#define VREK_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VREK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VREK_THREAD_SANITIZER 1
#endif
#endif
#ifndef VREK_THREAD_SANITIZER
#define VREK_THREAD_SANITIZER 0
#endif
