// SIGINT and SIGTERM. Until an output is opened nothing has been written, so
// the tool exits at once (status 130); from then on the handler only raises
// a flag that the write loops check, so the run can stop and remove what it
// left unfinished.
#pragma once

namespace lorvane::cli {

// Installs the handlers, which exit at once.
void catch_interrupts() noexcept;
// From now on a signal only raises the flag.
void defer_interrupts() noexcept;
// Whether a signal came since defer_interrupts().
bool interrupted() noexcept;

}  // namespace lorvane::cli
