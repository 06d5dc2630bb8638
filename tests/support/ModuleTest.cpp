#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

constexpr CK_ULONG kMaxHandles = 256;

/// Far more calls of C_Initialize than a test leaves unanswered.
constexpr int kMaxFinalizations = 1000;

bool expectFreeSemaphores(const char* when, bool operationMayBeOpen = false)
{
    bool allFree = true;
    for (const Semaphore& semaphore : kAllSemaphores) {
        const int value = semaphore.value();
        const bool mayBeHeld = operationMayBeOpen && semaphore.name == kMultiThreadSemaphore.name;
        if (value > 1 || (value == 0 && !mayBeHeld)) {
            ADD_FAILURE() << semaphore.name << " stands at " << value << ' ' << when;
            allFree = false;
        }
    }
    return allFree;
}

} // namespace

ScriptedToken& ModuleTest::addToken(std::string name)
{
    if (name.empty()) {
        name = "token" + std::to_string(m_tokens.size() + 1);
    }
    ScriptedToken& token = m_tokens.emplace_back(name);
    addLibrary(token.path());
    return token;
}

void ModuleTest::addLibrary(const std::filesystem::path& path)
{
    const std::string others = m_settings["RouterLibs"];
    set("RouterLibs", others + (others.empty() ? "" : ";") + path.string());
}

void ModuleTest::set(const std::string& key, const std::string& value)
{
    m_settings[key] = value;
    std::string node;
    for (const auto& setting : m_settings) {
        node.append(setting.first).append(": ").append(setting.second).append("\n");
    }
    writeFile(Sandbox::configRoot() / "Multiplexer", node);
}

void ModuleTest::load(int scope)
{
    if (m_module) {
        throw std::logic_error("the module is already loaded");
    }
    m_module.emplace(scope);
}

void ModuleTest::start(CK_C_INITIALIZE_ARGS* arguments)
{
    requireOk(p11()->C_Initialize(arguments), "C_Initialize");
    slots();
    forget();
}

const Module& ModuleTest::p11()
{
    return m_module ? *m_module : m_module.emplace();
}

void ModuleTest::forget()
{
    for (const Log& log : {trace, cardLog}) {
        log.clear();
    }
    for (ScriptedToken& token : m_tokens) {
        token.clearCalls();
    }
}

std::vector<CK_SLOT_ID> ModuleTest::slots(CK_BBOOL tokenPresent)
{
    std::vector<CK_SLOT_ID> list(kMaxHandles);
    CK_ULONG count = list.size();
    requireOk(p11()->C_GetSlotList(tokenPresent, list.data(), &count), "C_GetSlotList");
    list.resize(count);
    return list;
}

CK_SLOT_ID ModuleTest::slotOf(std::string_view tokenLabel)
{
    Bytes label = bytesOf(tokenLabel);
    label.resize(sizeof CK_TOKEN_INFO::label, ' ');
    for (const CK_SLOT_ID slot : slots(CK_TRUE)) {
        CK_TOKEN_INFO info{};
        requireOk(p11()->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
        if (std::ranges::equal(info.label, label)) {
            return slot;
        }
    }
    throw std::runtime_error("no token is labelled " + std::string(tokenLabel));
}

CK_SESSION_HANDLE ModuleTest::openSession(CK_SLOT_ID slot, CK_FLAGS flags)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    requireOk(p11()->C_OpenSession(slot, flags, nullptr, nullptr, &session), "C_OpenSession");
    return session;
}

void ModuleTest::login(CK_SESSION_HANDLE session)
{
    Bytes pin = bytesOf(kUserPin);
    requireOk(p11()->C_Login(session, CKU_USER, pin.data(), pin.size()), "C_Login");
}

CK_OBJECT_HANDLE ModuleTest::createObject(CK_SESSION_HANDLE session, const Attributes& attributes)
{
    Template entries(attributes);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    requireOk(p11()->C_CreateObject(session, entries.data(), entries.size(), &object),
              "C_CreateObject");
    return object;
}

std::vector<CK_OBJECT_HANDLE> ModuleTest::findObjects(CK_SESSION_HANDLE session,
                                                      const Attributes& having)
{
    Template entries(having);
    requireOk(p11()->C_FindObjectsInit(session, entries.data(), entries.size()),
              "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    for (CK_ULONG count = 1; count != 0;) {
        CK_OBJECT_HANDLE batch[kMaxHandles]{};
        requireOk(p11()->C_FindObjects(session, batch, kMaxHandles, &count), "C_FindObjects");
        found.insert(found.end(), batch, batch + count);
    }
    requireOk(p11()->C_FindObjectsFinal(session), "C_FindObjectsFinal");
    return found;
}

CK_OBJECT_HANDLE ModuleTest::findObject(CK_SESSION_HANDLE session, const Attributes& having)
{
    const std::vector<CK_OBJECT_HANDLE> found = findObjects(session, having);
    if (found.size() != 1) {
        throw std::runtime_error(std::to_string(found.size()) + " objects have " +
                                 testing::PrintToString(having));
    }
    return found.front();
}

Attribute ModuleTest::readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry{type, nullptr, 0};
    requireOk(p11()->C_GetAttributeValue(session, object, &entry, 1), "C_GetAttributeValue");
    Bytes value(entry.ulValueLen);
    entry.pValue = value.data();
    requireOk(p11()->C_GetAttributeValue(session, object, &entry, 1), "C_GetAttributeValue");
    value.resize(entry.ulValueLen);
    return {type, value};
}

void ModuleTest::TearDown()
{
    // Hooks may refer to the test's locals, which are gone by now.
    for (ScriptedToken& token : m_tokens) {
        token.clearScript();
    }
    mutexes.mend();

    // Unloading gives back whatever is held, so a leak shows only before it. After a leak,
    // C_Finalize would wait for ever.
    if (m_module && expectFreeSemaphores("at the end of the test", true)) {
        for (int i = 0; i < kMaxFinalizations && p11()->C_Finalize(nullptr) == CKR_OK; ++i) {
        }
        expectFreeSemaphores("after C_Finalize");
    }
    unload();
    expectFreeSemaphores("after unloading");
    EXPECT_THAT(mutexes.misuse(), testing::IsEmpty());
}

} // namespace torvik::test
