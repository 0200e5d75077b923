// The application the shell tests run: it records every event it is asked
// about (and what the input handlers receive) as text, and otherwise acts
// like a small game: 640 x 480, one idle step = 10 ms of the test clock.
#pragma once

#include "shell/shell.h"
#include "tests/support/table_device.h"

#include <functional>
#include <string>
#include <vector>

namespace shelltest {

extern std::vector<std::string> events;
// Called after recording; answer SHELL_PASSED to fall through to the
// test application's own behaviour.
extern std::function<ShellResult(ShellEvent, void*)> hook;

// Video modes for a table device: modes[s] are subsystem s's modes, and
// current[s] its current mode.
struct ModeTable {
    std::vector<std::string> names;
    std::vector<std::vector<TvVideoMode>> modes;
    std::vector<int> current;
};
void AnswerModes(tvtest::TableDevice& device, const ModeTable& table);

// Runs the whole program on a table device with the test clock, the given
// command line and input script lines; returns the exit code.
int RunShell(tvtest::TableDevice& device, const char* commandLine,
             const std::vector<std::string>& script);

// Events with consecutive idle steps collapsed into one "IDLE".
std::vector<std::string> Collapsed();
int Count(const std::string& event);

} // namespace shelltest
