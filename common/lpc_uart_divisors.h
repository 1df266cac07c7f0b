// UART0's divisors: which settings the manual allows, and the legal setting
// closest to a rate. Plain C, so that the RAM loader (loader/loader.c), the
// programmer and the simulated chip all decide by this one rule.
//
// rate = UART clock / (16 x (256 x DLM + DLL) x (1 + DIVADDVAL / MULVAL))
//
// The fractional divider's output is undefined unless MULVAL >= 1 and
// DIVADDVAL < MULVAL, and, when DIVADDVAL > 0 and DLM = 0, DLL >= 3.
#ifndef LPC_UART_DIVISORS_H
#define LPC_UART_DIVISORS_H

#include <stdint.h>

#include "common/lpc_facts_c.h"

// A rate counts as given when the divisors come this close to it (parts per
// million): 0.2 %, well inside what both ends of a line tolerate.
static const uint32_t LPC_UART_RATE_TOLERANCE_PPM = 2000;
// The smallest DLL that a fraction may go with when DLM is 0.
static const uint32_t LPC_UART_FRACTION_MIN_DLL = 3;

static inline uint32_t lpc_uart_mulval(uint32_t fraction) {
    return (fraction >> LPC_UART_FDR_MULVAL_SHIFT) & LPC_UART_FDR_FIELD_MASK;
}

static inline uint32_t lpc_uart_divaddval(uint32_t fraction) {
    return fraction & LPC_UART_FDR_FIELD_MASK;
}

// 1 when the divisor (DLM x 256 + DLL) and the fraction (FDR) make a defined
// rate, 0 when the manual leaves the divider's output undefined.
static inline int lpc_uart_divisors_legal(uint32_t divisor, uint32_t fraction) {
    uint32_t mul = lpc_uart_mulval(fraction);
    uint32_t divadd = lpc_uart_divaddval(fraction);
    if (divisor == 0 || divisor > 0xFFFF || fraction > 0xFF || mul == 0 || divadd >= mul) {
        return 0;
    }
    return divadd == 0 || divisor > 0xFF || divisor >= LPC_UART_FRACTION_MIN_DLL;
}

// The rate's distance from baud, in parts per million of baud, for the
// divisors at clock_hz (the divisors legal).
static inline uint32_t lpc_uart_error_ppm(uint32_t clock_hz, uint32_t divisor, uint32_t fraction,
                                          uint32_t baud) {
    uint32_t mul = lpc_uart_mulval(fraction);
    uint64_t denominator = (uint64_t)16 * divisor * (mul + lpc_uart_divaddval(fraction));
    uint64_t actual = (uint64_t)clock_hz * mul; // the rate times denominator
    uint64_t wanted = (uint64_t)baud * denominator;
    uint64_t distance = actual > wanted ? actual - wanted : wanted - actual;
    return (uint32_t)(distance * 1000000 / wanted);
}

// The legal setting whose rate comes closest to baud at clock_hz; without a
// fraction when that is as close. *error_ppm its distance. 0, or -1 when no
// legal setting exists (a clock too slow for the rate).
static inline int lpc_uart_closest_divisors(uint32_t clock_hz, uint32_t baud, uint32_t *divisor,
                                            uint32_t *fraction, uint32_t *error_ppm) {
    int found = -1;
    if (clock_hz == 0 || baud == 0) {
        return -1;
    }
    for (uint32_t mul = 1; mul <= LPC_UART_FDR_FIELD_MASK; mul++) {
        for (uint32_t divadd = 0; divadd < mul; divadd++) {
            uint32_t fdr = mul << LPC_UART_FDR_MULVAL_SHIFT | divadd;
            uint64_t per_dl = (uint64_t)16 * baud * (mul + divadd);
            uint64_t dl = ((uint64_t)clock_hz * mul + per_dl / 2) / per_dl;
            if (!lpc_uart_divisors_legal((uint32_t)dl, fdr)) {
                continue;
            }
            uint32_t error = lpc_uart_error_ppm(clock_hz, (uint32_t)dl, fdr, baud);
            if (found != 0 || error < *error_ppm) {
                *divisor = (uint32_t)dl;
                *fraction = fdr;
                *error_ppm = error;
                found = 0;
            }
        }
    }
    return found;
}

// The legal setting for baud at clock_hz within LPC_UART_RATE_TOLERANCE_PPM.
// 0, or -1 when the clock cannot give the rate.
static inline int lpc_uart_divisors_for(uint32_t clock_hz, uint32_t baud, uint32_t *divisor,
                                        uint32_t *fraction) {
    uint32_t error = 0;
    return lpc_uart_closest_divisors(clock_hz, baud, divisor, fraction, &error) == 0 &&
                   error <= LPC_UART_RATE_TOLERANCE_PPM
               ? 0
               : -1;
}

#endif
