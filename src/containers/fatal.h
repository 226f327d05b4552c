#pragma once

// Shape and ownership errors end the whole process: the message goes to the
// standard error stream and the exit status is 1.
[[noreturn]] void fatalError(const char* message);
