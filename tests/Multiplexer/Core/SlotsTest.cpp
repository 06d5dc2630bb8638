#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class Slots : public ModuleTest {
protected:
    /// Another library that sees the first one's reader, with a token of that label in it.
    ScriptedToken& addTwin(CK_SLOT_ID realSlot, std::string_view label)
    {
        ScriptedToken& twin = addToken();
        twin.pullReader();
        twin.plugReader(realSlot, Reader("token1 reader", label));
        return twin;
    }

    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot = 1)
    {
        CK_TOKEN_INFO info;
        requireOk(p11()->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        return info;
    }

    std::string label(CK_SLOT_ID slot = 1)
    {
        const CK_TOKEN_INFO info = tokenInfo(slot);
        const std::string padded(std::begin(info.label), std::end(info.label));
        return padded.substr(0, padded.find(' '));
    }

    ScriptedToken& token = addToken();
};

TEST_F(Slots, ReadersWithTheSameDescriptionAndKindAreOneSlot)
{
    ScriptedToken& other = addTwin(5, "twin");
    other.editReader([](Reader& reader) { reader.slotInfo.manufacturerID[0] = '?'; }, 5);
    const std::function<void(CK_SLOT_INFO&)> differences[] = {
        [](CK_SLOT_INFO& info) { info.flags ^= CKF_HW_SLOT; },
        [](CK_SLOT_INFO& info) { info.flags ^= CKF_REMOVABLE_DEVICE; },
        [](CK_SLOT_INFO& info) { info.slotDescription[63] = '\0'; },
    };
    CK_SLOT_ID realSlot = 0x7FFF0000;
    for (const auto& difference : differences) {
        Reader reader("token1 reader", "other" + std::to_string(++realSlot % 16));
        difference(reader.slotInfo);
        other.plugReader(realSlot, reader);
    }
    start();
    EXPECT_THAT(slots(), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT((std::array{label(1), label(2), label(3), label(4)}),
                ElementsAre("token1", "other1", "other2", "other3"));
}

TEST_F(Slots, AReaderGetsItsOldIdBack)
{
    token.plugReader(71, Reader("second reader", "second"));
    start();
    token.pullReader(kRealSlot);
    token.plugReader(72, Reader("third reader", "third"));
    EXPECT_THAT(slots(), ElementsAre(2, 3));

    token.plugReader(99, Reader("token1 reader", "moved"));
    token.plugReader(71, Reader("second reader, renamed", "renamed"));
    EXPECT_THAT(slots(), ElementsAre(1, 2, 3));
    EXPECT_EQ(label(1), "moved");
    EXPECT_EQ(label(2), "renamed");
}

TEST_F(Slots, TheMemberWhoseTokenAnswersServesForAsLongAsItDoes)
{
    ScriptedToken& twin = addTwin(5, "twin");
    token.fail("C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED);
    start();
    EXPECT_EQ(label(), "twin");
    token.clearScript();
    EXPECT_EQ(label(), "twin");

    twin.pullToken(5);
    EXPECT_EQ(label(), "token1");
    twin.plugToken(5);
    EXPECT_EQ(label(), "token1");

    // With no token anywhere, the first member gives the answer.
    token.pullToken();
    twin.fail("C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED);
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11()->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_THAT(slots(CK_TRUE), IsEmpty());
}

TEST_F(Slots, AFifthMemberIsLeftOut)
{
    token.pullToken();
    for (const CK_SLOT_ID realSlot : {71U, 72U, 73U}) {
        token.plugReader(realSlot, Reader("token1 reader"));
        token.pullToken(realSlot);
    }
    addTwin(5, "fifth").plugReader(6, Reader("next reader", "next"));
    start();
    EXPECT_THAT(slots(), ElementsAre(1, 2));
    EXPECT_THAT(slots(CK_TRUE), ElementsAre(2));
    EXPECT_EQ(label(2), "next");
}

TEST_F(Slots, TheListFollowsTheSizeProtocol)
{
    addToken().pullToken();
    addToken();
    start();
    EXPECT_THAT(slots(CK_TRUE), ElementsAre(1, 3));
    EXPECT_THAT(slots(2), ElementsAre(1, 2, 3));
    const Call asked = token.lastCall("C_GetSlotList");
    EXPECT_EQ(asked.argument(0), CK_FALSE);

    std::array<CK_SLOT_ID, 3> list{};
    CK_ULONG count = 0;
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count--, 3U);
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3U);
    EXPECT_THAT(list, ElementsAre(1, 2, 0));

    forget();
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, list.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_THAT(token.calls(), IsEmpty());
}

TEST_F(Slots, AFailedRebuildLeavesTheTableAsItWas)
{
    ScriptedToken& second = addToken();
    ScriptedToken& third = addToken();
    start();
    second.fail("C_GetSlotList", CKR_DEVICE_ERROR);
    CK_ULONG count = 9;
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_DEVICE_ERROR);
    EXPECT_EQ(count, 0U);
    EXPECT_THAT(third.calls(), IsEmpty());
    EXPECT_EQ(label(3), "token3");

    second.throwAt("C_GetSlotList");
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_FUNCTION_FAILED);

    second.clearScript();
    second.fail("C_GetSlotInfo", CKR_DEVICE_ERROR);
    EXPECT_THAT(slots(), ElementsAre(1, 3));

    ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    second.leaveOut("C_GetSlotList");
    ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_GENERAL_ERROR);
}

TEST_F(Slots, NoMoreThan255AreOffered)
{
    token.edit([](TokenState& state) {
        for (CK_SLOT_ID realSlot = 1001; state.readers.size() < 256; ++realSlot) {
            state.readers.emplace(realSlot, Reader(std::to_string(realSlot), "one-of-many"));
        }
    });
    addToken();
    start();
    EXPECT_THAT(slots(), SizeIs(255));
    EXPECT_EQ(label(255), "one-of-many");
    CK_SLOT_INFO info;
    EXPECT_EQ(p11()->C_GetSlotInfo(256, &info), CKR_SLOT_ID_INVALID);

    // A library may claim more slots than the buffer that it was given holds.
    token.on("C_GetSlotList", [&](const Call& call) {
        token.answer(call);
        *call.argument<CK_ULONG*>(2) = ~0UL;
        return CKR_OK;
    });
    EXPECT_THAT(slots(), SizeIs(255));
}

TEST_F(Slots, TokensOlderThan210CountAsInitialized)
{
    const struct {
        std::optional<CK_VERSION> ofToken; ///< Without it the library has no vendor call.
        CK_VERSION ofLibrary;
        CK_VERSION ofCryptoki;
        bool old;
    } cases[] = {
        {{{2, 9}}, {4, 2}, {2, 20}, true},  {{{1, 20}}, {4, 2}, {2, 20}, true},
        {{{2, 10}}, {1, 0}, {2, 1}, false}, {{{3, 0}}, {1, 0}, {2, 1}, false},
        {{}, {2, 6}, {2, 40}, false},       {{}, {2, 10}, {2, 1}, false},
        {{}, {2, 6}, {2, 1}, true},
    };
    for (const auto& versions : cases) {
        set("RouterLibs", "");
        ScriptedToken& blank = addToken();
        blank.edit([&](TokenState& state) {
            state.info.libraryVersion = versions.ofLibrary;
            state.info.cryptokiVersion = versions.ofCryptoki;
            state.readers.at(kRealSlot).cryptokiVersion = versions.ofToken.value_or(CK_VERSION{});
            state.readers.at(kRealSlot).tokenInfo.flags = CKF_RNG;
        });
        if (!versions.ofToken) {
            blank.leaveOut("C_NRV_GetSpecificParam");
        }
        start();
        EXPECT_EQ(tokenInfo().flags, CKF_RNG | (versions.old ? CKF_TOKEN_INITIALIZED : 0))
            << &versions - cases;
        ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(Slots, TheTokenVersionIsAskedUntilThereIsAnAnswer)
{
    token.editReader([](Reader& reader) {
        reader.cryptokiVersion = {0, 0};
        reader.tokenInfo.flags = 0;
    });
    start();
    tokenInfo();
    token.fail({"C_NRV_GetSpecificParam", 1}, CKR_FUNCTION_NOT_SUPPORTED);
    token.editReader([](Reader& reader) { reader.cryptokiVersion = {2, 20}; });
    tokenInfo();
    slots();
    EXPECT_EQ(tokenInfo().flags, CKF_TOKEN_INITIALIZED) << "a refusal stands for 2.1";
    EXPECT_THAT(token.calls("C_NRV_GetSpecificParam"), SizeIs(2));
}

TEST_F(Slots, SoftHsmsBlankTokenIsNotTakenForAnOldOne)
{
    addSoftHsm();
    start();
    ASSERT_THAT(slots(CK_TRUE), ElementsAre(1, 2, 3));
    EXPECT_NE(tokenInfo(2).flags & CKF_TOKEN_INITIALIZED, 0U);
    EXPECT_EQ(tokenInfo(3).flags & CKF_TOKEN_INITIALIZED, 0U);
}

TEST_F(Slots, SessionLimitsAreCappedAt256)
{
    start();
    const std::pair<CK_ULONG, CK_ULONG> cases[] = {
        {CK_EFFECTIVELY_INFINITE, 0}, {16, 16}, {257, 256}, {CK_UNAVAILABLE_INFORMATION, 256}};
    for (const auto& limit : cases) {
        token.editReader([&](Reader& reader) {
            reader.tokenInfo.ulMaxSessionCount = reader.tokenInfo.ulMaxRwSessionCount = limit.first;
        });
        EXPECT_EQ(tokenInfo().ulMaxSessionCount, limit.second);
        EXPECT_EQ(tokenInfo().ulMaxRwSessionCount, limit.second);
    }
}

TEST_F(Slots, InformationIsClearedBeforeAnyCheck)
{
    EXPECT_EQ(p11()->C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    start();
    EXPECT_EQ(p11()->C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);

    CK_SLOT_INFO ofSlot = Reader("stale").slotInfo;
    CK_TOKEN_INFO ofToken = Reader("stale").tokenInfo;
    EXPECT_EQ(p11()->C_GetSlotInfo(0, &ofSlot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11()->C_GetTokenInfo(0, &ofToken), CKR_SLOT_ID_INVALID);
    EXPECT_THAT(ofSlot.slotDescription, testing::Each(0));
    EXPECT_THAT(ofToken.label, testing::Each(0));
}

/// A call on a slot. It leaves the arguments that follow the slot ID in `rest`.
struct SlotCall {
    const char* name;
    CK_RV withoutExport;
    const char* failure;
    std::function<CK_RV(CK_FUNCTION_LIST&, CK_SLOT_ID, std::vector<CK_ULONG>& rest)> make;
};

template <class Function, class... Arguments>
auto calling(Function CK_FUNCTION_LIST::*entry, Arguments... arguments)
{
    return [=](CK_FUNCTION_LIST& list, CK_SLOT_ID slot, std::vector<CK_ULONG>& rest) {
        rest = {raw(arguments)...};
        return (list.*entry)(slot, arguments...);
    };
}

TEST_F(Slots, EachCallIsForwardedOrRefusedInItsOwnWay)
{
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO info;
    CK_MECHANISM_INFO mechanismInfo;
    CK_MECHANISM_TYPE mechanisms[4];
    CK_ULONG count = std::size(mechanisms);
    Bytes pin = bytesOf(kSoPin);
    Bytes newLabel(32, 'x');
    using List = CK_FUNCTION_LIST;
    const SlotCall calls[] = {
        {"C_GetSlotInfo", CKR_SLOT_ID_INVALID, "### Internal_C_GetSlotInfo FAILED\n",
         calling(&List::C_GetSlotInfo, &slotInfo)},
        {"C_GetTokenInfo", CKR_GENERAL_ERROR, "### C_GetTokenInfo FAILED\n",
         calling(&List::C_GetTokenInfo, &info)},
        {"C_GetMechanismList", CKR_GENERAL_ERROR, "###  C_GetMechanismList FAILED\n",
         calling(&List::C_GetMechanismList, &mechanisms[0], &count)},
        {"C_GetMechanismInfo", CKR_GENERAL_ERROR, "###  C_GetMechanismInfo FAILED\n",
         calling(&List::C_GetMechanismInfo, CKM_SHA256, &mechanismInfo)},
        {"C_InitToken", CKR_SLOT_ID_INVALID, "###  C_InitToken FAILED\n",
         calling(&List::C_InitToken, pin.data(), pin.size(), newLabel.data())},
    };
    trace.enable();
    token.pullReader();
    for (const SlotCall& call : calls) {
        SCOPED_TRACE(call.name);
        std::vector<CK_ULONG> arguments;
        const auto make = [&](CK_SLOT_ID slot) {
            return call.make(*p11().operator->(), slot, arguments);
        };
        set("RouterLibs", token.path());
        ScriptedToken& library = addToken();
        start();

        for (const CK_SLOT_ID slot : {0UL, 2UL, 256UL, 257UL, 1UL << 32 | 1, ~0UL}) {
            EXPECT_EQ(make(slot), CKR_SLOT_ID_INVALID) << slot;
        }
        EXPECT_THAT(library.calls(), IsEmpty());

        EXPECT_EQ(make(1), CKR_OK);
        arguments.insert(arguments.begin(), kRealSlot);
        EXPECT_EQ(library.lastCall(call.name).arguments, arguments);
        library.fail(call.name, CKR_DEVICE_REMOVED);
        EXPECT_EQ(make(1), CKR_DEVICE_REMOVED);
        library.throwAt(call.name);
        EXPECT_EQ(make(1), CKR_FUNCTION_FAILED);
        EXPECT_THAT(trace.records(),
                    testing::Contains(LogRecord{
                        .function = call.name, .libid = 2, .text = call.failure, .timed = true}));

        ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
        library.clearScript();
        library.leaveOut(call.name);
        start();
        EXPECT_EQ(make(1), call.withoutExport);
        ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    }
}

} // namespace
} // namespace torvik::test
