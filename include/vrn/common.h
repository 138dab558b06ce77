/* Common definitions of the public interface: export and linkage macros. */
#ifndef VRN_COMMON_H
#define VRN_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VRN_API __attribute__((visibility("default")))
#else
#define VRN_API
#endif

#ifdef __cplusplus
#define VRN_BEGIN_DECLS extern "C" {
#define VRN_END_DECLS }
#else
#define VRN_BEGIN_DECLS
#define VRN_END_DECLS
#endif

#endif
