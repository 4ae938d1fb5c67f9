// Whether a TCP port of this host is free for a new listener.
#pragma once

namespace kessimbar::platform {

// Whether a TCP listener on 0.0.0.0:<port> cannot be opened right now; ports outside 1..65535
// count as taken. The probe sets SO_REUSEADDR as every Linux server does, so a port whose old
// connections linger in TIME_WAIT counts as free (a new server could listen on it).
bool portInUse(int port);

}  // namespace kessimbar::platform
