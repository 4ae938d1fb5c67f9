// Helpers for the desktop tests that read the page in a window: running a script in the page's
// own world (awaiting what it returns) and reading the result as JSON.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/tests/x_support.hpp"

namespace kessimbar::desktop::testsupport {

// Runs `body` as the body of an async function in the page of `window` and returns what it
// returns, through JSON.stringify; none when the script threw or did not finish in time.
inline std::optional<common::json::Value> pageEval(const framework::Window& window,
                                                   const std::string& body, int seconds = 30) {
  auto* view = static_cast<WebKitWebView*>(window.nativeWebView());
  if (view == nullptr) return std::nullopt;
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &err);
        if (v != nullptr) {
          if (jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            r->text = s;
            g_free(s);
          }
          g_object_unref(v);
        }
        if (err != nullptr) g_error_free(err);
        r->done = true;
      },
      &result);
  if (!runUntil([&] { return result.done; }, seconds) || !result.text) return std::nullopt;
  auto v = common::json::parse(*result.text);
  if (!v) return std::nullopt;
  return *v;
}

// The page's text value for a script expression ("" when it cannot be read).
inline std::string pageText(const framework::Window& window, const std::string& expr) {
  auto v = pageEval(window, "return String(" + expr + ");", 10);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace kessimbar::desktop::testsupport
