#pragma once

#include "Multiplexer/KeyContainers/RulesLog.h"
#include "Multiplexer/KeyContainers/Token.h"

/// Which certificate is the default. Nothing here touches a token; the log is told the reasoning.
namespace torvik::containers {

struct DefaultPolicy {
    /// Prefers authentication certificates to those for smart-card logon.
    bool zr = false;
    /// With `zr`, part of the common name of the preferred issuer; null for none.
    const char* issuer = nullptr;
};

/// The index of the default among certificates that all have a container; none for an empty list.
/// Of equals the first wins.
std::optional<std::size_t> chooseDefault(std::span<const ByteView> certificates,
                                         DefaultPolicy policy, const RulesLog& log);

/// Whether a new certificate takes the place of the present default. The issuer has no say here.
bool replacesDefault(ByteView added, ByteView present, DefaultPolicy policy, const RulesLog& log);

} // namespace torvik::containers
