// kessimbar-manager-desktop: the desktop window and tray over the manager's companion.
#include <cstdio>
#include <exception>

#include "desktop/shell.hpp"
#include "platform/process.hpp"

namespace {

// The process entry point: the application's exit code, or 101 when an exception escapes.
int process_main() {
  try {
    return kessimbar::desktop::desktop_main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kessimbar-manager-desktop panicked: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kessimbar-manager-desktop panicked\n");
  }
  return 101;
}

}  // namespace

int main() {
  kessimbar::platform::ignoreSigpipe();
  return process_main();
}
