// The pieces of the game that only draw: charset and menu, particle atomics
// for the flames and projectiles, and the trail emitter.
#include "game/game.h"
#include "game/game_internal.h"

#include "shell/charset.h"
#include "shell/menu.h"

namespace {

const TvRGBA kTextForeground = {200, 200, 200, 255};
const TvRGBA kTextBackground = {64, 64, 64, 0};
const char* const kLevelNames[2] = {"1", "2"};
bool g_menuOpen = false;

} // namespace

int32_t GameAttachDrawingPlugins(void) {
    return 1;
}

int32_t GameCreateCharsetAndMenu(void) {
    game.charset = TvCharsetMake(&kTextForeground, &kTextBackground);
    if (!game.charset) {
        ShellDebugMessage("Cannot create raster charset.");
        return 0;
    }
    if (!MenuOpen(1, &kTextForeground, &kTextBackground)) {
        ShellDebugMessage("Error initializing menu.");
        return 0;
    }
    g_menuOpen = true;
    if (!MenuAddInteger("Level", &game.level, nullptr, 0, 1, 1, kLevelNames) ||
        !MenuAddToggle("Start", &game.startRequested, nullptr)) {
        ShellDebugMessage("Error initializing menu.");
        return 0;
    }
    return 1;
}

int32_t GameMenuInHelpMode(void) {
    return g_menuOpen && MenuGetMode() == MENU_HELP;
}

void GameMenuRender(TvCamera* camera) {
    if (g_menuOpen) MenuRender(camera, game.charset);
}

ShellResult GameMenuKey(ShellEvent event, void* record) {
    return g_menuOpen ? MenuKeyHandler(event, static_cast<KeyRecord*>(record)) : SHELL_PASSED;
}

ShellResult GameMenuMouse(ShellEvent event, void* record) {
    return g_menuOpen ? MenuMouseHandler(event, record) : SHELL_PASSED;
}

void GameCloseMenu(void) {
    if (g_menuOpen) MenuClose();
    g_menuOpen = false;
}

void GameDestroyCharset(void) {
    if (game.charset) TvCharsetFree(game.charset);
    game.charset = nullptr;
}

int32_t GameCreateTrail(void) {
    return 1;
}

void GameRenderTrail(void) {}

void GameDestroyTrail(void) {}

TvAtomic* GameCreateProjectileAtomic(int32_t) {
    return nullptr;
}

TvAtomic* GameCreateFlameAtomic(int32_t, TvTexture*, TvFrame*) {
    return nullptr;
}

void GameDestroyParticleAtomic(TvAtomic*) {}

void GameUploadProjectiles(ProjectilePool*) {}

void GameUploadFlames(FlameSystem*) {}
