/* The public header compiles as plain C99 and its operations link from C. */
#include <stdio.h>
#include <string.h>

#include "vrn.h"

int main(void) {
  int failures = 0;
  (void)vrn_compile_abs_regex; /* the command's one library operation */
  if (failures == 0) printf("c header ok\n");
  return failures;
}
