// The desktop as desktop_main assembles it (with or without the companion link), built and
// started in this test process; nullptr (with a test failure) when it cannot be built.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "desktop/app_context.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/link/plugin.hpp"
#include "desktop/shell.hpp"

namespace kessimbar::desktop::testsupport {

inline std::unique_ptr<framework::Application> startDesktop(bool withPlugin = false) {
  framework::Builder b;
  if (withPlugin) b.plugin(link::view_plugin_init(link::COMPANION_MANIFEST));
  configure_builder(b);
  auto app = b.build(build_app_context());
  EXPECT_TRUE(app) << (app ? "" : app.error().message());
  if (!app) return nullptr;
  (*app)->start();
  return std::move(*app);
}

}  // namespace kessimbar::desktop::testsupport
