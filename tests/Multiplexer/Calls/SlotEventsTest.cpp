/*
 * Tests waiting for slot events, polled and blocking, with two scripted libraries. A wait proceeds
 * in passes that ask one library after the other with CKF_DONT_BLOCK, even if the caller wants to
 * block, and the slot event semaphore is held during a pass. For a blocking wait the tests use a
 * second thread and bring it to a known point through a gate, a count of calls or the number of
 * waiters on a semaphore before they act. Events are made by plugging and pulling tokens once the
 * module has started.
 */
#include "support/ModuleTest.h"

#include <future>

#include <pthread.h>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kWait = "C_WaitForSlotEvent";

/// An answer with the slot that came with it.
using Outcome = std::pair<CK_RV, CK_SLOT_ID>;

class SlotEvents : public ModuleTest {
protected:
    Outcome wait(CK_FLAGS flags)
    {
        // Stays 0 unless the module writes a slot. Where no event is expected, the tests compare
        // the answer alone.
        CK_SLOT_ID slot = 0;
        const CK_RV rv = p11()->C_WaitForSlotEvent(flags, &slot, nullptr);
        return {rv, slot};
    }

    std::future<Outcome> waitOnThread()
    {
        // The launch policy forces a real thread. The destructor of such a future waits for it, so
        // a wait that nothing ends would hang the test.
        return std::async(std::launch::async, [this] { return wait(0); });
    }

    bool awaitPasses(std::size_t count) const
    {
        // The second library comes last in a pass, so its calls count the passes that got through
        // to it.
        return eventually([&] { return second.calls(kWait).size() >= count; });
    }

    /// Each record as its priority, library and answer.
    std::vector<std::tuple<Priority, long, std::optional<CK_RV>>> outline() const
    {
        std::vector<std::tuple<Priority, long, std::optional<CK_RV>>> lines;
        for (const LogRecord& record : trace.records(kWait)) {
            lines.emplace_back(record.priority, record.libid, record.rv);
        }
        return lines;
    }

    std::string textOf(std::size_t record) const
    {
        return normalised(trace.records(kWait).at(record).text);
    }

    // The order makes `first` library 1 with virtual slot 1 and `second` library 2 with slot 2. It
    // is also the order in which a pass asks them.
    ScriptedToken& first = addToken();
    ScriptedToken& second = addToken();
};

// Has exactly the tuple type that outline() yields, with an empty answer, so that the two can be
// compared.
auto entry(Priority priority, long library)
{
    return std::tuple(priority, library, std::optional<CK_RV>());
}

auto answer(Priority priority, long library, CK_RV rv)
{
    return std::tuple(priority, library, std::optional(rv));
}

TEST_F(SlotEvents, AnEventNamesItsVirtualSlotAndTakesOneEventFromEveryOtherLibrary)
{
    start();
    CK_SLOT_ID nextSlot = 3;
    for (const CK_FLAGS flags : {CKF_DONT_BLOCK, 0UL}) {
        SCOPED_TRACE(flags);
        second.plugToken();
        EXPECT_EQ(wait(flags), Outcome(CKR_OK, 2));

        // One event is now pending in the first library and two in the second. The next wait
        // reports slot 1 and also takes one event from the second library, the wait after it
        // reports the one left there, and then nothing remains.
        first.plugToken();
        second.pullToken();
        second.plugToken();
        EXPECT_EQ(wait(flags), Outcome(CKR_OK, 1));
        EXPECT_EQ(wait(flags), Outcome(CKR_OK, 2));
        EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_NO_EVENT);

        // Adding `flags`, which is 1 and then 0, gives each round a reader number of its own. The
        // new readers become the virtual slots 3 and 4.
        second.plugReader(0x7654'3210 + flags, Reader("new reader " + std::to_string(flags)));
        EXPECT_EQ(wait(flags), Outcome(CKR_OK, nextSlot++));
    }
    for (const Call& call : second.calls(kWait)) {
        EXPECT_TRUE(call.hasArguments(CKF_DONT_BLOCK, call.argument(1), nullptr));
    }
}

TEST_F(SlotEvents, AFailingLibraryIsPassedOverUntilAllFail)
{
    start();
    // Given without a call number, so the library goes on throwing in every pass.
    first.throwAt(kWait);
    EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_NO_EVENT);
    auto waiting = waitOnThread();
    // Three passes show that the exception ends neither the pass nor the wait.
    EXPECT_TRUE(awaitPasses(3));
    second.pullToken();
    EXPECT_EQ(waiting.get(), Outcome(CKR_OK, 2));

    second.fail(kWait, CKR_DEVICE_ERROR);
    // With no library left to wait for, polling passes on the library's error, while a blocking
    // wait gives up with CKR_GENERAL_ERROR.
    EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_DEVICE_ERROR);
    EXPECT_EQ(wait(0).first, CKR_GENERAL_ERROR);
}

TEST_F(SlotEvents, WithoutAnyLibraryToAskBothKindsFail)
{
    first.leaveOut(kWait);
    second.leaveOut(kWait);
    start();
    EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_GENERAL_ERROR);
    EXPECT_EQ(wait(0).first, CKR_GENERAL_ERROR);
}

TEST_F(SlotEvents, RefusalsAskNoLibraryAndLoseNoEvent)
{
    EXPECT_EQ(wait(0).first, CKR_CRYPTOKI_NOT_INITIALIZED);
    start();
    // Puts an event in the queue that a careless call could swallow. As the library isn't asked at
    // all, the event is still there at the end.
    first.pullToken();
    EXPECT_EQ(p11()->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    for (const Semaphore& semaphore : {kSlotEventSemaphore, kTrackerSemaphore}) {
        semaphore.remove();
        EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_GENERAL_ERROR) << semaphore.name;
        EXPECT_EQ(wait(0).first, CKR_GENERAL_ERROR) << semaphore.name;
    }
    EXPECT_THAT(first.calls(), IsEmpty());
}

TEST_F(SlotEvents, PollingWithoutEventsIsTracedAsNotesFromTheSecondCallOn)
{
    using enum Priority;
    // The missing export is reported at Info in every round, even when the records around it have
    // dropped to Debug.
    first.leaveOut(kWait);
    trace.enable();
    start();
    for (const Priority usual : {Info, Debug}) {
        forget();
        EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_NO_EVENT);
        EXPECT_THAT(outline(),
                    ElementsAre(entry(usual, -1), entry(usual, 1),
                                answer(Info, 1, CKR_GENERAL_ERROR), entry(usual, 2),
                                answer(usual, 2, CKR_NO_EVENT), answer(usual, -1, CKR_NO_EVENT)));
    }

    forget();
    second.pullToken();
    EXPECT_EQ(wait(CKF_DONT_BLOCK).first, CKR_OK);
    const std::string flags = "\n   flags            = CKF_DONT_BLOCK,\n   pSlot            = PTR";
    EXPECT_EQ(textOf(0), "-->" + flags + ",\n   pReserved        = (nil)\n   ");
    EXPECT_EQ(textOf(3), "-->" + flags + ",\n   pReserved        = 0x00000000 \n   ");
    EXPECT_EQ(textOf(4), "<--" + flags + " (70)\n   ");
    // The third poll began as a Debug one, but it brings an event, so its final record is at Info
    // again and carries the number of the call.
    EXPECT_EQ(textOf(5), "Call#3\n<--" + flags + " (2)\n");
    EXPECT_EQ(outline().back(), answer(Info, -1, CKR_OK));
    EXPECT_THAT(trace.results(), IsEmpty());

    wait(CKF_DONT_BLOCK);
    // A poll leaves six records here, 0 to 5, so number 6 is the first of the new call. The event
    // has reset the count and the entry is back at Info.
    EXPECT_EQ(outline().at(6), entry(Info, -1));
}

TEST_F(SlotEvents, ABlockingWaitTracesOnlyItsFirstPassAndItsEventInFull)
{
    using enum Priority;
    trace.enable();
    start();
    // Makes the event arrive during the second pass. Returning nullopt lets the library then
    // answer as usual and find it.
    second.on({kWait, 2}, [&](const Call&) {
        second.pullToken();
        return std::nullopt;
    });
    EXPECT_EQ(wait(0), Outcome(CKR_OK, 2));
    // The first pass is traced at Info and the second at Debug, apart from the two answers that
    // deliver the event.
    EXPECT_THAT(outline(),
                ElementsAre(entry(Info, -1), entry(Info, 1), answer(Info, 1, CKR_NO_EVENT),
                            entry(Info, 2), answer(Info, 2, CKR_NO_EVENT), entry(Debug, 1),
                            answer(Debug, 1, CKR_NO_EVENT), entry(Debug, 2),
                            answer(Info, 2, CKR_OK), answer(Info, -1, CKR_OK)));
    const std::string flags =
        "\n   flags            = 0 (BLOCK), (internal call with CKF_DONT_BLOCK)\n   pSlot            = PTR";
    EXPECT_EQ(textOf(7), "-->" + flags + ",\n   pReserved        = 0x00000000\n");
    EXPECT_EQ(textOf(8), "<--" + flags + " (70)\n");
    EXPECT_EQ(textOf(9), "<--\n   flags            = 0 (BLOCK),\n   pSlot            = PTR (2)\n");
}

TEST_F(SlotEvents, OtherCallsGoOnEvenInTheMiddleOfAPass)
{
    start();
    // Holds the pass inside the first library. Opening and closing a session must still work
    // there, though the slot event semaphore is taken.
    const Gate& inPass = first.block(kWait);
    auto waiting = waitOnThread();
    EXPECT_TRUE(inPass.reached());
    EXPECT_EQ(kSlotEventSemaphore.value(), 0);
    EXPECT_EQ(p11()->C_CloseSession(openSession(2)), CKR_OK);
    // Done before the gate opens, so the event is ready when this pass comes to the second
    // library.
    second.pullToken();
    inPass.open();
    EXPECT_EQ(waiting.get(), Outcome(CKR_OK, 2));
}

TEST_F(SlotEvents, FinalizeStopsEveryWaitBeforeItTouchesALibrary)
{
    trace.enable();
    start();
    const auto& mayGoOn = *p11().symbol<std::atomic<bool>>("g_bContinueWaitSlotEvent");
    const Gate& inPass = first.block(kWait);
    std::array waits{waitOnThread(), waitOnThread(), waitOnThread()};
    EXPECT_TRUE(inPass.reached());
    // One wait is inside the library and the other two queue for the semaphore, so finalizing has
    // to stop waits in both situations.
    EXPECT_TRUE(kSlotEventSemaphore.awaitWaiters(2));
    // A pending event that none of the waits may deliver any more.
    second.pullToken();

    auto finalizing = std::async(std::launch::async, p11()->C_Finalize, nullptr);
    // The flag has to fall before the gate opens. Otherwise the pass could go on to the second
    // library and report its event.
    EXPECT_TRUE(eventually([&] { return !mayGoOn; }));
    inPass.open();
    EXPECT_EQ(finalizing.get(), CKR_OK);
    for (auto& waiting : waits) {
        EXPECT_EQ(waiting.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    EXPECT_THAT(first.callNames(), ElementsAre(kWait, "C_Finalize"));
    EXPECT_THAT(second.callNames(), ElementsAre("C_Finalize"));

    const std::vector<LogRecord> records = trace.records();
    const auto isStopped = [](const LogRecord& record) {
        return record.text.ends_with(
            "\n! Blocking call to C_WaitForSlotEvent terminating because of a call to C_Finalize !\n");
    };
    const auto libraryFinalized = std::ranges::find_if(records, [](const LogRecord& record) {
        return record.function == "C_Finalize" && record.libid == 1;
    });
    // All three waits must have written their closing note before the first library is finalized.
    EXPECT_EQ(std::count_if(records.begin(), libraryFinalized, isStopped), 3);

    start();
    first.pullToken();
    // Initialising again has to raise the flag, or this wait would be stopped at once.
    EXPECT_EQ(wait(0), Outcome(CKR_OK, 1));
}

TEST_F(SlotEvents, AWaitThatBeginsJustAheadOfFinalizeIsStoppedToo)
{
    start();
    // By holding the tracker semaphore the test lines up the wait first and C_Finalize behind it.
    // Checking for one and then two waiters fixes that order without relying on time.
    kTrackerSemaphore.take();
    auto waiting = waitOnThread();
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters(1));
    auto finalizing = std::async(std::launch::async, p11()->C_Finalize, nullptr);
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters(2));
    kTrackerSemaphore.give();
    EXPECT_EQ(finalizing.get(), CKR_OK);
    EXPECT_EQ(waiting.get().first, CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(SlotEvents, AWaitOutlivesTheDroppingOfALibrary)
{
    start();
    auto waiting = waitOnThread();
    // The wait must have asked both libraries once before one of them is dropped under it.
    EXPECT_TRUE(awaitPasses(1));
    // The failure makes the module unload the first library during C_GetInfo, while the wait
    // carries on with the second.
    first.fail("C_GetInfo", CKR_DEVICE_ERROR);
    CK_INFO info{};
    EXPECT_EQ(p11()->C_GetInfo(&info), CKR_OK);
    EXPECT_FALSE(first.isLoaded());
    second.pullToken();
    EXPECT_EQ(waiting.get(), Outcome(CKR_OK, 2));
}

TEST_F(SlotEvents, ACancelledWaitLeavesNothingHeld)
{
    start();
    const Gate& inPass = first.block(kWait);
    const auto run = [](void* function) -> void* {
        // Static, so the address given to the module stays valid even if the thread ends in the
        // middle of the call.
        static CK_SLOT_ID slot;
        reinterpret_cast<CK_C_WaitForSlotEvent>(function)(0, &slot, nullptr);
        return nullptr;
    };
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, run, p11().find(kWait)), 0);
    EXPECT_TRUE(inPass.reached());
    // Only a request, made while the thread is inside the library. The pass must first be
    // completed, which the single call to the second library confirms below.
    pthread_cancel(thread);
    inPass.open();
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED); // NOLINT(performance-no-int-to-ptr): the system's macro
    EXPECT_EQ(second.calls(kWait).size(), 1U) << "the pass was cut short";
    // Would fail or hang if the cancelled thread had kept a semaphore or still counted as waiting.
    EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace torvik::test
