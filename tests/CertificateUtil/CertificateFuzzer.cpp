#include "EveryQuery.h"

#include <openssl/err.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An entry of the host's, which must be all that the queue holds afterwards.
    constexpr int kReason = 42;
    ERR_put_error(ERR_LIB_USER, 0, kReason, __FILE__, __LINE__);
    torvik::test::askEveryQuery(data, size);
    if (ERR_GET_REASON(ERR_get_error()) != kReason || ERR_get_error() != 0) {
        std::abort();
    }
    return 0;
}
