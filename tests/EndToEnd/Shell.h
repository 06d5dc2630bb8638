#pragma once

#include "support/ChildProcess.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <string_view>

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

/// Runs a bash script in the sandbox's folder at a terminal of its own, and types `answer` and
/// Enter at each prompt that hides what is typed, as a user types a PIN. What the terminal showed
/// is left in the file "screen". It fails, and shows that, when any command fails or is missing,
/// and when the terminal is still in use after a minute: the script waits for other input, or
/// something that it started still runs.
testing::AssertionResult succeedsAtTerminal(const std::string& script, std::string_view answer);

} // namespace torvik::test
