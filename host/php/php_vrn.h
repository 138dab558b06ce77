/* Reference host: a PHP extension that drives the vrn request-inspection
 * library through its public header (vrn.h). */
#ifndef PHP_VRN_H
#define PHP_VRN_H

extern zend_module_entry vrn_module_entry;
#define phpext_vrn_ptr &vrn_module_entry

#define PHP_VRN_VERSION "0.1.0"

#ifdef ZTS
/* The library keeps one copy of its state per process and takes no lock;
 * a thread-safe PHP would run its checks concurrently. */
#error "the vrn host needs a non-thread-safe PHP build"
#endif

ZEND_BEGIN_MODULE_GLOBALS(vrn)
  char *data_dir;
  char *malware_dir;
  bool exclusion;
  char *debug_log;
  bool counters;
  char *action;
  zend_long reload_interval;
  bool enabled;
  char *rules_owner;
ZEND_END_MODULE_GLOBALS(vrn)

ZEND_EXTERN_MODULE_GLOBALS(vrn)
#define VRN_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(vrn, v)

#endif
