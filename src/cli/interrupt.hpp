// SIGHUP, SIGINT and SIGTERM: all three stop a run the same way, with exit
// status 128 + the signal's number. What a signal does depends on where the
// run is:
//
// - before the load, or after a command's output is done: the tool exits at
//   once, silently (nothing of its own is left to clean up);
// - while the graph loads (deferred): the handler only raises a flag, which
//   the load's stop check sees at its next chunk (a read that waits for
//   input is woken by the signal);
// - once outputs are being written (finishing): the handler ends the run
//   itself, whatever thread it lands on and wherever the others are blocked
//   (a write to a stalled pipe included): it removes the temporary files
//   registered with it, writes the message set for the run and exits;
// - while the finished outputs are renamed into place (held): the signal is
//   noted and the run completes.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include "workers.hpp"

namespace lorvane::cli {

// Installs the handlers, which exit at once.
void catch_interrupts() noexcept;
// From now on a signal only raises the flag.
void defer_interrupts() noexcept;
// From now on a signal exits at once again; exits now if one came while
// deferred.
void exit_on_interrupts() noexcept;
// From now on a signal removes the registered files, prints the message and
// exits; does so now if one came before.
void finish_on_interrupts() noexcept;
// From now on a signal is noted and nothing else.
void hold_interrupts() noexcept;

// Whether a signal came since defer_interrupts().
bool interrupted() noexcept;
// The exit status for the signal that came: 128 + its number.
int interrupt_status() noexcept;
// The load's stop check: whether a signal came.
StopCheck interrupt_check() noexcept;

// A file the handler removes if the run is interrupted: one of the run's
// temporary files. register_removal() returns its slot (-1: no slot left or
// the path too long, and the file must not be created); forget_removal()
// frees it once the file is renamed or removed. Called with signals blocked
// on the calling thread (SignalsHeld), so that no signal comes between the
// file's creation and its registration.
int register_removal(const std::string& path) noexcept;
void forget_removal(int slot) noexcept;

// The line printed when a signal ends a run ("interrupted, ...", without
// "lorvane: " or the line feed); empty: nothing.
void set_interrupt_message(std::string_view message) noexcept;
// Whether a progress line is drawn without its line feed: the message then
// starts on a line of its own.
void set_progress_line_open(bool open) noexcept;

// Blocks the three signals on the calling thread while it lives.
class SignalsHeld {
 public:
  SignalsHeld() noexcept;
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace lorvane::cli
