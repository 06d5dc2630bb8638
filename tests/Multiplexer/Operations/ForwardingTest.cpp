#include "Multiplexer/Operations/EntryPoints.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr CK_ULONG kNoHandle = ~0UL;

/// The calls go to the second of two libraries, with the trace on.
class Forwarding : public ModuleTest {
protected:
    static constexpr long kLibrary = 2;

    void begin()
    {
        trace.enable({Priority::Info, Priority::Error, Priority::Critical});
        start();
        foreignKey = createObject(openSession(1), {{CKA_CLASS, CKO_SECRET_KEY}});
        reopen();
        for (Handles& key : keys) {
            key.real = token.state().nextObject;
            key.ours = createObject(session.ours, {{CKA_CLASS, CKO_SECRET_KEY}});
        }
    }

    void reopen()
    {
        session.real = token.state().nextSession;
        session.ours = openSession(2);
    }

    /// Makes the call, which the token answers with `rv` after writing `length` bytes of output.
    void expectForwarded(const EntryPoint& point, SampleCall& call, CK_RV rv,
                         std::optional<CK_ULONG> length = {}, long exitLibrary = kLibrary)
    {
        token.on({point.name, 1}, [&, rv, length](const Call&) {
            if (length) {
                call.writeOutputs(*length);
            }
            return rv;
        });
        expectRecorded(point, call, rv, kLibrary, exitLibrary);
        EXPECT_EQ(token.lastCall(point.name).arguments, call.forwarded());
    }

    void expectRefused(const EntryPoint& point, const SampleCall& call, CK_RV rv, long library)
    {
        expectRecorded(point, call, rv, library, library);
        EXPECT_THAT(token.calls(), IsEmpty());
    }

    void expectRecorded(const EntryPoint& point, const SampleCall& call, CK_RV rv,
                        long entryLibrary, long exitLibrary)
    {
        forget();
        const LogRecord entry{
            .function = point.name, .libid = entryLibrary, .text = call.entryText()};
        EXPECT_EQ(call.run(p11()), rv);
        const LogRecord exit{.function = point.name,
                             .libid = exitLibrary,
                             .text = call.exitText(rv),
                             .rv = rv,
                             .timed = true};
        EXPECT_THAT(trace.records(), ElementsAre(entry, exit));
        EXPECT_THAT(trace.results(point.name), ElementsAre(rv));
        EXPECT_THAT(other.calls(), IsEmpty());
    }

    ScriptedToken& other = addToken();
    ScriptedToken& token = addToken();
    Handles session{};
    std::vector<Handles> keys{2};
    CK_OBJECT_HANDLE foreignKey{};
};

TEST_F(Forwarding, TheTokenGetsRealHandlesAndItsAnswerAndOutputsAreRecorded)
{
    begin();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        EXPECT_NE(p11().find(point.name), nullptr);
        SampleCall succeeding(point, session, keys);
        expectForwarded(point, succeeding, CKR_OK, 5);
        // Neither what the buffers held before nor what the token wrote before it failed.
        for (const auto written : {std::optional<CK_ULONG>{}, std::optional<CK_ULONG>{5}}) {
            SampleCall failing(point, session, keys);
            expectForwarded(point, failing, CKR_DEVICE_ERROR, written);
        }
    }
}

TEST_F(Forwarding, MissingAndShortOutputsAreForwardedAndNeverRead)
{
    begin();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        if (!point.withoutOutput.entry.empty()) {
            expectForwarded(point, SampleCall(point, session, keys).withoutOutput(), CKR_OK);
        }
        if (point.has(Parameter::Out) || point.has(Parameter::SecretOut)) {
            expectForwarded(point, SampleCall(point, session, keys).askingForLength(), CKR_OK, 5);
            for (const CK_ULONG needed : {kSampleCapacity + 1, CK_UNAVAILABLE_INFORMATION}) {
                SampleCall call(point, session, keys);
                expectForwarded(point, call, CKR_BUFFER_TOO_SMALL, needed);
            }
        }
    }
}

TEST_F(Forwarding, ASessionThatTheTokenHasLostIsForgotten)
{
    begin();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        reopen();
        SampleCall call(point, session, keys);
        expectForwarded(point, call, CKR_SESSION_HANDLE_INVALID, {}, -1);
        expectRefused(point, {point, {session.ours, kNoHandle}, keys}, CKR_SESSION_HANDLE_INVALID,
                      -1);
    }
}

TEST_F(Forwarding, BadHandlesNeverReachAToken)
{
    begin();
    const Handles badKey{256, kNoHandle};
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        expectRefused(point, {point, {session.ours | 0x100, kNoHandle}, {badKey, badKey}},
                      CKR_SESSION_HANDLE_INVALID, -1);
        for (long i = 0; i < std::ranges::count(point.parameters, Parameter::Key); ++i) {
            std::vector<Handles> given = keys;
            Handles& key = given.at(static_cast<std::size_t>(i));
            for (const CK_OBJECT_HANDLE bad : {badKey.ours, foreignKey}) {
                key = {bad, kNoHandle};
                expectRefused(point, {point, session, given}, CKR_OBJECT_HANDLE_INVALID, kLibrary);
            }
            // A free entry of the table is for the token to refuse.
            key = {255, 0};
            SampleCall call(point, session, given);
            expectForwarded(point, call, CKR_KEY_HANDLE_INVALID);
        }
    }
}

TEST_F(Forwarding, AMissingExportIsAGeneralErrorWhateverTheKey)
{
    for (const EntryPoint& point : entryPoints()) {
        token.leaveOut(point.name);
    }
    begin();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        expectRefused(point, {point, session, {{256, kNoHandle}, keys[1]}}, CKR_GENERAL_ERROR,
                      kLibrary);
    }
}

TEST_F(Forwarding, AnExceptionOfTheTokenBecomesAFailure)
{
    begin();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        forget();
        token.throwAt(point.name);
        EXPECT_EQ(SampleCall(point, session, keys).run(p11()), CKR_FUNCTION_FAILED);
        const LogRecord failure{
            .function = point.name, .libid = kLibrary, .text = point.failure, .timed = true};
        EXPECT_THAT(trace.records(), ElementsAre(testing::_, failure));
        EXPECT_THAT(trace.results(point.name), ElementsAre(CKR_FUNCTION_FAILED));
    }
}

TEST_F(Forwarding, OnlyCallsThatTakeNoLockLoadTheLibraries)
{
    trace.enable();
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        const SampleCall call(point, {1, 1}, keys);
        EXPECT_EQ(call.run(p11()), CKR_CRYPTOKI_NOT_INITIALIZED);
        ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
        forget();
        const bool loads = point.role != Role::Opens && point.role != Role::Borrows;
        EXPECT_EQ(call.run(p11()),
                  loads ? CKR_SESSION_HANDLE_INVALID : CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(token.isLoaded(), loads);
        EXPECT_EQ(trace.records(point.name).back().text == "Cryptoky not initialized !", !loads);
        ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(Forwarding, EachVendorSignatureHasItsOwnFormForAMissingLength)
{
    begin();
    CK_BYTE signature[] = {'s', 'i', 'g'};
    CK_ULONG length = sizeof signature;
    const auto recordsOf = [&](CK_ULONG* cardLength, CK_ULONG* terminalLength) {
        forget();
        p11().C_SignEx(session.ours, nullptr, 0, signature, cardLength, signature, terminalLength);
        return normalised(trace.records());
    };
    token.fail("C_SignEx", CKR_OK);

    const std::vector<LogRecord> noCard = recordsOf(nullptr, &length);
    EXPECT_THAT(noCard.at(0).text, HasSubstr("   pulCardSignLen          = (nil) (0)\n"));
    EXPECT_EQ(noCard.at(1).text, "<--\n   pulCardSignLen  = NULL_PTR\n"
                                 "   pTermSign               = PTR (ASCII: sig),\n"
                                 "   pulTermSignLen          = PTR (3)\n");
    EXPECT_EQ(recordsOf(&length, nullptr).at(1).text,
              "<--\n   pCardSign               = PTR (ASCII: sig),\n"
              "   pulCardSignLen          = PTR (3)\n"
              "   pulTermSignLen  = NULL_PTR\n");
}

TEST_F(Forwarding, AFailedEncryptionInPlaceDoesNotShowTheCleartextAsItsOutput)
{
    begin();
    token.fail(kAnyCall, CKR_DEVICE_ERROR);
    Bytes buffer = bytesOf("....confidential....");
    for (const auto encrypt : {p11()->C_Encrypt, p11()->C_EncryptUpdate,
                               p11()->C_DigestEncryptUpdate, p11()->C_SignEncryptUpdate}) {
        for (const CK_SESSION_HANDLE handle : {session.ours, CK_INVALID_HANDLE}) {
            for (const std::size_t outputStart : {0U, 4U, 6U}) {
                CK_ULONG length = buffer.size() - outputStart;
                EXPECT_NE(encrypt(handle, &buffer[4], 12, &buffer[outputStart], &length), CKR_OK);
            }
        }
    }
    EXPECT_THAT(trace.text(), HasSubstr("pEncryptedData               = "));
    EXPECT_THAT(trace.text(), Not(HasSubstr("dential")));
}

} // namespace
} // namespace torvik::test
