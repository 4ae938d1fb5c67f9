#include "desktop/framework/ipc.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/ascii.hpp"

namespace kessimbar::desktop::framework {

namespace json = common::json;

// ---- InvokeResolver ----

struct InvokeResolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && deliver) {
      deliver(false, Value(fmt::format("command {} ended without an answer", command)));
    }
  }
};

InvokeResolver::InvokeResolver(std::string command, Deliver deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool InvokeResolver::answered() const { return state_->done.load(); }

void InvokeResolver::finish(bool ok, Value v) const {
  if (state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, std::move(v));
}

// ---- CommandTable ----

CommandTable& CommandTable::sync(std::string name, SyncFn fn) {
  sync_[std::move(name)] = std::move(fn);
  return *this;
}

CommandTable& CommandTable::async(std::string name, AsyncFn fn) {
  async_[std::move(name)] = std::move(fn);
  return *this;
}

namespace {

void answer(const InvokeResolver& r, CommandResult result) {
  if (result) {
    r.resolve(std::move(*result));
  } else {
    r.reject(std::move(result.error()));
  }
}

asio::awaitable<void> runAsyncCommand(CommandTable::AsyncFn fn, Invoke call) {
  InvokeResolver resolver = call.resolver;
  std::string name = call.command;
  CommandResult result;
  try {
    result = co_await fn(std::move(call));
  } catch (const std::exception& e) {
    result = commandError(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    result = commandError(fmt::format("command {} failed", name));
  }
  answer(resolver, std::move(result));
}

}  // namespace

bool CommandTable::dispatch(Invoke& call) const {
  if (auto it = sync_.find(call.command); it != sync_.end()) {
    answer(call.resolver, it->second(call));
    return true;
  }
  if (auto it = async_.find(call.command); it != async_.end()) {
    asio::co_spawn(call.app.executor(), runAsyncCommand(it->second, call), asio::detached);
    return true;
  }
  return false;
}

InvokeHandler CommandTable::handler() const {
  auto self = std::make_shared<CommandTable>(*this);
  return [self](Invoke& call) { return self->dispatch(call); };
}

void dispatchInvoke(const InvokeHandler& handler, Invoke& call) {
  bool handled = handler ? handler(call) : false;
  if (!handled) call.resolver.rejectText(fmt::format("command {} not found", call.command));
}

// ---- bridge messages ----

common::Result<BridgeMessage> parseBridgeMessage(std::string_view text) {
  auto bad = [](std::string_view why) { return common::failf("invalid ipc message: {}", why); };
  auto v = json::parse(text);
  if (!v) return bad(v.error().message());
  if (!v->is_object()) return bad("not an object");
  auto str = [&](const char* key, std::string& out, bool required) -> bool {
    auto it = v->find(key);
    if (it == v->end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  BridgeMessage m;
  std::string kind;
  if (!str("kind", kind, true)) return bad("kind");
  if (!str("token", m.token, true)) return bad("token");
  if (!str("origin", m.origin, true)) return bad("origin");
  if (kind == "invoke") {
    m.kind = BridgeMessage::Kind::Invoke;
    if (!str("cmd", m.command, true)) return bad("cmd");
    auto it = v->find("args");
    if (it == v->end() || it->is_null()) {
      m.args = Value::object();
    } else if (it->is_object()) {
      m.args = *it;
    } else {
      return bad("args must be an object");
    }
  } else if (kind == "listen" || kind == "unlisten") {
    m.kind = kind == "listen" ? BridgeMessage::Kind::Listen : BridgeMessage::Kind::Unlisten;
    if (!str("event", m.event, true)) return bad("event");
  } else {
    return bad("unknown kind");
  }
  return m;
}

std::string urlOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = common::asciiLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string out = scheme + "://";
  out += common::asciiLower(authority);
  return out;
}

common::Status checkCaller(const Config& config, std::string_view windowLabel,
                           std::string_view pageUrl, std::string_view assetOrigin,
                           const BridgeMessage& msg, std::string_view expectedToken,
                           std::string_view permission) {
  auto refuse = [&] {
    std::string what = msg.kind == BridgeMessage::Kind::Invoke ? msg.command : "event." + msg.event;
    return common::failf("{} not allowed on window {}", what, windowLabel);
  };
  bool tokenOk = !expectedToken.empty() && msg.token.size() == expectedToken.size() &&
                 CRYPTO_memcmp(msg.token.data(), expectedToken.data(), expectedToken.size()) == 0;
  if (!tokenOk || assetOrigin.empty()) return refuse();
  if (urlOrigin(pageUrl) != assetOrigin || msg.origin != assetOrigin) return refuse();
  for (const Capability& cap : config.capabilities) {
    if (!cap.local) continue;
    bool windowNamed = false;
    for (const auto& w : cap.windows) windowNamed = windowNamed || w == windowLabel;
    if (!windowNamed) continue;
    if (permission.empty()) return {};
    for (const auto& p : cap.permissions) {
      if (p == permission) return {};
    }
  }
  return refuse();
}

std::string bridgeReply(bool ok, const Value& value) {
  Value o = Value::object();
  o["ok"] = ok;
  o[ok ? "value" : "error"] = value;
  return json::compact(o);
}

std::string eventDispatchScript(std::string_view event, const Value& payload) {
  std::string ev;
  json::appendQuoted(ev, event);
  return fmt::format("window.__KESSIMBAR__&&window.__KESSIMBAR__._dispatch({},{});", ev,
                     json::compact(payload));
}

std::string bridgeScript(std::string_view token, std::string_view handlerName) {
  std::string tok, name;
  json::appendQuoted(tok, token);
  json::appendQuoted(name, handlerName);
  return fmt::format(R"JS((function () {{
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KESSIMBAR__')) return;
  var TOKEN = {0};
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[{1}];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse, stringify = JSON.stringify, origin = window.location.origin;
  var listeners = new Map();
  var nextId = 1;
  function send(msg) {{
    msg.token = TOKEN;
    msg.origin = origin;
    var text;
    try {{ text = stringify(msg); }} catch (e) {{ return Promise.reject(String(e)); }}
    return post(text).then(function (reply) {{
      var o = parse(reply);
      if (o.ok) return o.value;
      throw o.error;
    }});
  }}
  function invoke(cmd, args) {{
    return send({{kind: 'invoke', cmd: String(cmd), args: args === undefined ? {{}} : args}});
  }}
  function unlisten(event, id) {{
    event = String(event);
    listeners.delete(id);
    var still = false;
    listeners.forEach(function (l) {{ if (l.event === event) still = true; }});
    return still ? Promise.resolve() : send({{kind: 'unlisten', event: event}});
  }}
  function listen(event, handler) {{
    event = String(event);
    return send({{kind: 'listen', event: event}}).then(function () {{
      var id = nextId++;
      listeners.set(id, {{event: event, handler: handler}});
      return function () {{ return unlisten(event, id); }};
    }});
  }}
  function dispatch(event, payload) {{
    listeners.forEach(function (l, id) {{
      if (l.event !== event) return;
      try {{ l.handler({{event: event, id: id, payload: payload}}); }}
      catch (e) {{ setTimeout(function () {{ throw e; }}); }}
    }});
  }}
  Object.defineProperty(window, '__KESSIMBAR__', {{
    value: Object.freeze({{invoke: invoke, listen: listen, unlisten: unlisten, _dispatch: dispatch}}),
    writable: false, configurable: false, enumerable: false
  }});
}})();
)JS",
                     tok, name);
}

}  // namespace kessimbar::desktop::framework
