// The module among the other symbols of a process.

#include "Platform/PrivateEtc.h"
#include "support/CertificateBuilder.h"
#include "support/ModuleTest.h"

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Lines = std::vector<std::string>;

/// A sanitizer brings its own malloc, and such a host's libraries are not deeply bound.
constexpr bool kSanitized = TORVIK_SANITIZED != 0;

// Leaves out empty lines and those that begin with '#', so a list of symbols may contain comments
// and gaps.
Lines linesOf(const std::string& text)
{
    Lines lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

// For the shell. The path itself must not contain a single quote, which would end the quoting
// early.
std::string inQuotes(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

/// A program that hangs is killed after a minute.
Lines outputOf(const std::string& program, const std::string& arguments = "")
{
    // Every call writes to the same file, so the output is read back before the next program can
    // replace it.
    const std::filesystem::path output = Sandbox::folder() / "output";
    // LC_ALL=C keeps the tools' output untranslated for the patterns below. The program is quoted
    // here but the arguments are not, so callers quote their own paths. A program that is killed
    // ends with a status other than 0 and fails the check.
    const std::string command = "LC_ALL=C timeout -s KILL 60 " + inQuotes(program) + " " +
                                arguments + " >" + output.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return linesOf(readFile(output));
}

Lines inspectModule(const std::string& tool, const std::string& options)
{
    return outputOf(tool, options + " " + inQuotes(Module::builtPath()));
}

/// It begins with the standard functions, in the order of the function list.
Lines listedSymbols()
{
    // The order matters to expectOwnFunctionList, which compares entry 0 of the function list with
    // the first name here, entry 1 with the second, and so on.
    return linesOf(readFile(TORVIK_EXPORTED_SYMBOLS));
}

TEST(Exports, AreExactlyThoseListed)
{
    // Brings nm's spelling to that of the list. Strings have to come first: a list of strings
    // becomes std::__cxx11::list<std::string, std::allocator<std::string> > and only then fits the
    // second pattern, which allows no comma inside the element type, and ends as
    // std::list<std::string>.
    const std::pair<std::regex, const char*> abbreviations[] = {
        {std::regex("std::__cxx11::basic_string<char, [^,]*, std::allocator<char> >"),
         "std::string"},
        {std::regex(R"(std::__cxx11::list<([^,]*), std::allocator<[^>]*> >)"), "std::list<$1>"},
        {std::regex(R"(\[abi:cxx11\])"), ""},
    };
    std::set<std::string> exported;
    for (const std::string& line : inspectModule(TORVIK_NM, "-DC --defined-only")) {
        // A line reads address, kind, name, as in "0000 T C_Login". The name is all that follows
        // the kind, because a demangled signature may contain blanks.
        const std::size_t kind = line.find(' ') + 1;
        EXPECT_NE(line[kind], 'u') << "a unique symbol keeps the module in memory: " << line;
        std::string name = line.substr(kind + 2);
        for (const auto& [pattern, replacement] : abbreviations) {
            name = std::regex_replace(name, pattern, replacement);
        }
        // The set merges symbols that demangle alike, such as the two variants of one constructor.
        exported.insert(name);
    }
    // Only an unoptimised build needs the table of this interface.
    exported.erase("vtable for INrvLogger");

    for (const std::string& name : listedSymbols()) {
        // Erasing answers 1 just for a name that is still there, so a name listed twice fails too.
        // What remains after the loop is exported without being listed.
        EXPECT_EQ(exported.erase(name), 1U) << name << " is not exported";
    }
    EXPECT_THAT(exported, IsEmpty());
}

TEST(Exports, NeedOnlyLibcryptoAndTheRunTimeLibraries)
{
    // Captures the name up to ".so": "[libcrypto.so.3]" gives "libcrypto", so the version does not
    // matter.
    const std::regex needed(R"(\(NEEDED\).*\[(.*)\.so)");
    Lines libraries;
    for (const std::string& line : inspectModule(TORVIK_READELF, "-d")) {
        if (std::smatch match; std::regex_search(line, match, needed)) {
            libraries.push_back(match[1]);
        }
    }
    EXPECT_THAT(libraries, testing::Contains("libcrypto"));
    // The whole name has to match. A sanitizer's run-time library is accepted only in a build that
    // uses one.
    EXPECT_THAT(libraries,
                testing::Each(testing::MatchesRegex(
                    std::string("libcrypto|lib(c|m|dl|rt|pthread|gcc_s|stdc\\+\\+)|ld-linux.*") +
                    (kSanitized ? "|lib(a|ub|t)san" : ""))));
}

TEST(Exports, OnlyTheVariablesAreLookedUpOutsideTheModule)
{
    std::set<std::string> variables;
    std::set<std::string> defined;
    for (const std::string& line : inspectModule(TORVIK_NM, "-D --defined-only")) {
        // Without -C the names stay mangled and hold no blanks, so three fields are enough.
        std::istringstream fields(line);
        std::string address;
        char kind = 0;
        std::string name;
        fields >> address >> kind >> name;
        defined.insert(name);
        // nm marks zeroed, initialized and read-only data with B, D and R. Names that begin with
        // _ZT are vtables and type information, which are not variables of the interface.
        if (std::string_view("BDR").find(kind) != std::string_view::npos &&
            !name.starts_with("_ZT")) {
            variables.insert(name);
        }
    }
    std::set<std::string> listed;
    const std::regex listEntry(R"((\w+);)");
    const std::string list = readFile(TORVIK_SHARED_VARIABLES);
    for (std::sregex_iterator entry(list.begin(), list.end(), listEntry), end; entry != end;
         ++entry) {
        listed.insert((*entry)[1]);
    }
    // Has to match in both directions: a new exported variable must be added to the list, and a
    // removed one taken out.
    EXPECT_EQ(listed, variables);

    // A symbol that a relocation names is looked up in the whole process.
    const std::regex relocation(R"(R_X86_64_\w+\s+[0-9a-f]+\s+([^@\s]+))");
    std::set<std::string> lookedUp;
    // Relocations also name symbols of other libraries, such as libc. Those are passed over, since
    // they are not among the names the module defines.
    for (const std::string& line : inspectModule(TORVIK_READELF, "-rW")) {
        if (std::smatch match;
            std::regex_search(line, match, relocation) && defined.contains(match[1])) {
            lookedUp.insert(match[1]);
        }
    }
    // A function of the module in this set could be replaced by one of the same name in the host.
    EXPECT_THAT(lookedUp, testing::IsSubsetOf(variables));
    // Guards the check above, which an empty set would pass, for instance if the pattern no longer
    // matched readelf's output. These variables also have to be looked up, so that the module
    // writes the copies that a linked program reads.
    EXPECT_THAT(lookedUp, testing::IsSupersetOf({"PkcsCount", "iSem_Max_Attempt", "hPkcsDll"}));
}

class Linking : public ModuleTest {
protected:
    void expectOwnFunctionList()
    {
        // The list has 68 standard functions and then five more entries, 73 in all. Entries 0 to
        // 67 must be the exports of the same names, and entries 68 to 72 must be null.
        constexpr std::size_t kStandard = 68;
        struct List {
            CK_VERSION version;
            void* entries[kStandard + 5];
        };
        const List* list = p11().symbol<List>("pFunctionList");
        ASSERT_EQ(static_cast<void*>(p11().operator->()), list);
        // The list itself says 2.1, while C_GetInfo reports Cryptoki 2.20; they are separate
        // values.
        EXPECT_THAT(list->version, testing::FieldsAre(2, 1));
        const Lines names = listedSymbols();
        for (std::size_t index = 0; index < std::size(list->entries); ++index) {
            EXPECT_EQ(list->entries[index],
                      index < kStandard ? p11().symbol<void>(names[index]) : nullptr)
                << names[index];
        }
    }

    /// Destroying a certificate reads its class and then rebuilds the key containers, both through
    /// the library's function list. The rebuild takes away a reference that names nothing.
    void expectRulesToReachTheToken(CK_SLOT_ID slot)
    {
        const CK_SESSION_HANDLE session = openSession(slot);
        login(session);
        const CK_OBJECT_HANDLE certificate =
            createObject(session, {{CKA_CLASS, CKO_CERTIFICATE},
                                   {CKA_CERTIFICATE_TYPE, CKC_X_509},
                                   {CKA_SUBJECT, "subject"},
                                   {CKA_VALUE, "value"}});
        // Serves twice, as the template for the new object and as the search afterwards, so the
        // search finds exactly what was stored here.
        const Attributes reference{{CKA_CLASS, CKO_DATA},
                                   {CKA_TOKEN, true},
                                   {CKA_PRIVATE, false},
                                   {CKA_APPLICATION, "CSP"},
                                   {CKA_LABEL, "Default Key Container"},
                                   {CKA_VALUE, "gone"}};
        createObject(session, reference);
        EXPECT_EQ(p11()->C_DestroyObject(session, certificate), CKR_OK);
        // If a call inside the module had gone to a function of the same name elsewhere, the
        // rebuild would not have reached this token and the reference would still be there.
        EXPECT_THAT(findObjects(session, reference), IsEmpty());
    }

    /// Global symbols may never leave a process again, so they get one of their own.
    static void inOwnProcess(const std::function<void()>& body)
    {
        ChildProcess process([&] {
            // A failed expectation inside the child does not reach the parent's test by itself, so
            // it is turned into exit code 1. An exception counts as a failure as well.
            EXPECT_NO_THROW(body());
            return HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(process.wait(), 0);
    }

    ScriptedToken& token = addToken();
};

TEST_F(Linking, TheFunctionListHoldsTheExportsOfTheSameNames)
{
    expectOwnFunctionList();
    CK_FUNCTION_LIST* again = nullptr;
    // Asked through its own list, the module hands out that same list and not a copy.
    EXPECT_EQ(p11()->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, p11().operator->());
}

TEST_F(Linking, AGloballyLoadedModuleDoesNotCaptureItsLibraries)
{
    addSoftHsm();
    token.callOwnExports();
    inOwnProcess([&] {
        // Puts the module's exports into the global scope before its libraries are loaded, where a
        // library that calls its own C_GetSlotInfo could find the module's function instead.
        load(RTLD_GLOBAL);
        start();
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11()->C_GetTokenInfo(1, &info), CKR_OK);
        // The token calls its own export while it answers C_GetTokenInfo. One recorded call means
        // that it reached itself; a sanitized build does not bind deeply, so there the call is
        // captured and the count is 0.
        EXPECT_EQ(token.calls("C_GetSlotInfo").size(), kSanitized ? 0U : 1U);

        expectRulesToReachTheToken(1);
        expectRulesToReachTheToken(slotOf(kSoftHsmLabel));
        EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    });
}

TEST_F(Linking, AProgramThatLinksTheModuleReachesItsLibrariesAndReadsItsVariables)
{
    addSoftHsm();
    const PrivateEtc etc;
    // Where a private /etc can be had, the attempt limit is set to 7; otherwise the default of 5
    // is expected below.
    if (etc) {
        writeFile("/etc/Quillmere/sem.cnf", "SemMaxAttempt : 7\n");
    }
    const Lines output = outputOf(TORVIK_LINKED_HOST);
    // The program ended without C_Finalize, so the work done at exit must have removed the shared
    // segment.
    EXPECT_FALSE(lockSegment());

    // Loads the module in this process too, with the same settings, to compare its variables with
    // those that the program printed.
    start();
    const std::string variables =
        "PkcsCount " + std::to_string(*p11().symbol<CK_ULONG>("PkcsCount")) +
        ", iSem_Max_Attempt " + std::to_string(*p11().symbol<std::int32_t>("iSem_Max_Attempt"));
    // Pins the values themselves, the scripted library and SoftHSM making 2. Without this, two
    // equal but wrong lines would pass the comparison with the program's output.
    EXPECT_EQ(variables, std::string("PkcsCount 2, iSem_Max_Attempt ") + (etc ? "7" : "5"));
    const std::string ownCall = kSanitized ? "captured" : "arrived";
    EXPECT_THAT(output, ElementsAre("own call " + ownCall, variables, "slot 1: references left 0",
                                    "slot 2: references left 0"));
}

TEST_F(Linking, ASecondCopyOfTheModulesFileRefusesEverythingAndLeavesTheFirstAlone)
{
    addSoftHsm();
    // A separate file, because dlopen would answer a second request for the same file with the
    // module already loaded.
    const std::filesystem::path copy = Sandbox::folder() / "second-copy.so";
    std::filesystem::copy_file(Module::builtPath(), copy);
    // Its variables are the first copy's, whose libraries it would unload and whose logger it
    // would destroy as the program exits.
    const std::string refused =
        "second copy: C_GetFunctionList 0x6, C_Initialize 0x5, C_GetInfo 0x6";

    // The second line, about the token's own call, differs between builds and is left open. The
    // lines after it show that the first copy still works once the second has been refused.
    EXPECT_THAT(outputOf(TORVIK_LINKED_HOST, inQuotes(copy)),
                ElementsAre(refused, testing::_, testing::StartsWith("PkcsCount 2,"),
                            "slot 1: references left 0", "slot 2: references left 0"));
    EXPECT_THAT(outputOf(TORVIK_GLOBAL_HOST, inQuotes(Module::builtPath()) + " " + inQuotes(copy)),
                ElementsAre(refused, "first copy: 3 slots"));
    // Both programs have ended by now, and neither copy has left the segment behind.
    EXPECT_FALSE(lockSegment());
}

TEST_F(Linking, AHostsFunctionsOfTheSameNamesAreNeverCalled)
{
    inOwnProcess([&] {
        // Has to stay alive for the whole body: its functions are in the global scope while the
        // module starts and works.
        const Module namesakes(RTLD_GLOBAL, TORVIK_NAMESAKES);
        start();
        expectOwnFunctionList();
        expectRulesToReachTheToken(1);
        EXPECT_EQ(*p11().symbol<CK_ULONG>("PkcsCount"), 1U);
        EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    });
}

TEST_F(Linking, AHostsClassesOfTheSameNamesAreNeverUsed)
{
    // Made before the namesakes are loaded, so none of the calls counted at the end can come from
    // building it.
    const Bytes der = makeCertificate({});
    inOwnProcess([&] {
        const Module namesakes(RTLD_GLOBAL, TORVIK_NAMESAKES);
        start();
        using Question = CK_ULONG(const CK_BYTE*, CK_ULONG);
        // The module's answer for the elliptic curve key of the default certificate.
        constexpr CK_ULONG kEcKey = 3;
        EXPECT_EQ(p11().symbol<Question>("GetCertPublicKeyType")(der.data(), der.size()), kEcKey);
        EXPECT_EQ(p11().symbol<Question>("IsValidCertificate")(der.data(), der.size()), 1U);
        // Storing a certificate makes the module parse it for its key container.
        const CK_SESSION_HANDLE session = openSession();
        login(session);
        createObject(session, {{CKA_CLASS, CKO_CERTIFICATE},
                               {CKA_TOKEN, true},
                               {CKA_CERTIFICATE_TYPE, CKC_X_509},
                               {CKA_VALUE, der},
                               {CKA_ID, "01"}});
        EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
        // The namesakes count the calls to their classes. Zero after both questions and the stored
        // certificate means that the module used its own.
        EXPECT_EQ(*namesakes.symbol<int>("namesakeClassCalls"), 0);
    });
}

TEST_F(Linking, ALibraryIsDeeplyBoundOnlyWhereThatIsNeeded)
{
    token.callOwnExports();
    inOwnProcess([&] {
        // Such a host may mean to interpose; nothing of the module is in the library's way.
        const Module namesakes(RTLD_GLOBAL, TORVIK_NAMESAKES);
        start();
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11()->C_GetTokenInfo(1, &info), CKR_OK);
        // Here the module is not loaded globally, so its library is bound in the usual way. The
        // token's call of its own export therefore goes to the host's function of that name,
        // unlike in the test with the global module.
        EXPECT_EQ(*namesakes.symbol<int>("interposedCalls"), 1);
        unload();
    });
}

} // namespace
} // namespace torvik::test
