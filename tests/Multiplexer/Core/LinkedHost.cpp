// A program that is linked against the module. It uses the first two slots, prints what it saw,
// also in the module's exported variables, and ends without C_Finalize. Given the path of a second
// copy of the module's file, it asks that copy too, in between. The module is at work before main,
// so it must be started in a sandbox.

#include "SecondCopy.h"
#include "support/ScriptedToken/Host.h"

#include <cstdio>
#include <cstdlib>

// Two of the module's exported variables, declared as an application that reads them would.
extern "C" {
extern unsigned long PkcsCount;
extern int iSem_Max_Attempt;
}

namespace torvik::test {
namespace {

bool g_ownCallArrived = false;

void require(CK_RV rv, int line = __builtin_LINE())
{
    if (rv != CKR_OK) {
        std::printf("0x%lX in line %d\n", rv, line);
        std::exit(1);
    }
}

/// Destroying a certificate makes the module take away a reference that names no key container.
CK_ULONG referencesAfterRebuild(CK_SLOT_ID slot)
{
    Template certificate{{CKA_CLASS, CKO_CERTIFICATE},
                         {CKA_CERTIFICATE_TYPE, CKC_X_509},
                         {CKA_SUBJECT, "subject"},
                         {CKA_VALUE, "value"}};
    Template reference{{CKA_CLASS, CKO_DATA},
                       {CKA_TOKEN, true},
                       {CKA_PRIVATE, false},
                       {CKA_APPLICATION, "CSP"},
                       {CKA_LABEL, "Default Key Container"},
                       {CKA_VALUE, "gone"}};
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    require(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    require(C_CreateObject(session, reference.data(), reference.size(), &object));
    require(C_CreateObject(session, certificate.data(), certificate.size(), &object));
    require(C_DestroyObject(session, object));
    require(C_FindObjectsInit(session, reference.data(), reference.size()));
    require(C_FindObjects(session, &object, 1, &found));
    return found;
}

} // namespace

/// Makes the scripted library call one of its own exports, and leaves every answer to it.
bool scriptedTokenCalled(const LoadedCopy& copy, Call& call, CK_RV& /*rv*/)
{
    constexpr CK_SLOT_ID kMark = 4711;
    if (call.name == "C_GetTokenInfo") {
        copy.callOwnExport(kMark);
    } else if (call.name == "C_GetSlotInfo" && call.argument(0) == kMark) {
        g_ownCallArrived = true;
    }
    return false;
}

} // namespace torvik::test

// NOLINTNEXTLINE(bugprone-exception-escape): ending the program is the right answer to one
int main(int argc, char** argv)
{
    using namespace torvik::test;
    require(C_Initialize(nullptr));
    require(C_GetInfo(nullptr));
    if (argc > 1) {
        askSecondCopy(argv[1]);
    }
    std::printf("own call %s\n", g_ownCallArrived ? "arrived" : "captured");
    // The program reads copies of these, which the module must write rather than its own.
    std::printf("PkcsCount %lu, iSem_Max_Attempt %d\n", PkcsCount, iSem_Max_Attempt);
    for (const CK_SLOT_ID slot : {1U, 2U}) {
        std::printf("slot %lu: references left %lu\n", slot, referencesAfterRebuild(slot));
    }
}
