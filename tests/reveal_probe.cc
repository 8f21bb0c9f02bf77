// Calls reveal on its one argument in a process of its own, so that a test
// can give it a private session bus and desktop folders of its own. Prints
// the error's text on standard output (standard error is the bus's) and
// exits 1 when reveal fails.
#include <stdio.h>

#include "sys/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: reveal_probe PATH\n");
    return 2;
  }
  tovrix::Status shown = tovrix::reveal(argv[1]);
  if (shown.ok()) return 0;
  printf("%s\n", shown.text().c_str());
  return 1;
}
