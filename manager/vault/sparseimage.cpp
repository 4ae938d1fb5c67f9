/*
 * Answers each disk-image call with the same unsupported error, ignoring the arguments, so callers
 * handle it as an ordinary failed Status or Result.
 */
#include "manager/vault/sparseimage.hpp"

namespace kessimbar::manager::vault {

namespace {

// The build's target-operating-system setting and its value.
constexpr std::string_view kTargetOSSetting = "KESSIMBAR_TARGET_OS";
// Only spliced into the error text; nothing here branches on it, so changing it does not enable
// any operation.
constexpr std::string_view kTargetOS = "linux";

common::Error unsupported() { return common::Error(sparseimageUnsupportedText()); }

}  // namespace

std::string sparseimageUnsupportedText() {
  return "private-server sparseimage support is macOS-only (current " +
         std::string(kTargetOSSetting) + "=" + std::string(kTargetOS) + ")";
}

common::Status CreateSparseimage(const std::string&, const std::string&, int) {
  return common::fail(unsupported());
}

common::Result<std::string> MountSparseimage(const std::string&, const std::string&) {
  return common::fail(unsupported());
}

common::Status UnmountSparseimage(const std::string&) { return common::fail(unsupported()); }

}  // namespace kessimbar::manager::vault
