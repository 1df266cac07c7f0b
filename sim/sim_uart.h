// UART0 of the simulated chip as running code sees it: its registers, 16-byte
// receive and transmit FIFOs, and the serial line, paced at the rate its
// divisors give. Times are picoseconds of the chip's own clock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

struct sim_uart {
    uint32_t dll = 1;
    uint32_t dlm = 0;
    uint32_t fdr = 0;
    uint32_t lcr = 0;
    uint32_t ier = 0;
    uint32_t scr = 0;
    bool fifo_enabled = false;
    bool overrun = false;
    bool framing_error = false;
    std::deque<uint8_t> rx_fifo;
    std::deque<uint8_t> tx_fifo;
    bool shifting = false; // a byte is on its way out
    uint8_t shift_byte = 0;
    int64_t shift_end_ps = 0; // when its stop bit ends
    // Bytes on the line towards the chip: when each frame ends, and the byte.
    std::deque<std::pair<int64_t, uint8_t>> incoming;
    int64_t incoming_end_ps = 0;
    uint32_t clock_hz = 0;       // the UART clock; 0 stops it
    bool tx_routed = false;      // IOCON gives PIO1_7 to TXD
    bool rx_routed = false;      // and PIO1_6 to RXD
    uint32_t line_baud = 115200; // the rate of the far end of the line
    std::string sent;            // what reached the far end, not yet taken
    bool cut = false;            // the line carries nothing either way (a fault)
    std::string anomaly;         // set when code uses what the model does not cover
};

// The registers as after a reset.
void sim_uart_reset(sim_uart *uart);

// The rate the divisors and the clock give, in baud; 0 when the UART has no
// clock, or divisors that break the fractional divider's rule
// (common/lpc_uart_divisors.h).
double sim_uart_rate(const sim_uart *uart);

// False for divisors that break the rule: the manual leaves the divider's
// output undefined, and the UART garbles every byte it moves.
bool sim_uart_defined(const sim_uart *uart);

// Sets the legal divisors closest to `baud` at the current clock, as the boot
// ROM's automatic baud detection leaves them.
void sim_uart_set_rate(sim_uart *uart, uint32_t baud);

// What a receiver at receiver_baud makes of `byte` sent at sender_baud, each
// bit sampled in its middle: the same byte when the rates are close enough,
// something else when not. Sets `framing_error` when the stop bit reads low.
uint8_t sim_uart_sample(uint8_t byte, double sender_baud, double receiver_baud,
                        bool *framing_error);

// Register access at time `now_ps` (offset from the block's base). Returns 0,
// or -1 with `anomaly` set for a register the model does not cover.
int sim_uart_read(sim_uart *uart, uint32_t offset, int64_t now_ps, uint32_t *value);
int sim_uart_write(sim_uart *uart, uint32_t offset, uint32_t value, int64_t now_ps);

// Moves the line on to `now_ps`: bytes that finished go out (into `sent`) or
// into the receive FIFO. Returns -1 with `anomaly` set when a byte moves in a
// frame format the model does not cover.
int sim_uart_advance(sim_uart *uart, int64_t now_ps);

// When the line next changes something the code can see, or INT64_MAX.
int64_t sim_uart_next_event(const sim_uart *uart);

// A byte the far end sends, starting at `now_ps` or when its previous byte ends.
void sim_uart_receive(sim_uart *uart, uint8_t byte, int64_t now_ps);
