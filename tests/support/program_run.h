// A program of the project run as a separate process, the way a person or
// a script starts it: its own working folder, extra environment variables,
// stdout and stderr kept in a file, signals, and a bounded wait for its end.
// A process still running when the object goes away is killed and reaped.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tvtest {

class ProgramRun {
  public:
    ProgramRun() = default;
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun();

    // Starts `path` with `args` in `workDir`, with this process's environment
    // plus `env` ("NAME=value" each). Output goes to `logPath`.
    bool Start(const std::string& path, const std::vector<std::string>& args,
               const std::string& workDir, const std::vector<std::string>& env,
               const std::string& logPath);
    bool Signal(int signo) const;
    // Waits up to `ms` milliseconds for the end; true once it has ended.
    bool Wait(int ms);
    bool Running() const { return pid_ > 0; }
    // After the end: the exit code, or -1 when a signal ended it.
    int ExitCode() const { return exitCode_; }
    // After the end: the signal that ended it, 0 for a normal exit.
    int TermSignal() const { return termSignal_; }

  private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    int termSignal_ = 0;
};

// Polls `ready` every 20 ms for up to `ms` milliseconds.
bool WaitUntil(const std::function<bool()>& ready, int ms);

// The whole of a text file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Runs the asset tool `tool` to write the game's data set into
// workDir/data, its output in workDir/tvassets.log. Empty when it worked;
// otherwise what went wrong, with the tool's output.
std::string MakeGameData(const std::string& tool, const std::string& workDir);

} // namespace tvtest
