#include "support/ScriptedToken/ScriptedToken.h"

#include "support/Sandbox.h"
#include "support/ScriptedToken/Answers.h"
#include "support/ScriptedToken/Host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <dlfcn.h>
#include <link.h>

namespace torvik::test {
namespace {

namespace fs = std::filesystem;

/// Never destroyed: libraries are still called and unloaded while the process exits.
std::vector<ScriptedToken*>& liveTokens()
{
    static auto* const tokens = new std::vector<ScriptedToken*>;
    return *tokens;
}

ScriptedToken* tokenOf(const LoadedCopy& copy)
{
    for (ScriptedToken* token : liveTokens()) {
        if (token->path().native() == copy.path) {
            return token;
        }
    }
    return nullptr;
}

/// dlsym passes over a local symbol, while the library's own relocations still reach it.
bool makeSymbolLocal(std::string& image, const std::string& name)
{
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(&image[header->e_shoff]);
    const auto* table = std::find_if(sections, sections + header->e_shnum, [](const auto& section) {
        return section.sh_type == SHT_DYNSYM;
    });
    const char* names = &image[sections[table->sh_link].sh_offset];
    auto* symbols = reinterpret_cast<ElfW(Sym)*>(&image[table->sh_offset]);
    for (std::size_t i = 0; i < table->sh_size / sizeof *symbols; ++i) {
        if (name == names + symbols[i].st_name) {
            symbols[i].st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
            return true;
        }
    }
    return false;
}

} // namespace

/// The one road of every call: the record, the script, the token.
struct Dispatch {
    static std::optional<CK_RV> receive(const LoadedCopy& copy, Call& call)
    {
        call.templates = copyTemplates(call);

        auto lock = lockTokens();
        ScriptedToken* token = tokenOf(copy);
        if (token == nullptr) {
            return std::nullopt;
        }
        token->m_copy = &copy;
        if (token->m_recording) {
            token->m_calls.push_back(call);
        }
        const auto hooks = hooksFor(*token, call);
        const bool callsItself = token->m_callsOwnExports && call.name == "C_GetTokenInfo";
        lock.unlock();

        if (callsItself) {
            copy.callOwnExport(call.argument(0));
        }
        for (const auto& hook : hooks) {
            if (const std::optional<CK_RV> rv = run(*token, *hook, call)) {
                return rv;
            }
        }
        return token->answer(call);
    }

    static void unloaded(const LoadedCopy& copy)
    {
        const auto lock = lockTokens();
        if (ScriptedToken* token = tokenOf(copy)) {
            token->m_state.finalize();
        }
    }

private:
    static std::vector<std::shared_ptr<const Hook>> hooksFor(ScriptedToken& token, const Call& call)
    {
        std::vector<std::shared_ptr<const Hook>> hooks;
        for (auto& [when, hook, seen] : token.m_script) {
            if ((when.name.empty() || when.name == call.name) &&
                (++seen == when.nth || when.nth == 0)) {
                hooks.push_back(hook);
            }
        }
        return hooks;
    }

    static std::optional<CK_RV> run(ScriptedToken& token, const Hook& hook, const Call& call)
    {
        const auto settle = [&](CK_RV rv) {
            token.edit([&](TokenState& state) { endFailedOperations(state, call, rv); });
        };
        try {
            const std::optional<CK_RV> rv = hook(call);
            settle(rv.value_or(CKR_OK));
            return rv;
        } catch (...) {
            settle(CKR_FUNCTION_FAILED);
            throw;
        }
    }
};

bool scriptedTokenCalled(const LoadedCopy& copy, Call& call, CK_RV& rv)
{
    const std::optional<CK_RV> answer = Dispatch::receive(copy, call);
    rv = answer.value_or(CKR_OK);
    return answer.has_value();
}

void scriptedTokenUnloaded(const LoadedCopy& copy)
{
    Dispatch::unloaded(copy);
}

void Gate::pass() const
{
    m_arrived.raise();
    while (!m_opened.wait()) {
    }
    m_opened.raise();
}

ScriptedToken::ScriptedToken(const std::string& name)
    : m_path(fs::canonical(Sandbox::folder()) / ("lib" + name + ".so")), m_state(name)
{
    fs::copy_file(TORVIK_SCRIPTED_TOKEN_PATH, m_path);
    const auto lock = lockTokens();
    liveTokens().push_back(this);
}

ScriptedToken::~ScriptedToken()
{
    const auto lock = lockTokens();
    std::erase(liveTokens(), this);
}

bool ScriptedToken::isLoaded() const
{
    void* library = dlopen(m_path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    return library != nullptr && dlclose(library) == 0;
}

void ScriptedToken::leaveOut(const std::string& function)
{
    std::string image = readFile(m_path);
    if (isLoaded() || !makeSymbolLocal(image, function)) {
        throw std::logic_error("cannot leave out " + function + ": loaded, or no such export");
    }
    writeFile(m_path, image);
}

void ScriptedToken::callOwnExports()
{
    const auto lock = lockTokens();
    m_callsOwnExports = true;
}

TokenState ScriptedToken::state() const
{
    const auto lock = lockTokens();
    return m_state;
}

void ScriptedToken::edit(const std::function<void(TokenState&)>& change)
{
    const auto lock = lockTokens();
    change(m_state);
}

void ScriptedToken::editReader(const std::function<void(Reader&)>& change, CK_SLOT_ID slot)
{
    edit([&](TokenState& state) { change(state.readers.at(slot)); });
}

void ScriptedToken::changeSlot(CK_SLOT_ID slot, const std::function<void()>& change)
{
    const auto lock = lockTokens();
    m_state.closeSessions(slot);
    change();
    if (m_state.initialized) {
        m_state.events.push_back(slot);
    }
}

void ScriptedToken::plugReader(CK_SLOT_ID slot, const Reader& reader)
{
    changeSlot(slot, [&] { m_state.readers.insert_or_assign(slot, reader); });
}

void ScriptedToken::pullReader(CK_SLOT_ID slot)
{
    changeSlot(slot, [&] { m_state.readers.erase(slot); });
}

void ScriptedToken::plugToken(CK_SLOT_ID slot)
{
    changeSlot(slot, [&] { m_state.readers.at(slot).slotInfo.flags |= CKF_TOKEN_PRESENT; });
}

void ScriptedToken::pullToken(CK_SLOT_ID slot)
{
    changeSlot(slot, [&] { m_state.readers.at(slot).slotInfo.flags &= ~CKF_TOKEN_PRESENT; });
}

CK_OBJECT_HANDLE ScriptedToken::addObject(Attributes attributes, CK_SLOT_ID slot)
{
    if (!valueOf(attributes, CKA_TOKEN)) {
        attributes.emplace_back(CKA_TOKEN, true);
    }
    const auto lock = lockTokens();
    m_state.objects[m_state.nextObject] = {.slot = slot, .attributes = std::move(attributes)};
    return m_state.nextObject++;
}

std::vector<Attributes> ScriptedToken::objects(const Attributes& having) const
{
    const auto lock = lockTokens();
    std::vector<Attributes> found;
    for (const auto& [handle, object] : m_state.objects) {
        if (object.has(having)) {
            found.push_back(object.attributes);
        }
    }
    return found;
}

std::vector<CK_SESSION_HANDLE> ScriptedToken::openSessions() const
{
    const auto lock = lockTokens();
    std::vector<CK_SESSION_HANDLE> handles;
    handles.reserve(m_state.sessions.size());
    for (const auto& [handle, session] : m_state.sessions) {
        handles.push_back(handle);
    }
    return handles;
}

std::vector<CK_SESSION_HANDLE> ScriptedToken::openSearches() const
{
    const auto lock = lockTokens();
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [handle, session] : m_state.sessions) {
        if (session.search) {
            handles.push_back(handle);
        }
    }
    return handles;
}

void ScriptedToken::on(When when, Hook hook)
{
    const auto lock = lockTokens();
    m_script.push_front({std::move(when), std::make_shared<const Hook>(std::move(hook))});
}

void ScriptedToken::fail(When when, CK_RV rv)
{
    on(std::move(when), [rv](const Call&) { return rv; });
}

void ScriptedToken::throwAt(When when)
{
    on(std::move(when), [](const Call& call) -> CK_RV {
        throw std::runtime_error("scripted exception in " + call.name);
    });
}

const Gate& ScriptedToken::block(When when)
{
    auto lock = lockTokens();
    const Gate& gate = m_gates.emplace_back();
    lock.unlock();
    on(std::move(when), [&gate](const Call&) {
        gate.pass();
        return std::nullopt;
    });
    return gate;
}

void ScriptedToken::clearScript()
{
    const auto lock = lockTokens();
    m_script.clear();
    std::ranges::for_each(m_gates, &Gate::open);
}

CK_RV ScriptedToken::answer(const Call& call)
{
    const auto lock = lockTokens();
    return call.name == "C_GetFunctionList" ? handOutFunctions(*m_copy, call)
                                            : carryOut(m_state, call);
}

std::vector<Call> ScriptedToken::calls(const std::string& name) const
{
    const auto lock = lockTokens();
    std::vector<Call> found;
    std::ranges::copy_if(m_calls, std::back_inserter(found),
                         [&](const Call& call) { return name.empty() || call.name == name; });
    return found;
}

std::vector<std::string> ScriptedToken::callNames() const
{
    std::vector<std::string> names;
    std::ranges::transform(calls(), std::back_inserter(names), &Call::name);
    return names;
}

Call ScriptedToken::lastCall(const std::string& name) const
{
    const std::vector<Call> found = calls(name);
    if (found.empty()) {
        throw std::runtime_error(m_path.filename().string() + " has received no " + name);
    }
    return found.back();
}

void ScriptedToken::clearCalls()
{
    const auto lock = lockTokens();
    m_calls.clear();
}

void ScriptedToken::setRecording(bool recording)
{
    const auto lock = lockTokens();
    m_recording = recording;
}

} // namespace torvik::test
