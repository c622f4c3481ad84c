// Starts a program and prints how long it took until its top-level window of a given role
// (WM_WINDOW_ROLE) was mapped on the X display, then ends the program and its processes.
// The clock starts just before the program is started; a window manager's frame counts as the
// window once the window is inside it.
// Usage: map_timer ROLE[,ROLE...] LIMIT_MS PROGRAM [ARGS...]
//   prints "ROLE_ms=N" for every role in the order the windows mapped; the last role ends the run.
//   Exit status 1 when the last role was not mapped within LIMIT_MS.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRoles = 4 };

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d, (void)e;  // a window may be gone by the time it is looked at
    return 0;
}

// The role of `w` or of a window below it (a frame holds the client), searched two levels deep.
static int role_below(Display* d, Window w, Atom role_atom, char* out, size_t n, int depth) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = NULL;
    if (XGetWindowProperty(d, w, role_atom, 0, 64, False, XA_STRING, &type, &format, &items, &after, &prop) == Success &&
        prop) {
        snprintf(out, n, "%s", (char*)prop);
        XFree(prop);
        return 1;
    }
    if (depth == 0) return 0;
    Window root, parent, *kids = NULL;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return 0;
    int found = 0;
    for (unsigned int i = 0; i < count && !found; i++) found = role_below(d, kids[i], role_atom, out, n, depth - 1);
    if (kids) XFree(kids);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROLE[,ROLE...] LIMIT_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    char* roles[kMaxRoles];
    int nroles = 0, seen[kMaxRoles] = {0};
    for (char* r = strtok(argv[1], ","); r && nroles < kMaxRoles; r = strtok(NULL, ",")) roles[nroles++] = r;
    double limit = atof(argv[2]);
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "map_timer: no display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(d);
    Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);

    double t0 = now_ms();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    setpgid(child, child);
    int status = 1;
    struct pollfd pfd = {ConnectionNumber(d), POLLIN, 0};
    while (now_ms() - t0 < limit) {
        if (!XPending(d)) {
            poll(&pfd, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        Window w;
        if (ev.type == CreateNotify) {
            // The client's own map is seen too, before a window manager frames it.
            XSelectInput(d, ev.xcreatewindow.window, StructureNotifyMask);
            continue;
        }
        if (ev.type != MapNotify) continue;
        w = ev.xmap.window;
        double t = now_ms() - t0;
        char role[128];
        if (!role_below(d, w, role_atom, role, sizeof role, 2)) continue;
        int i = 0;
        while (i < nroles && strcmp(roles[i], role) != 0) i++;
        if (i == nroles || seen[i]) continue;
        seen[i] = 1;
        printf("%s_ms=%.1f\n", role, t);
        fflush(stdout);
        if (i == nroles - 1) {
            status = 0;
            break;
        }
    }
    // End the program and everything it started (its web and network processes).
    kill(-child, SIGTERM);
    double end = now_ms() + 5000;
    int st;
    while (waitpid(child, &st, WNOHANG) == 0 && now_ms() < end) usleep(10000);
    kill(-child, SIGKILL);
    waitpid(child, &st, WNOHANG);
    usleep(100000);
    kill(-child, SIGKILL);
    XCloseDisplay(d);
    if (status) fprintf(stderr, "map_timer: %s not mapped within %.0f ms\n", roles[nroles - 1], limit);
    return status;
}
