// Helpers for the desktop tests that run in an X session (see x_session.sh): driving the main
// loop until a condition holds, X tools (xdotool, ImageMagick import), screenshots kept as
// test artifacts, and pixels of the screen.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/gotext.hpp"
#include "desktop/framework/app.hpp"
#include "platform/process.hpp"

// From GDK's X11 backend; its header pulls in Xlib, whose macros clash with our names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kessimbar::desktop::testsupport {

// Turns the main loop until pred() holds; false when it did not within `seconds` (a bound
// against hanging, not a measure of speed).
inline bool runUntil(const std::function<bool()>& pred, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// Turns the main loop for a while (lets X round trips and the window manager settle).
inline void pump(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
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
  return at == std::string::npos ? std::string() : out.substr(at + 10, out.find('\n', at) - at - 10);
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

// The colour of one screen pixel as 0xRRGGBB.
inline unsigned pixel(int x0, int y0) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x0, y0, 1, 1);
  if (pb == nullptr) return 0xffffffffu;
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  unsigned rgb = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(pb);
  return rgb;
}

}  // namespace kessimbar::desktop::testsupport
