#include "platform/process_record.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/json.hpp"

namespace kessimbar::platform {

namespace json = common::json;

common::Result<ProcessRecord> recordProcess(pid_t pid, const ProcessReader& reader) {
  ProcessRecord r;
  r.pid = pid;
  auto ticks = reader.startTicks(pid);
  if (!ticks) return common::fail(ticks.error());
  r.startTicks = *ticks;
  auto boot = reader.boot();
  if (!boot) return common::fail(boot.error());
  r.bootId = std::move(*boot);
  return r;
}

common::Status writeProcessRecord(const common::PathBelow& file, pid_t pid,
                                  const ProcessReader& reader) {
  auto record = recordProcess(pid, reader);
  if (!record) {
    ::unlink(file.full().c_str());
    return common::fail(record.error());
  }
  json::Value v = json::Value::object();
  v["bootId"] = record->bootId;
  v["pid"] = record->pid;
  v["startTicks"] = record->startTicks;
  return common::writeFileAtomic(file, json::indented(v, true), 0644);
}

std::optional<ProcessRecord> readProcessRecord(const std::string& path) {
  auto text = common::readFile(path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ProcessRecord r;
  json::ObjectReader reader(*doc);
  for (const char* key : {"bootId", "pid", "startTicks"}) {
    if (reader.find(key) == nullptr) return std::nullopt;
  }
  if (!reader.get("pid", r.pid) || !reader.get("bootId", r.bootId) ||
      !reader.get("startTicks", r.startTicks) || r.pid <= 0 || r.bootId.empty()) {
    return std::nullopt;
  }
  return r;
}

RecordJudgement judgeRecorded(const ProcessRecord& record, const ProcessReader& reader) {
  const pid_t pid = record.pid;
  // The boot first: a record of another boot says nothing of whoever holds the pid now, and
  // that holder may be one we cannot look at.
  auto boot = reader.boot();
  if (boot && *boot != record.bootId) {
    return {RecordMatch::Other, fmt::format("pid {} was recorded before a reboot", pid)};
  }
  auto ticks = reader.startTicks(pid);
  if (!ticks) {
    if (ticks.error().sysErrno() == ESRCH) {
      return {RecordMatch::Other, fmt::format("pid {} is gone", pid)};
    }
    return {RecordMatch::Undecided,
            fmt::format("pid {} cannot be looked at: {}", pid, ticks.error().message())};
  }
  // Another start time is another process, in this boot or (when the boot id cannot be read)
  // in whichever boot the record was made.
  if (*ticks != record.startTicks) {
    return {RecordMatch::Other, fmt::format("pid {} started at tick {}, not at the recorded {}",
                                            pid, *ticks, record.startTicks)};
  }
  if (!boot) {
    return {RecordMatch::Undecided,
            fmt::format("the boot id cannot be read: {}", boot.error().message())};
  }
  return {RecordMatch::Same, ""};
}

}  // namespace kessimbar::platform
