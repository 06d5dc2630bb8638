#include "Multiplexer/Core/ObjectTable.h"

#include <algorithm>

namespace torvik {
namespace {

struct VirtualObject {
    SlotMember token;
    /// 0 marks the entry free.
    CK_OBJECT_HANDLE hRealObject;

    bool operator==(const VirtualObject&) const = default;
};

/// Indexed by handle; entry 0 is never used.
std::array<VirtualObject, kMaxObjects + 1> mObject;

VirtualObject* findEntry(const VirtualObject& wanted)
{
    const auto found = std::find(mObject.begin() + 1, mObject.end(), wanted);
    return found != mObject.end() ? &*found : nullptr;
}

CK_RV readClass(const VirtualSession& session, CK_OBJECT_HANDLE realObject,
                CK_OBJECT_CLASS& objectClass)
{
    const auto getAttributeValue =
        findFunction<CK_C_GetAttributeValue>(session.token.library, "C_GetAttributeValue");
    CK_ATTRIBUTE attribute{CKA_CLASS, &objectClass, sizeof objectClass};
    return getAttributeValue != nullptr ? getAttributeValue(session.real, realObject, &attribute, 1)
                                        : CKR_GENERAL_ERROR;
}

enum class Life { Live, Forgotten, NoSession };

/// Asks the object's library through any session that still works on its token. An answer that
/// proves nothing leaves the object live.
Life examine(const VirtualObject& object)
{
    Life life = Life::NoSession;
    forEachSession([&](const VirtualSession& session) {
        if (life != Life::NoSession || session.token != object.token) {
            return;
        }
        CK_OBJECT_CLASS objectClass = 0;
        const CK_RV rv =
            guarded([&] { return readClass(session, object.hRealObject, objectClass); });
        if (rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED) {
            life = rv == CKR_OBJECT_HANDLE_INVALID ? Life::Forgotten : Life::Live;
        }
    });
    return life;
}

/// Makes room in a full table. Every forgotten object goes, so that one sweep serves many
/// registrations. An object that could not be asked for may still be good, so only one goes.
VirtualObject* reclaimEntry()
{
    VirtualObject* unused = nullptr;
    for (CK_OBJECT_HANDLE handle = 1; handle <= kMaxObjects; ++handle) {
        const Life life = examine(mObject[handle]);
        if (life == Life::Forgotten) {
            releaseObject(handle);
        } else if (life == Life::NoSession && unused == nullptr) {
            unused = &mObject[handle];
        }
    }
    VirtualObject* freed = findEntry({});
    return freed != nullptr ? freed : unused;
}

void destroyAgain(const VirtualSession& session, CK_OBJECT_HANDLE realObject)
{
    if (const auto destroyObject =
            findFunction<CK_C_DestroyObject>(session.token.library, "C_DestroyObject")) {
        guarded(destroyObject, session.real, realObject);
    }
    if (VirtualObject* entry = findEntry({session.token, realObject})) {
        *entry = {};
    }
}

} // namespace

CK_OBJECT_HANDLE getRealObject(CK_OBJECT_HANDLE hObject, LibraryNumber library)
{
    if (hObject > kMaxObjects) {
        return kNone;
    }
    const VirtualObject& entry = mObject[hObject];
    const bool foreign = entry.hRealObject != CK_INVALID_HANDLE && library != kNone &&
                         entry.token.library != library;
    return foreign ? kNone : entry.hRealObject;
}

bool SET_REAL_OBJECT(const VirtualSession& session, CK_OBJECT_HANDLE& hObject)
{
    // Some derivations return their keys in the mechanism and no handle at all.
    if (hObject == CK_INVALID_HANDLE) {
        return true;
    }
    const VirtualObject object{session.token, hObject};
    VirtualObject* entry = findEntry(object);
    if (entry == nullptr) {
        entry = findEntry({});
    }
    if (entry == nullptr) {
        entry = reclaimEntry();
    }
    if (entry == nullptr) {
        return false;
    }
    *entry = object;
    hObject = static_cast<CK_OBJECT_HANDLE>(entry - mObject.data());
    return true;
}

CK_RV registerNewObjects(const VirtualSession& session, std::array<CK_OBJECT_HANDLE*, 2> handles)
{
    std::array<CK_OBJECT_HANDLE, 2> real{};
    std::ranges::transform(handles, real.begin(), [](const CK_OBJECT_HANDLE* handle) {
        return handle != nullptr ? *handle : CK_INVALID_HANDLE;
    });
    std::array<CK_OBJECT_HANDLE, 2> ours = real;
    const bool fit = std::ranges::all_of(
        ours, [&](CK_OBJECT_HANDLE& handle) { return SET_REAL_OBJECT(session, handle); });

    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (real[i] == CK_INVALID_HANDLE) {
            continue;
        }
        *handles[i] = fit ? ours[i] : CK_INVALID_HANDLE;
        if (!fit) {
            destroyAgain(session, real[i]);
        }
    }
    return fit ? CKR_OK : CKR_HOST_MEMORY;
}

void releaseObject(CK_OBJECT_HANDLE hObject)
{
    mObject.at(hObject) = {};
}

void releaseObjectsOf(SlotMember token)
{
    std::ranges::replace_if(
        mObject, [&](const VirtualObject& entry) { return entry.token == token; }, VirtualObject{});
}

CK_OBJECT_CLASS GetClassOfObject(const VirtualSession& session, CK_OBJECT_HANDLE realObject)
{
    CK_OBJECT_CLASS objectClass = kNone;
    return readClass(session, realObject, objectClass) == CKR_OK ? objectClass : kNone;
}

void renumberObjects(const Renumbering& renumbering)
{
    for (VirtualObject& entry : mObject) {
        entry.token.library = renumbering[entry.token.library];
        if (entry.token.library == kNone) {
            entry = {};
        }
    }
}

void clearObjects()
{
    mObject.fill({});
}

} // namespace torvik
