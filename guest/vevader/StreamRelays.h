// The byte relays between a process and its host streams: stdin into the process (a pipe or a
// terminal), and a terminal's output to the host.
#pragma once

#include <cstddef>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

/// Writes everything to a non-blocking `fd` unless `stopFd` becomes readable first; throws
/// std::system_error (ECANCELED when stopped).
void writeAll(int fd, const char* data, std::size_t size, int stopFd);

/// Copies the host's stdin bytes from `socket` into `target` until `stopEvent` fires. After
/// `closeEvent` the bytes already received are passed on, then `ownedTarget` is closed (end of
/// file for a pipe) or, with a terminal, an end-of-file character is typed.
void relayInput(int socket, int target, int closeEvent, int stopEvent, bool terminal,
                UniqueFd ownedTarget);

/// Copies a terminal's output to the host's stdout `socket` and ends the stream when the terminal
/// closes (or `stopEvent` fires).
void relayOutput(int master, int socket, int stopEvent);

}  // namespace boxhaven::vevader
