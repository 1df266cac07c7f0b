/*
 * Models the serial port frame by frame: a byte moves at the moment its frame ends, not bit by
 * bit. Bytes written by code pass through the transmit FIFO and the shifter into `sent`; bytes
 * from the far end wait in `incoming` until their frame is over and then enter the receive FIFO.
 * Register accesses first bring the line up to the time of the access, so code sees what has
 * happened by then. Whether a byte arrives intact depends on how well the rate from the divisors
 * fits `line_baud`.
 */
#include "sim/sim_uart.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "common/lpc_facts.h"
#include "common/lpc_uart_divisors.h"
#include "sim/sim_anomaly.h"

namespace {

constexpr double PS_PER_SECOND = 1e12;

uint32_t divisor(const sim_uart *uart) {
    return (uart->dlm << 8) | uart->dll;
}

// 1 + DIVADDVAL / MULVAL (the divisors legal).
double fraction(uint32_t fdr) {
    return 1.0 + static_cast<double>(lpc_uart_divaddval(fdr)) / lpc_uart_mulval(fdr);
}

// A 48 MHz clock with a divisor of 26 and no fraction gives 48000000 / 416, about 115385 baud. A
// result of 0 stands for no defined rate.
double rate_of(uint32_t clock_hz, uint32_t dl, uint32_t fdr) {
    if (clock_hz == 0 || !lpc_uart_divisors_legal(dl, fdr)) {
        return 0;
    }
    return clock_hz / (16.0 * dl * fraction(fdr));
}

// What the divider makes of a byte when the manual leaves its output
// undefined: something else, and a framing error.
uint8_t undefined_byte(uint8_t byte) {
    // The same as XOR with 0xA5, so the result differs from the input for every byte: 0x00 becomes
    // 0xA5.
    return static_cast<uint8_t>(~byte ^ 0x5A);
}

// Ten bits at 115200 baud take 86805556 ps. The rate must not be 0; start_shift tests for that
// first.
int64_t frame_ps(double baud) {
    return static_cast<int64_t>(std::llround(LPC_UART_FRAME_BITS * PS_PER_SECOND / baud));
}

bool dlab(const sim_uart *uart) {
    return (uart->lcr & LPC_UART_LCR_DLAB) != 0;
}

int unmodelled(sim_uart *uart, uint32_t offset) {
    uart->anomaly = "access to unmodelled " + sim_hex(LPC_UART0_BASE + offset);
    return -1;
}

// Only 8 data bits without parity or break are modelled.
int check_frame(sim_uart *uart) {
    // Leaves out the other LCR bits, such as DLAB, so they cannot make a frame unsupported.
    uint32_t format =
        uart->lcr & (LPC_UART_LCR_WORD_MASK | LPC_UART_LCR_PARITY | LPC_UART_LCR_BREAK);
    if (format == LPC_UART_LCR_WORD_MASK) {
        return 0;
    }
    char text[96];
    std::snprintf(text, sizeof text,
                  "UART0 frame format LCR 0x%02X is not modelled (8 data bits, no parity only)",
                  uart->lcr);
    uart->anomaly = text;
    return -1;
}

// The time a frame takes at the UART's rate; with divisors that break the
// rule, at the rate they would give.
double frame_rate(const sim_uart *uart) {
    uint32_t dl = divisor(uart);
    uint32_t mul = lpc_uart_mulval(uart->fdr);
    if (uart->clock_hz == 0 || dl == 0) {
        return 0;
    }
    // Unlike rate_of, this also gives a pace for divisors that break the rule, so garbled bytes
    // still take time on the line. A MULVAL of 0 counts as no fraction, which avoids dividing by
    // it.
    return uart->clock_hz / (16.0 * dl * (mul == 0 ? 1.0 : fraction(uart->fdr)));
}

void start_shift(sim_uart *uart, int64_t now_ps) {
    double rate = frame_rate(uart);
    // These tests let callers try at any time: a busy shifter, an empty FIFO or a stopped clock
    // changes nothing, and waiting bytes stay queued.
    if (uart->shifting || uart->tx_fifo.empty() || rate == 0) {
        return;
    }
    uart->shift_byte = uart->tx_fifo.front();
    uart->tx_fifo.pop_front();
    uart->shifting = true;
    uart->shift_end_ps = now_ps + frame_ps(rate);
}

} // namespace

void sim_uart_reset(sim_uart *uart) {
    // The clock and the far end's rate come from outside the UART's registers, so they outlive the
    // reset. Everything else returns to its default, including the pin routing, the queued bytes
    // and `sent`.
    uint32_t clock_hz = uart->clock_hz;
    uint32_t line_baud = uart->line_baud;
    *uart = sim_uart{};
    uart->fdr = LPC_UART_FDR_RESET;
    uart->clock_hz = clock_hz;
    uart->line_baud = line_baud;
}

double sim_uart_rate(const sim_uart *uart) {
    return rate_of(uart->clock_hz, divisor(uart), uart->fdr);
}

bool sim_uart_defined(const sim_uart *uart) {
    return lpc_uart_divisors_legal(divisor(uart), uart->fdr) != 0;
}

void sim_uart_set_rate(sim_uart *uart, uint32_t baud) {
    uint32_t dl = 0;
    uint32_t fdr = 0;
    uint32_t error = 0;
    // When no divisors are found the registers keep their old values, and with them the old rate.
    if (lpc_uart_closest_divisors(uart->clock_hz, baud, &dl, &fdr, &error) == 0) {
        uart->dll = dl & 0xFF;
        uart->dlm = dl >> 8;
        uart->fdr = fdr;
    }
}

uint8_t sim_uart_sample(uint8_t byte, double sender_baud, double receiver_baud,
                        bool *framing_error) {
    // The sender's level at a time after the start edge, in sender bit times.
    auto level = [byte](double bits) {
        // Cutting off the fraction gives the bit that is on the line: 0 is the start bit, 1 to 8
        // are the data bits, lowest first, and from 9 on the line is high.
        int bit = static_cast<int>(bits);
        if (bit == 0) {
            return 0; // the start bit
        }
        return bit <= 8 ? (byte >> (bit - 1)) & 1 : 1; // data, then stop and idle
    };
    // Converts the receiver's bit times into the sender's. With a sender twice as fast, the first
    // data sample at 1.5 falls at 3.0, on the sender's third data bit. Rates up to 5 % apart still
    // put every sample in its own bit, even the last one at 9.5.
    double scale = sender_baud / receiver_baud;
    uint8_t received = 0;
    for (int bit = 1; bit <= 8; bit++) {
        received |= static_cast<uint8_t>(level((bit + 0.5) * scale) << (bit - 1));
    }
    *framing_error = level(0.5 * scale) != 0 || level(9.5 * scale) == 0;
    return received;
}

int sim_uart_read(sim_uart *uart, uint32_t offset, int64_t now_ps, uint32_t *value) {
    sim_uart_advance(uart, now_ps);
    switch (offset) {
    case LPC_UART_RBR_THR_DLL:
        if (dlab(uart)) {
            *value = uart->dll;
        } else if (uart->rx_fifo.empty()) {
            *value = 0;
        } else {
            *value = uart->rx_fifo.front();
            // Reading takes the byte out of the FIFO, so a second read gives the next one, or 0
            // when none is left.
            uart->rx_fifo.pop_front();
        }
        return 0;
    case LPC_UART_IER_DLM:
        *value = dlab(uart) ? uart->dlm : uart->ier;
        return 0;
    case LPC_UART_IIR_FCR:
        // No interrupt pending; bits 7:6 show the FIFOs enabled.
        *value = uart->fifo_enabled ? 0xC1 : 0x01;
        return 0;
    case LPC_UART_LCR:
        *value = uart->lcr;
        return 0;
    case LPC_UART_LSR: {
        uint32_t lsr = 0;
        lsr |= uart->rx_fifo.empty() ? 0 : LPC_UART_LSR_RDR;
        lsr |= uart->overrun ? LPC_UART_LSR_OE : 0;
        lsr |= uart->framing_error ? LPC_UART_LSR_FE : 0;
        // THRE is already set while the last byte is still being shifted out; TEMT also waits for
        // that byte to end.
        lsr |= uart->tx_fifo.empty() ? LPC_UART_LSR_THRE : 0;
        lsr |= uart->tx_fifo.empty() && !uart->shifting ? LPC_UART_LSR_TEMT : 0;
        uart->overrun = false; // reading LSR clears the error bits
        uart->framing_error = false;
        *value = lsr;
        return 0;
    }
    case LPC_UART_SCR:
        *value = uart->scr;
        return 0;
    case LPC_UART_FDR:
        *value = uart->fdr;
        return 0;
    default:
        return unmodelled(uart, offset);
    }
}

int sim_uart_write(sim_uart *uart, uint32_t offset, uint32_t value, int64_t now_ps) {
    // Has to come before the registers change: frames that have ended by now are judged by the
    // divisors and the frame format they ran under.
    if (sim_uart_advance(uart, now_ps) != 0) {
        return -1;
    }
    value &= 0xFF;
    switch (offset) {
    case LPC_UART_RBR_THR_DLL:
        if (dlab(uart)) {
            uart->dll = value;
            return 0;
        }
        // The format is checked when a byte is to be sent, not when LCR is written, so code may
        // pass through other formats while it sets the UART up.
        if (check_frame(uart) != 0) {
            return -1;
        }
        // A byte written to a full FIFO is dropped without an anomaly; code has to watch LSR.
        if (uart->tx_fifo.size() < LPC_UART_FIFO_BYTES) {
            uart->tx_fifo.push_back(static_cast<uint8_t>(value));
        }
        start_shift(uart, now_ps);
        return 0;
    case LPC_UART_IER_DLM:
        (dlab(uart) ? uart->dlm : uart->ier) = value;
        return 0;
    case LPC_UART_IIR_FCR:
        uart->fifo_enabled = (value & LPC_UART_FCR_ENABLE) != 0;
        if (value & LPC_UART_FCR_RX_RESET) {
            uart->rx_fifo.clear();
        }
        // Clears only the waiting bytes; one that is already in the shifter still goes out.
        if (value & LPC_UART_FCR_TX_RESET) {
            uart->tx_fifo.clear();
        }
        return 0;
    case LPC_UART_LCR:
        uart->lcr = value;
        return 0;
    case LPC_UART_SCR:
        uart->scr = value;
        return 0;
    case LPC_UART_FDR:
        uart->fdr = value;
        return 0;
    default:
        return unmodelled(uart, offset);
    }
}

int sim_uart_advance(sim_uart *uart, int64_t now_ps) {
    double rate = frame_rate(uart);
    bool defined = sim_uart_defined(uart);
    while (uart->shifting && uart->shift_end_ps <= now_ps) {
        int64_t end = uart->shift_end_ps;
        uart->shifting = false;
        // Without the pin or the line the byte is lost, but it has taken its frame time all the
        // same.
        if (uart->tx_routed && !uart->cut) {
            bool framing_error = false;
            uint8_t seen = sim_uart_sample(uart->shift_byte, rate, uart->line_baud, &framing_error);
            seen = defined ? seen : undefined_byte(seen);
            // A serial port reads a frame without its stop bit as a NUL byte.
            uart->sent += static_cast<char>(framing_error ? 0 : seen);
        }
        // The next frame starts where the last one ended, not at `now_ps`, so a long step in time
        // still sends the bytes back to back.
        start_shift(uart, end);
    }
    // Picks up bytes that were left waiting while the UART had no rate; their first frame starts
    // now.
    if (!uart->shifting) {
        start_shift(uart, now_ps);
    }
    while (!uart->incoming.empty() && uart->incoming.front().first <= now_ps) {
        uint8_t byte = uart->incoming.front().second;
        uart->incoming.pop_front();
        if (!uart->rx_routed || rate == 0 || uart->cut) {
            continue; // nobody listens on the pin, or nothing reaches it
        }
        if (check_frame(uart) != 0) {
            return -1;
        }
        bool framing_error = false;
        uint8_t seen = sim_uart_sample(byte, uart->line_baud, rate, &framing_error);
        if (!defined) {
            seen = undefined_byte(seen);
            framing_error = true;
        }
        // Kept until code reads LSR, so a good byte that follows does not hide the error.
        uart->framing_error = uart->framing_error || framing_error;
        if (uart->rx_fifo.size() < LPC_UART_FIFO_BYTES) {
            uart->rx_fifo.push_back(seen);
        } else {
            // The new byte is the one lost; those already in the FIFO stay.
            uart->overrun = true;
        }
    }
    return 0;
}

int64_t sim_uart_next_event(const sim_uart *uart) {
    int64_t next = INT64_MAX;
    if (uart->shifting) {
        next = uart->shift_end_ps;
    }
    // Looking at the front is enough, because sim_uart_receive appends frames in the order of
    // their end times.
    if (!uart->incoming.empty() && uart->incoming.front().first < next) {
        next = uart->incoming.front().first;
    }
    return next;
}

void sim_uart_receive(sim_uart *uart, uint8_t byte, int64_t now_ps) {
    // Frames cannot overlap on the line: two bytes handed over at time 0 at 115200 baud end at
    // 86805556 and 173611112 ps.
    int64_t start = now_ps > uart->incoming_end_ps ? now_ps : uart->incoming_end_ps;
    uart->incoming_end_ps = start + frame_ps(uart->line_baud);
    uart->incoming.emplace_back(uart->incoming_end_ps, byte);
}
