// The application configuration the framework runs with: product name, version, identifier,
// windows, icons, script-interface and security switches, package information and the
// capabilities that decide which pages may call commands. A Context bundles the configuration
// with the embedded frontend assets and the default window icon.
//
// Values are plain data; the framework reads them when the application is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "desktop/framework/assets.hpp"

namespace kessimbar::desktop::framework {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (numbers without leading zeros).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  // Errors: "invalid version <text>: <reason>".
  static common::Result<SemVer> parse(std::string_view text);
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

// A picture in RGBA, 8 bits per channel, rows from the top.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowConfig {
  std::string label = "main";
  // A relative path is served from the asset origin; an http(s) address is loaded as is.
  std::string url = "index.html";
  bool useHttpsScheme = false;  // the asset origin is plain HTTP; HTTPS is not offered
  std::string title;
  double width = 800, height = 600;  // logical pixels
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  std::optional<double> x, y;  // none: placed by the window manager
  bool center = false;
  bool preventOverflow = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool alwaysOnTop = false, alwaysOnBottom = false;
  bool skipTaskbar = false, contentProtected = false;
  bool javascriptEnabled = true;
  // On: the framework takes file drops itself, so a dropped file never navigates the view.
  bool dragDropEnabled = true;
  bool zoomHotkeysEnabled = false, browserExtensionsEnabled = false, incognito = false;
  bool autofill = true;
};

// Grants pages of the windows named here the listed permission sets. `local`: pages of the
// application's own asset origin only (remote origins are never granted here).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;  // "event:default", "window:default", ...
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string packageName;
};

struct Config {
  std::string productName;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontendDist;              // build input, kept for reference
  std::vector<std::string> bundleIcons;  // build input, kept for reference
  bool withGlobalScript = true;          // inject the global script interface into pages
  std::optional<std::string> csp;
  bool assetProtocolEnabled = false;
  std::vector<std::string> assetProtocolScope;
  std::vector<Capability> capabilities;
};

struct Context {
  Config config;
  SemVer version;
  PackageInfo package;
  Assets assets;
  std::optional<Image> defaultWindowIcon;
};

}  // namespace kessimbar::desktop::framework
