/*
 * Exports three integers and, on request, a function whose call has no definition.
 */
#include "Platform/Export.h"

extern "C" {

TORVIK_EXPORT int plain = 1;
TORVIK_EXPORT int twin = 2;
TORVIK_EXPORT int twinWithUnderscore asm("_twin") = 3;

#ifdef WITH_UNRESOLVED_SYMBOL
void definedNowhere();

TORVIK_EXPORT void neverCalled()
{
    definedNowhere();
}
#endif

} // extern "C"
