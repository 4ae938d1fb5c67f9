#include "platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/paths.hpp"
#include "platform/folders.hpp"

namespace kessimbar::platform {

using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// The string-level escape of a desktop-entry value: only the backslash needs it here, since
// control characters are refused before.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Undoes the string-level escapes (\s \n \t \r \\). An unknown escape is kept as written, so
// hand-written Exec lines with quote-level escapes still read.
std::string unescapeValue(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[i + 1];
    switch (n) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += n;
        break;
    }
    ++i;
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> autostartDir() {
  std::string config = getEnv("XDG_CONFIG_HOME");
  if (config.empty() || !common::pathIsAbs(config)) {
    auto home = homeDir();
    if (!home) return common::fail(Error::wrap("autostart folder", home.error()));
    config = common::pathJoin({*home, ".config"});
  }
  return common::pathJoin({config, "autostart"});
}

Result<std::string> autostartEntryPath(std::string_view id) {
  if (!common::validPathID(id)) {
    return common::failf("invalid autostart entry id {}", common::goQuote(id));
  }
  auto dir = autostartDir();
  if (!dir) return common::fail(dir.error());
  return common::pathJoin({*dir, std::string(id) + ".desktop"});
}

std::string quoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";  // the quote-level backslash, doubled at string level
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = exec.size();
  while (i < n) {
    while (i < n && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i == n) break;
    std::string word;
    bool quotedPart = false;  // a quoted "" is a real (empty) argument
    while (i < n && exec[i] != ' ' && exec[i] != '\t') {
      char c = exec[i];
      if (c == '"') {
        quotedPart = true;
        ++i;
        bool closed = false;
        while (i < n) {
          char q = exec[i];
          if (q == '"') {
            closed = true;
            ++i;
            break;
          }
          if (q == '\\' && i + 1 < n &&
              (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' ||
               exec[i + 1] == '\\')) {
            word += exec[i + 1];
            i += 2;
            continue;
          }
          if (q == '%' && i + 1 < n) {
            if (exec[i + 1] == '%') word += '%';
            i += 2;
            continue;
          }
          word += q;
          ++i;
        }
        if (!closed) return common::fail("unterminated quote in Exec");
        continue;
      }
      if (c == '%' && i + 1 < n) {
        if (exec[i + 1] == '%') word += '%';
        i += 2;
        continue;
      }
      word += c;
      ++i;
    }
    if (!word.empty() || quotedPart) words.push_back(std::move(word));
  }
  return words;
}

Result<std::string> renderAutostartEntry(const AutostartEntry& entry) {
  if (entry.command.empty() || entry.command.front().empty()) {
    return common::fail("autostart entry needs a program");
  }
  if (common::hasControlChar(entry.name) || common::hasControlChar(entry.comment)) {
    return common::fail("autostart entry name or comment holds a control character");
  }
  std::string exec;
  for (const auto& arg : entry.command) {
    if (common::hasControlChar(arg)) {
      return common::failf("autostart command argument {} holds a control character",
                           common::goQuote(arg));
    }
    if (!exec.empty()) exec += ' ';
    exec += quoteExecArg(arg);
  }
  std::string text;
  text += kGroup;
  text += "\nType=Application\n";
  text += "Name=" + escapeValue(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + escapeValue(entry.comment) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<AutostartEntry> parseAutostartEntry(std::string_view text) {
  bool inGroup = false;
  bool sawGroup = false;
  std::string type, name, comment, exec, hidden, enabled;
  bool haveExec = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (!sawGroup) {
        if (line != kGroup) return common::fail("first group is not [Desktop Entry]");
        sawGroup = inGroup = true;
      } else {
        inGroup = false;  // later groups (actions ...) do not concern autostart
      }
      continue;
    }
    if (!sawGroup) return common::fail("key outside of any group");
    if (!inGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return common::fail("line without '=' in [Desktop Entry]");
    std::string_view key = trimBlanks(line.substr(0, eq));
    std::string value = unescapeValue(trimBlanks(line.substr(eq + 1)));
    if (key == "Type") {
      type = value;
    } else if (key == "Name") {
      name = value;
    } else if (key == "Comment") {
      comment = value;
    } else if (key == "Exec") {
      exec = value;
      haveExec = true;
    } else if (key == "Hidden") {
      hidden = value;
    } else if (key == "X-GNOME-Autostart-enabled") {
      enabled = value;
    }
  }
  if (!sawGroup) return common::fail("no [Desktop Entry] group");
  if (type != "Application") return common::fail("Type is not Application");
  if (name.empty()) return common::fail("Name is missing");
  if (!haveExec) return common::fail("Exec is missing");
  if (hidden == "true") return common::fail("entry is hidden");
  if (enabled == "false") return common::fail("entry is disabled");
  auto words = splitExec(exec);
  if (!words) return common::fail(words.error());
  if (words->empty() || words->front().empty()) return common::fail("Exec names no program");
  AutostartEntry entry;
  entry.name = std::move(name);
  entry.comment = std::move(comment);
  entry.command = std::move(*words);
  return entry;
}

Status writeAutostartEntry(std::string_view id, const AutostartEntry& entry) {
  auto path = autostartEntryPath(id);
  if (!path) return common::fail(path.error());
  auto text = renderAutostartEntry(entry);
  if (!text) return common::fail(text.error());
  if (auto st = common::mkdirAll(common::pathDir(*path), 0755); !st) {
    return common::failWrap("create autostart folder", st.error());
  }
  return common::writeFileAtomic(*path, *text, 0644);
}

Status removeAutostartEntry(std::string_view id) {
  auto path = autostartEntryPath(id);
  if (!path) return common::fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return common::fail(Error::fromErrno("remove " + *path, errno));
  }
  return {};
}

std::optional<AutostartEntry> readAutostartEntry(std::string_view id) {
  auto path = autostartEntryPath(id);
  if (!path) return std::nullopt;
  auto text = common::readFile(*path);
  if (!text) return std::nullopt;
  auto entry = parseAutostartEntry(*text);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

bool autostartRegistered(std::string_view id) { return readAutostartEntry(id).has_value(); }

}  // namespace kessimbar::platform
