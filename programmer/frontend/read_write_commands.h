// The commands that move memory between a file and the chip: "-write" loads
// an ELF or Intel HEX file and programs it into flash, "-read" reads a range
// of chip memory into an Intel HEX file. Both close their link at the end:
// they hand nothing over, and a terminal after them opens a link of its own.
#pragma once

#include "programmer/frontend/command_line.h"
#include "programmer/isp/target.h"
#include "programmer/line/serial.h"

// Loads line->file_name (ELF first, then Intel HEX), prints the range loaded
// (or "Could not load hexfile", and why on standard error) and writes it into
// the target's flash with lpc_write_flash. Returns the
// exit status: 0 when the chip accepted everything, 1 for a missing or
// unloadable file and for every chip failure.
int write_command(const command_line *line, const lpc_target *target, serial_port *unused);

// Reads line->count bytes from line->address of the target into
// line->file_name as Intel HEX. A range that passes the end of the address
// space is refused before anything else. The file is replaced only by a
// complete HEX text. After a failed read a file that existed is left as it
// was; a new one holds the blocks that were accepted before the failure.
// Bytes read from the first 512 of flash get a note: in ISP mode they are
// the boot ROM's vectors. Returns the exit status: 0, or 1 when the range is
// refused, the file cannot be written or the read failed.
int read_command(const command_line *line, const lpc_target *target, serial_port *unused);
