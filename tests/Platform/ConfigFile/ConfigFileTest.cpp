#include "Platform/ConfigFile/ConfigFile.h"

#include "Platform/PrivateEtc.h"
#include "support/ChildProcess.h"

#include <gmock/gmock.h>

#include <csignal>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace torvik;
using namespace torvik::test;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr std::chrono::seconds kPatience{5};

using Node = std::unique_ptr<SysConfigHandle, int (*)(SysConfigHandle*)>;

fs::path nodeFile()
{
    return Sandbox::configRoot() / "Node";
}

Node openNode(const char* name, decltype(SYS_ConfigOpen) opener = SYS_ConfigOpen)
{
    return {opener(name), SYS_ConfigClose};
}

Node nodeWith(std::string_view content)
{
    writeFile(nodeFile(), content);
    return openNode("Node", SYS_ConfigOpenForWrite);
}

std::string find(const Node& node, const char* key,
                 decltype(SYS_ConfigSearchString) search = SYS_ConfigSearchString)
{
    char value[2048];
    std::uint32_t length = sizeof value;
    return search(node.get(), key, value, &length) == 0 ? value : "(none)";
}

TEST(ConfigNames, LeadToFilesAndFolders)
{
    writeFile(Sandbox::configRoot() / "File", "Is: file\n");
    writeFile(Sandbox::configRoot() / "Folder/conf", "Is: folder\n");
    writeFile(Sandbox::configRoot() / "Bare/Child", "");
    writeFile(Sandbox::folder() / "Outside", "Is: absolute\n");

    EXPECT_EQ(ConfigNode("File").text("Is"), "file");
    EXPECT_EQ(ConfigNode("Folder").text("Is"), "folder");
    EXPECT_EQ(ConfigNode((Sandbox::folder() / "Outside").c_str()).text("Is"), "absolute");
    EXPECT_FALSE(ConfigNode("Bare"));
    EXPECT_FALSE(ConfigNode("Absent"));
    EXPECT_FALSE(ConfigNode(nullptr));
    EXPECT_FALSE(ConfigNode(("Folder" + std::string(1024, '/')).c_str()));
}

TEST(ConfigNames, LeadOnlyToRegularFiles)
{
    for (const Unending kind : {Unending::Fifo, Unending::Zeros}) {
        for (const char* name : {"Node", "Node/conf"}) {
            fs::remove_all(nodeFile());
            makeUnending(Sandbox::configRoot() / name, kind);
            ChildProcess opener([] { return ConfigNode("Node") ? 1 : 0; });
            EXPECT_EQ(opener.wait(kPatience), 0) << name << " as " << kind;
        }
    }
    fs::remove_all(nodeFile());
    fs::create_directories(nodeFile() / "conf");
    EXPECT_FALSE(ConfigNode("Node"));
}

TEST(ConfigNames, DefaultToEtc)
{
    const PrivateEtc etc;
    if (!etc) {
        GTEST_SKIP() << "needs a mount namespace";
    }
    writeFile("/etc/Norvane/A\\B", "Is: vendor\n");
    writeFile("/etc/Quillmere/Multiplexer", "Is: default\n");

    EXPECT_EQ(ConfigNode("SOFTWARE\\Norvane\\A\\B").text("Is"), "vendor");
    EXPECT_FALSE(ConfigNode("Software\\Norvane\\A\\B"));
    EXPECT_FALSE(ConfigNode("Multiplexer"));
    unsetenv("QM_PATH");
    EXPECT_EQ(ConfigNode("Multiplexer").text("Is"), "default");
}

TEST(ConfigNames, APrivilegedProgramIgnoresTheUsersRoot)
{
    constexpr int kCannotTell = 77;
    const auto probeAs = [](gid_t group) {
        return ChildProcess([&] {
                   return setegid(group) == 0 ? execl(CONFIG_PROBE, "probe", nullptr) : kCannotTell;
               })
            .wait();
    };
    writeFile(Sandbox::configRoot() / "Probe", "");
    ASSERT_EQ(probeAs(getgid()), 0);
    const int privileged = probeAs(getgid() + 1);
    if (privileged == kCannotTell) {
        GTEST_SKIP() << "needs the right to change group";
    }
    EXPECT_EQ(privileged, 1);
}

TEST(ConfigSearch, MatchesOnlyKeyColonBlank)
{
    const std::pair<std::string, std::string> cases[] = {
        {"LogLevel: 9\nLog : 9\nLog:9\n Log: 9\n#Log: 9\nLo\nLog:", "(none)"},
        {"Log:  2 # kept\n", " 2 # kept"},
        {"Log: a: b\r\n", "a: b"},
        {"Log: \n", ""},
        {"\nLog: last", "last"},
        // A line of more than 1023 characters before its line end is skipped whole.
        {std::string(1024, '#') + "Log: A\nLog: B\n", "B"},
        {"Log: " + std::string(1019, 'v') + "\nLog: B", "B"},
        {"Log: x"s + '\0' + std::string(1100, 'y') + "Log: A\r\nLog: B", "B"},
        {"Log: " + std::string(1018, 'v') + "\r\nLog: B", std::string(1018, 'v')},
    };
    for (const auto& [content, value] : cases) {
        EXPECT_EQ(find(nodeWith(content), "Log"), value) << content;
    }
    EXPECT_EQ(find(nodeWith("#Log: 9\n"), "#Log"), "(none)");
}

TEST(ConfigSearch, ContinuesFromTheLastMatch)
{
    const Node node = nodeWith("Top: t\nKey: 1\nKey: 2\n");
    EXPECT_EQ(find(node, "Key"), "1");
    EXPECT_EQ(find(node, "Key"), "2");
    EXPECT_EQ(find(node, "Top", SYS_ConfigSearchNextString), "(none)");
    EXPECT_EQ(find(node, "Key"), "1");
    EXPECT_EQ(find(node, "Key", SYS_ConfigSearchFirstString), "1");
    EXPECT_EQ(find(node, "Key", SYS_ConfigSearchNextString), "2");
}

TEST(ConfigSearch, CutsTheCopyAndTellsTheWholeLength)
{
    const Node node = nodeWith("Key: abcdef\n");
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, "untouched"}, {1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}};
    for (auto [length, copy] : cases) {
        char buffer[] = "untouched";
        EXPECT_EQ(SYS_ConfigSearchString(node.get(), "Key", buffer, &length), 0);
        EXPECT_EQ(buffer, copy);
        EXPECT_EQ(length, 6U);
    }
    std::uint32_t length = 100;
    EXPECT_EQ(SYS_ConfigSearchString(node.get(), "Key", nullptr, &length), 0);
    EXPECT_EQ(length, 6U);
}

TEST(ConfigSearch, ReadsSevenCharactersAsANumber)
{
    writeFile(nodeFile(), "Hex: 0x10\nOctal: 010\nLong: 12345678\nWord: yes\nMinus: -3\n");
    ConfigNode node("Node");
    EXPECT_EQ(node.integer("Minus"), -3);
    EXPECT_EQ(node.integer("Hex"), 16);
    EXPECT_EQ(node.integer("Octal"), 8);
    EXPECT_EQ(node.integer("Long"), 1234567);
    EXPECT_EQ(node.integer("Word"), 0);
    EXPECT_EQ(node.integer("Absent"), std::nullopt);
}

TEST(ConfigSearch, RefusesNull)
{
    const Node node = nodeWith("Key: 1\n");
    SysConfigValueInfo info{};
    std::uint32_t length = sizeof info.name;
    EXPECT_EQ(SYS_ConfigSearchString(nullptr, "Key", info.name, &length), -1);
    EXPECT_EQ(SYS_ConfigSearchString(node.get(), nullptr, info.name, &length), -1);
    EXPECT_EQ(SYS_ConfigSearchString(node.get(), "Key", info.name, nullptr), -1);
    EXPECT_EQ(SYS_ConfigSearchInt(node.get(), "Key", nullptr), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstValue(nullptr, &info), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstValue(node.get(), nullptr), -1);
    EXPECT_EQ(SYS_ConfigSearchFirstChild(nullptr, info.name, &length), -1);
    EXPECT_EQ(SYS_ConfigUpdateInt(nullptr, "Key", 1), -1);
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "Key", nullptr), -1);
    EXPECT_EQ(SYS_ConfigClose(nullptr), -1);
}

TEST(ConfigEnumeration, ListsValueNames)
{
    const Node node = nodeWith("A: 1\n#B: 2\nno colon\n C :3:4\n" + std::string(300, 'n') + ": 5");
    ASSERT_EQ(find(node, "A"), "1");
    std::vector<std::string> names;
    SysConfigValueInfo info{};
    for (int result = SYS_ConfigSearchFirstValue(node.get(), &info); result == 0;
         result = SYS_ConfigSearchNextValue(node.get(), &info)) {
        names.emplace_back(info.name);
        EXPECT_EQ(info.type, 2);
    }
    EXPECT_THAT(names, ElementsAre("A", " C ", std::string(255, 'n')));
}

TEST(ConfigEnumeration, ListsChildren)
{
    for (const char* name : {"conf", "abc", "four", "longer/conf"}) {
        writeFile(nodeFile() / name, "");
    }
    const auto children = [](const Node& node, std::uint32_t capacity) {
        std::vector<std::string> names;
        char name[4];
        std::uint32_t length = capacity;
        for (auto* search = SYS_ConfigSearchFirstChild; search(node.get(), name, &length) == 0;
             search = SYS_ConfigSearchNextChild) {
            names.emplace_back(name, std::exchange(length, capacity));
        }
        return names;
    };
    const Node folder = openNode("Node");
    EXPECT_THAT(children(folder, 4), UnorderedElementsAre("abc\0"s, "four", "long"));
    EXPECT_THAT(children(folder, 1), UnorderedElementsAre("a", "f", "l"));
    EXPECT_THAT(children(folder, UINT32_MAX), ElementsAre());
    EXPECT_THAT(children(openNode("Node/abc"), 4), ElementsAre());
}

TEST(ConfigUpdate, ReplacesEveryLineOfTheKeyAndKeepsTheRest)
{
    const Node node = nodeWith("Key: a long value\r\n#Key: 1\nKeys: 2\r\nKey\n\nKey:3\nEnd: 4");
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "Key", "v"), 0);
    EXPECT_EQ(readFile(nodeFile()), "Key: v\n#Key: 1\nKeys: 2\r\nKey\n\nKey: v\nEnd: 4\n");
}

// The searches skip a line that is too long, so for an update it is no line of the key either.
TEST(ConfigUpdate, WritesBackALongLineAsItWas)
{
    const std::string comment = std::string(1024, '#') + "Key: 1\n";
    const std::string tooLong = "Key: " + std::string(1019, 'v') + "\r\n";
    const Node node = nodeWith(comment + tooLong + "Key: " + std::string(1018, 'v') + "\r\n");
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "Key", "v"), 0);
    EXPECT_EQ(readFile(nodeFile()), comment + tooLong + "Key: v\n");
    EXPECT_EQ(find(node, "Key"), "v");

    const Node onlyLong = nodeWith(comment + tooLong);
    EXPECT_EQ(SYS_ConfigUpdateString(onlyLong.get(), "Key", "v"), -1);
    EXPECT_EQ(readFile(nodeFile()), comment + tooLong);
}

TEST(ConfigUpdate, MixesWithSearchesOnOneHandle)
{
    Node node = nodeWith("A: 1\nB: 2\n");
    EXPECT_EQ(find(node, "A"), "1");
    EXPECT_EQ(SYS_ConfigUpdateInt(node.get(), "B", INT32_MIN), 0);
    EXPECT_EQ(find(node, "B"), "-2147483648");
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "A", "x"), 0);
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "Absent", "y"), -1);
    EXPECT_EQ(SYS_ConfigUpdateString(node.get(), "B", "z"), 0);
    EXPECT_EQ(find(node, "A", SYS_ConfigSearchNextString), "x");
    EXPECT_EQ(SYS_ConfigClose(node.release()), 0);
    EXPECT_EQ(readFile(nodeFile()), "A: x\nB: z\n");
}

TEST(ConfigUpdate, RefusesWhatWouldAddOrSmuggleASetting)
{
    const Node node = nodeWith("Key: 1\n#Off: 2\n");
    const std::pair<const char*, std::string> cases[] = {
        {"Absent", "1"},
        {"#Off", "1"},
        {"Key", "1\nRouterLibs: evil"},
        {"Key", "1\r"},
        {"Key", std::string(1018, ' ') + "RouterLibs: evil"},
    };
    for (const auto& [key, value] : cases) {
        EXPECT_EQ(SYS_ConfigUpdateString(node.get(), key, value.c_str()), -1) << key << value;
        EXPECT_EQ(readFile(nodeFile()), "Key: 1\n#Off: 2\n");
    }
}

TEST(ConfigUpdate, AFailedWriteLosesNothing)
{
    const std::string content = "Key: old\nOther: kept\n";
    for (const rlim_t sizeLimit : {0U, 7U, 25U}) {
        ChildProcess writer([&] {
            const Node node = nodeWith(content);
            const rlimit limit{sizeLimit, sizeLimit};
            std::signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
            const int result = SYS_ConfigUpdateString(node.get(), "Key", "a much longer value");
            return result == -1 && find(node, "Key") == "old" ? 0 : 1;
        });
        EXPECT_EQ(writer.wait(), 0) << sizeLimit;
        EXPECT_EQ(readFile(nodeFile()), content) << sizeLimit;
    }
}

TEST(ConfigUpdate, RefusesAFileThatIsNoLongerRegular)
{
    const Node node = nodeWith("Key: 1\n");
    makeUnending(nodeFile(), Unending::Fifo);
    ChildProcess updater([&] { return SYS_ConfigUpdateInt(node.get(), "Key", 2) == -1 ? 0 : 1; });
    EXPECT_EQ(updater.wait(kPatience), 0);
    EXPECT_EQ(find(node, "Key"), "1");
}

TEST(ConfigUpdate, HonoursPermissionsAndLinks)
{
    writeFile(nodeFile(), "Key: 1\n");
    fs::create_symlink(nodeFile(), Sandbox::configRoot() / "Link");
    fs::permissions(nodeFile(), fs::perms{0460});
    EXPECT_EQ(openNode("Link", SYS_ConfigOpenForWrite32bit64bit), nullptr);
    EXPECT_NE(openNode("Link", SYS_ConfigOpen32bit64bit), nullptr);

    fs::permissions(nodeFile(), fs::perms{0640});
    EXPECT_EQ(SYS_ConfigUpdateInt(openNode("Link", SYS_ConfigOpenForWrite).get(), "Key", 2), 0);
    EXPECT_EQ(readFile(nodeFile()), "Key: 2\n");
    EXPECT_EQ(fs::status(nodeFile()).permissions(), fs::perms{0640});
}

} // namespace
