#include <cstdio>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#endif

#include "programmer/base/interrupt.h"
#include "programmer/frontend/driver.h"

int main(int argc, char *argv[]) {
#if defined(_WIN32)
    // The same bytes as elsewhere: no CR added before LF, none taken from
    // input, and files opened without "b" read and written as they are.
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Its C runtime buffers _IOLBF fully, and standard error too when it is
    // no console: unbuffered, each printf still goes out in one write, and the
    // dialogue and the messages show as they happen.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
#else
    // Line by line, so the dialogue shows as it happens, also through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    interrupt_catch();
    const int status = driver_main(argc, argv);
    fflush(stdout);
    // A run that a signal cut short ends by that signal, now that the chip is
    // out of any transfer.
    interrupt_end();
    return status;
}
