/*
 * Public interface of the request-inspection library.
 *
 * Plain C, usable from C99 and C++; build with
 * `cc host.c $(pkg-config --cflags --libs vrn)`. Each family of operations
 * has its own header below. docs/host.md gives the call sequence of a host
 * phase by phase (module start, request start, each call, reload, shutdown).
 *
 * Conventions that hold for every function unless its comment says other:
 *
 * - One state per process, no locks: operations must not run concurrently
 *   within a process. Load the rules before forking workers; each worker
 *   reloads on its own.
 * - Texts are copied at the call, except those a comment says are "kept by
 *   pointer" (the current script name, the pd database paths, the malware
 *   directory): the host keeps those alive and unchanged while they are set.
 *   A changed script name goes into a different buffer (see
 *   vrn_set_cur_php_fname and docs/host.md).
 * - Records handed out by the library (pd entries, rule info, recognizer
 *   names, script rules) point into the loaded rules: valid until the rules
 *   are loaded again or released, never freed by the host.
 * - Records passed in (check_result, parameter texts, data buffers) are the
 *   caller's. A check's data buffer may have its first byte upper-cased:
 *   never pass a buffer the interpreter shares.
 * - Paths hold at most 4095 bytes (buffers are 4096 with the NUL).
 * - Nothing is printed; failures are told by the return value, and details
 *   go to the debug log when one is set. A failed load leaves the host
 *   running uninspected, never stopped.
 */
#ifndef VRN_H
#define VRN_H

#include "vrn/common.h"
#include "vrn/util.h"
#include "vrn/map.h"
#include "vrn/set.h"
#include "vrn/exclusion.h"
#include "vrn/storage.h"
#include "vrn/dump.h"
#include "vrn/pd.h"
#include "vrn/whitelist.h"
#include "vrn/rules.h"
#include "vrn/context.h"
#include "vrn/stats.h"
#include "vrn/check.h"
#include "vrn/recognizer.h"

#endif
