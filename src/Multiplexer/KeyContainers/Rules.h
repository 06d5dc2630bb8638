#pragma once

#include <torvik/cryptoki.h>

#include <span>

/// The key container rules: data objects on each token that tell other software which certificates
/// have a key pair and which one is the default. The caller holds the tracker semaphore, and
/// `hSession` is the application's session, which only names the token.
namespace torvik {

struct RebuildOptions {
    /// Destroys the containers that match no certificate.
    bool destroyUnused = false;
    /// Points an existing reference at the default that the rebuild chooses.
    bool updateDefault = false;
    /// Searches for token objects only and, under transient rules, creates them too.
    bool tokenMode = false;
};

/// Rebuilds the containers and the reference to the default from what the token holds.
CK_RV KC_ReinitializeRules(CK_SESSION_HANDLE hSession, RebuildOptions options);

/// Makes the container whose label is `value`, up to its first '@', the default.
CK_RV KC_SetAsDefault(CK_SESSION_HANDLE hSession, const CK_BYTE* value, CK_ULONG valueLen,
                      bool tokenMode);

/// Fits a token object that has just been made from this template into the containers.
CK_RV KC_UpdateRules(CK_SESSION_HANDLE hSession, std::span<const CK_ATTRIBUTE> workingTemplate);

} // namespace torvik
