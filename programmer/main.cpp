#include <cstdio>

#include "programmer/driver.h"

int main(int argc, char *argv[]) {
    // Line by line, so the dialogue shows as it happens, also through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int status = driver_main(argc, argv);
    fflush(stdout);
    return status;
}
