#pragma once

#include "Platform/SemaphoreAPI/SemaphoreAPI.h"

#include <cstdint>
#include <string_view>

namespace torvik {

// The bits of a logger's outputs. The debugger counts as an output but is sent nothing.
constexpr std::uint32_t kDebuggerOutput = 1;
constexpr std::uint32_t kTextFileOutput = 2;
constexpr std::uint32_t kStdErrOutput = 4;

/// Creates the file if it is missing and answers its length; 0 when it cannot be opened at once.
std::int64_t touchLogFile(const char* path);

/// Opens the file, appends the line and closes it, under the semaphore if that can be taken. The
/// opening never waits; the writing waits only as writeLine does. False when the line did not go
/// in whole.
bool appendToLogFile(const char* path, SysSemaphoreHandle semaphore, std::string_view line);

/// Writes to standard error as writeLine does, without changing the flags of the host's descriptor.
void writeToStdErr(std::string_view text);

} // namespace torvik
