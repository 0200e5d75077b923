// The process entry: the command line as Windows would hand it over, then
// the shell's entry sequence.
#include "shell/shell.h"

int main(int argc, char** argv) {
    tvwin32::SetCommandLine(argc, argv);
    return ShellMain(GetModuleHandleA(nullptr), SW_SHOWNORMAL);
}
