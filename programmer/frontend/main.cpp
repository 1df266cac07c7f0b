#include <cstdio>

#include "programmer/base/interrupt.h"
#include "programmer/frontend/driver.h"

int main(int argc, char *argv[]) {
    // Line by line, so the dialogue shows as it happens, also through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    interrupt_catch();
    const int status = driver_main(argc, argv);
    fflush(stdout);
    // A run that a signal cut short ends by that signal, now that the chip is
    // out of any transfer.
    interrupt_end();
    return status;
}
