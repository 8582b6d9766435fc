// Runs export_deeplink in a forked child whose standard output and error go to files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "keelway/client/export.h"
#include "test_support.h"

namespace hc::test {

// Captures one export_deeplink run as its exit status and the text of both output streams.
// run_export forks, the child points descriptors 1 and 2 at files in dir and calls the function,
// and the parent waits for its end before it reads the files.
struct ExportRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ExportRun run_export(const testsupport::TempDir& dir, const std::string& path, const std::string& name) {
    std::string out_path = (dir / "stdout").string();
    std::string err_path = (dir / "stderr").string();
    // Text still buffered at the fork would be copied into the child and flushed there a second
    // time, into the captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        int status = export_deeplink(path, name);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the two calls before it.
        _exit(status);
    }
    ExportRun r;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal becomes 128 plus the signal number, so signal 11 gives 139 and cannot pass
    // for the ordinary failure status 1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testsupport::read_file(out_path);
    r.err = testsupport::read_file(err_path);
    return r;
}

}  // namespace hc::test
