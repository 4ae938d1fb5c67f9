// IPC between the page and native code.
//
// Page side: the framework injects into the top frame of pages of the application's asset
// origin a global object `window.__KESSIMBAR__` with
//   invoke(command, args)  -> Promise resolving with the command's JSON result, or rejecting
//                             with its error value (a string for the framework's own errors)
//   listen(event, handler) -> Promise of an unlisten function; handler({event, payload})
//   unlisten(event, id)
// The script carries a per-run random token in its closure. The native side answers a message
// only when it carries that token, comes from a window named by a capability, and the window's
// page (and the origin the script reports) is the asset origin; pages of any other origin,
// including frames inside the application's page, are refused.
//
// Native side: every permitted "invoke" becomes an Invoke handed to the application's invoke
// handler on the main thread. The handler answers through call.resolver, at once (sync) or
// later from any thread (async); the reply reaches the page once, whichever comes first.
// CommandTable is a ready dispatcher by exact, case-sensitive name with sync and async
// (coroutine on the runtime) commands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "desktop/framework/app.hpp"

namespace kessimbar::desktop::framework {

using common::json::Value;

// The one-shot reply channel of a call. Safe to use from any thread; only the first
// resolve/reject counts. A resolver dropped without an answer rejects the call with
// "command <name> ended without an answer".
class InvokeResolver {
 public:
  using Deliver = std::function<void(bool ok, Value value)>;
  InvokeResolver(std::string command, Deliver deliver);

  void resolve(Value value) const { finish(true, std::move(value)); }
  void reject(Value error) const { finish(false, std::move(error)); }
  void rejectText(std::string_view text) const { finish(false, Value(std::string(text))); }
  bool answered() const;

 private:
  struct State;
  void finish(bool ok, Value v) const;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  Value payload;  // the named arguments: a JSON object
  std::string windowLabel;
  App app;
  InvokeResolver resolver;

  // A named argument decoded as T (std::string, bool, integers, double, Value, or
  // std::optional of those: absent or null gives nullopt). Errors:
  //   "command <cmd> missing required key <key>"
  //   "invalid args `<key>` for command `<cmd>`: <reason>"
  template <class T>
  common::Result<T> arg(std::string_view key) const;

  // An injected managed value. Error: "state not managed for field `<key>` on command `<cmd>`;
  // it must be managed before the command is used".
  template <class T>
  common::Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto v = app.tryState<T>();
    if (!v)
      return common::failf(
          "state not managed for field `{}` on command `{}`; it must be managed before the "
          "command is used",
          key, command);
    return v;
  }
};

// The result of a command body: a value for the page, or an error value (usually a string).
using CommandResult = std::expected<Value, Value>;
inline std::unexpected<Value> commandError(std::string_view text) {
  return std::unexpected<Value>(Value(std::string(text)));
}

class CommandTable {
 public:
  using SyncFn = std::function<CommandResult(Invoke&)>;
  using AsyncFn = std::function<asio::awaitable<CommandResult>(Invoke)>;

  // Registers a command answered before dispatch() returns.
  CommandTable& sync(std::string name, SyncFn fn);
  // Registers a command run as a coroutine on the runtime; its result answers the call. An
  // exception escaping it rejects the call with "command <name> failed: <what>".
  CommandTable& async(std::string name, AsyncFn fn);

  // Handles a call whose name equals a registered name byte for byte; false otherwise.
  bool dispatch(Invoke& call) const;
  InvokeHandler handler() const;

 private:
  std::map<std::string, SyncFn, std::less<>> sync_;
  std::map<std::string, AsyncFn, std::less<>> async_;
};

// Runs an invoke through the handler: not handled -> rejected "command <name> not found".
void dispatchInvoke(const InvokeHandler& handler, Invoke& call);

// One message from the page's script.
struct BridgeMessage {
  enum class Kind { Invoke, Listen, Unlisten } kind = Kind::Invoke;
  std::string token;
  std::string origin;   // location.origin as the script saw it
  std::string command;  // Invoke
  Value args;           // Invoke: an object (absent -> {})
  std::string event;    // Listen/Unlisten
};
// Parses the JSON text the script posts. Errors: "invalid ipc message: <reason>".
common::Result<BridgeMessage> parseBridgeMessage(std::string_view text);

// The origin "scheme://host[:port]" of an absolute http(s) URL, "" for anything else.
std::string urlOrigin(std::string_view url);

// Whether a caller may use the bridge: `token` equals `expectedToken` (compared in constant
// time), the window's page `pageUrl` and the script's `claimedOrigin` are both
// `assetOrigin`, and a local capability names `windowLabel` (and grants `permission` when that
// is not empty). The error text is what the page receives.
common::Status checkCaller(const Config& config, std::string_view windowLabel,
                           std::string_view pageUrl, std::string_view assetOrigin,
                           const BridgeMessage& msg, std::string_view expectedToken,
                           std::string_view permission);

// The script injected into the top frame of asset-origin pages.
std::string bridgeScript(std::string_view token, std::string_view handlerName);
// The script that delivers one event to the page.
std::string eventDispatchScript(std::string_view event, const Value& payload);

// The reply the page script unwraps: {"ok":true,"value":v} / {"ok":false,"error":e}.
std::string bridgeReply(bool ok, const Value& value);

// ---- template definitions ----

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
common::Result<T> decodeValue(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return common::fail("expected a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return common::fail("expected a string");
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return common::fail("expected an integer");
    if constexpr (std::is_unsigned_v<T>) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max()) return common::fail("integer out of range");
        return static_cast<T>(u);
      }
      return common::fail("integer out of range");
    } else {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return common::fail("integer out of range");
        }
        return static_cast<T>(u);
      }
      auto i = v.get<std::int64_t>();
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return common::fail("integer out of range");
      }
      return static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return common::fail("expected a number");
    return v.get<T>();
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
}
}  // namespace detail

template <class T>
common::Result<T> Invoke::arg(std::string_view key) const {
  const Value* v = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(std::string(key));
    if (it != payload.end()) v = &*it;
  }
  if constexpr (detail::IsOptional<T>::value) {
    if (v == nullptr || v->is_null()) return T{};
    auto r = detail::decodeValue<typename detail::IsOptional<T>::Inner>(*v);
    if (!r)
      return common::failf("invalid args `{}` for command `{}`: {}", key, command,
                           r.error().message());
    return T{std::move(*r)};
  } else {
    if (v == nullptr) return common::failf("command {} missing required key {}", command, key);
    auto r = detail::decodeValue<T>(*v);
    if (!r)
      return common::failf("invalid args `{}` for command `{}`: {}", key, command,
                           r.error().message());
    return r;
  }
}

}  // namespace kessimbar::desktop::framework
