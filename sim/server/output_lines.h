#pragma once

#include <chrono>
#include <string>

namespace kv318::sim {

// The server's lines for standard output. Whoever started the server may stop reading its output
// (a pipe nobody drains, a stopped terminal); a write to it would then block, and with it every
// client and the handling of SIGTERM. So lines are written by a thread of their own, and the
// caller never waits: when about 1 MiB of lines is waiting already, further ones are left out and
// counted, and a line saying how many follows once the output moves again.
void OutputLine(std::string line);

// Waits until the lines given so far are written, or `at_most` has passed: the last lines at
// the end of the program, unless the output is stuck.
void FlushOutputLines(std::chrono::milliseconds at_most);

}  // namespace kv318::sim
