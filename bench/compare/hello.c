/* The floor of a tool's start: a static program that prints one line. */
#include <stdio.h>

int main(void) {
  puts("3.6576 M");
  return 0;
}
