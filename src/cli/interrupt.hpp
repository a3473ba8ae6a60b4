// SIGINT and SIGTERM. Until an output is opened nothing has been written, so
// the tool exits at once (status 130); while the graph loads, and once an
// output is opened, the handler only raises a flag: the load's stop check
// and the write loops see it, so a load stops at its next chunk and a run
// can remove what it left unfinished.
#pragma once

#include "workers.hpp"

namespace lorvane::cli {

// Installs the handlers, which exit at once.
void catch_interrupts() noexcept;
// From now on a signal only raises the flag.
void defer_interrupts() noexcept;
// From now on a signal exits at once again; exits now if one came while
// deferred.
void exit_on_interrupts() noexcept;
// Whether a signal came since defer_interrupts().
bool interrupted() noexcept;
// The load's stop check: whether a signal came.
StopCheck interrupt_check() noexcept;

}  // namespace lorvane::cli
