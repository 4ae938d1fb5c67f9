// launchServer: launches a toolbox through a running daemon's API, as the console does (POST
// /api/servers/launch with {"toolboxId": id}, sent by httpsByNode to `api`, an address such as
// "https://127.0.0.1:41250"), and reads the server id, port and process id of its answer.
// nullopt, with a test failure recorded that shows the status and the answer, when the launch
// does not answer 200 with all three; the caller's assertion adds what it knows (the daemon's
// log). Ending the launched process is the caller's part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/https_by_node.hpp"

namespace kessimbar::testing {

struct LaunchedServer {
  std::string serverId;
  int port = 0;
  pid_t pid = 0;
};

inline std::optional<LaunchedServer> launchServer(const std::string& api,
                                                  const std::string& toolboxId) {
  const std::string body = nlohmann::json{{"toolboxId", toolboxId}}.dump();
  const LoopbackReply reply = httpsByNode("POST", api + "/api/servers/launch", body);
  const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
  const auto field = [&](const char* key) {
    return answer.is_object() && answer.contains(key) ? answer.at(key) : nlohmann::json();
  };
  if (reply.status != 200 || !field("serverId").is_string() || !field("port").is_number_integer() ||
      !field("pid").is_number_integer()) {
    ADD_FAILURE() << "launch " << toolboxId << ": HTTP " << reply.status << " " << reply.body;
    return std::nullopt;
  }
  return LaunchedServer{field("serverId").get<std::string>(), field("port").get<int>(),
                        field("pid").get<pid_t>()};
}

}  // namespace kessimbar::testing
