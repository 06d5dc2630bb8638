#pragma once

// The system's side of a segment: the shared object, its name and its lock. An object name is one
// that shm_open takes, a slash and a file name.

#include <array>

namespace torvik {

using ObjectPath = std::array<char, 64>;

/// A new, empty shared object that nobody can find before it is published. shm_open cannot offer
/// that: a creator killed halfway would leave, under the name, something that other users can
/// neither use nor remove.
class DraftObject {
public:
    explicit DraftObject(const char* objectName);
    ~DraftObject();
    DraftObject(const DraftObject&) = delete;
    DraftObject& operator=(const DraftObject&) = delete;

    /// Open for reading and writing, and the caller's to close; -1 when there is no object.
    int descriptor() const { return m_descriptor; }

    /// Opens the object to all users and gives it its name. False when the name is taken.
    bool publish() const;

private:
    ObjectPath m_target;
    ObjectPath m_source{};
    int m_descriptor;
    bool m_hasTemporaryName = false;
};

/// Whether the name still leads to the object that the descriptor has open.
bool stillNamed(int descriptor, const char* objectName);

/// An advisory lock on an object, which the system gives back when its holder dies. Since the
/// holder may just as well be stopped, the wait for it is bounded.
class ObjectLock {
public:
    enum class Mode { Shared, Exclusive };

    ObjectLock(int descriptor, Mode mode);
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    bool held() const { return m_held; }

private:
    int m_descriptor;
    bool m_held;
};

} // namespace torvik
