/*
 * Ends the process through exit, so callers' local objects are never destroyed.
 */
#include "containers/fatal.h"

#include <cstdio>
#include <cstdlib>

void fatalError(const char* message) {
    std::fputs(message, stderr);
    std::fflush(stderr);
    std::exit(1);
}
