// The HTTP date of the current time ("Sun, 06 Nov 1994 08:49:37 GMT", RFC 9110 IMF-fixdate),
// for Date headers. Day and month names are written in English whatever the process locale.
#pragma once

#include <string>

namespace kessimbar::net {

std::string httpDate();

}  // namespace kessimbar::net
