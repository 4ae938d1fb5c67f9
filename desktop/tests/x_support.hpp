// Helpers for the desktop tests that run in an X session (see x_session.sh): driving the main
// loop until a condition holds, X tools (xdotool, xprop, xwininfo, ImageMagick import) and
// actions that wait for their effect, screenshots kept as test artifacts, and pixels of the
// screen.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/gotext.hpp"
#include "desktop/framework/app.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"

// From GDK's X11 backend; its header pulls in Xlib, whose macros clash with our names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kessimbar::desktop::testsupport {

// Turns the main loop for about 10 ms between checks of pred() until pred() holds; false when it
// did not within `seconds` (a bound against hanging, not a measure of speed). The loop runs
// between checks long enough that checks which start X tools do not starve the page's painting.
inline bool runUntil(const std::function<bool()>& pred, int seconds = 60) {
  return testing::eventuallyWith(pred, std::chrono::seconds(seconds), [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
}

// Runs an X tool and returns its standard output ("" when it failed).
inline std::string x(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto r = platform::runCapture(o);
  if (!r || !r->status.success()) return {};
  return std::string(common::trimSpace(r->out));
}

inline unsigned long xid(void* gtkWindow) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(gtkWindow));
  return w != nullptr ? gdk_x11_window_get_xid(w) : 0;
}

// "WIDTHxHEIGHT" of an X window as the X server has it.
inline std::string xGeometry(unsigned long id) {
  std::string out = x("xdotool", {"getwindowgeometry", std::to_string(id)});
  auto at = out.find("Geometry: ");
  return at == std::string::npos ? std::string()
                                 : out.substr(at + 10, out.find('\n', at) - at - 10);
}

// The screen position of the X window `id`'s top-left corner, inside any window-manager frame
// ({-1, -1} when unknown).
inline std::pair<int, int> xOrigin(unsigned long id) {
  const std::string out = x("xwininfo", {"-id", std::to_string(id)});
  auto field = [&](const std::string& name) {
    auto at = out.find(name);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
}

// Whether the window manager has taken the X window `id` in (it is on the root's client list).
inline bool managed(unsigned long id) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", id);
  const std::string list = x("xprop", {"-root", "_NET_CLIENT_LIST"}) + ",";
  return list.find(std::string(" ") + hex + ",") != std::string::npos;
}

// The X window that has the focus, as the window manager says ("" when none).
inline std::string activeWindow() { return x("xdotool", {"getactivewindow"}); }

// Activates the X window `id` through the window manager once it manages the window, and waits
// until the window has the focus.
inline bool activate(unsigned long id) {
  if (!runUntil([&] { return managed(id); }, 30)) return false;
  x("xdotool", {"windowactivate", std::to_string(id)});
  return runUntil([&] { return activeWindow() == std::to_string(id); }, 30);
}

// Moves the pointer to (px, py) on the screen and waits until this process sees it there, over
// one of its own windows.
inline bool pointerTo(int px, int py) {
  x("xdotool", {"mousemove", std::to_string(px), std::to_string(py)});
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  return runUntil(
      [&] {
        gint cx = -1, cy = -1;
        gdk_device_get_position(pointer, nullptr, &cx, &cy);
        return cx == px && cy == py &&
               gdk_device_get_window_at_position(pointer, nullptr, nullptr) != nullptr;
      },
      30);
}

// A screenshot of the whole screen, kept under the build's artifacts folder.
inline std::string screenshot(const std::string& name) {
  const char* dir = std::getenv("KESSIMBAR_TEST_ARTIFACTS");
  std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name + ".png";
  platform::SpawnOptions o;
  o.program = "import";
  o.args = {"-window", "root", path};
  auto r = platform::runCapture(o);
  EXPECT_TRUE(r && r->status.success()) << "screenshot " << path;
  return path;
}

// The colour of one screen pixel as 0xRRGGBB (0xffffffff when it cannot be read). Opens the
// display when this process has not yet.
inline unsigned pixel(int x0, int y0) {
  if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) return 0xffffffffu;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x0, y0, 1, 1);
  if (pb == nullptr) return 0xffffffffu;
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(pb);
  return rgb;
}

#ifdef KESSIMBAR_DESKTOP_BIN
// A copy of the built desktop program in `dir`, with no manager beside it (the build lays one
// out beside the program itself), for cases about the program's own window and files: started
// from there it shows its start page with the error that no companion was found, and starts
// none.
inline std::string desktopProgramAlone(const std::string& dir) {
  const std::string copy = dir + "/kessimbar-manager-desktop";
  std::filesystem::copy_file(KESSIMBAR_DESKTOP_BIN, copy);
  return copy;
}
#endif

}  // namespace kessimbar::desktop::testsupport
