dnl Reference host extension: drives the installed vrn library through its
dnl public header. The library is found with pkg-config only.
PHP_ARG_ENABLE([vrn],
  [whether to enable the vrn request-inspection host],
  [AS_HELP_STRING([--enable-vrn], [Enable the vrn request-inspection host])],
  [no])

if test "$PHP_VRN" != "no"; then
  AC_PATH_PROG(PKG_CONFIG, pkg-config, no)
  if test "$PKG_CONFIG" = "no"; then
    AC_MSG_ERROR([pkg-config is needed to find the vrn library])
  fi
  AC_MSG_CHECKING([for the vrn library through pkg-config])
  if ! $PKG_CONFIG --exists vrn; then
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([pkg-config does not know vrn; add the installed prefix's lib/pkgconfig to PKG_CONFIG_PATH])
  fi
  VRN_CFLAGS=`$PKG_CONFIG --cflags vrn`
  VRN_LIBS=`$PKG_CONFIG --libs vrn`
  AC_MSG_RESULT([$VRN_LIBS])
  PHP_EVAL_INCLINE($VRN_CFLAGS)
  PHP_EVAL_LIBLINE($VRN_LIBS, VRN_SHARED_LIBADD)
  PHP_SUBST(VRN_SHARED_LIBADD)
  PHP_NEW_EXTENSION(vrn, [vrn.c vrn_log.c vrn_hooks.c vrn_args.c vrn_streams.c vrn_include.c vrn_reload.c], $ext_shared)
fi
