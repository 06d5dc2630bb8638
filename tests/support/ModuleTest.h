#pragma once

#include "support/AppMutexes.h"
#include "support/Attributes.h"
#include "support/Log.h"
#include "support/Module.h"
#include "support/Sandbox.h"
#include "support/ScriptedToken/ScriptedToken.h"
#include "support/SharedState.h"
#include "support/SoftHsm.h"

#include <gmock/gmock.h>

namespace torvik::test {

constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

/// The fixture for tests that use the built module as an application does:
///
///     ScriptedToken& token = addToken();
///     trace.enable();
///     start();
///     const CK_SESSION_HANDLE session = openSession();
///     token.fail("C_Logout", CKR_DEVICE_ERROR);
///     EXPECT_EQ(p11()->C_Logout(session), CKR_DEVICE_ERROR);
///     EXPECT_TRUE(token.lastCall("C_Logout").hasArguments(1));
///     EXPECT_EQ(trace.records("C_Logout").back().rv, CKR_DEVICE_ERROR);
///
/// A step that does not succeed throws, which fails the test. Slots and handles here are the
/// module's.
class ModuleTest : public testing::Test {
public:
    // Configuration. The module reads the logs' settings and most others when it is loaded.

    /// Each of these appends a library to "RouterLibs". Unnamed tokens are "token1", "token2" and
    /// so on. Each has its own reader, so the n-th is in virtual slot n.
    ScriptedToken& addToken(std::string name = "");
    void addSoftHsm() { addLibrary(setUpSoftHsm()); }
    void addLibrary(const std::filesystem::path& path);

    /// Sets a key of node "Multiplexer".
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, int value) { set(key, std::to_string(value)); }

    // Life cycle

    void load(int scope = RTLD_LOCAL);

    /// Loads the module unless it is, initialises it and lists the slots, which loads the token
    /// libraries. Then `forget`s, so that a test sees only what it does itself.
    void start(CK_C_INITIALIZE_ARGS* arguments = nullptr);

    /// Closes the module as it is, without C_Finalize.
    void unload() { m_module.reset(); }

    /// The module, which is loaded first if need be.
    const Module& p11();

    /// Empties both logs and every token's record of calls.
    void forget();

    // Everyday calls

    std::vector<CK_SLOT_ID> slots(CK_BBOOL tokenPresent = CK_FALSE);
    CK_SLOT_ID slotOf(std::string_view tokenLabel);
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot = 1, CK_FLAGS flags = kReadWrite);
    void login(CK_SESSION_HANDLE session); ///< As the user, with kUserPin.
    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE session, const Attributes& attributes);
    std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                              const Attributes& having = {});
    /// Throws unless there is exactly one.
    CK_OBJECT_HANDLE findObject(CK_SESSION_HANDLE session, const Attributes& having);
    Attribute readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type);

    const Log trace = Log::trace();
    const Log cardLog = Log::card();
    AppMutexes mutexes; ///< `start(mutexes.arguments())` hands them to the module.

protected:
    /// Clears the scripts, finalises and unloads. The test fails unless every semaphore that exists
    /// stands at exactly 1 before and after each step, and if `mutexes` were misused. Only the
    /// multi-thread lock may be held until C_Finalize. A test that means to end with another lock
    /// held calls `unload` itself.
    void TearDown() override;

private:
    CleanSlate m_cleanSlate;
    std::map<std::string, std::string> m_settings;
    std::list<ScriptedToken> m_tokens;
    std::optional<Module> m_module;
};

} // namespace torvik::test
