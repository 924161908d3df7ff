// mensura: command-line conversions with the library's unit data.
#include <cstdio>
#include <cstring>

#include "mensura.h"

static void usage(FILE* out) {
  std::fputs(
      "usage: mensura [--props PATH] [--project PATH] [--basis PATH] COMMAND ...\n"
      "  convert VALUE FROM TO [--round]\n"
      "  lookup ENTRY FROM TO\n"
      "  dimension UNIT\n"
      "  units [DIMENSION]\n"
      "  interp OBJECT X [SECOND Y]\n"
      "  get FILE OBJECT ATTRIBUTE\n"
      "  set FILE OBJECT ATTRIBUTE VALUE [UNIT]\n"
      "  check FILE\n",
      out);
}

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}
