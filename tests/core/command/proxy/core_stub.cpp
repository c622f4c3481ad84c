// Test stand-in for the proxy core: an executable file of its own (the program recognises its core's
// processes by their executable), taking the core's command line "run -c FILE" and running Debian's
// v2ray on that file as its child, so that a running core is a small process tree.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
        std::fprintf(stderr, "usage: xray run -c FILE\n");
        return 2;
    }
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        char* args[] = {const_cast<char*>("/usr/bin/v2ray"), const_cast<char*>("-config"), argv[3], nullptr};
        ::execv(args[0], args);
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
