// A stand-in engine that reports the descriptors it was started with: it
// writes their numbers, one a line, to the file named by KIVTEST_FDS, then
// reads its input until "quit force" or the end.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 1;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
            continue;
        list += entry->d_name;
        list += "\n";
    }
    closedir(dir);
    const char *out = getenv("KIVTEST_FDS");
    if (FILE *f = out ? fopen(out, "w") : nullptr) {
        fputs(list.c_str(), f);
        fclose(f);
    }
    printf("status Listed\n");
    fflush(stdout);
    char line[1100];
    while (fgets(line, sizeof(line), stdin)) {
        if (!strcmp(line, "quit force\n"))
            break;
    }
    return 0;
}
