/* Compiled as C: the public header must stay valid C, and its functions
 * callable from C through the shared library. */
#include <stdio.h>
#include <string.h>

#include "mensura.h"

static int messages = 0;

static void count_message(const char *message, void *context) {
  (void)message;
  ++*(int *)context;
}

int main(void) {
  units_set_message_handler(count_message, &messages);
  units_set_message_handler(NULL, NULL);
  if (messages != 0) {
    fputs("handler called without a message\n", stderr);
    return 1;
  }
  {
    /* No properties loaded: no table knows the unit, and nothing is written. */
    double in = 1.0, out = -1.0;
    units_status status = (units_status)units_convert("FT", "M", &in, &out, NULL, "b");
    if (status != UNITS_UNKNOWN_FROM || out != -1.0 || strstr(units_last_error(), "FT") == NULL) {
      fprintf(stderr, "units_convert without data: %s\n", units_status_text(status));
      return 1;
    }
  }
  return 0;
}
