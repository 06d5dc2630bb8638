// The call trace as it lands in its file, from the first line to the last.

#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

constexpr const char* kNoOutput = "<--\n   NO OUTPUT\n   ";

constexpr const char* kDebug = "DEBUG   ";
constexpr const char* kInfo = "INFO    ";
constexpr const char* kError = "ERROR   ";
constexpr const char* kCritical = "CRITICAL";

// A return code as the trace prints it: eight hexadecimal digits without the 0x, which record()
// and result() add, and the sentence that goes with it.
struct Code {
    std::string digits;
    std::string text;
};

const Code kOk{"00000000", "CKR_OK - Function has completed successfully."};
const Code kArgumentsBad{
    "00000007",
    "CKR_ARGUMENTS_BAD - The arguments supplied to the Cryptoki function were not appropriate."};
const Code kSessionInvalid{"000000B3", "CKR_SESSION_HANDLE_INVALID - Session handle is invalid."};
const Code kNotInitialized{
    "00000190", "CKR_CRYPTOKI_NOT_INITIALIZED - Cryptoki library has not been initialized."};

// Quotes a fixed-width field after filling it with blanks: "0001" with size 16 gets twelve of
// them. The text must not be longer than the size, because the unsigned subtraction would wrap and
// std::string would throw.
std::string padded(const std::string& text, std::size_t size)
{
    return "'" + text + std::string(size - text.size(), ' ') + "'\n";
}

std::string infoDump(const std::string& maker, const std::string& description, const char* version)
{
    return "   {\n      cryptokiVersion    =  02.20\n      manufacturedID     = " +
           padded(maker, 32) +
           "      flags              =  0\n      libraryDescription = " + padded(description, 32) +
           "      libraryVersion     =  " + version + "\n   }";
}

/// Writes down what the trace must hold, in the form that `normalised` gives it.
class Script {
public:
    const std::string& text() const { return m_text; }

    // Appends one record, so the tests must call in the order of the trace. An empty function name
    // is valid and gives [FILE@LINE(())], as the loading and unloading banners have it.
    void line(const char* level, const std::string& function, const std::string& message)
    {
        m_text += std::string(level) + ": [FILE@LINE(" + function + "())] [PID=-1 ThID=-1 SID=-1]" +
                  message + "\n";
    }

    // Lines about the logger itself carry neither a place in the source nor process and thread
    // numbers, so they bypass line().
    void logger(const std::string& event)
    {
        m_text += "INFO    : Logger 'TorvikPkcs11Multiplexer' is " + event + "\n";
    }

    // One argument dump. Without a code it is an entry or a note; with kOk it closes with ")
    // rv=0x00000000 (CKR_OK - ...)". The two timing lines depend on commandRuns, so the flag must
    // be right before the call.
    void record(const char* level, const std::string& function, int libid, const std::string& text,
                const Code* code = nullptr)
    {
        line(level, function,
             "\n---- BEGIN ----------------------\n[" + function +
                 "@]   (libid=" + std::to_string(libid) + ")\n(\n" + text + "\n)" +
                 (code != nullptr ? "   rv=0x" + code->digits + " (" + code->text + ")" : "") +
                 "\n" +
                 (commandRuns ? ""
                              : "\n   Command execution time: N (ms)\n"
                                "   Total commands execution time: N (s)\n") +
                 "\n---- END ----------------------\n");
    }

    // The level is CRITICAL even for CKR_OK, and the sentence of the code is not printed.
    void result(const std::string& function, const Code& code)
    {
        line(kCritical, function, "[rv=0x" + code.digits + " : l=LINE]\n");
    }

    /// The wait for the tracker semaphore, the start of the command and the entry record.
    void enter(const std::string& function, int libid, const std::string& text)
    {
        // The wait comes first because it sets commandRuns, which keeps the timing lines out of
        // the entry record.
        wait(function);
        record(kInfo, function, libid, text);
    }

    /// The end of the command, the exit record, the result line and the release.
    void leave(const std::string& function, int libid, const std::string& text, const Code& code)
    {
        // Must precede the record: the command is over by then, and its exit record shows the
        // timing lines.
        commandRuns = false;
        record(kInfo, function, libid, text, &code);
        result(function, code);
        release(function);
    }

    // Writes two semaphore records, one before and one after the wait, under one hold number. The
    // first wait of a test prints wait#1.
    void wait(const std::string& caller)
    {
        const std::string head = "\n(wait#" + std::to_string(++m_holds) + "(" + caller + "@):\n  ";
        semaphore("WAIT_SEMAPHORE2",
                  " : " + head + "Waiting for Semaphore (semaphore_pkcs_tracker) to be ready....");
        semaphore("WAIT_SEMAPHORE2", " : rv=0x00000000 (" + kOk.text + "): " + head +
                                         "Wait semaphore (semaphore_pkcs_tracker) OK.");
        // Stays set until leave() or the test clears it, so records nested in the command have no
        // timing lines either.
        commandRuns = true;
    }

    // Repeats the number of the latest wait without changing it, so each release must follow its
    // own wait.
    void release(const std::string& caller)
    {
        const std::string head =
            " : (release#" + std::to_string(m_holds) + "\n(" + caller + "@):\n  ";
        semaphore("KILL_SEMAPHORE2", head + "Releasing semaphore (semaphore_pkcs_tracker) ...");
        semaphore("KILL_SEMAPHORE2", head + "Release semaphore (semaphore_pkcs_tracker) end:(OK)");
    }

    // Open to the tests, because some records come outside a wait and leave pair and need the flag
    // set by hand.
    bool commandRuns = false;

private:
    // Numbers its records across waits and releases alike: the first wait takes 0 and 1, its
    // release 2 and 3.
    void semaphore(const std::string& function, const std::string& rest)
    {
        line(kCritical, function,
             "\n---- BEGIN : \n   ((l=LINE)SEMAPHORE (" + std::to_string(m_semaphoreRecords++) +
                 ") [func=" + function + "](libid=-1)" + rest + " : ) :\n     :\n---- END\n");
    }

    std::string m_text;
    int m_holds = 0;
    int m_semaphoreRecords = 0;
};

constexpr const char* kNullInitArgs = "-->\n   pInitArgs = (nil) [NULL_PTR]\n   ";

// Compares the trace of a module's whole life with a script built beside the calls. SetUp covers
// loading, each test appends what its calls must write, and unloadAndCompare has to come last.
class WholeTrace : public ModuleTest {
protected:
    void SetUp() override
    {
        // Before load(), because the loading banner is part of the expected text.
        trace.enable();
        load();
        expected.logger("created");
        expected.line(kInfo, "",
                      "\n--------------------------------\nStarting of PKCS#11 v2.01 Router\n"
                      "--------------------------------\n\n" +
                          m_stars +
                          "DYNAMIC LOADING OF PKCS#11 v2.01 LIBRARY: \nCalling DLL Name: \n"
                          "Calling Module Name: \n" +
                          m_stars);

        // Called for its effect alone: it makes the module hand out its function list, which the
        // next two records describe.
        p11().operator->();
        // No semaphore is waited for here, so the flag is switched by hand around the entry
        // record.
        expected.commandRuns = true;
        expected.record(kInfo, "C_GetFunctionList", 0, "-->\n   ppFunctionList = PTR\n   ");
        expected.commandRuns = false;
        expected.record(kInfo, "C_GetFunctionList", 0, "<--\n   ppFunctionList = PTR\n   ", &kOk);
    }

    // The call is expected to write no exit record, so enter() is followed by the result and the
    // release instead of leave(). That leaves commandRuns set. The underlying library is not
    // loaded yet; expectLoadStep covers that.
    void initialize()
    {
        ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
        expected.enter("C_Initialize", -1, kNullInitArgs);
        expected.result("C_Initialize", kOk);
        expected.release("C_Initialize");
    }

    void expectHealthCheck()
    {
        expected.record(kDebug, "Internal_C_GetInfo", 1, "-->\n   pInfo = PTR\n   ");
        expected.record(kDebug, "Internal_C_GetInfo", 1,
                        "<--\n   pInfo = PTR\n   " +
                            infoDump("Torvik tests", "Scripted token library", "04.02") + "\n   ",
                        &kOk);
    }

    // The delayed loading of the library: the first call that needs it after C_Initialize writes
    // this block before its own records. The outer C_Initialize has libid -1, the one passed to
    // the token has libid 1.
    void expectLoadStep()
    {
        expected.enter("C_Initialize", -1, kNullInitArgs);
        expected.record(kInfo, "C_Initialize", 1, kNullInitArgs);
        expected.record(kInfo, "C_Initialize", 1, kNoOutput, &kOk);
        expectHealthCheck();
        expected.record(kDebug, "C_Initialize", -1, "1 calls to C_Initialize\n");
        expected.leave("C_Initialize", -1, kNoOutput, kOk);
    }

    // Asks library 1 for its slots. The capacity is what the entry shows for the count, while the
    // exit is fixed at one slot: "0" gives PTR (0) and then PTR (1).
    void expectRebuild(const std::string& tokenPresent, const std::string& list,
                       const std::string& capacity)
    {
        const std::string arguments =
            "   pSlotList        = " + list + ",\n   pulCount         = PTR (";
        expected.record(kDebug, "Internal_C_GetSlotList", 1,
                        "-->\n   tokenPresent     = " + tokenPresent +
                            " (internal call with FALSE),\n" + arguments + capacity + ")\n   ");
        expected.record(kDebug, "Internal_C_GetSlotList", 1, "<--\n" + arguments + "1)\n   ", &kOk);
    }

    void expectLibrariesUnloaded(const std::string& list)
    {
        const std::string rule = std::string(90, '-') + "\n";
        expected.line(kInfo, "",
                      "\n" + rule + "DYNAMIC UNLOADING OF PKCS#11 UNDERLYING LIBRARIES:\n" + list +
                          rule);
    }

    // Pass tokenLine if the library is still loaded, and nothing if C_Finalize has already listed
    // it. The texts are compared as one string, so a missing, extra or misplaced record fails the
    // test.
    void unloadAndCompare(const std::string& librariesLeft = "")
    {
        unload();
        expected.line(kInfo, "_fini_Ruva2Ep", "DLLMain DLL_PROCESS_DETACH BEGIN");
        expected.line(kInfo, "",
                      "\n" + m_stars +
                          "DYNAMIC UNLOADING OF PKCS#11 LIBRARY:\nCalling DLL Name: \n"
                          "Calling Module Name: \n" +
                          m_stars +
                          "\n   Total commands execution time: N (s)\n"
                          "   Total library loading time: N (s)\n--------------------------\n"
                          "Ending of PKCS#11 Router\n--------------------------\n");
        expectLibrariesUnloaded(librariesLeft);
        expected.logger("destroyed");
        EXPECT_EQ(normalised(trace.text()), expected.text());
    }

    /// For the codes whose sentences the tests of C_GetErrorMsg look after.
    Code code(CK_RV rv)
    {
        char text[NRV_ERROR_MSG_SIZE];
        p11().C_GetErrorMsg(rv, text);
        // Seven zeros and a decimal number fit codes from 0 to 9 alone; CKR_SLOT_ID_INVALID, which
        // is 3, gives 00000003. Larger codes need a constant of their own, like kSessionInvalid.
        return {"0000000" + std::to_string(rv), text};
    }

    // Added while the fixture is constructed, so it exists before SetUp loads the module;
    // tokenLine needs it and must stay below it.
    ScriptedToken& token = addToken();
    const std::string tokenLine = "--> LIB_1 - " + token.path().string() + "\n";
    Script expected;

private:
    const std::string m_stars = std::string(75, '*') + "\n";
};

TEST_F(WholeTrace, OfATypicalRun)
{
    initialize();

    CK_INFO info;
    ASSERT_EQ(p11()->C_GetInfo(&info), CKR_OK);
    // C_GetInfo is the first call that needs the library, so the load step stands before its own
    // entry.
    expectLoadStep();
    expected.enter("C_GetInfo", -1, "-->\n   pInfo = PTR\n   ");
    expectRebuild("FALSE", "(nil)", "0");
    expectHealthCheck();
    expected.leave("C_GetInfo", -1,
                   "<--\n   pInfo = PTR\n   " +
                       infoDump("Velmora", "PKCS#11 Cryptoki Multiplexer", "06.03") + "\n   ",
                   kOk);

    slots(CK_TRUE);
    expected.enter("C_GetSlotList", -1,
                   "-->\n   tokenPresent     = TRUE,\n   pSlotList        = PTR,\n"
                   "   pulCount         = PTR (256)\n   ");
    expectRebuild("TRUE", "PTR", "256");
    expected.leave("C_GetSlotList", -1,
                   "<--\n   pSlotList        = PTR, {1}\n   pulCount         = PTR (1)\n   ", kOk);

    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(p11()->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    // The application's slot 1 is slot 70 of the token; the trace shows the latter in brackets.
    const std::string slotEntry = "-->\n   slotID = 1 (70),\n   pInfo  = PTR\n   ";
    const std::string slotExit =
        "<--\n   pInfo  = PTR\n   {\n      slotDescription = " + padded("token1 reader", 64) +
        "      manufacturedID  = " + padded("Torvik tests", 32) +
        "      flags           =  CKF_TOKEN_PRESENT + CKF_REMOVABLE_DEVICE + CKF_HW_SLOT\n"
        "      hardwareVersion =  01.00\n      firmwareVersion =  01.00\n   }\n   ";
    expected.enter("C_GetSlotInfo", -1, slotEntry);
    expected.record(kDebug, "Internal_C_GetSlotInfo", 1, slotEntry);
    expected.record(kDebug, "Internal_C_GetSlotInfo", 1, slotExit, &kOk);
    expected.leave("C_GetSlotInfo", -1, slotExit, kOk);

    // The token claims 1000 sessions but the dump is to show 256, so passing the token's figure
    // through would fail.
    token.editReader([](Reader& reader) { reader.tokenInfo.ulMaxSessionCount = 1000; });
    CK_TOKEN_INFO tokenInfo;
    ASSERT_EQ(p11()->C_GetTokenInfo(1, &tokenInfo), CKR_OK);
    // The entry already has libid 1 and the exit is back at -1; between them one more record names
    // the token's own slot.
    expected.enter("C_GetTokenInfo", 1, "-->\n   slotID = 1 ,\n   pInfo  = PTR\n   ");
    expected.record(kInfo, "C_GetTokenInfo", 1, "-->\n   Real slotID = 70 ,");
    expected.leave(
        "C_GetTokenInfo", -1,
        "<--\n   pInfo  = PTR\n   {\n      label                = " + padded("token1", 32) +
            "      manufacturedID       = " + padded("Torvik tests", 32) +
            "      model                = " + padded("Scripted", 16) +
            "      serialNumber         = " + padded("0001", 16) +
            "      flags                =  CKF_RNG + CKF_LOGIN_REQUIRED + CKF_USER_PIN_INITIALIZED\n"
            "      ulMaxSessionCount    =  256\n      ulSessionCount       =  0\n"
            "      ulMaxRwSessionCount  =  0\n      ulRwSessionCount     =  0\n"
            "      ulMaxPinLen          =  16\n      ulMinPinLen          =  4\n"
            "      ulTotalPublicMemory  =  0\n      ulFreePublicMemory   =  0\n"
            "      ulTotalPrivateMemory =  0\n      ulFreePrivateMemory  =  0\n"
            "      hardwareVersion      =  01.00\n      firmwareVersion      =  01.00\n"
            "      utcTime              = " +
            padded("", 16) + "   }\n   ",
        kOk);

    token.editReader([](Reader& reader) { reader.mechanisms = {CKM_RSA_PKCS, CKM_SHA_1}; });
    CK_MECHANISM_TYPE mechanisms[4];
    CK_ULONG count = std::size(mechanisms);
    ASSERT_EQ(p11()->C_GetMechanismList(1, mechanisms, &count), CKR_OK);
    expected.enter("C_GetMechanismList", 1,
                   "-->\n   slotID            = 1 (70),\n   pMechanismList    = PTR,\n"
                   "   pulCount          = PTR (4)\n   ");
    expected.leave("C_GetMechanismList", 1,
                   "<--\n   pMechanismList    = PTR (CKM_RSA_PKCS, CKM_SHA_1),\n"
                   "   pulCount          = PTR (2)\n   ",
                   kOk);

    // Filled beforehand because the scripted answer is a bare return code; the exit is expected to
    // show these same numbers.
    CK_MECHANISM_INFO mechanismInfo{512, 4096, CKF_HW | CKF_SIGN};
    token.fail("C_GetMechanismInfo", CKR_OK);
    ASSERT_EQ(p11()->C_GetMechanismInfo(1, CKM_RSA_PKCS, &mechanismInfo), CKR_OK);
    expected.enter("C_GetMechanismInfo", 1,
                   "-->\n   slotID = 1 (70),\n   type   = CKM_RSA_PKCS,\n   pInfo  = PTR\n   ");
    expected.leave("C_GetMechanismInfo", 1,
                   "<--\n   pInfo  = PTR\n   {\n      ulMinKeySize = 512\n"
                   "      ulMaxKeySize = 4096\n      flags        = CKF_HW + CKF_SIGN\n   }\n   ",
                   kOk);

    const CK_SESSION_HANDLE session = openSession();
    expected.enter("C_OpenSession", 1,
                   "-->\n   slotID             = 1 (70),\n"
                   "   flags              = CKF_RW_SESSION + CKF_SERIAL_SESSION,\n"
                   "   pApplication       = (nil),\n   Notify             = (nil),\n"
                   "   phSession          = PTR (0)\n   ");
    expected.leave("C_OpenSession", 1, "<--\n   phSession          = PTR (65537)\n   ", kOk);

    login(session);
    expected.enter("C_Login", 1,
                   "-->\n   hSession = 65537 (1),\n   userType = CKU_USER,\n"
                   "   pPin     = ********,\n   ulPinLen = **\n   ");
    expected.leave("C_Login", 1, kNoOutput, kOk);

    ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    // Written before the semaphore is waited for. The last leave() cleared commandRuns, so it has
    // timing lines.
    expected.record(kDebug, "C_Finalize", -1, "ulInitCount = 0, so performing finalization\n");
    expected.enter("C_Finalize", -1, "-->\n   pReserved = (nil)\n   ");
    expected.record(
        kDebug, "C_Finalize", -1,
        "-->\n   bIsInterruptionRequested = FALSE\n   bIsMultiThreadActivated = FALSE\n");
    expected.record(kDebug, "C_Finalize", 1, "-->\n   pReserved = (nil)\n   ");
    expected.record(kDebug, "C_Finalize", 1, kNoOutput, &kOk);
    // Unloaded within C_Finalize, which is why unloadAndCompare gets no list below.
    expectLibrariesUnloaded(tokenLine);
    expected.leave("C_Finalize", -1, kNoOutput, kOk);

    unloadAndCompare();
}

TEST_F(WholeTrace, OfRefusalsInTheLifeCycle)
{
    constexpr const char* kNotLoaded = "Cryptoky not initialized !";

    p11()->C_GetFunctionList(nullptr);
    expected.commandRuns = true;
    expected.record(kInfo, "C_GetFunctionList", 0, "-->\n   ppFunctionList = NULL_PTR\n   ");
    expected.commandRuns = false;
    expected.record(kError, "C_GetFunctionList", 0, "<--\n   ppFunctionList = NULL_PTR\n   ",
                    &kArgumentsBad);

    // Here the result line is all that is expected, while C_SignInit also writes a record with no
    // entry before it.
    p11()->C_Logout(1);
    expected.result("C_Logout", kNotInitialized);

    p11()->C_SignInit(1, nullptr, 1);
    expected.record(kInfo, "C_SignInit", -1, kNotLoaded, &kNotInitialized);
    expected.result("C_SignInit", kNotInitialized);

    CK_TOKEN_INFO tokenInfo;
    // Two calls, but records for just one are expected.
    p11()->C_GetTokenInfo(1, nullptr);
    p11()->C_GetTokenInfo(1, &tokenInfo);
    // Not enter(), because no entry record is written before the refusal.
    expected.wait("C_GetTokenInfo");
    expected.leave("C_GetTokenInfo", -1, kNotLoaded, kNotInitialized);

    p11()->C_Finalize(nullptr);
    expected.record(kDebug, "C_Finalize", -1, "ulInitCount = 0, so performing finalization\n");
    expected.record(kInfo, "C_Finalize", -1, kNotLoaded, &kNotInitialized);
    expected.result("C_Finalize", kNotInitialized);

    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // Cryptoki demands a null pReserved, so any other pointer makes the call fail with
    // CKR_ARGUMENTS_BAD.
    args.pReserved = &args;
    p11()->C_Initialize(&args);
    expected.enter("C_Initialize", -1,
                   "-->\n   pInitArgs = PTR [CreateMutex=(nil)\n   DestroyMutex=(nil)\n"
                   "   LockMutex=(nil)\n   UnlockMutex=(nil)\n"
                   "   flags=! CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK\n"
                   "   pReserved=PTR]\n   ");
    expected.leave("C_Initialize", -1, kNoOutput, kArgumentsBad);

    initialize();
    const Code generalError = code(CKR_GENERAL_ERROR);
    // Lets the first load fail. C_Logout triggers it, so the failed C_Initialize block comes
    // before the result of C_Logout, which has the same code and no records of its own.
    token.fail({"C_Initialize", 1}, CKR_GENERAL_ERROR);
    p11()->C_Logout(1);
    expected.enter("C_Initialize", -1, kNullInitArgs);
    expected.record(kInfo, "C_Initialize", 1, kNullInitArgs);
    expected.record(kInfo, "C_Initialize", 1, kNoOutput, &generalError);
    expected.leave("C_Initialize", -1,
                   "<--\n   NO OUTPUT\n    - No underlying PKCS#11 library available !",
                   generalError);
    expected.result("C_Logout", generalError);

    // The failed load is made up for here: C_Initialize itself now loads the library, unlike the
    // call in initialize().
    p11()->C_Initialize(nullptr);
    expectLoadStep();
    p11()->C_Initialize(nullptr);
    expected.enter("C_Initialize", -1, kNullInitArgs);
    // result() prints just the digits, so the sentence may stay empty.
    expected.result("C_Initialize", {"00000191", ""});
    expected.release("C_Initialize");

    p11()->C_Finalize(nullptr);
    // commandRuns is still set from enter() above, so this record has no timing lines. The library
    // stays loaded and is listed at unloading.
    expected.record(kDebug, "C_Finalize", -1,
                    "C_Finalize not performed since 1 calls to C_Initialize remain\n");

    unloadAndCompare(tokenLine);
}

TEST_F(WholeTrace, OfRefusedCalls)
{
    const Code slotInvalid = code(CKR_SLOT_ID_INVALID);
    const Code failed = code(CKR_FUNCTION_FAILED);
    const std::string noInfo = "<--\n   pInfo  = PTR\n   ";
    initialize();

    // 0x101 is 257 in the trace, and the -1 in brackets says that no session of the token belongs
    // to it.
    p11()->C_Logout(0x101);
    expectLoadStep();
    // enter() does not fit, because the slot list is rebuilt between the wait and the entry
    // record.
    expected.wait("C_Logout");
    expectRebuild("FALSE", "(nil)", "0");
    expected.record(kInfo, "C_Logout", -1, "-->\n   hSession = 257 (-1)\n   ");
    expected.leave("C_Logout", -1, kNoOutput, kSessionInvalid);

    CK_SLOT_INFO slotInfo;
    p11()->C_GetSlotInfo(2, &slotInfo);
    expected.enter("C_GetSlotInfo", -1, "-->\n   slotID = 2 (-1),\n   pInfo  = PTR\n   ");
    expected.record(kDebug, "Internal_C_GetSlotInfo", -1, noInfo, &slotInvalid);
    expected.leave("C_GetSlotInfo", -1, noInfo, slotInvalid);

    // An exception in the token must end as CKR_FUNCTION_FAILED. The internal step then has a
    // failure note in place of its exit.
    token.throwAt("C_GetSlotInfo");
    p11()->C_GetSlotInfo(1, &slotInfo);
    const std::string slotEntry = "-->\n   slotID = 1 (70),\n   pInfo  = PTR\n   ";
    expected.enter("C_GetSlotInfo", -1, slotEntry);
    expected.record(kDebug, "Internal_C_GetSlotInfo", 1, slotEntry);
    // The failure note has timing lines, so the flag is cleared before leave() would do it.
    expected.commandRuns = false;
    expected.record(kInfo, "C_GetSlotInfo", 1, "### Internal_C_GetSlotInfo FAILED\n");
    expected.leave("C_GetSlotInfo", -1, noInfo, failed);

    CK_TOKEN_INFO tokenInfo;
    p11()->C_GetTokenInfo(2, &tokenInfo);
    expected.enter("C_GetTokenInfo", -1, "-->\n   slotID = 2 ,\n   pInfo  = PTR\n   ");
    expected.leave("C_GetTokenInfo", -1, noInfo, slotInvalid);

    CK_ULONG count = 7;
    p11()->C_GetMechanismList(2, nullptr, &count);
    expected.enter("C_GetMechanismList", -1,
                   "-->\n   slotID            = 2 (-1),\n   pMechanismList    = (nil),\n"
                   "   pulCount          = PTR (7)\n   ");
    expected.leave("C_GetMechanismList", -1,
                   "<--\n   pMechanismList    = (nil) (),\n   pulCount          = PTR (7)\n   ",
                   slotInvalid);

    p11()->C_GetMechanismList(1, nullptr, nullptr);
    expected.enter("C_GetMechanismList", 1, "-->\n   pulCount          = NULL_PTR\n   ");
    expected.leave("C_GetMechanismList", 1, "<--\n   pulCount          = NULL_PTR\n   ",
                   kArgumentsBad);

    Bytes pin = bytesOf(kSoPin);
    // Cryptoki labels have 32 bytes and no terminator, and this one fills them all. The percent
    // signs must appear as they are, which they would not if the label were used as a format
    // string.
    Bytes label = bytesOf("100%s %n of a label, to its end.");
    p11()->C_InitToken(256, pin.data(), pin.size(), label.data());
    expected.enter("C_InitToken", -1,
                   "-->\n   slotID   =  256 (-1),\n   pPin     =  ********,\n   ulPinLen =  **,\n"
                   "   pLabel   = '100%s %n of a label, to its end.'\n   ");
    expected.leave("C_InitToken", -1, kNoOutput, slotInvalid);

    token.fail("C_GetSlotList", CKR_FUNCTION_FAILED);
    p11()->C_GetSlotList(CK_FALSE, nullptr, &count);
    const std::string listArguments =
        "\n   pSlotList        = (nil),\n   pulCount         = PTR (7)\n   ";
    // The count is completed twice: the token's failure leaves 7, and the outer call reports 0.
    const std::string listExit =
        "<--\n   pSlotList        = (nil), {NULL_PTR}\n   pulCount         = PTR (";
    expected.enter("C_GetSlotList", -1, "-->\n   tokenPresent     = FALSE," + listArguments);
    expected.record(kDebug, "Internal_C_GetSlotList", 1,
                    "-->\n   tokenPresent     = FALSE (internal call with FALSE)," + listArguments);
    expected.record(kDebug, "Internal_C_GetSlotList", 1, listExit + "7)\n   ", &failed);
    expected.leave("C_GetSlotList", -1, listExit + "0)\n   ", failed);

    unloadAndCompare(tokenLine);
}

class SlotRecords : public ModuleTest {};

// Null pointers and false counts must not lead the trace into memory that the caller did not hand
// over.
TEST_F(SlotRecords, ReadNothingThatTheCallerDidNotGive)
{
    ScriptedToken& token = addToken();
    trace.enable();
    start();
    for (const char* name : {"C_GetMechanismInfo", "C_InitToken"}) {
        // An answer of CKR_OK with nothing written lets the null pointers below reach the exit
        // records.
        token.fail(name, CKR_OK);
    }
    EXPECT_EQ(p11()->C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr), CKR_OK);
    EXPECT_EQ(p11()->C_InitToken(1, nullptr, 8, nullptr), CKR_OK);
    EXPECT_EQ(p11()->C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_OK);
    EXPECT_EQ(trace.records().back().text, "<--\n   pInfo = (nil)\n   NULL_PTR\n   ");

    token.on("C_GetMechanismList", [](const Call& call) {
        *call.argument<CK_ULONG*>(2) = ~0UL;
        return CKR_OK;
    });
    CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
    CK_ULONG count = 1;
    EXPECT_EQ(p11()->C_GetMechanismList(1, &mechanism, &count), CKR_OK);
    EXPECT_THAT(trace.records().back().text, testing::HasSubstr(" (CKM_RSA_PKCS),\n"));

    token.plugReader(71, Reader("second reader"));
    CK_SLOT_ID slot = 0;
    count = 1;
    EXPECT_EQ(p11()->C_GetSlotList(CK_FALSE, &slot, &count), CKR_BUFFER_TOO_SMALL);
    // Like a buffer that is too short, a short list is shown as empty.
    EXPECT_THAT(trace.records().back().text, testing::HasSubstr(", {NO ID}\n"));
}

} // namespace
} // namespace torvik::test
