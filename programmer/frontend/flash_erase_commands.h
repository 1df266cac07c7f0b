// The "-flash" and "-erase" commands: load the file into an image whose
// unwritten bytes read as erased flash, check and complete the words the boot
// ROM acts on, and hand the image to the chip operation.
#pragma once

#include "programmer/frontend/command_line.h"
#include "programmer/isp/target.h"
#include "programmer/line/serial.h"

// Programs line->file_name (.bin at line->load_address, else ELF segments,
// else Intel HEX) into the target's flash, all of it erased first with
// line->erase_first. The file is read once and strictly: a damaged, partial
// or misplaced image is refused, with where and why, before the chip is
// contacted. Returns the exit status: 0 only when the whole image is in flash
// and checked, 1 for any failure (with an error saying what and where).
// hand_over as lpc_program_flash takes it.
int flash_command(const command_line *line, const lpc_target *target, serial_port *hand_over);

// Erases the whole flash and closes the link (a terminal after it opens one
// of its own). Returns the exit status, 0 or 1.
int erase_command(const command_line *line, const lpc_target *target, serial_port *unused);
