// The pieces of the game that only draw: charset and menu, particle atomics
// for the flames and projectiles, and the trail emitter.
#include "game/game.h"
#include "game/game_internal.h"

int32_t GameAttachDrawingPlugins(void) {
    return 1;
}

int32_t GameCreateCharsetAndMenu(void) {
    return 1;
}

int32_t GameMenuInHelpMode(void) {
    return 0;
}

void GameMenuRender(TvCamera*) {}

ShellResult GameMenuKey(ShellEvent, void*) {
    return SHELL_PASSED;
}

ShellResult GameMenuMouse(ShellEvent, void*) {
    return SHELL_PASSED;
}

void GameCloseMenu(void) {}

void GameDestroyCharset(void) {}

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
