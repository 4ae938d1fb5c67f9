// The text of a failed OpenSSL call.
//
// opensslError(fallback) takes the oldest error queued on this thread, clears the rest of the
// queue (so a stale entry never names a later failure) and returns OpenSSL's own wording of it
// ("error:0480006C:PEM routines::no start line"); `fallback` when nothing was queued.
#pragma once

#include <string>
#include <string_view>

namespace kessimbar::common {

std::string opensslError(std::string_view fallback);

}  // namespace kessimbar::common
