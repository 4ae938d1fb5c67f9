// The lines a companion prints on its standard output, as the desktop reads them: the input is
// split at LF (one CR before it removed) the way the line reader splits the stream; the first
// line goes to the announce reader, every later line to the event reader, and each line through
// the debug form used in error texts. An announce that reads must read the same again when
// written out compactly, in both of its forms.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "desktop/link/announce.hpp"
#include "desktop/link/helper_event.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

namespace {

void checkAnnounceRoundTrip(const desktop::link::Announce& a) {
  common::json::Value object = common::json::Value::object();
  object["host"] = a.host;
  object["port"] = a.port;
  if (!a.token.empty()) object["token"] = a.token;
  common::json::Value array = common::json::Value::array({a.host, a.port});
  if (!a.token.empty()) array.push_back(a.token);
  for (const auto& form : {object, array}) {
    auto again = desktop::link::parse_announce(common::json::compact(form));
    if (!again || again->host != a.host || again->port != a.port || again->token != a.token) {
      std::abort();
    }
  }
}

}  // namespace

void fuzzOne(std::string_view data) {
  bool first = true;
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    (void)desktop::link::debug_line(line);
    if (first) {
      if (auto a = desktop::link::parse_announce(line)) checkAnnounceRoundTrip(*a);
      first = false;
    } else {
      (void)desktop::link::parse_helper_event(line);
    }
  }
}

}  // namespace kessimbar::fuzz
