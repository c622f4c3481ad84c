#pragma once
// Starting programs: from an argument vector, never through a shell, with no descriptor of ours
// leaking into the child.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::platform {

struct ProcessOutput {
    int exit_code = 0;      // the exit status; 128 + signal number when killed by a signal
    bool signaled = false;  // ended by a signal
    std::string out;        // standard output, whole
    std::string err;        // standard error output, whole
};

// Runs the program at argv[0] (a path; no PATH search) with argv as its arguments. Standard input
// is /dev/null; both output streams are captured and read at the same time, so a child that fills
// one pipe while we wait on the other cannot deadlock. Blocks until the program has ended and both
// streams are closed. Fails with the system error text when the program cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// Starts the program at argv[0] (a path; no PATH search) so that it lives on by itself: in a new
// session (no terminal, no signal of our process group reaches it), with standard input, output and
// error on /dev/null, none of our descriptors inherited, and not as our child (an intermediate
// process starts it and is reaped at once), so that it leaves no zombie behind when it ends
// and nothing of ours holds it. Returns its pid once it has executed the program; the system error
// text when it could not be started (a missing file, no permission).
Result<pid_t> start_detached(const std::vector<std::string>& argv);

// Starts the desktop's default handler for `target` (a path or URL) and does not wait for it.
// The handler is `gio open -- <target>`, or the program named by $TOLVANY_OPEN_HANDLER (given `target` as its
// only argument). Fails with the system error text when the handler cannot be started.
Status open_with_default_handler(const std::string& target);

}  // namespace tolvany::platform
