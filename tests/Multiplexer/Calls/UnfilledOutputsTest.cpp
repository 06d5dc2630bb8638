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
constexpr CK_SLOT_ID kNoSlot = 9;

/// Where a call goes: to the token, or to a session and a slot that the module refuses itself.
struct Target {
    CK_SESSION_HANDLE session;
    CK_SLOT_ID slot;
};

/// A call whose outputs are used memory. `fails` is the token's call that fails; without one the
/// token's own answer is a failure. `exit` is the text of its exit record, the same whether the
/// token or the module refused the call, where that needs saying. The module can refuse a call
/// only through its session or slot.
struct UnfilledCall {
    const char* name;
    const char* fails;
    CK_RV (*make)(const Module&, Target);
    const char* exit = nullptr;
    bool refusable = true;
};

const UnfilledCall kCalls[] = {
    {"C_OpenSession", "C_OpenSession",
     [](auto& p11, auto target) {
         auto session = usedMemory<CK_SESSION_HANDLE>();
         return p11->C_OpenSession(target.slot, kReadOnly, nullptr, nullptr, &session);
     },
     "<--\n   phSession          = PTR (0)\n   "},
    {"C_GetSessionInfo", "C_GetSessionInfo",
     [](auto& p11, auto target) {
         auto info = usedMemory<CK_SESSION_INFO>();
         return p11->C_GetSessionInfo(target.session, &info);
     },
     "<--\n   pInfo    = PTR\n   "},
    {"C_GetSlotInfo", "C_GetSlotInfo",
     [](auto& p11, auto target) {
         auto info = usedMemory<CK_SLOT_INFO>();
         return p11->C_GetSlotInfo(target.slot, &info);
     },
     "<--\n   pInfo  = PTR\n   "},
    {"C_GetTokenInfo", "C_GetTokenInfo",
     [](auto& p11, auto target) {
         auto info = usedMemory<CK_TOKEN_INFO>();
         return p11->C_GetTokenInfo(target.slot, &info);
     },
     "<--\n   pInfo  = PTR\n   "},
    {"C_GetMechanismInfo", "C_GetMechanismInfo",
     [](auto& p11, auto target) {
         auto info = usedMemory<CK_MECHANISM_INFO>();
         return p11->C_GetMechanismInfo(target.slot, CKM_RSA_PKCS, &info);
     },
     "<--\n   pInfo  = PTR\n   "},
    {"C_GetMechanismList", "C_GetMechanismList",
     [](auto& p11, auto target) {
         auto list = usedMemory<std::array<CK_MECHANISM_TYPE, 2>>();
         CK_ULONG count = list.size();
         return p11->C_GetMechanismList(target.slot, list.data(), &count);
     },
     "<--\n   pMechanismList    = PTR (),\n   pulCount          = PTR (2)\n   "},
    {"C_FindObjects", "C_FindObjects",
     [](auto& p11, auto target) {
         auto handles = usedMemory<std::array<CK_OBJECT_HANDLE, 2>>();
         auto count = usedMemory<CK_ULONG>();
         return p11->C_FindObjects(target.session, handles.data(), handles.size(), &count);
     },
     "<--\n   phObject                = PTR , {NO ID}\n   pulObjectCount          = PTR (0)\n"},
    {"C_GenerateKey", "C_GenerateKey",
     [](auto& p11, auto target) {
         CK_MECHANISM mechanism{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
         auto key = usedMemory<CK_OBJECT_HANDLE>();
         return p11->C_GenerateKey(target.session, &mechanism, nullptr, 0, &key);
     },
     "<--\n   phKey          = PTR (0)\n   "},
    {"C_GenerateKeyPair", "C_GenerateKeyPair",
     [](auto& p11, auto target) {
         CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         auto keys = usedMemory<std::array<CK_OBJECT_HANDLE, 2>>();
         return p11->C_GenerateKeyPair(target.session, &mechanism, nullptr, 0, nullptr, 0, &keys[0],
                                       &keys[1]);
     }},
    {"C_WaitForSlotEvent", nullptr,
     [](auto& p11, auto) {
         auto slot = usedMemory<CK_SLOT_ID>();
         return p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
     },
     nullptr, false},
    {"C_GetSlotList", "C_GetSlotList",
     [](auto& p11, auto) {
         auto list = usedMemory<std::array<CK_SLOT_ID, 2>>();
         CK_ULONG count = list.size();
         return p11->C_GetSlotList(CK_FALSE, list.data(), &count);
     },
     nullptr, false},
    // Last, since the library whose C_GetInfo fails is unloaded.
    {"C_GetInfo", "C_GetInfo",
     [](auto& p11, auto) {
         auto info = usedMemory<CK_INFO>();
         return p11->C_GetInfo(&info);
     },
     "<--\n   pInfo = PTR\n   ", false},
};

class UnfilledOutputs : public ModuleTest {};

// Entry records may show what the application passed in; no record that has an answer shows it,
// and no structure shows fields that nobody gave.
TEST_F(UnfilledOutputs, AreShownEmptyInEveryRecordAfterAFailure)
{
    ScriptedToken& token = addToken();
    trace.enable();
    start();
    const CK_SESSION_HANDLE session = openSession();
    const std::string used(16, 'C');
    const auto showsNoUsedMemory =
        AllOf(Not(HasSubstr(used)), Not(HasSubstr("4343434343434343")),
              Not(HasSubstr(std::to_string(usedMemory<CK_ULONG>()))), Not(HasSubstr("{\n")));
    for (const UnfilledCall& call : kCalls) {
        for (const bool byModule : {false, true}) {
            if (byModule && !call.refusable) {
                continue;
            }
            SCOPED_TRACE(std::string(call.name) + (byModule ? " refused by the module" : ""));
            forget();
            if (call.fails != nullptr && !byModule) {
                token.fail(call.fails, CKR_DEVICE_ERROR);
            }
            EXPECT_NE(call.make(p11(), byModule ? Target{kNoSession, kNoSlot} : Target{session, 1}),
                      CKR_OK);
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
}

} // namespace
} // namespace torvik::test
