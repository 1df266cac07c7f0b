/*
 * Tracks only how many bytes wait, not their values. The paused flag links the two functions: an
 * arrival sets it with XOFF and a take clears it with XON, so neither signal repeats while the
 * count hovers near a threshold.
 */
#include "sim/sim_uart_buffer.h"

bool sim_uart_buffer_arrive(sim_uart_buffer *buffer, const sim_uart_buffer_config *config,
                            char *signal) {
    *signal = 0;
    if (!config->xon_xoff) {
        buffer->waiting++;
        return true;
    }
    buffer->since_xoff++;
    if (buffer->waiting >= config->capacity) {
        buffer->lost++;
        buffer->lost_since_xoff++;
        return false;
    }
    buffer->waiting++;
    if (!buffer->paused && buffer->waiting >= config->xoff_at) {
        buffer->paused = true;
        buffer->xoffs++;
        // The triggering byte is not counted as arriving after XOFF.
        buffer->since_xoff = 0;
        buffer->lost_since_xoff = 0;
        *signal = LPC_XOFF;
    }
    return true;
}

void sim_uart_buffer_take(sim_uart_buffer *buffer, const sim_uart_buffer_config *config,
                          char *signal) {
    *signal = 0;
    if (buffer->waiting > 0) {
        buffer->waiting--;
    }
    if (config->xon_xoff && buffer->paused && buffer->waiting <= config->xon_at) {
        buffer->paused = false;
        *signal = LPC_XON;
    }
}
