// The simulated chip's control socket: a Unix stream socket whose clients
// send lines of the control language (sim_control.h), one answer line each.
#pragma once

#include <string>

#include "sim/sim_host.h"

// Listens on config.control_path (mode 0600), taking over a socket that an
// earlier run left and nobody serves. 0, or -1 with a message.
int sim_control_socket_open(sim_host *host, std::string *error);
// Takes a waiting client, if any.
void sim_control_socket_accept(sim_host *host);
// Runs the client's complete lines, adding what the chip sends in answer to
// *output; false when the client is done.
bool sim_control_socket_serve(sim_host *host, sim_control_client *client, sim_output *output);
