// Memory for the image's pages and the symbol table's blocks. Neither has a
// way to report a failed allocation, so running out ends the program.
#pragma once

#include <cstddef>

// bytes of uninitialised memory, to be released with std::free. Prints
// "Error: Out of memory" and exits with status 1 when there is none.
void *allocate_or_exit(size_t bytes);

// The same end for memory that ran out elsewhere (a container that threw).
[[noreturn]] void exit_out_of_memory();
