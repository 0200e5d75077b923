// Private helpers shared by the game's source files.
#pragma once

#include "engine/core/stream.h"
#include "game/game.h"

#include "engine/d3d9/d3d9device.h"

// Cull-mode values of tvRS_CULL.
enum : int32_t { kCullNone = 1, kCullBack = 2 };
enum : int32_t { kClearImage = 1, kClearDepth = 2 };

// Sets an engine render state through the device (nothing without one).
void GameSetRenderState(int32_t state, int32_t value);

// Opens `path` (made native) for reading, finds the first chunk of `type`
// and hands the stream to `read`; null on any failure.
void* GameReadChunk(const char* path, TvUInt32 type, void* (*read)(TvStream* stream));
// Sets the image search path (made native).
void GameSetImagePath(const char* path);
// The texture "particle" from "textures/" (null when missing).
TvTexture* GameReadParticleTexture(int32_t filterMode);

// The drawing pieces: charset and menu, particle plugin, trail emitter.
int32_t GameAttachDrawingPlugins(void);
int32_t GameCreateCharsetAndMenu(void);
int32_t GameMenuInHelpMode(void);
void GameMenuRender(TvCamera* camera);
ShellResult GameMenuKey(ShellEvent event, void* record);
ShellResult GameMenuMouse(ShellEvent event, void* record);
void GameCloseMenu(void);
void GameDestroyCharset(void);
int32_t GameCreateTrail(void);
void GameRenderTrail(void);
void GameDestroyTrail(void);
// Particle atomics (null when one cannot be made). The steps keep their own
// arrays; the upload copies the live part into the atomic before a draw.
TvAtomic* GameCreateProjectileAtomic(int32_t count);
TvAtomic* GameCreateFlameAtomic(int32_t count, TvTexture* texture, TvFrame* frame);
// Detaches and destroys a particle atomic; with ownFrame its frame (made for
// it, not a clump's) goes too.
void GameDestroyParticleAtomic(TvAtomic* atomic, int32_t ownFrame);
// Copy the live quads or particles into the particle atomic.
void GameUploadProjectiles(ProjectilePool* pool);
void GameUploadFlames(FlameSystem* system);
