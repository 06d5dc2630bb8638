// What a record shows of a structure, a list or a handle that no token has filled.

#include "support/ModuleTest.h"

#include <array>
#include <cstring>
#include <optional>

namespace torvik::test {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

/// A value in which every byte is 'C', as memory that an application has used before.
template <typename Value>
Value usedMemory()
{
    Value value;
    std::memset(&value, 'C', sizeof value);
    return value;
}

constexpr CK_SESSION_HANDLE kNoSession = 0x7777;

/// A call whose outputs are used memory. `fails` is the token's call that fails; without one the
/// module refuses the call itself. `exit` is the text of its exit record, where that needs saying.
struct UnfilledCall {
    const char* name;
    const char* fails;
    CK_RV (*make)(const Module&, CK_SESSION_HANDLE);
    const char* exit = nullptr;
};

const UnfilledCall kCalls[] = {
    {"C_GetSessionInfo", "C_GetSessionInfo",
     [](auto& p11, auto session) {
         auto info = usedMemory<CK_SESSION_INFO>();
         return p11->C_GetSessionInfo(session, &info);
     },
     "<--\n   pInfo    = PTR\n      {\n      slotID        = 0\n      state         = CKS_RO_PUBLIC_SESSION\n      flags         = \n      ulDeviceError = 0 (00000000)\n   }\n   "},
    {"C_GetSlotInfo", "C_GetSlotInfo",
     [](auto& p11, auto) {
         auto info = usedMemory<CK_SLOT_INFO>();
         return p11->C_GetSlotInfo(1, &info);
     }},
    {"C_GetTokenInfo", "C_GetTokenInfo",
     [](auto& p11, auto) {
         auto info = usedMemory<CK_TOKEN_INFO>();
         return p11->C_GetTokenInfo(1, &info);
     }},
    {"C_GetMechanismInfo", "C_GetMechanismInfo",
     [](auto& p11, auto) {
         auto info = usedMemory<CK_MECHANISM_INFO>();
         return p11->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info);
     }},
    {"C_GetMechanismList", "C_GetMechanismList",
     [](auto& p11, auto) {
         auto list = usedMemory<std::array<CK_MECHANISM_TYPE, 2>>();
         CK_ULONG count = list.size();
         return p11->C_GetMechanismList(1, list.data(), &count);
     },
     "<--\n   pMechanismList    = PTR (),\n   pulCount          = PTR (2)\n   "},
    {"C_FindObjects", nullptr,
     [](auto& p11, auto) {
         auto handles = usedMemory<std::array<CK_OBJECT_HANDLE, 2>>();
         auto count = usedMemory<CK_ULONG>();
         return p11->C_FindObjects(kNoSession, handles.data(), handles.size(), &count);
     },
     "<--\n   phObject                = PTR (0),\n   pulObjectCount          = PTR (0)\n"},
    {"C_GenerateKey", "C_GenerateKey",
     [](auto& p11, auto session) {
         CK_MECHANISM mechanism{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
         auto key = usedMemory<CK_OBJECT_HANDLE>();
         return p11->C_GenerateKey(session, &mechanism, nullptr, 0, &key);
     }},
    {"C_GenerateKeyPair", "C_GenerateKeyPair",
     [](auto& p11, auto session) {
         CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         auto keys = usedMemory<std::array<CK_OBJECT_HANDLE, 2>>();
         return p11->C_GenerateKeyPair(session, &mechanism, nullptr, 0, nullptr, 0, &keys[0],
                                       &keys[1]);
     }},
    {"C_WaitForSlotEvent", nullptr,
     [](auto& p11, auto) {
         auto slot = usedMemory<CK_SLOT_ID>();
         return p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
     }},
    {"C_GetSlotList", "C_GetSlotList",
     [](auto& p11, auto) {
         auto list = usedMemory<std::array<CK_SLOT_ID, 2>>();
         CK_ULONG count = list.size();
         return p11->C_GetSlotList(CK_FALSE, list.data(), &count);
     }},
    // Last, since the library whose C_GetInfo fails is unloaded.
    {"C_GetInfo", "C_GetInfo",
     [](auto& p11, auto) {
         auto info = usedMemory<CK_INFO>();
         return p11->C_GetInfo(&info);
     }},
};

class UnfilledOutputs : public ModuleTest {};

// Entry records may show what the application passed in; no record that has an answer shows it.
TEST_F(UnfilledOutputs, AreShownEmptyInEveryRecordAfterAFailure)
{
    ScriptedToken& token = addToken();
    trace.enable();
    start();
    const CK_SESSION_HANDLE session = openSession();
    const std::string used(16, 'C');
    const auto showsNoUsedMemory = AllOf(Not(HasSubstr(used)), Not(HasSubstr("4343434343434343")),
                                         Not(HasSubstr(std::to_string(usedMemory<CK_ULONG>()))));
    for (const UnfilledCall& call : kCalls) {
        SCOPED_TRACE(call.name);
        forget();
        if (call.fails != nullptr) {
            token.fail(call.fails, CKR_DEVICE_ERROR);
        }
        EXPECT_NE(call.make(p11(), session), CKR_OK);
        token.clearScript();

        std::optional<LogRecord> exit;
        for (const LogRecord& record : normalised(trace.records())) {
            if (record.rv) {
                EXPECT_THAT(record.text, showsNoUsedMemory) << record;
                exit = record.function == call.name ? record : exit;
            }
        }
        ASSERT_TRUE(exit);
        if (call.exit != nullptr) {
            EXPECT_EQ(exit->text, call.exit);
        }
    }
}

} // namespace
} // namespace torvik::test
