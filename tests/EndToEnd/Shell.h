#pragma once

#include "support/ChildProcess.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace torvik::test {

/// Runs a bash script in the sandbox's folder. It fails, and shows what it did, when any of its
/// commands fails or is missing.
inline testing::AssertionResult succeeds(const std::string& script)
{
    const std::string whole = "exec </dev/null >transcript 2>&1; set -euxo pipefail\n" + script;
    ChildProcess shell([&] {
        std::filesystem::current_path(Sandbox::folder());
        return execlp("bash", "bash", "-c", whole.c_str(), nullptr);
    });
    return testing::AssertionResult(shell.wait() == 0)
           << readFile(Sandbox::folder() / "transcript");
}

} // namespace torvik::test
