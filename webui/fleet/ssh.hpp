#pragma once
// The ssh command lines run for a board: the arguments after the program
// name "ssh", one function per use.
#include <string>
#include <vector>

#include "fleet/remote_target.hpp"

// The status probe: the remote script, run by the board's login shell.
std::vector<std::string> probeArguments(const RemoteTarget& target);
// Interrupts the measurement program on the board.
std::vector<std::string> interruptArguments(const RemoteTarget& target);
// Reboots the board.
std::vector<std::string> rebootArguments(const RemoteTarget& target);
