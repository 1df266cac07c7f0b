// "lorva_sim --tell SOCKET isp|boot": resets a serving lorva_sim through its
// control socket, the ISP pin held low (the chip enters its ISP, as a board
// reset with the ISP button held) or released (it starts its code when the
// vector checksum is valid, and enters the ISP otherwise).
#pragma once

#include <string>

// Sends the pin level (`isp_low`), the reset and a state query. Returns 0
// with the chip's last answer (such as "ok running") in `answer`, or -1 with
// a message.
int sim_tell(const std::string &socket_path, bool isp_low, std::string *answer, std::string *error);
