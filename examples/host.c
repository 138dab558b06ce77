/*
 * A minimal host: loads the rules installed in a data directory and judges
 * one intercepted call the way a PHP extension does, through the public
 * header only. Build it against an installed library with
 *
 *   cc host.c $(pkg-config --cflags --libs vrn) -o host
 *
 * and run it as: host DATA_DIR SCRIPT FUNCTION [PARAM...]
 */
#include <stdio.h>
#include <string.h>
#include <vrn.h>

/* The entries the library hands out; a host keeps them until the next load. */
static const pd_func_entry *entries[256];
static const char *names[256];
static int entry_count;

static void on_function(const char *name, const char *descriptor, int hooked, int second,
                        const pd_func_entry *entry) {
  (void)descriptor;
  (void)second;
  if (name != NULL && (hooked || entry != NULL) && entry_count < 256) {
    names[entry_count] = name;
    entries[entry_count] = entry;
    entry_count++;
  }
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: host DATA_DIR SCRIPT FUNCTION [PARAM...]\n");
    return 2;
  }
  if (vrn_set_data_directory(argv[1]) != 0) return 2;
  if (vrn_make_global_copy(NULL) != VRN_COPY_LOADED) {
    fprintf(stderr, "host: no rules in %s\n", argv[1]);
    return 2;
  }
  if (vrn_func_foreach(on_function) != 1) {
    fprintf(stderr, "host: no pd database in %s\n", argv[1]);
    return 2;
  }

  /* Request start: the running script. Then the call's parameters. */
  vrn_set_cur_php_fname(argv[2], NULL, 0);
  vrn_free_func_params_new();
  for (int i = 4; i < argc; i++) vrn_add_func_param_new(argv[i], strlen(argv[i]));

  check_result res;
  memset(&res, 0, sizeof res);
  for (int i = 0; i < entry_count; i++) {
    if (strcmp(names[i], argv[3]) == 0 && entries[i] != NULL) {
      char data[1] = {0};
      vrn_pd_database_check(&res, entries[i], data, 0, 0, 0, 0);
      break;
    }
  }
  const char *action = res.found == 0 ? "allow"
                       : (res.verdict == VRN_VERDICT_COMMON && vrn_result_action(&res, 1)) ? "block"
                                                                                             : "log";
  printf("%s: %s rule %u verdict %u\n", argv[3], action, res.rule_id, res.verdict);
  vrn_free_global_copy();
  return 0;
}
