// Test support for in-process API route tests: one request through a router, as the listener
// would hand it over (TLS, a caller address, an optional client-certificate fingerprint and
// extra headers), the error text of an answer, and keys enrolled under made-up fingerprints.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "manager/trust/authorized_keys.hpp"
#include "net/http_handler.hpp"
#include "net/router.hpp"
#include "net/url.hpp"

namespace kessimbar::manager::apitest {

inline constexpr const char* kLoopback = "127.0.0.1";
inline constexpr const char* kRemote = "192.168.1.20";

inline net::ResponseRecorder serve(
    net::Router& router, std::string method, std::string target, std::string ip,
    std::string body = {}, std::string fingerprint = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::RequestHead head;
  head.method = std::move(method);
  head.target = target;
  auto parsed = net::parseRequestTarget(target);
  EXPECT_TRUE(parsed.has_value()) << target;
  if (parsed) {
    head.path = parsed->path;
    head.rawQuery = parsed->rawQuery;
  }
  head.peer = net::PeerAddress{std::move(ip), 50000};
  head.tls = true;
  head.clientFingerprint = std::move(fingerprint);
  for (const auto& [k, v] : headers) head.headers.set(k, v);
  net::Request r(std::move(head), std::move(body));
  net::ResponseRecorder w;
  router.serve(r, w);
  return w;
}

// The "error" text of a JSON answer, or a marker holding the body when there is none.
inline std::string errorOf(const net::ResponseRecorder& w) {
  auto v = common::json::parse(w.body);
  if (!v || !v->is_object() || !v->contains("error")) return "<no error: " + w.body + ">";
  return (*v)["error"].get<std::string>();
}

// Enrols a key of the kind under a fingerprint made from the kind and a counter.
inline std::string enrollKey(AuthorizedKeys& keys, std::string_view kind, int& counter) {
  std::string fp = common::sha256Hex(std::string(kind) + std::to_string(counter++));
  EXPECT_TRUE(keys.Enroll(fp, "label", kind).has_value());
  return fp;
}

}  // namespace kessimbar::manager::apitest
