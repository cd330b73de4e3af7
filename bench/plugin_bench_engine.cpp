// The engine of the start-up benchmark: it reads its first input line, says
// when it did (CLOCK_MONOTONIC nanoseconds, one clock for every process), then
// waits for "quit force" or the end of its input.
#include <time.h>

#include <cstdio>
#include <cstring>

int main()
{
    char line[1100];
    if (!fgets(line, sizeof(line), stdin))
        return 1;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("status %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    fflush(stdout);
    while (fgets(line, sizeof(line), stdin)) {
        if (!strcmp(line, "quit force\n"))
            break;
    }
    return 0;
}
