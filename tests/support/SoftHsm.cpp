/*
 * Writes a SoftHSM configuration into the sandbox, then has a child process initialise a token
 * through the Cryptoki interface. The token reaches later users through its files and the
 * environment variable, not through memory.
 */
#include "support/SoftHsm.h"

#include "support/ChildProcess.h"
#include "support/Module.h"
#include "support/Sandbox.h"
#include "support/ScriptedToken/TokenState.h"

#include <cstdlib>

namespace torvik::test {
namespace {

int initializeToken()
{
    const Module p11(RTLD_LOCAL, TORVIK_SOFTHSM_PATH);
    Bytes soPin = bytesOf(kSoPin);
    Bytes userPin = bytesOf(kUserPin);
    Bytes label = bytesOf(kSoftHsmLabel);
    // C_InitToken takes no label length: it reads exactly 32 bytes, here "Demo" and 28 blanks.
    label.resize(sizeof CK_TOKEN_INFO::label, ' ');

    CK_SLOT_ID slot = 0;
    // On input this is the room in `slot`: one entry. More slots than that would give
    // CKR_BUFFER_TOO_SMALL.
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    requireOk(p11->C_Initialize(nullptr), "C_Initialize");
    requireOk(p11->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
    requireOk(p11->C_InitToken(slot, soPin.data(), soPin.size(), label.data()), "C_InitToken");
    requireOk(
        p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
    // C_InitPIN works only in a read/write session with the security officer logged in, and
    // C_InitToken only while no session is open, hence this order.
    requireOk(p11->C_Login(session, CKU_SO, soPin.data(), soPin.size()), "C_Login");
    requireOk(p11->C_InitPIN(session, userPin.data(), userPin.size()), "C_InitPIN");
    requireOk(p11->C_Finalize(nullptr), "C_Finalize");
    return 0;
}

} // namespace

std::filesystem::path setUpSoftHsm()
{
    const std::filesystem::path folder = Sandbox::folder() / "softhsm";
    const std::filesystem::path settings = folder / "softhsm2.conf";
    std::filesystem::create_directories(folder / "tokens");
    writeFile(settings,
              "directories.tokendir = " + (folder / "tokens").string() + "\nlog.level = ERROR\n");
    // Set before the child starts, so that it inherits the setting and creates the token in the
    // sandbox.
    setenv("SOFTHSM2_CONF", settings.c_str(), 1);

    // A library may stay in memory after dlclose. Loaded here, it would be bound before the module
    // is there, and so hide what a globally loaded module does to it.
    if (ChildProcess(initializeToken).wait() != 0) {
        throw std::runtime_error("cannot initialise a SoftHSM token");
    }
    return TORVIK_SOFTHSM_PATH;
}

} // namespace torvik::test
