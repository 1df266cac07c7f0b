// The chip's receive side: the UART's receive FIFO and the boot ROM's buffer
// behind it, with the ROM's software flow control. The boot ROM takes one
// received byte at a time, and only when it is not busy (sending, erasing,
// programming, handling a line); until then bytes wait here. The host that
// carries the bytes decides when they arrive and when the ROM takes them;
// this module keeps the count and says when XOFF or XON is due and when a
// byte is lost.
//
// The sizes are the simulated chip's choice (the manual gives none): 80
// bytes (the 16-byte UART FIFO and 64 bytes in the ROM, room for one data
// line), XOFF when 32 bytes wait, XON when they are down to 8. The 48 bytes
// between XOFF and a full buffer give a host 2 ms at 230400 baud, 4 ms at
// 115200 and 50 ms at 9600 to stop sending: room for a USB adapter's 1 ms
// frame and the bytes it has in flight.
#pragma once

#include <cstdint>

#include "common/lpc_facts.h"

constexpr uint32_t SIM_ROM_RX_BYTES = 64;
constexpr uint32_t SIM_RX_CAPACITY = LPC_UART_FIFO_BYTES + SIM_ROM_RX_BYTES;
constexpr uint32_t SIM_RX_XOFF_AT = 32;
constexpr uint32_t SIM_RX_XON_AT = 8;

struct sim_uart_buffer_config {
    // Off, the buffer never fills and the chip never sends XOFF, as if the
    // ROM could take bytes at any rate.
    bool xon_xoff = false;
    uint32_t capacity = SIM_RX_CAPACITY;
    uint32_t xoff_at = SIM_RX_XOFF_AT; // send XOFF when this many bytes wait
    uint32_t xon_at = SIM_RX_XON_AT;   // after XOFF, send XON when no more than this many wait
};

struct sim_uart_buffer {
    uint32_t waiting = 0;         // bytes arrived that the ROM has not taken yet
    bool paused = false;          // XOFF sent, XON not yet
    uint64_t xoffs = 0;           // XOFFs sent
    uint64_t lost = 0;            // bytes lost to a full buffer
    uint32_t since_xoff = 0;      // bytes that arrived since the last XOFF
    uint32_t lost_since_xoff = 0; // of them, bytes lost
};

// A byte arrives. Returns false when the buffer is full and the byte is lost.
// Sets *signal to LPC_XOFF when the chip sends it now, otherwise to 0.
bool sim_uart_buffer_arrive(sim_uart_buffer *buffer, const sim_uart_buffer_config *config,
                            char *signal);

// The ROM takes the oldest byte. Sets *signal to LPC_XON when the chip sends
// it now, otherwise to 0.
void sim_uart_buffer_take(sim_uart_buffer *buffer, const sim_uart_buffer_config *config,
                          char *signal);
