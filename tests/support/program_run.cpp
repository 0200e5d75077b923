/*
 * Runs a program as a child process through fork and execve, with its environment merged before
 * the fork and its stdout and stderr sent to a log file. Start records the child's pid. Wait polls
 * without blocking until the child ends, then stores its exit code or signal and clears the pid,
 * after which Running, Signal and the destructor see no process. The destructor kills and reaps a
 * child still recorded. MakeGameData chains Start, Wait and ExitCode for the asset tool.
 */
#include "tests/support/program_run.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tvtest {

ProgramRun::~ProgramRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool ProgramRun::Start(const std::string& path, const std::vector<std::string>& args,
                       const std::string& workDir, const std::vector<std::string>& env,
                       const std::string& logPath) {
    if (pid_ > 0) return false;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    for (const std::string& add : env) {
        // The name keeps its '=', so "PATH=x" removes inherited entries beginning "PATH=" but not
        // ones like "PATHX=".
        const std::string name = add.substr(0, add.find('=') + 1);
        for (auto it = environment.begin(); it != environment.end();)
            it = it->compare(0, name.size(), name) == 0 ? environment.erase(it) : it + 1;
        environment.push_back(add);
    }
    // argv and envp point into path, args and environment, all of which stay alive until execve
    // has copied them.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the program; the dup2 copies onto 1 and 2 do not
    // carry the flag, so output still reaches the log.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (chdir(workDir.c_str()) != 0) _exit(126);
        dup2(log, 1);
        dup2(log, 2);
        // Ignored signals stay ignored across execve, so both are reset to their defaults for the
        // program to be stoppable with them.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copy of the log is closed whether or not fork succeeded.
    close(log);
    if (pid < 0) return false;
    pid_ = pid;
    // Reset so an earlier run's results are never reported for this one.
    exitCode_ = -1;
    termSignal_ = 0;
    return true;
}

bool ProgramRun::Signal(int signo) const {
    return pid_ > 0 && kill(pid_, signo) == 0;
}

bool ProgramRun::Wait(int ms) {
    if (pid_ <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        // WNOHANG turns this into a poll; the 10 ms sleep spaces the polls until the deadline
        // passes.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Clearing the pid makes Running false and keeps the destructor from killing a reaped
            // process.
            pid_ = -1;
            if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitUntil(const std::function<bool()>& ready, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string MakeGameData(const std::string& tool, const std::string& workDir) {
    const std::string log = workDir + "/tvassets.log";
    ProgramRun run;
    if (!run.Start(tool, {"data"}, workDir, {}, log)) return "cannot start " + tool;
    // 120000 ms is the two minutes of the message; on a timeout the destructor of run kills and
    // reaps the tool.
    if (!run.Wait(120000)) return "the asset tool did not end in 2 minutes";
    if (run.ExitCode() != 0) return "the asset tool failed:\n" + ReadText(log);
    return {};
}

} // namespace tvtest
