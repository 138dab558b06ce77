/* The public header compiles as plain C99 and its operations link from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vrn.h"

static int failures = 0;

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
  int value = 7;

  (void)vrn_compile_abs_regex; /* the command's one library operation */

  check(vrn_resolve_path("/a//b/./c/", buf) == buf && strcmp(buf, "/a/b/c") == 0, "vrn_resolve_path");
  check(vrn_itoa(255, buf, 16) == 2 && strcmp(buf, "ff") == 0, "vrn_itoa");
  trimmed = vrn_my_strtrim("  key \n");
  check(trimmed != NULL && strcmp(trimmed, "key") == 0, "vrn_my_strtrim");
  free(trimmed);

  memset(&map, 0, sizeof map);
  check(map_set_(&map, "k", &value, (int)sizeof value) == 0, "map_set_");
  check(map_get_(&map, "k") != NULL && map_get_(&map, "x") == NULL, "map_get_");
  map_deinit_(&map);

  if (failures == 0) printf("c header ok\n");
  return failures;
}
