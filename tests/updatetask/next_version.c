/* The new version of the end-to-end update tests, started by the relaunch in
 * place of the old one. Its first act is to look at the old server, so that
 * as little time as possible passes between its start and the look; then it
 * notes how it was started. The test turns this executable into a file of
 * AppImage form, as the installer takes nothing else. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

static FILE* open_out(const char* dir, const char* name)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return fopen(path, "w");
}

int main(int argc, char** argv)
{
    const char* out = getenv("UPDATETASK_OUT");
    if (!out)
        return 1;
    char path[4096], stat[4096] = "gone";
    long old_server = 0;
    snprintf(path, sizeof path, "%s/old-server-pid", out);
    FILE* pid_file = fopen(path, "r");
    if (pid_file) {
        if (fscanf(pid_file, "%ld", &old_server) != 1)
            old_server = 0;
        fclose(pid_file);
    }
    if (old_server > 0) {
        snprintf(path, sizeof path, "/proc/%ld/stat", old_server);
        FILE* stat_file = fopen(path, "r");
        if (stat_file) {
            if (!fgets(stat, sizeof stat, stat_file))
                strcpy(stat, "gone");
            stat[strcspn(stat, "\n")] = '\0';
            fclose(stat_file);
        }
    }
    FILE* f = open_out(out, "old-server-stat");
    fprintf(f, "%s\n", stat);
    fclose(f);

    /* As a script's $0: the path the program was started by, then the arguments. */
    f = open_out(out, "args");
    const char* started_as = (const char*)getauxval(AT_EXECFN);
    fwrite(started_as, 1, strlen(started_as) + 1, f);
    for (int i = 1; i < argc; ++i)
        fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
    fclose(f);

    char cwd[4096];
    f = open_out(out, "cwd");
    fprintf(f, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    fclose(f);

    fclose(open_out(out, "done"));
    return 0;
}
