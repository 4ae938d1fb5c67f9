/*
 * Checks standard input for a terminal and turns its echo off through termios, keeping the earlier
 * settings for the destructor.
 */
#include <unistd.h>

#include "platform/console.hpp"

namespace kessimbar::platform {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // A terminal that was in raw mode is put into line mode too.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace kessimbar::platform
