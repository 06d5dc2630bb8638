#pragma once

#include <torvik/vendor.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

namespace torvik::test {

/// Throws unless the answer is CKR_OK: for the steps that lead up to what a test is about.
void requireOk(CK_RV rv, const std::string& what);

/// The built module, loaded as an application loads it and closed by the destructor:
/// `p11->C_Sign(...)`, `p11.C_SignEx(...)`, `*p11.symbol<CK_ULONG>("PkcsCount")`.
class Module {
    void* m_library; // First, because the vendor calls below are looked up in it.

public:
    /// `scope` is RTLD_LOCAL or RTLD_GLOBAL. Another path loads a token library directly.
    explicit Module(int scope = RTLD_LOCAL, const std::filesystem::path& path = builtPath());
    ~Module() { dlclose(m_library); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    static std::filesystem::path builtPath();

    /// The function list. The first use calls C_GetFunctionList.
    CK_FUNCTION_LIST* operator->() const;

    /// An exported function or variable, or null: `find<decltype(C_Sign)>("C_Sign")`.
    template <class Type = void>
    Type* find(const std::string& name) const
    {
        return reinterpret_cast<Type*>(dlsym(m_library, name.c_str()));
    }

    /// The same, but it throws when there is none.
    template <class Type>
    Type* symbol(const std::string& name) const
    {
        Type* found = find<Type>(name);
        if (found == nullptr) {
            throw std::runtime_error(name + " is not exported");
        }
        return found;
    }

    // The vendor calls; null where they are not exported.
#define TORVIK_VENDOR_CALL(name, symbol)                                                           \
    decltype(::name)* const name = find<decltype(::name)>(symbol)
    TORVIK_VENDOR_CALL(C_NRV_GetSpecificParam, "C_NRV_GetSpecificParam");
    TORVIK_VENDOR_CALL(C_NRV_SetSpecificParam, "C_NRV_SetSpecificParam");
    TORVIK_VENDOR_CALL(C_NRV_LockUnlock, "C_NRV_LockUnlock");
    TORVIK_VENDOR_CALL(C_SignEx, "C_SignEx");
    TORVIK_VENDOR_CALL(C_SignFinalEx, "C_SignFinalEx");
    TORVIK_VENDOR_CALL(C_GetErrorMsg, "_Z13C_GetErrorMsgmPc");
    TORVIK_VENDOR_CALL(C_AddPkcsLib, "_Z12C_AddPkcsLibPh");
    TORVIK_VENDOR_CALL(C_RemovePkcsLib, "_Z15C_RemovePkcsLibPh");
#undef TORVIK_VENDOR_CALL

private:
    mutable std::atomic<CK_FUNCTION_LIST*> m_functions = nullptr;
};

} // namespace torvik::test
