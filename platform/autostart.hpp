// Start-at-sign-in registration through the XDG autostart folder.
//
// An entry is the desktop-entry file "<id>.desktop" in $XDG_CONFIG_HOME/autostart (a relative
// or empty $XDG_CONFIG_HOME is ignored, as the XDG base-directory rules say; the default is
// $HOME/.config). Session managers that follow the XDG autostart rules run its Exec command
// when this user signs in.
//
// An entry counts as registered exactly when its file exists and is valid: the first group is
// "[Desktop Entry]", it has Type=Application, a non-empty Name and an Exec line that splits
// into at least one word, and it is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false). Anything else (missing, unreadable, malformed) is not
// registered.
//
// Writing is atomic (temporary file in the same folder, fsync, rename), mode 0644, the folder
// created 0755 when missing; an existing entry is replaced. Removing a missing entry succeeds.
// Exec arguments are always written between double quotes with the desktop-entry escapes
// (\" \` \$ \\ inside the quotes, the string-level doubling of backslashes, %% for %), so a
// path with blanks or shell characters reads back unchanged. Arguments holding control
// characters cannot be represented and are refused. Nothing is cached; every call reads the
// environment and the disk anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::platform {

struct AutostartEntry {
  std::string name;                  // Name=
  std::string comment;               // Comment=, omitted when empty
  std::vector<std::string> command;  // Exec=, the program and its arguments
};

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; an error when neither is known.
common::Result<std::string> autostartDir();

// The entry file of an id. Ids must pass the path-id rule (no separators, ".", ".." ...):
// "invalid autostart entry id %q".
common::Result<std::string> autostartEntryPath(std::string_view id);

// The file text of an entry, or an error for an empty command, or a name, comment or argument
// holding a control character.
common::Result<std::string> renderAutostartEntry(const AutostartEntry& entry);

// The entry a file text describes, or an error naming why it is not a valid autostart entry.
common::Result<AutostartEntry> parseAutostartEntry(std::string_view text);

// One Exec argument in its quoted, escaped form (see above).
std::string quoteExecArg(std::string_view arg);
// The words of an Exec value (after the string-level escapes are undone); an unterminated
// quote is an error. Field codes other than %% are dropped.
common::Result<std::vector<std::string>> splitExec(std::string_view exec);

// Writes the entry, replacing an existing one. Errors: the folder's ("create autostart folder:
// mkdir ...: ..."), the render's, the atomic write's ("write <path>: ...").
common::Status writeAutostartEntry(std::string_view id, const AutostartEntry& entry);

// Deletes the entry file; a missing file is success. Other errors: "remove <path>: ...".
common::Status removeAutostartEntry(std::string_view id);

// The entry when its file exists and is valid; nullopt otherwise.
std::optional<AutostartEntry> readAutostartEntry(std::string_view id);

// Whether a valid entry of that id exists.
bool autostartRegistered(std::string_view id);

}  // namespace kessimbar::platform
