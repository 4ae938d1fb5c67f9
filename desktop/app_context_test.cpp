#include "desktop/app_context.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fw = framework;

TEST(AppContext, ConfigurationValues) {
  fw::Context ctx = build_app_context();
  const fw::Config& c = ctx.config;
  EXPECT_EQ(c.productName, "Kessimbar Manager");
  EXPECT_EQ(c.version, "0.7.7");
  EXPECT_EQ(ctx.version, (fw::SemVer{0, 7, 7, "", ""}));
  EXPECT_EQ(c.identifier, "app.kessimbar.manager.desktop");
  EXPECT_TRUE(c.withGlobalScript);
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.assetProtocolEnabled);
  EXPECT_EQ(c.bundleIcons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));

  ASSERT_EQ(c.windows.size(), 1u);
  const fw::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_FALSE(w.useHttpsScheme);
  EXPECT_EQ(w.title, "Kessimbar Manager");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.minWidth, 700);
  EXPECT_EQ(w.minHeight, 500);
  EXPECT_FALSE(w.maxWidth || w.maxHeight || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.javascriptEnabled && w.dragDropEnabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.alwaysOnTop || w.skipTaskbar || w.transparent);
  EXPECT_FALSE(w.zoomHotkeysEnabled || w.browserExtensionsEnabled || w.incognito);

  ASSERT_EQ(c.capabilities.size(), 1u);
  EXPECT_EQ(c.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.capabilities[0].local);
  EXPECT_EQ(c.capabilities[0].permissions,
            (std::vector<std::string>{"path:default", "event:default", "window:default",
                                      "webview:default", "app:default", "image:default",
                                      "resources:default", "menu:default", "tray:default"}));

  EXPECT_EQ(ctx.package.name, "Kessimbar Manager");
  EXPECT_EQ(ctx.package.version.text(), "0.7.7");
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.packageName, "kessimbar-manager-desktop");
  EXPECT_EQ(ctx.package.description.size(), 116u);
}

TEST(AppContext, DefaultWindowIconIs32x32RgbaWithTransparentBackground) {
  fw::Context ctx = build_app_context();
  ASSERT_TRUE(ctx.defaultWindowIcon.has_value());
  const fw::Image& icon = *ctx.defaultWindowIcon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "top-left corner is transparent";
  std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255) << "the picture itself is opaque";
}

TEST(AppContext, StartPageDecodesToTheSourceFileByteForByte) {
  fw::Context ctx = build_app_context();
  auto source = common::readFile(KESSIMBAR_DESKTOP_INDEX_HTML);
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_TRUE(ctx.assets.contains("/index.html"));
  EXPECT_LT(ctx.assets.compressedSize("/index.html"), source->size());
  auto page = ctx.assets.get("/index.html");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(**page, *source);
  EXPECT_FALSE(ctx.assets.contains("/"));
}

TEST(AppContext, AppDataDirIsRoamingFolderJoinedWithIdentifier) {
  testing::TempDir tmp;
  fw::App app = fw::App::create(build_app_context(), 1);
  {
    testing::ScopedEnv appdata("APPDATA", tmp.path());
    auto dir = app.appDataDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path() + "/app.kessimbar.manager.desktop");
  }
  {
    testing::ScopedEnv appdata("APPDATA", std::nullopt);
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    auto dir = app.appDataDir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().message().starts_with("unknown path: ")) << dir.error().message();
  }
}

}  // namespace
}  // namespace kessimbar::desktop
