// A program that does nothing until it is killed, whatever its name and arguments: the scan tests
// copy it under the names of games and tools.
#include <unistd.h>

int main() {
    for (;;)
        ::pause();
}
