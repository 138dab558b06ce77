/*
 * Public interface of the request-inspection library.
 *
 * Plain C, usable from C99 and C++. The library keeps one copy of its state
 * per process and takes no locks: its operations must not run concurrently
 * within a process. Each family of operations has its own header below.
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
