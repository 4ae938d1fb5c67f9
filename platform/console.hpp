// The process's own console: whether standard input is a terminal, and reading a line from it
// without echo.
#pragma once

#include <termios.h>

namespace kessimbar::platform {

// True when this process's standard input is a terminal.
bool stdinIsTerminal();

// Switches echo off on the terminal of standard input for its lifetime (line editing, signals
// and carriage-return translation stay on) and puts the previous settings back when dropped.
// Does nothing when standard input is not a terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether echo was switched off.
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace kessimbar::platform
