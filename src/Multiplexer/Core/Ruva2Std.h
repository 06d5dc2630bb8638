#pragma once

#include "Platform/Export.h"

#include <cstdint>

extern "C" {
/// 1 until the load work has succeeded, then 0.
TORVIK_EXPORT extern std::int32_t _init_Ruva2Std_status; // NOLINT(bugprone-reserved-identifier)

/// The lock-status segment that all processes share; null when this one is not attached.
TORVIK_EXPORT extern std::uint8_t* RUVA2STD_shm;

// The settings of node "Multiplexer" that are read once, at load.
TORVIK_EXPORT extern bool g_bCheckModulusBits;
TORVIK_EXPORT extern bool g_bHackInitializeCounter;
TORVIK_EXPORT extern std::uint32_t g_dwTransientRulesState;
TORVIK_EXPORT extern bool g_bEnableTransientRules;
TORVIK_EXPORT extern bool g_bEnableZrDefaultCert;
TORVIK_EXPORT extern char* g_szZrIssuerCN;
}

namespace torvik {

constexpr const char* kConfigNode = "Multiplexer";

/// Attaches to the segment and reads the settings; _init_Ruva2Std_status tells how it went.
void _init_Ruva2Std(); // NOLINT(bugprone-reserved-identifier)

/// Leaves the segment, which goes with the last process. The settings are freed unless another
/// thread is still in a call.
void _fini_Ruva2Std(); // NOLINT(bugprone-reserved-identifier)

/// "TransientRules" asks for a rebuild of the key containers after a change of PIN.
bool rebuildsAfterSetPin();
/// "TransientRules" asks that the key container rules work on token objects.
bool isTokenMode();

/// Add this instance to those on the machine, and remove it. Each answers the number of instances
/// with this one among them. The segment must be attached.
std::uint32_t countInstance();
std::uint32_t uncountInstance();

/// Whether some process has taken NRV_PKCS_LOCK. It stays Locked when the holder dies.
enum class LockStatus : std::uint8_t { Free = 0, Locked = 1 };

LockStatus lockStatus();
void setLockStatus(LockStatus status);

} // namespace torvik
