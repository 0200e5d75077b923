// Reading the game's files and setting engine state through the device.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/core/image.h"
#include "engine/core/texture.h"

// Wraps the engine calls the game makes with paths and the device. Render states go to the
// device's setRenderState hook and are dropped when the engine or hook is absent. Each path is
// made native and freed once the engine call using it returns; chunk reading closes the stream
// whether or not the chunk is found.
void GameSetRenderState(int32_t state, int32_t value) {
    if (!TvEngineInstance || !TvEngineInstance->device.setRenderState) return;
    TvEngineInstance->device.setRenderState(state, reinterpret_cast<void*>(intptr_t(value)));
}

void GameSetImagePath(const char* path) {
    char* native = ShellMakeNativePath(path);
    if (!native) return;
    TvImageSetPath(native);
    ShellFreeString(native);
}

void* GameReadChunk(const char* path, TvUInt32 type, void* (*read)(TvStream* stream)) {
    char* native = ShellMakeNativePath(path);
    if (!native) return nullptr;
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSREAD, native);
    ShellFreeString(native);
    if (!stream) return nullptr;
    void* object = nullptr;
    if (TvStreamFindChunk(stream, type, nullptr, nullptr)) object = read(stream);
    TvStreamClose(stream, nullptr);
    return object;
}

TvTexture* GameReadParticleTexture(int32_t filterMode) {
    GameSetImagePath("textures/");
    TvTexture* texture = TvTextureRead("particle", "particle");
    if (texture && filterMode)
        texture->sampling = (texture->sampling & ~0xffu) | TvUInt32(filterMode);
    return texture;
}
