/* The public header compiles as plain C99 and its operations link from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vrn.h"

/* Also the exit status, so a run with no failed check returns 0. */
static int failures = 0;

/* Reports and carries on, so one run shows every failed check. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    failures++;
  }
}

int main(void) {
  char buf[4096];
  char *trimmed;
  string_map_base map;
  rules_whitelist_map wl;
  int value = 7;

  (void)vrn_compile_abs_regex; /* the command's one library operation */

  check(vrn_resolve_path("/a//b/./c/", buf) == buf && strcmp(buf, "/a/b/c") == 0, "vrn_resolve_path");
  /* 255 in base 16 is "ff", and the result is its length, 2. */
  check(vrn_itoa(255, buf, 16) == 2 && strcmp(buf, "ff") == 0, "vrn_itoa");
  trimmed = vrn_my_strtrim("  key \n");
  check(trimmed != NULL && strcmp(trimmed, "key") == 0, "vrn_my_strtrim");
  /* The trimmed string is a separate allocation that the caller frees. */
  free(trimmed);

  /* An all-zero map is the empty map; no other set-up precedes the first map_set_. */
  memset(&map, 0, sizeof map);
  check(map_set_(&map, "k", &value, (int)sizeof value) == 0, "map_set_");
  check(map_get_(&map, "k") != NULL && map_get_(&map, "x") == NULL, "map_get_");
  map_deinit_(&map);

  /* The whitelist operations take the 32-byte whitelist map. */
  check(sizeof(rules_whitelist_map) == 32, "sizeof(rules_whitelist_map)");
  memset(&wl, 0, sizeof wl);
  check(vrn_read_whitelist_from_file(&wl, "") == 0, "vrn_read_whitelist_from_file");
  vrn_set_cur_php_fname("/srv/a.php", &wl, 1);
  check(strcmp(vrn_get_cur_php_fname(), "/srv/a.php") == 0, "vrn_set_cur_php_fname");
  check(vrn_is_file_white_listed(5) == 0, "vrn_is_file_white_listed");
  /* The current file was set together with wl, so it is cleared before wl is released. */
  vrn_set_cur_php_fname(NULL, NULL, 0);
  vrn_free_rules_whitelist(&wl);

  if (failures == 0) printf("c header ok\n");
  return failures;
}
