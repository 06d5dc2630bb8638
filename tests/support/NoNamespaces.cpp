// Preloaded into the tests, this refuses them namespaces, as a container or a chroot for a user who
// is not root does, so that their other way of keeping apart can be tried on any machine.

#include "Platform/Export.h"

#include <cerrno>

extern "C" TORVIK_EXPORT int unshare(int /*flags*/)
{
    errno = EPERM;
    return -1;
}
