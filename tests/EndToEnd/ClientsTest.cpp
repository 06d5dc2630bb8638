// The README's lines work as typed, and real PKCS#11 clients then find a key on SoftHSM through the
// module and sign with it.

#include "EndToEnd/Shell.h"
#include "support/ModuleTest.h"

#include <thread>

#include <signal.h>

namespace torvik::test {
namespace {

/// The processes whose command line names the sandbox's folder, such as a p11-kit server that a
/// line started in the background. The test's own process does not.
std::vector<pid_t> processesNamingTheFolder()
{
    const std::string folder = Sandbox::folder().string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            readFile(entry.path() / "cmdline").find(folder) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

/// Ends, as it goes, every process that names the sandbox's folder. A server that a line starts in
/// the background outlives the line when the line fails before it ends the server, or is cut off.
class StrayProcesses {
public:
    StrayProcesses() = default;
    ~StrayProcesses();
    StrayProcesses(const StrayProcesses&) = delete;
    StrayProcesses& operator=(const StrayProcesses&) = delete;
};

StrayProcesses::~StrayProcesses()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kPatience = std::chrono::seconds(5); // before SIGTERM gives way to SIGKILL
    constexpr auto kPause = std::chrono::milliseconds(10);
    const auto start = Clock::now();
    for (std::vector<pid_t> strays = processesNamingTheFolder(); !strays.empty();
         strays = processesNamingTheFolder()) {
        const auto waited = Clock::now() - start;
        if (waited > 2 * kPatience) {
            ADD_FAILURE() << strays.size() << " processes outlived SIGKILL, such as " << strays[0];
            return;
        }
        for (const pid_t stray : strays) {
            kill(stray, waited < kPatience ? SIGTERM : SIGKILL);
        }
        std::this_thread::sleep_for(kPause);
    }
}

/// The README from its heading to the next heading of level 2 or 3.
std::string readmeSection(const std::string& heading)
{
    const std::string readme = readFile(TORVIK_README_PATH);
    const std::size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        throw std::runtime_error("the README has no section " + heading);
    }
    return readme.substr(start + 1, readme.find("\n##", start + 1) - start);
}

constexpr const char* kClientsHeading = "### Listing the keys";

/// The line of a row of the README's table: "| Client | `line` |".
std::string lineOfRow(const std::string& section, std::size_t row)
{
    const std::size_t start = section.find('`', row);
    const std::size_t end = section.rfind('`', section.find('\n', row + 1));
    return section.substr(start + 1, end - start - 1) + "\n";
}

/// The client's line in the README's table.
std::string readmeLine(const std::string& client)
{
    const std::string section = readmeSection(kClientsHeading);
    const std::size_t row = section.find("\n| " + client + " |");
    if (row == std::string::npos) {
        throw std::runtime_error("the README's table has no row for " + client);
    }
    return lineOfRow(section, row);
}

/// The lines of every row of the README's table.
std::string readmeLines()
{
    const std::string section = readmeSection(kClientsHeading);
    std::string lines;
    for (std::size_t row = section.find("\n| "); row != std::string::npos;
         row = section.find("\n| ", row + 1)) {
        if (section.find('`', row) < section.find('\n', row + 1)) {
            lines += lineOfRow(section, row);
        }
    }
    return lines;
}

/// The content of the section's shell code blocks.
std::vector<std::string> readmeBlocks(const std::string& heading)
{
    const std::string section = readmeSection(heading);
    constexpr std::string_view kOpening = "```sh\n";
    std::vector<std::string> blocks;
    for (std::size_t start = section.find(kOpening); start != std::string::npos;
         start = section.find(kOpening, start + 1)) {
        start += kOpening.size();
        blocks.push_back(section.substr(start, section.find("```", start) - start));
    }
    return blocks;
}

/// Runs the README's line at a terminal, typing the PIN at its prompts, as a user outside a
/// desktop login does: without XDG_RUNTIME_DIR, the p11-kit server has no default socket.
testing::AssertionResult runsAsTheReadmeSays(const std::string& client)
{
    unsetenv("XDG_RUNTIME_DIR");
    return succeedsAtTerminal(readmeLine(client), kUserPin);
}

/// The parameter is the trace.
class Client : public ModuleTest, public testing::WithParamInterface<bool> {
    StrayProcesses m_strays;

protected:
    void SetUp() override
    {
        addSoftHsm();
        setenv("M", Module::builtPath().c_str(), 1);
        setenv("TOKEN", std::string(kSoftHsmLabel).c_str(), 1);
        setenv("PIN", std::string(kUserPin).c_str(), 1);
        ASSERT_TRUE(succeeds(R"sh(
            openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Alice -keyout privkey -out cert
            openssl pkey -in privkey -pubout -out pubkey
            for type in privkey pubkey cert; do
                pkcs11-tool --module "$M" --token-label "$TOKEN" --login --pin "$PIN" \
                    --write-object $type --type $type --id 01 --label Alice
            done)sh"));
        if (GetParam()) {
            trace.enable();
        }
    }

    void TearDown() override
    {
        // SoftHSM is also registered with the system, where a client might have found it instead.
        if (GetParam()) {
            EXPECT_THAT(trace.results("C_Sign"), testing::Contains(CKR_OK));
        }
        ModuleTest::TearDown();
    }
};

TEST_P(Client, Pkcs11Tool)
{
    ASSERT_TRUE(runsAsTheReadmeSays("OpenSC"));
    EXPECT_TRUE(succeeds(R"sh(
        grep -A1 'Private Key Object' screen | grep 'label: *Alice'
        echo "A message" >message
        pkcs11-tool --module "$M" --token-label "$TOKEN" --login --pin "$PIN" \
            --sign --mechanism SHA256-RSA-PKCS --id 01 --input-file message --output-file signature
        openssl dgst -sha256 -verify pubkey -signature signature message)sh"));
}

// GnuTLS initialises every module with CKF_LIBRARY_CANT_CREATE_OS_THREADS, which this one refuses.
// It gets there through p11-kit's server, which does not pass that flag on. The README's server
// ends with its line, so signing needs one of its own.
TEST_P(Client, P11tool)
{
    ASSERT_TRUE(runsAsTheReadmeSays("GnuTLS"));
    EXPECT_TRUE(succeeds(R"sh(
        grep 'Label: Alice' screen
        export P11_KIT_SERVER_ADDRESS=unix:path=$PWD/socket GNUTLS_PIN=$PIN
        p11-kit server --foreground --name "$PWD/socket" --provider "$M" pkcs11: >server &
        trap "kill $!; wait" EXIT
        until grep -q ADDRESS server; do kill -0 $!; sleep 0.01; done

        key=$(sed -n 's/.*URL: \(.*type=private\).*/\1/p' screen)
        p11tool --provider p11-kit-client.so --login --test-sign "$key" 2>result
        grep 'Verifying against public key in the token... ok' result)sh"));
}

TEST_P(Client, SshKeygen)
{
    ASSERT_TRUE(runsAsTheReadmeSays("OpenSSH"));
    EXPECT_TRUE(succeeds(R"sh(
        grep '^ssh-rsa' screen | tr -d '\r' >alice.pub
        grep -F "$(ssh-keygen -i -m PKCS8 -f pubkey)" alice.pub

        printf '#!/bin/sh\necho "$PIN"\n' >askpass
        chmod +x askpass
        export SSH_ASKPASS=$PWD/askpass SSH_ASKPASS_REQUIRE=force
        ssh-keygen -q -t ed25519 -N '' -f bob
        ssh-keygen -D "$M" -s alice.pub -I Bob bob.pub
        # Reading a certificate verifies its signature.
        ssh-keygen -L -f bob-cert.pub >certificate
        grep -F "Signing CA: RSA $(ssh-keygen -l -f alice.pub | cut -d ' ' -f 2)" certificate)sh"));
}

TEST_P(Client, Certutil)
{
    ASSERT_TRUE(runsAsTheReadmeSays("NSS"));
    EXPECT_TRUE(succeeds(R"sh(
        grep 'rsa *01 *Alice' screen
        echo "$PIN" >pin
        certutil -d DB -h "$TOKEN" -f pin -R -k 01 -s CN=Alice -a -o request
        openssl req -in request -noout -verify -pubkey 2>result | cmp - pubkey
        grep 'verify OK' result)sh"));

    // Typed again, the line fails to add the module a second time, and still lists the key.
    EXPECT_TRUE(succeedsAtTerminal("set +e\n" + readmeLine("NSS"), kUserPin));
    EXPECT_TRUE(succeeds("grep 'Failed to add module' screen\ngrep 'rsa *01 *Alice' screen"));
}

INSTANTIATE_TEST_SUITE_P(, Client, testing::Bool(),
                         [](const auto& test) { return test.param ? "Traced" : "Untraced"; });

using Readme = ModuleTest;

// Root's lines write the machine's configuration, and differ from the others only in where it goes.
TEST_F(Readme, MakesTheTokenThatTheLinesUse)
{
    setenv("M", Module::builtPath().c_str(), 1);
    setenv("HOME", Sandbox::folder().c_str(), 1);
    // The lines must give SoftHSM a configuration; without one it would use the machine's.
    setenv("SOFTHSM2_CONF", (Sandbox::folder() / "none").c_str(), 1);
    std::string lines;
    for (const std::string& block : readmeBlocks("### A token to try them on")) {
        if (block.find("/etc/") == std::string::npos) {
            lines += block;
        }
    }
    EXPECT_TRUE(succeedsAtTerminal(
        lines + "pkcs11-tool --module \"$M\" --token-label Demo --list-objects --type pubkey >keys",
        kUserPin));
    EXPECT_THAT(readFile(Sandbox::folder() / "keys"), testing::ContainsRegex("label: *Alice"));
}

// The tests' own installs must not hide a package that the README leaves out: every command of
// its lines, and every module that they name without a path, comes from a package that one of its
// apt lines installs, or that every Debian system has.
TEST_F(Readme, InstallsThePackagesThatItsLinesUse)
{
    std::string lines = readmeLines();
    for (const std::string& block : readmeBlocks("### A token to try them on")) {
        lines += block;
    }
    writeFile(Sandbox::folder() / "lines", lines);
    writeFile(Sandbox::folder() / "readme", readFile(TORVIK_README_PATH));
    EXPECT_TRUE(succeeds(R"sh(
        installed=" $(sed -n 's/^\(sudo \)\?apt install //p' readme | tr '\n' ' ') "
        packageOf() {
            # The files of /bin are known to dpkg there, though found in /usr/bin.
            dpkg -S "$1" 2>/dev/null || dpkg -S "${1#/usr}"
        }
        for word in $(grep -oE '[[:alnum:]_./+-]+' lines | grep -v / | sort -u); do
            if file=$(type -P -- "$word"); then :
            elif [[ $word == *.so ]]; then file="*/$word"
            else continue
            fi
            found=no
            for package in $(packageOf "$file" | sed 's/: .*//; s/:[a-z0-9]*//g; s/,/ /g'); do
                if [[ $installed == *" $package "* ]] ||
                    [[ $(dpkg-query -W -f '${Essential}' "$package") == yes ]]; then
                    found=yes
                fi
            done
            [[ $found == yes ]] || { echo "No apt line installs $word"; exit 1; }
        done)sh"));
}

// A line that fails before it ends its p11-kit server leaves the server running, until the test's
// owner of stray processes ends it.
TEST_F(Readme, LeavesNoServerOfAFailedLine)
{
    addSoftHsm();
    setenv("M", Module::builtPath().c_str(), 1);
    const std::filesystem::path failing = Sandbox::folder() / "bin" / "p11tool";
    writeFile(failing, "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
    {
        const StrayProcesses strays;
        EXPECT_FALSE(succeeds("PATH=$PWD/bin:$PATH\n" + readmeLine("GnuTLS")));
        EXPECT_THAT(processesNamingTheFolder(), testing::Not(testing::IsEmpty()));
    }
    EXPECT_THAT(processesNamingTheFolder(), testing::IsEmpty());
}

} // namespace
} // namespace torvik::test
