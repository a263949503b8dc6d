/*
 * Passes the arguments to tscarve_main and exits with its result.
 */
#include "tscarve.h"

int main(int argc, char **argv) { return tscarve_main(argc, argv); }
