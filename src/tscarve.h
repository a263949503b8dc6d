// Run control: the arguments, the two modes, opening the source, the exit status.
#pragma once

#include "cutter.h"
#include "source.h"

#include <cstdint>

int tscarve_main(int argc, char **argv);

// A command-line number: strtol's reading, base 10, saturated to the 64-bit range.
int64_t read_number(const char *text);
