/*
 * Hands the command line to the shell and exits with its result.
 */
#include "shell/shell.h"

int main(int argc, char** argv) {
  return korvo::shell::run(argc, argv);
}
