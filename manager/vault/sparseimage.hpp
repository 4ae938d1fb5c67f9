// Disk images of private servers: create a password-protected image, mount it, unmount it.
//
// The disk-image tool these need exists only on another operating system. On this build all
// three fail at once, touching nothing, with a fresh error holding the fixed text
// "private-server sparseimage support is macOS-only (current KESSIMBAR_TARGET_OS=linux)".
#pragma once

#include <string>

#include "common/error.hpp"

namespace kessimbar::manager::vault {

// The text of the disk-image error of this build.
std::string sparseimageUnsupportedText();

common::Status CreateSparseimage(const std::string& imagePath, const std::string& password,
                                 int sizeGB);
// The mountpoint of the mounted image.
common::Result<std::string> MountSparseimage(const std::string& imagePath,
                                             const std::string& password);
common::Status UnmountSparseimage(const std::string& mountpoint);

}  // namespace kessimbar::manager::vault
