// peak_of FILE COMMAND...: runs COMMAND and writes the peak resident memory of
// it and its descendants, in KiB, to FILE; exits with its status. A process
// forked from a large one counts the large one's pages until it execs, so the
// tests measure a command through this small program rather than forking it
// from themselves.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    const pid_t child = fork();
    if (child < 0) return 126;
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return 126;
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 126;
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    if (std::fclose(out) != 0) return 126;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
