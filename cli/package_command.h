#pragma once

#include "cli/options.h"
#include "cli/reporter.h"

namespace kv318::cli {

// `package keygen`, `package create` and `package inspect` (docs/firmware-package.md): files only,
// no unit is looked at. Returns the exit status: 0, 2 for a key or output that cannot be used, 5
// for an image or package that cannot be used (inspect: a package that would be refused).
int RunPackageCommand(const CliOptions& options, Reporter& reporter, const Reporter::Writer& out);

}  // namespace kv318::cli
