// Ctrl+C and SIGTERM. The handler only notes the signal; the message queue
// turns it into what a person closing the program would do: a running
// modal dialog ends with 0, then the main window gets WM_CLOSE.
#include "platform/win32/window_internal.h"

#include <SDL.h>

#include <csignal>

namespace {

volatile std::sig_atomic_t g_signal = 0;
bool g_installed = false;
bool g_signalTaken = false;
bool g_quitPending = false; // a request not yet handed to a window

extern "C" void OnQuitSignal(int signo) {
    if (g_signal != 0) {
        // Asked twice: the program did not end on the first request.
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    g_signal = signo;
}

} // namespace

namespace tvwin32 {

void CatchQuitSignals() {
    if (g_installed) return;
    g_installed = true;
    // SDL would install handlers of its own that only queue SDL_QUIT.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int QuitSignal() {
    return int(g_signal);
}

namespace detail {

void RequestQuit() {
    g_quitPending = true;
}

bool QuitRequested() {
    if (g_signal != 0 && !g_signalTaken) {
        g_signalTaken = true;
        g_quitPending = true;
    }
    return g_quitPending;
}

void QuitHandedOver() {
    g_quitPending = false;
}

} // namespace detail
} // namespace tvwin32
