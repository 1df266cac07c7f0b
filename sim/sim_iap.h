// The boot ROM's IAP entry as running code calls it: the command table at r0,
// the result table at r1, and the same flash operations, rules and status
// codes as the ISP commands (without the ISP's lock and code read protection).
#pragma once

#include <cstdint>
#include <string>

struct sim_chip;

enum sim_iap_outcome {
    SIM_IAP_RETURNS,    // the results are in the table; the code goes on after the call
    SIM_IAP_ENTERS_ISP, // reinvoke ISP (57): the call does not return
    SIM_IAP_FAULT,      // a table outside memory: `anomaly` says which
};

// Runs one call made with the stack pointer at `caller_sp`; `busy_us`
// receives the time the flash operation takes. As on the chip, the call uses
// the top 32 bytes of RAM and the LPC_IAP_STACK_BYTES below caller_sp: what
// was there is gone.
sim_iap_outcome sim_iap_call(sim_chip *chip, uint32_t command_table, uint32_t result_table,
                             uint32_t caller_sp, uint32_t *busy_us, std::string *anomaly);
