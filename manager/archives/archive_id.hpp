// The toolbox id rule.
//
// A toolbox id names hosted archives, library seeds and checkouts, and becomes a file or folder
// name. It is 1 to 64 characters: a lower-case ASCII letter or digit, then lower-case ASCII
// letters, digits or hyphens ("^[0-9a-z][0-9a-z-]{0,63}$"). No dot, slash, upper case or
// control character can pass, so a valid id is always one safe path element.
#pragma once

#include <string_view>

namespace kessimbar::manager {

bool validArchiveID(std::string_view id);

}  // namespace kessimbar::manager
