/*
 * Fills in what a scripted library starts with, answers attribute queries on objects, and ends
 * sessions. Closing a slot's sessions and finalising both go through the closing of a single
 * session, so session objects and logins end by the same steps. The toy cipher and digest depend
 * on their input alone.
 */
#include "support/ScriptedToken/TokenState.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace torvik::test {
namespace {

constexpr std::string_view kManufacturer = "Torvik tests";

// Cryptoki text fields have a fixed width, are filled up with blanks and carry no terminating
// null. Longer text is cut off.
void pad(std::span<CK_UTF8CHAR> field, std::string_view text)
{
    for (std::size_t i = 0; i < field.size(); ++i) {
        field[i] = static_cast<CK_UTF8CHAR>(i < text.size() ? text[i] : ' ');
    }
}

} // namespace

Reader::Reader(std::string_view description, std::string_view label)
{
    pad(slotInfo.slotDescription, description);
    pad(slotInfo.manufacturerID, kManufacturer);
    slotInfo.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    slotInfo.hardwareVersion = slotInfo.firmwareVersion = {1, 0};

    pad(tokenInfo.label, label);
    pad(tokenInfo.manufacturerID, kManufacturer);
    pad(tokenInfo.model, "Scripted");
    pad(tokenInfo.serialNumber, "0001");
    pad(tokenInfo.utcTime, "");
    tokenInfo.flags =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    tokenInfo.ulMinPinLen = 4;
    tokenInfo.ulMaxPinLen = 16;
    tokenInfo.hardwareVersion = tokenInfo.firmwareVersion = {1, 0};
}

std::optional<Bytes> Object::read(CK_ATTRIBUTE_TYPE type) const
{
    // CKA_TOKEN follows from the owner, whatever `attributes` holds, and a missing CKA_PRIVATE
    // reads as false.
    if (type == CKA_TOKEN || type == CKA_PRIVATE) {
        return Attribute(type, type == CKA_TOKEN ? owner == CK_INVALID_HANDLE : isSet(type)).value;
    }
    return valueOf(attributes, type);
}

bool Object::has(const Attributes& wanted) const
{
    // An empty list matches every object. An attribute that the object lacks never matches, not
    // even an empty value.
    return std::ranges::all_of(wanted, [&](const Attribute& attribute) {
        return read(attribute.type) == attribute.value;
    });
}

TokenState::TokenState(const std::string& name)
{
    info.cryptokiVersion = {2, 20};
    info.libraryVersion = {4, 2};
    pad(info.manufacturerID, kManufacturer);
    pad(info.libraryDescription, "Scripted token library");
    readers.emplace(kRealSlot, Reader(name + " reader", name));
}

void TokenState::closeSession(CK_SESSION_HANDLE session)
{
    // Read before the erase destroys the entry. An unknown handle throws here, with nothing
    // changed yet.
    const CK_SLOT_ID slot = sessions.at(session).slot;
    sessions.erase(session);
    std::erase_if(objects, [&](const auto& entry) { return entry.second.owner == session; });

    // Checked after the erase, so that the closing session no longer counts as one that keeps the
    // login.
    const auto onToken = [&](const auto& entry) { return entry.second.slot == slot; };
    if (readers.contains(slot) && std::ranges::none_of(sessions, onToken)) {
        readers.at(slot).loggedIn.reset();
    }
}

void TokenState::closeSessions(CK_SLOT_ID slot)
{
    for (auto next = sessions.begin(); next != sessions.end();) {
        // Steps on first, because closeSession erases the current entry and so invalidates its
        // iterator.
        const auto current = next++;
        if (current->second.slot == slot) {
            closeSession(current->first);
        }
    }
}

void TokenState::finalize()
{
    while (!sessions.empty()) {
        closeSession(sessions.begin()->first);
    }
    // Token objects stay and nextObject runs on, so a later object does not get the handle of a
    // surviving one.
    events.clear();
    nextSession = 1;
    initialized = false;
}

Bytes toyCipher(Bytes data)
{
    for (CK_BYTE& byte : data) {
        // 0x31 becomes 0x94, and 0x94 becomes 0x31 again.
        byte ^= 0xA5;
    }
    return data;
}

Bytes toyDigest(const Bytes& data)
{
    std::uint64_t hash = 0xCBF29CE484222325; // FNV-1a
    for (const CK_BYTE byte : data) {
        hash = (hash ^ byte) * 0x100000001B3;
    }
    Bytes digest(sizeof hash);
    std::memcpy(digest.data(), &hash, sizeof hash);
    return digest;
}

} // namespace torvik::test
