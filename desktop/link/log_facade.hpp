// The companion link's logging facade: records of a level, a target and a message.
//
// The product installs no sink, so records are dropped; tests install one to see them. A sink
// is called on the thread that writes the record, possibly from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kessimbar::desktop::link {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Hands one record to the installed sink (none: dropped).
void log_record(LogLevel level, std::string_view target, std::string message);

// Installs the sink (an empty function removes it). Returns the previous sink.
LogSink set_log_sink(LogSink sink);

}  // namespace kessimbar::desktop::link
