// A program that loads the module globally, as a host that shares it with its plugins does, then
// a second copy of its file. It uses the first two slots, prints what it saw and ends without
// C_Finalize, through exit, which runs the unload work of both copies.
//
//     global_host <module> <copy>

#include "SecondCopy.h"

namespace {

void require(CK_RV rv, int line = __builtin_LINE())
{
    if (rv != CKR_OK) {
        std::printf("0x%lX in line %d\n", rv, line);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        return 2;
    }
    CK_FUNCTION_LIST* p11 = nullptr;
    require(reinterpret_cast<decltype(C_GetFunctionList)*>(
        dlsym(RTLD_DEFAULT, "C_GetFunctionList"))(&p11));
    require(p11->C_Initialize(nullptr));
    CK_INFO info{};
    require(p11->C_GetInfo(&info));

    torvik::test::askSecondCopy(argv[2]);

    CK_ULONG slots = 0;
    require(p11->C_GetSlotList(CK_TRUE, nullptr, &slots));
    CK_TOKEN_INFO token{};
    require(p11->C_GetTokenInfo(1, &token));
    CK_SESSION_HANDLE session = 0;
    require(p11->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    std::printf("first copy: %lu slots\n", slots);
}
