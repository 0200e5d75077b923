// Linked into every test program. The system GL driver and the window
// libraries load further shared objects at run time and unload them again
// when the display is closed; whatever those objects keep allocated is then
// reported by the leak check at exit with frames from an "<unknown module>",
// which no suppression can name. Unloading is made a no-op for the test
// process, so every module stays mapped until exit, its frames keep their
// names, and tests/lsan.supp (which lists driver libraries only) applies.
// Leaks in project code are reported exactly as before.
extern "C" int dlclose(void*) {
    return 0;
}
