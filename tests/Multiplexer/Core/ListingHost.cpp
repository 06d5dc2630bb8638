// A program that loads the module, initialises it and counts the slots, as most applications begin.
// Its exit status is the answer of C_GetSlotList, or 99 when a step before it fails.
//
//     listing_host <module>

#include <torvik/cryptoki.h>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    constexpr int kNotListed = 99;
    void* module = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto* getFunctionList =
        module != nullptr
            ? reinterpret_cast<decltype(C_GetFunctionList)*>(dlsym(module, "C_GetFunctionList"))
            : nullptr;
    CK_FUNCTION_LIST* p11 = nullptr;
    if (getFunctionList == nullptr || getFunctionList(&p11) != CKR_OK ||
        p11->C_Initialize(nullptr) != CKR_OK) {
        return kNotListed;
    }
    CK_ULONG count = 0;
    return static_cast<int>(p11->C_GetSlotList(CK_FALSE, nullptr, &count));
}
