// Every entry point with null pointers, empty, short and very large buffers and made-up handles.
// Each buffer is a heap block of exactly its size, so that a sanitizer sees any step outside it.

#include "support/ModuleTest.h"

#include <algorithm>
#include <span>

namespace torvik::test {
namespace {

constexpr CK_ULONG kOrdinary = 64;
/// Several times what a trace record holds.
constexpr CK_ULONG kVeryLarge = 200'000;
constexpr CK_ULONG kAllOnes = ~0UL;

/// What one call's arguments refer to.
struct Scene {
    template <class Item>
    Item* keep(std::vector<Item> items)
    {
        // The address behind a block is the only one at which not even a byte can be read.
        const bool empty = items.empty();
        auto block = std::make_shared<std::vector<Item>>(empty ? std::vector<Item>(1) : items);
        blocks.push_back(block);
        return block->data() + (empty ? 1 : 0);
    }

    CK_BYTE* bytes(CK_ULONG size) { return keep(Bytes(size, '%')); }
    CK_ULONG* number(CK_ULONG value) { return keep(std::vector{value}); }

    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    std::vector<std::shared_ptr<void>> blocks{};
};

using Words = std::vector<CK_ULONG>;

/// One way to give an argument, or a pointer with its length.
struct Choice {
    std::string name;
    std::function<Words(Scene&)> make;
    CK_RV refusal = CKR_OK; ///< For a made-up handle: how the module itself answers it.
};

/// The first choice is the sound one.
using Kind = std::vector<Choice>;

Kind numbers(const char* name, const Words& values)
{
    Kind kind;
    for (const CK_ULONG value : values) {
        kind.push_back(
            {name + (' ' + std::to_string(value)), [=](Scene&) { return Words{value}; }});
    }
    return kind;
}

Kind handles(const char* name, const Choice& sound, const Words& madeUp, CK_RV refusal)
{
    Kind kind = numbers(name, madeUp);
    for (Choice& choice : kind) {
        choice.refusal = refusal;
    }
    kind.insert(kind.begin(), sound);
    return kind;
}

Kind slot()
{
    return handles("slot", numbers("slot", {1}).front(), {0, 2, 256, 257, 0x1'0000'0001, kAllOnes},
                   CKR_SLOT_ID_INVALID);
}

Kind session()
{
    return handles("session", {"session", [](Scene& scene) { return Words{scene.session}; }},
                   {0, 0x1'00FF, 0x1'0101, 0xFF'0001, 0x1'0001'0001, kAllOnes},
                   CKR_SESSION_HANDLE_INVALID);
}

Kind object()
{
    Kind kind = handles("object", {"object", [](Scene& scene) { return Words{scene.key}; }},
                        {256, 0x1'0000'0001, kAllOnes}, CKR_OBJECT_HANDLE_INVALID);
    std::ranges::copy(numbers("object", {0, 255}), std::back_inserter(kind));
    return kind;
}

/// A structure or a number for the call to read or fill.
template <class Item, std::size_t kCount = 1>
Kind pointer()
{
    return {{"pointer", [](Scene& s) { return Words{raw(s.keep(std::vector<Item>(kCount)))}; }},
            {"null", [](Scene&) { return Words{0}; }}};
}

/// A pointer and the number of items behind it.
template <class Item = CK_BYTE>
Kind array()
{
    Kind kind;
    for (const CK_ULONG size : {kOrdinary, 0UL, 1UL, kVeryLarge}) {
        kind.push_back({"array of " + std::to_string(size), [=](Scene& scene) {
                            return Words{raw(scene.keep(std::vector<Item>(size, '%'))), size};
                        }});
    }
    for (const CK_ULONG size : {0UL, kOrdinary}) {
        kind.push_back({"null of " + std::to_string(size), [=](Scene&) { return Words{0, size}; }});
    }
    return kind;
}

/// An application may pass on the length with which a library has said "unavailable".
Kind input()
{
    Kind kind = array();
    kind.push_back({"array of all ones", [](Scene& scene) {
                        return Words{raw(scene.bytes(kOrdinary)), kAllOnes};
                    }});
    return kind;
}

/// Passes each choice through `change`.
Kind changed(Kind kind, const std::function<Words(Scene&, Words)>& change)
{
    for (Choice& choice : kind) {
        choice.make = [=, make = choice.make](Scene& scene) { return change(scene, make(scene)); };
    }
    return kind;
}

/// A pointer and a pointer to its length.
template <class Item = CK_BYTE>
Kind output()
{
    Kind kind = changed(array<Item>(), [](Scene& scene, Words words) {
        return Words{words[0], raw(scene.number(words[1]))};
    });
    kind.push_back({"no length", [](Scene& scene) { return Words{raw(scene.bytes(8)), 0}; }});
    kind.push_back({"nothing", [](Scene&) { return Words{0, 0}; }});
    return kind;
}

Kind lengthFirst(const Kind& kind)
{
    return changed(kind, [](Scene&, Words words) { return Words{words[1], words[0]}; });
}

/// The trace takes the parameter of this mechanism apart.
Kind mechanism()
{
    Kind kind = changed(input(), [](Scene& scene, Words words) {
        const CK_MECHANISM made{CKM_RC2_CBC, std::bit_cast<void*>(words[0]), words[1]};
        return Words{raw(scene.keep(std::vector{made}))};
    });
    kind.push_back({"no mechanism", [](Scene&) { return Words{0}; }});
    return kind;
}

/// A template whose values after the `leading` ones are odd in the same way, or that is odd itself.
Kind attributes(const Attributes& leading = {})
{
    // One of each format in the trace, and those that the module reads or rewrites.
    static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
        CKA_ID,         CKA_CLASS,        CKA_TOKEN,   CKA_LABEL,
        CKA_VALUE,      CKA_KEY_TYPE,     CKA_PRIME_1, CKA_CERTIFICATE_TYPE,
        CKA_START_DATE, CKA_MODULUS_BITS, CKA_TRUSTED, CKA_ALLOWED_MECHANISMS,
        CKA_URL,        kAllOnes};
    Kind kind;
    for (const Choice& value : input()) {
        kind.push_back(
            {"template of values: " + value.name, [=](Scene& scene) {
                 std::vector<CK_ATTRIBUTE> entries;
                 for (const auto& [type, bytes] : leading) {
                     entries.push_back({type, scene.keep(bytes), bytes.size()});
                 }
                 for (const CK_ATTRIBUTE_TYPE type : kTypes) {
                     const Words words = value.make(scene);
                     if (!valueOf(leading, type)) {
                         entries.push_back({type, std::bit_cast<void*>(words[0]), words[1]});
                     }
                 }
                 return Words{raw(scene.keep(entries)), entries.size()};
             }});
    }
    for (const CK_ULONG count : {0UL, 2000UL}) {
        kind.push_back({"template of " + std::to_string(count), [=](Scene& scene) {
                            const CK_ATTRIBUTE entry{CKA_ID, scene.bytes(kOrdinary), kOrdinary};
                            return Words{raw(scene.keep(std::vector(count, entry))), count};
                        }});
        kind.push_back({"no template of " + std::to_string(count), [=](Scene&) {
                            return Words{0, count};
                        }});
    }
    return kind;
}

struct EntryPoint {
    std::string name;
    std::function<CK_RV(const Module&, const Words&)> call;
    std::vector<Kind> kinds;
};

std::ostream& operator<<(std::ostream& stream, const EntryPoint& entryPoint)
{
    return stream << entryPoint.name;
}

template <class... Parameters>
CK_RV invoke(CK_RV (*function)(Parameters...), const Words& words)
{
    const Call call{.arguments = words};
    const auto spread = [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>)
    {
        return function(call.argument<Parameters>(kIndex)...);
    };
    return spread(std::index_sequence_for<Parameters...>{});
}

// clang-format off
#define ENTRY_POINT(name, function, ...) \
    {name, [](const Module& p11, const Words& words) { return invoke(function, words); }, \
     {__VA_ARGS__}}
#define STANDARD(name, ...) ENTRY_POINT(#name, p11->name, __VA_ARGS__)
#define VENDOR(name, ...) ENTRY_POINT(#name, p11.name, __VA_ARGS__)
// clang-format on

std::vector<EntryPoint> entryPoints()
{
    const Kind number = pointer<CK_ULONG>();
    return {
        STANDARD(C_Initialize, pointer<CK_C_INITIALIZE_ARGS>()),
        STANDARD(C_Finalize, numbers("reserved", {0, 1})),
        STANDARD(C_GetInfo, pointer<CK_INFO>()),
        STANDARD(C_GetFunctionList, number),
        STANDARD(C_GetSlotList, numbers("present", {0, 0xFF}), output<CK_SLOT_ID>()),
        STANDARD(C_GetSlotInfo, slot(), pointer<CK_SLOT_INFO>()),
        STANDARD(C_GetTokenInfo, slot(), pointer<CK_TOKEN_INFO>()),
        STANDARD(C_GetMechanismList, slot(), output<CK_MECHANISM_TYPE>()),
        STANDARD(C_GetMechanismInfo, slot(), numbers("type", {CKM_RSA_PKCS, kAllOnes}),
                 pointer<CK_MECHANISM_INFO>()),
        STANDARD(C_InitToken, slot(), input(), pointer<CK_UTF8CHAR, 32>()),
        STANDARD(C_InitPIN, session(), input()),
        STANDARD(C_SetPIN, session(), input(), input()),
        STANDARD(C_OpenSession, slot(), numbers("flags", {kReadWrite, 0, kAllOnes}),
                 numbers("application", {0, 1}), numbers("notify", {0, 1}), number),
        STANDARD(C_CloseSession, session()),
        STANDARD(C_CloseAllSessions, slot()),
        STANDARD(C_GetSessionInfo, session(), pointer<CK_SESSION_INFO>()),
        STANDARD(C_GetOperationState, session(), output()),
        STANDARD(C_SetOperationState, session(), input(), object(), object()),
        STANDARD(C_Login, session(), numbers("user", {CKU_USER, kAllOnes}), input()),
        STANDARD(C_Logout, session()),
        STANDARD(C_CreateObject, session(), attributes(), number),
        STANDARD(C_CreateObject, session(),
                 attributes({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_TOKEN, true}}), number),
        STANDARD(C_CopyObject, session(), object(), attributes(), number),
        STANDARD(C_DestroyObject, session(), object()),
        STANDARD(C_GetObjectSize, session(), object(), number),
        STANDARD(C_GetAttributeValue, session(), object(), attributes()),
        STANDARD(C_SetAttributeValue, session(), object(), attributes()),
        STANDARD(C_FindObjectsInit, session(), attributes()),
        STANDARD(C_FindObjects, session(), array<CK_OBJECT_HANDLE>(), number),
        STANDARD(C_FindObjectsFinal, session()),
        STANDARD(C_EncryptInit, session(), mechanism(), object()),
        STANDARD(C_Encrypt, session(), input(), output()),
        STANDARD(C_EncryptUpdate, session(), input(), output()),
        STANDARD(C_EncryptFinal, session(), output()),
        STANDARD(C_DecryptInit, session(), mechanism(), object()),
        STANDARD(C_Decrypt, session(), input(), output()),
        STANDARD(C_DecryptUpdate, session(), input(), output()),
        STANDARD(C_DecryptFinal, session(), output()),
        STANDARD(C_DigestInit, session(), mechanism()),
        STANDARD(C_Digest, session(), input(), output()),
        STANDARD(C_DigestUpdate, session(), input()),
        STANDARD(C_DigestKey, session(), object()),
        STANDARD(C_DigestFinal, session(), output()),
        STANDARD(C_SignInit, session(), mechanism(), object()),
        STANDARD(C_Sign, session(), input(), output()),
        STANDARD(C_SignUpdate, session(), input()),
        STANDARD(C_SignFinal, session(), output()),
        STANDARD(C_SignRecoverInit, session(), mechanism(), object()),
        STANDARD(C_SignRecover, session(), input(), output()),
        STANDARD(C_VerifyInit, session(), mechanism(), object()),
        STANDARD(C_Verify, session(), input(), input()),
        STANDARD(C_VerifyUpdate, session(), input()),
        STANDARD(C_VerifyFinal, session(), input()),
        STANDARD(C_VerifyRecoverInit, session(), mechanism(), object()),
        STANDARD(C_VerifyRecover, session(), input(), output()),
        STANDARD(C_DigestEncryptUpdate, session(), input(), output()),
        STANDARD(C_DecryptDigestUpdate, session(), input(), output()),
        STANDARD(C_SignEncryptUpdate, session(), input(), output()),
        STANDARD(C_DecryptVerifyUpdate, session(), input(), output()),
        STANDARD(C_GenerateKey, session(), mechanism(), attributes(), number),
        STANDARD(C_GenerateKeyPair, session(), mechanism(), attributes(), attributes(), number,
                 number),
        STANDARD(C_WrapKey, session(), mechanism(), object(), object(), output()),
        STANDARD(C_UnwrapKey, session(), mechanism(), object(), input(), attributes(), number),
        STANDARD(C_DeriveKey, session(), mechanism(), object(), attributes(), number),
        STANDARD(C_SeedRandom, session(), input()),
        STANDARD(C_GenerateRandom, session(), array()),
        STANDARD(C_GetFunctionStatus, session()),
        STANDARD(C_CancelFunction, session()),
        STANDARD(C_WaitForSlotEvent, numbers("flags", {CKF_DONT_BLOCK, kAllOnes}), number,
                 pointer<CK_BYTE>()),
        VENDOR(C_NRV_GetSpecificParam, slot(),
               numbers("type", {NRV_PARAM_CRYPTOKI_VERSION, NRV_PARAM_LIBRARY_NAME, kAllOnes}),
               lengthFirst(output())),
        VENDOR(C_NRV_SetSpecificParam, slot(), numbers("type", {1, kAllOnes}),
               lengthFirst(input())),
        VENDOR(C_NRV_SetSpecificParam, session(), numbers("type", {NRV_PARAM_DEFAULT_CONTAINER}),
               lengthFirst(array())),
        VENDOR(C_NRV_SetSpecificParam, Kind{session().front()},
               numbers("type", {NRV_PARAM_REBUILD_CONTAINERS}), lengthFirst(array())),
        VENDOR(C_NRV_LockUnlock,
               numbers("flags", {NRV_PKCS_SIMPLE_UNLOCK, NRV_PKCS_UNLOCK, 0, 0x14, kAllOnes}),
               numbers("time-out", {0, kAllOnes})),
        VENDOR(C_SignEx, session(), input(), output(), output()),
        VENDOR(C_SignFinalEx, session(), input(), output(), output()),
        VENDOR(C_GetErrorMsg, numbers("code", {CKR_OK, CKR_PIN_LOCKED, kAllOnes}),
               pointer<char, NRV_ERROR_MSG_SIZE>()),
        VENDOR(C_AddPkcsLib, pointer<unsigned char>()),
        VENDOR(C_RemovePkcsLib, pointer<unsigned char>()),
    };
}

using Choices = std::vector<const Choice*>;

/// The sound call, then each odd choice alone. A refusal has records of its own, so each odd choice
/// also goes with a made-up slot or session.
std::vector<Choices> callsWith(const std::vector<Kind>& kinds)
{
    Choices sound;
    for (const Kind& kind : kinds) {
        sound.push_back(&kind.front());
    }
    std::vector<Choices> calls{sound};
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        for (const Choice& odd : std::span(kinds[index]).subspan(1)) {
            Choices call = sound;
            call[index] = &odd;
            calls.push_back(call);
            if (index != 0) {
                call.front() = &kinds.front().back();
                calls.push_back(call);
            }
        }
    }
    return calls;
}

std::string describe(const Choices& choices)
{
    std::string text;
    for (const Choice* choice : choices) {
        text.append(text.empty() ? "" : ", ").append(choice->name);
    }
    return text;
}

class OddArguments : public ModuleTest, public testing::WithParamInterface<EntryPoint> {
protected:
    /// Loads the module, makes the calls on a token of that version, and unloads it.
    std::vector<CK_RV> sweep(const std::vector<Choices>& calls, CK_VERSION tokenVersion)
    {
        m_reader.cryptokiVersion = tokenVersion;
        std::vector<CK_RV> answers;
        for (const Choices& choices : calls) {
            Scene scene = setScene();
            Words words;
            for (const Choice* choice : choices) {
                std::ranges::copy(choice->make(scene), std::back_inserter(words));
            }
            answers.push_back(GetParam().call(p11(), words));
        }
        finalize();
        unload();
        return answers;
    }

private:
    void finalize()
    {
        while (p11()->C_Finalize(nullptr) == CKR_OK) {
        }
    }

    /// Undoes the call before, and gives the token all that it needs to carry out a sound one.
    Scene setScene()
    {
        m_token.edit([&](TokenState& state) {
            state.readers.at(kRealSlot) = m_reader;
            state.objects.clear();
        });
        if (p11()->C_CloseAllSessions(1) != CKR_OK) {
            finalize();
            start();
        }
        const CK_SESSION_HANDLE session = openSession();
        const CK_OBJECT_HANDLE key = createObject(
            session, {{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_ID, "id"}, {CKA_VALUE, "a value"}});
        if (!GetParam().name.ends_with("Init")) {
            m_token.edit(openEverything);
        }
        return {.session = session, .key = key};
    }

    static void openEverything(TokenState& state)
    {
        using enum Operation;
        Session& session = state.sessions.begin()->second;
        session.search = {state.objects.begin()->first};
        for (const auto kind :
             {Encrypt, Decrypt, Digest, Sign, SignRecover, Verify, VerifyRecover}) {
            session.operations[kind] = {};
        }
    }

    ScriptedToken& m_token = addToken();
    Reader m_reader{"token1 reader"};
};

TEST_P(OddArguments, AreAnsweredAlikeWithTheTraceOffAndOn)
{
    // An old token has its templates rewritten.
    constexpr CK_VERSION kCurrent{2, 20};
    constexpr CK_VERSION kOld{2, 1};
    const std::vector<Choices> calls = callsWith(GetParam().kinds);
    std::vector<Choices> withTemplates;
    std::ranges::copy_if(calls, std::back_inserter(withTemplates), [](const Choices& choices) {
        return describe(choices).find("template") != std::string::npos;
    });

    const std::vector<CK_RV> answers = sweep(calls, kCurrent);
    const std::vector<CK_RV> oldAnswers = sweep(withTemplates, kOld);
    trace.enable();
    cardLog.enable();
    EXPECT_EQ(sweep(calls, kCurrent), answers);
    EXPECT_EQ(sweep(withTemplates, kOld), oldAnswers);
    EXPECT_NE(trace.text(), "");

    // Were the sound call refused for its handles, none of the others would have come far.
    EXPECT_THAT(answers.front(),
                testing::Not(testing::AnyOf(CKR_SLOT_ID_INVALID, CKR_SESSION_HANDLE_INVALID,
                                            CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID,
                                            CKR_OPERATION_NOT_INITIALIZED)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto madeUp = std::ranges::find_if(calls[i], &Choice::refusal);
        // Some calls look for a null pointer before they look at the handle.
        const bool hasNull = describe(calls[i]).find("null") != std::string::npos;
        if (madeUp != calls[i].end() && !(hasNull && answers[i] == CKR_ARGUMENTS_BAD)) {
            EXPECT_EQ(answers[i], (*madeUp)->refusal) << describe(calls[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, OddArguments, testing::ValuesIn(entryPoints()), [](const auto& test) {
    return test.param.name + '_' + std::to_string(test.index);
});

} // namespace
} // namespace torvik::test
