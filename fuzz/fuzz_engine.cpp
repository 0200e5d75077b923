/*
 * Keeps one fuzzing session per process. On the first call to TheSession it makes a scratch folder
 * under TMPDIR (or /tmp) and enters it, brings up a headless engine with the world, collision,
 * animation, hierarchy and skin plugins, mounts the file systems and registers the BMP and PNG
 * readers. At exit the static's destructor undoes these steps in reverse. Ready reports whether
 * every step succeeded and re-enters the folder. OpenMemory and WriteFile hand input bytes to the
 * readers, and Targets and Register keep the named bodies.
 */
#include "fuzz/fuzz_engine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "engine/anim/anim.h"
#include "engine/core/image.h"
#include "engine/world/world.h"
#include "shell/filesystem.h"
#include "shell/imagereaders.h"
#include "tools/headless/headless_engine.h"

namespace tvfuzz {
namespace {

struct Session {
    std::string folder, home;
    std::unique_ptr<tvtools::HeadlessEngine> engine;
    // files tells the destructor whether the file manager needs closing; ok is set only when every
    // setup step succeeded, so Ready fails if any step failed.
    bool files = false, ok = false;

    Session() {
        std::error_code ec;
        home = std::filesystem::current_path(ec).string();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tv-fuzz-XXXXXX";
        // On failure folder stays empty, so the destructor deletes nothing and Ready fails.
        if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) return;
        folder = pattern;
        engine = std::make_unique<tvtools::HeadlessEngine>(
            std::initializer_list<tvtools::HeadlessEngine::Attach>{
                TvWorldPluginAttach, TvCollisionPluginAttach, TvAnimPluginAttach,
                TvHierarchyPluginAttach, TvSkinPluginAttach});
        if (!engine->ok()) return;
        files = TvFsManagerOpen(-1) && TvFsMount();
        ok = files && TvImageRegisterFormat("bmp", TvBmpRead, nullptr) &&
             TvImageRegisterFormat("png", TvPngRead, nullptr);
    }
    ~Session() {
        if (files) TvFsManagerClose();
        engine.reset();
        if (!folder.empty()) {
            // If the starting folder can no longer be entered, this falls back to / so that
            // remove_all does not run from inside the folder it deletes.
            if (chdir(home.c_str()) != 0) (void)chdir("/");
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }
};

Session& TheSession() {
    static Session session;
    return session;
}

} // namespace

bool Ready() {
    Session& s = TheSession();
    // Inputs are written and read in the scratch folder, whatever the
    // caller (a test program changing folders per test) did meanwhile.
    return s.ok && chdir(s.folder.c_str()) == 0;
}

TvStream* OpenMemory(const uint8_t* data, size_t size) {
    TvMemoryStream source{const_cast<uint8_t*>(data), TvUInt32(size)};
    return TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSREAD, &source);
}

const char* WriteFile(const char* name, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(name, "wb");
    if (!f) return nullptr;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // Returns the name only if every byte was written and the close succeeded; otherwise it
    // returns null.
    return std::fclose(f) == 0 && ok ? name : nullptr;
}

std::vector<Registered>& Targets() {
    // A function-local static is built on first use, so Register works from other files' static
    // initialisers whatever order they run in.
    static std::vector<Registered> targets;
    return targets;
}

bool Register(const char* name, Target run) {
    Targets().push_back({name, run});
    return true;
}

} // namespace tvfuzz
