// The process entry: the command line as Windows would hand it over, then
// the shell's entry sequence. A program ended by Ctrl+C or SIGTERM says so
// in its exit code (128 + the signal), after the same clean-up as a close.
#include "shell/shell.h"

int main(int argc, char** argv) {
    tvwin32::CatchQuitSignals();
    tvwin32::SetCommandLine(argc, argv);
    int code = ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
    if (int signal = tvwin32::QuitSignal()) return 128 + signal;
    return code;
}
