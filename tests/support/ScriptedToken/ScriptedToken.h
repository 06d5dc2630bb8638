#pragma once

#include "support/ChildProcess.h"
#include "support/ScriptedToken/Call.h"
#include "support/ScriptedToken/TokenState.h"

#include <filesystem>
#include <functional>
#include <list>
#include <memory>

namespace torvik::test {

/// The calls that a piece of script applies to. A name alone means every call of that name.
struct When {
    When(const char* function, std::size_t ordinal = 0) : name(function), nth(ordinal) {}
    When(std::string function, std::size_t ordinal = 0) : name(std::move(function)), nth(ordinal) {}

    std::string name; ///< Empty for a call of any name.
    std::size_t nth;  ///< Counted from 1, from when the script is given; 0 for all.
};

/// `{"C_Sign", 2}` is the second C_Sign from now, and `{kAnyCall, 5}` the fifth call from now.
constexpr const char* kAnyCall = "";

/// Runs inside the library, on the caller's thread. It answers in the token's place, or gives
/// std::nullopt to let the call go on. It may block, throw and use its ScriptedToken.
using Hook = std::function<std::optional<CK_RV>(const Call&)>;

/// Holds calls inside the library until it is opened. It works across fork.
class Gate {
public:
    /// Waits until one more call has arrived. False when none comes.
    [[nodiscard]] bool reached() const { return m_arrived.wait(); }

    /// Lets the waiting calls go on, and all later ones.
    void open() const { m_opened.raise(); }

private:
    friend class ScriptedToken;
    void pass() const;

    Event m_arrived;
    Event m_opened;
};

/// A token library under a test's control: a copy of the shared library in the sandbox, which
/// behaves like a real one except where its script says otherwise. Readers, token objects, script
/// and record outlast unloading. Any thread may use it; a forked child goes on with a copy of it.
/// Slots and handles here are the library's own, not the module's.
class ScriptedToken {
public:
    /// Makes "lib<name>.so" without loading it. See TokenState for what it starts with.
    explicit ScriptedToken(const std::string& name);
    ~ScriptedToken();
    ScriptedToken(const ScriptedToken&) = delete;
    ScriptedToken& operator=(const ScriptedToken&) = delete;

    // The shared library

    const std::filesystem::path& path() const { return m_path; }
    bool isLoaded() const;

    /// Hides an export from dlsym; the function list keeps it. Only while it is not loaded.
    void leaveOut(const std::string& function);

    /// Makes C_GetTokenInfo call C_GetSlotInfo through the dynamic linker, which binds that call to
    /// a module that was loaded globally unless the module prevents it.
    void callOwnExports();

    // Its state

    /// A copy, as it is now.
    TokenState state() const;

    /// Changes anything, as one step and without a slot event. `change` must not use this object.
    void edit(const std::function<void(TokenState&)>& change);
    void editReader(const std::function<void(Reader&)>& change, CK_SLOT_ID slot = kRealSlot);

    /// Each of these is a slot event while the library is initialised, and closes the slot's
    /// sessions. A reader takes the place of one with the same ID.
    void plugReader(CK_SLOT_ID slot, const Reader& reader);
    void pullReader(CK_SLOT_ID slot = kRealSlot);
    void plugToken(CK_SLOT_ID slot = kRealSlot);
    void pullToken(CK_SLOT_ID slot = kRealSlot);

    /// Puts a token object in, with CKA_TOKEN added where it is missing.
    CK_OBJECT_HANDLE addObject(Attributes attributes, CK_SLOT_ID slot = kRealSlot);

    /// The objects of all slots and sessions that have all of these attributes, oldest first.
    std::vector<Attributes> objects(const Attributes& having = {}) const;

    std::vector<CK_SESSION_HANDLE> openSessions() const;
    std::vector<CK_SESSION_HANDLE> openSearches() const;

    // Its script. Where several pieces apply, the newest comes first. A call that is answered in
    // the token's place changes nothing, except that an error or exception ends the cryptographic
    // operation that the call belongs to, as it would on a real token.

    void on(When when, Hook hook);
    void fail(When when, CK_RV rv);
    void throwAt(When when); ///< Throws a std::runtime_error.
    const Gate& block(When when);

    /// Forgets the script and opens its gates.
    void clearScript();

    /// Does what the token would do, for a hook that wants to tamper with the outcome.
    CK_RV answer(const Call& call);

    // Its record

    /// The calls that came in, oldest first, whoever answered them.
    std::vector<Call> calls(const std::string& name = kAnyCall) const;
    std::vector<std::string> callNames() const;
    Call lastCall(const std::string& name) const; ///< Throws when there is none.
    void clearCalls();
    void setRecording(bool recording);

private:
    friend struct Dispatch;

    struct Rule {
        When when;
        std::shared_ptr<const Hook> hook;
        std::size_t seen = 0;
    };

    void changeSlot(CK_SLOT_ID slot, const std::function<void()>& change);

    std::filesystem::path m_path;
    TokenState m_state;
    std::list<Rule> m_script;
    std::list<Gate> m_gates;
    std::vector<Call> m_calls;
    bool m_recording = true;
    bool m_callsOwnExports = false;
    const struct LoadedCopy* m_copy = nullptr;
};

} // namespace torvik::test
