// The maintenance commands `verify-vault` and `test-mount`.
//
// verify-vault [dir]: runs the vault primitives step by step on scratch data and prints each
// step ("  <label> … ok" or "FAIL" and the error on the next line, indented by four spaces) on
// standard output: sealing and opening with the right and a wrong key, writing, reading and
// unlocking a test vault, and creating a test disk image (which this build cannot do, so the
// command ends there with status 1). Without a directory it works in a fresh
// "kessimbar-verify-vault-*" folder of the temporary folder ($TMPDIR, else /tmp) and removes
// it; a given directory that does not exist is created (0700) and left behind without vault
// files. A directory that already holds vault.salt or vault.meta is never written to: the
// command then works in a fresh scratch subfolder of it, removed at the end.
//
// test-mount <image> <password>: mounts the disk image; usage errors exit 2, a failed mount
// prints "test-mount: FAIL: <error>" and exits 1.
#pragma once

#include "manager/cli_io.hpp"

namespace kessimbar::manager::vault {

int runVerifyVaultCLI(const cli::Args& args, cli::CliIO& io);
int runTestMountCLI(const cli::Args& args, cli::CliIO& io);

}  // namespace kessimbar::manager::vault
