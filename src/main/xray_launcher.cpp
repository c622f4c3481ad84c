// The proxy core shipped beside the program as resources/core/xray: an executable of its own (the
// program recognises its core's processes by their executable), taking the core's command line
// "run -c FILE" and running Debian's v2ray on that file as its child. Its output is v2ray's (the
// program reads the ready line from it); its exit status is v2ray's. A stop signal sent to the
// launcher alone is passed on, and v2ray is killed if the launcher dies, so that no v2ray outlives it.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
        std::fprintf(stderr, "usage: xray run -c FILE\n");
        return 2;
    }
    // Stop signals are held until the child's pid is known, so none is lost in between.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "xray: cannot start %s: %s\n", kV2ray, std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(1);  // the launcher died before the request took hold
        char* args[] = {const_cast<char*>(kV2ray), const_cast<char*>("-config"), argv[3], nullptr};
        ::execv(args[0], args);
        std::fprintf(stderr, "xray: cannot start %s: %s\n", kV2ray, std::strerror(errno));
        _exit(127);
    }
    g_child = pid;
    struct sigaction sa{};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
