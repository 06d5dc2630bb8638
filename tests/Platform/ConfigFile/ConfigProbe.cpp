// Ends with 0 when the node "Probe" can be opened, else with 1.

#include "Platform/ConfigFile/ConfigFile.h"

#include <unistd.h>

int main()
{
    // No exit handlers: the leak checker cannot inspect a privileged process.
    _exit(torvik::ConfigNode("Probe") ? 0 : 1);
}
