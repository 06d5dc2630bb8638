#include "support/Module.h"

#include <sstream>

namespace torvik::test {
namespace {

void* load(const std::filesystem::path& path, int scope)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | scope);
    if (library == nullptr) {
        throw std::runtime_error(dlerror());
    }
    return library;
}

} // namespace

void requireOk(CK_RV rv, const std::string& what)
{
    if (rv != CKR_OK) {
        std::ostringstream message;
        message << what << " answered 0x" << std::hex << std::uppercase << rv;
        throw std::runtime_error(message.str());
    }
}

Module::Module(int scope, const std::filesystem::path& path) : m_library(load(path, scope)) {}

std::filesystem::path Module::builtPath()
{
    return TORVIK_MODULE_PATH;
}

CK_FUNCTION_LIST* Module::operator->() const
{
    CK_FUNCTION_LIST* functions = m_functions;
    if (functions == nullptr) {
        requireOk(symbol<decltype(C_GetFunctionList)>("C_GetFunctionList")(&functions),
                  "C_GetFunctionList");
        m_functions = functions;
    }
    return functions;
}

} // namespace torvik::test
