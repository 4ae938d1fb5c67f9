#include "desktop/app_context.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>

namespace kessimbar::desktop {

namespace embedded {
extern const std::uint8_t indexHtmlBr[];
extern const std::size_t indexHtmlBr_size;
extern const std::uint8_t defaultIconRgba[];
extern const std::size_t defaultIconRgba_size;
}  // namespace embedded

framework::Context build_app_context() {
  using namespace framework;
  Context ctx;
  Config& c = ctx.config;
  c.productName = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.frontendDist = "../web";
  c.bundleIcons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};
  c.withGlobalScript = true;
  c.csp = std::nullopt;
  c.assetProtocolEnabled = false;
  c.assetProtocolScope = {};

  WindowConfig w;
  w.label = kMainWindow;
  w.url = "index.html";
  w.useHttpsScheme = false;
  w.title = kProductName;
  w.width = 1100;
  w.height = 800;
  w.minWidth = 700;
  w.minHeight = 500;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.shadow = true;
  w.transparent = false;
  w.visible = w.focus = w.focusable = true;
  w.fullscreen = w.maximized = false;
  w.alwaysOnTop = w.alwaysOnBottom = false;
  w.skipTaskbar = false;
  w.contentProtected = false;
  w.javascriptEnabled = true;
  w.dragDropEnabled = true;
  w.zoomHotkeysEnabled = w.browserExtensionsEnabled = w.incognito = false;
  w.autofill = true;
  c.windows = {w};

  // Window "main", pages of the local asset origin only: the default set of each built-in
  // command group. The application's own commands need no entry.
  c.capabilities = {Capability{
      "default",
      {kMainWindow},
      true,
      {"path:default", "event:default", "window:default", "webview:default", "app:default",
       "image:default", "resources:default", "menu:default", "tray:default"}}};

  auto version = SemVer::parse(kVersion);
  if (!version) throw std::logic_error(version.error().message());
  ctx.version = *version;
  ctx.package = PackageInfo{
      kProductName, *version, "",
      "Kessimbar Manager desktop \u2014 a Kessimbar View assembly over the product's companion "
      "(see ../../docs/view/DESIGN.md)",
      "kessimbar-manager-desktop"};

  ctx.assets.add(kStartPageKey, std::span(embedded::indexHtmlBr, embedded::indexHtmlBr_size));

  Image icon;
  icon.width = 32;
  icon.height = 32;
  icon.rgba.assign(embedded::defaultIconRgba,
                   embedded::defaultIconRgba + embedded::defaultIconRgba_size);
  ctx.defaultWindowIcon = std::move(icon);
  return ctx;
}

std::string start_page_address(const framework::App& app) { return app.assetUrl(kStartPageKey); }

}  // namespace kessimbar::desktop
