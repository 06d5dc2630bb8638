// Runs the command that its arguments name with semaphores and a /dev/shm of its own, as each test
// has them. Ends with 125 where the system refuses that, and the command would share the machine's;
// it then first removes what tests that were stopped before their end left there.

#include "support/Sandbox.h"

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: isolated COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    constexpr int kRefused = 125;
    if (!torvik::test::Sandbox::isolate()) {
        torvik::test::Sandbox::removeWhatStoppedOnesLeft();
        return kRefused;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
