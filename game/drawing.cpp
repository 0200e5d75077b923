// The pieces of the game that only draw: charset and menu, particle atomics
// for the flames and projectiles, and the trail emitter.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/core/texture.h"
#include "engine/pipelines/pipelines.h"
#include "shell/charset.h"
#include "shell/menu.h"

#include <algorithm>
#include <cstring>

namespace {

// The charset and the menu both use these colours.
const TvRGBA kTextForeground = {200, 200, 200, 255};
const TvRGBA kTextBackground = {64, 64, 64, 0};
// These are the names the menu shows for the Level values 0 and 1.
const char* const kLevelNames[2] = {"1", "2"};
// This flag is set as soon as MenuOpen succeeds, before any items are added, so GameCloseMenu
// still closes a menu whose items failed; while it is false, menu render, key and mouse calls are
// skipped.
bool g_menuOpen = false;

// Blend factors of the particle looks.
constexpr TvUInt32 kBlendOne = 2, kBlendSourceAlpha = 5;
constexpr TvInt32 kTrailParticles = 100;
// The changed-types bits the look sets: blend settings, constant texture
// rectangle, constant colour, constant size, live count.
constexpr TvInt32 kChangedLook = 0x10000000 | 0x80000 | 0x2000 | 0x4000 | 0x800000;

// The trail emitter: one emitter record's particle atomic on a frame of its
// own. In play it never receives particles.
struct Trail {
    // The atomic and its frame are made together by CreateOnOwnFrame and destroyed together by
    // GameDestroyTrail; the texture belongs to the trail.
    TvAtomic* atomic;
    TvFrame* frame;
    TvTexture* texture;
} g_trail;

// Gives the first material of the atomic's geometry, or null when there is no geometry or it has
// no materials.
TvMaterial* MaterialOf(TvAtomic* atomic) {
    TvGeometry* g = atomic->geometry;
    return g && g->matList.count > 0 ? g->matList.materials[0] : nullptr;
}

// Additive, textured quads from (0, 0) to (1, 1), none live yet.
void SetLook(TvAtomic* atomic, TvTexture* texture, TvUInt32 sourceBlend, TvUInt32 destBlend) {
    TvParticles* r = TvParticlesGet(atomic);
    r->liveParticles = 0;
    r->vertexAlpha = 1;
    r->srcBlend = sourceBlend;
    r->destBlend = destBlend;
    const float rect[4] = {0, 0, 1, 1};
    std::memcpy(r->texCoords, rect, sizeof rect);
    // Flags the look's settings as changed so they take effect; the material's texture is set only
    // when a material exists.
    r->changedTypes |= kChangedLook;
    if (TvMaterial* m = MaterialOf(atomic)) TvMaterialSetTexture(m, texture);
}

// A particle atomic on a new frame whose matrix is the identity.
TvAtomic* CreateOnOwnFrame(int32_t count, TvUInt32 flags) {
    TvAtomic* atomic = TvParticlesCreate(count, flags, 0);
    // The frame is made after the atomic, and if it fails the atomic is destroyed, so the caller
    // gets both or neither.
    if (!atomic) return nullptr;
    TvFrame* frame = TvFrameCreate();
    if (!frame) {
        TvParticlesDestroy(atomic);
        return nullptr;
    }
    TvMatrixSetIdentity(TvFrameGetMatrix(frame));
    // The matrix was written directly, so the frame is marked dirty.
    TvFrameMarkDirty(frame);
    TvAtomicSetFrame(atomic, frame);
    return atomic;
}

// Copies `count` records of `bytes` each into a locked attribute array.
void CopyInto(TvAtomic* atomic, TvUInt32 attribute, const void* from, size_t bytes, int32_t count) {
    TvParticleArray array;
    // If the lock fails, nothing is copied.
    if (!TvParticlesLock(atomic, &array, attribute, tvPARTICLELOCKWRITE)) return;
    auto* out = static_cast<TvUInt8*>(array.data);
    const auto* in = static_cast<const TvUInt8*>(from);
    // Destination records sit array.stride bytes apart and source records sit bytes apart; with a
    // stride of 80 and 64-byte records, 16 bytes after each written record are left untouched.
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(out + size_t(i) * size_t(array.stride), in + size_t(i) * bytes, bytes);
}

} // namespace

int32_t GameAttachDrawingPlugins(void) {
    return TvParticlesPluginAttach() ? 1 : 0;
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
    // The Level item writes to game.level and the Start toggle to game.startRequested, which
    // GameIdle watches.
    if (!MenuAddInteger("Level", &game.level, nullptr, 0, 1, 1, kLevelNames) ||
        !MenuAddToggle("Start", &game.startRequested, nullptr)) {
        ShellDebugMessage("Error initializing menu.");
        return 0;
    }
    return 1;
}

int32_t GameMenuInHelpMode(void) {
    // Returns 0 when the menu is not open.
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
    // Any earlier trail is destroyed first, so calling this again replaces it; a missing texture
    // does not stop the atomic from being made.
    GameDestroyTrail();
    g_trail.texture = GameReadParticleTexture(tvFILTERLINEAR);
    g_trail.atomic = CreateOnOwnFrame(kTrailParticles, tvPARTICLESEPARATE | tvPARTICLECONST2DTEX |
                                                           tvPARTICLEPOSITION);
    if (!g_trail.atomic) {
        if (g_trail.texture) TvTextureDestroy(g_trail.texture);
        g_trail.texture = nullptr;
        return 0;
    }
    g_trail.frame = TvAtomicGetFrame(g_trail.atomic);
    SetLook(g_trail.atomic, g_trail.texture, kBlendOne, kBlendOne);
    TvParticles* r = TvParticlesGet(g_trail.atomic);
    r->color = TvRGBA{64, 64, 255, 255};
    r->size = TvVec2{2, 2};
    // The material colour is made to match the particle colour.
    if (TvMaterial* m = MaterialOf(g_trail.atomic)) m->color = r->color;
    return 1;
}

void GameRenderTrail(void) {
    // With depth test on and depth writes off, nearer geometry hides the trail, but the trail does
    // not hide what is drawn after it.
    GameSetRenderState(tvRS_DEPTH_TEST, 1);
    GameSetRenderState(tvRS_DEPTH_WRITE, 0);
    TvParticles* r = g_trail.atomic ? TvParticlesGet(g_trail.atomic) : nullptr;
    // The trail is drawn only when no attribute is locked and at least one particle is live.
    if (r && r->lockedTypes == 0 && r->liveParticles > 0) TvAtomicRender(g_trail.atomic);
}

void GameDestroyTrail(void) {
    GameDestroyParticleAtomic(g_trail.atomic, 1);
    if (g_trail.texture) TvTextureDestroy(g_trail.texture);
    g_trail = Trail{};
}

TvAtomic* GameCreateProjectileAtomic(int32_t count) {
    TvAtomic* atomic =
        CreateOnOwnFrame(count, tvPARTICLECONST2DTEX | tvPARTICLEMATRIX | tvPARTICLECOLOR);
    if (!atomic) return nullptr;
    TvTexture* texture = GameReadParticleTexture(tvFILTERLINEAR);
    SetLook(atomic, texture, kBlendSourceAlpha, kBlendOne);
    if (texture) TvTextureDestroy(texture); // the material keeps its own reference
    return atomic;
}

TvAtomic* GameCreateFlameAtomic(int32_t count, TvTexture* texture, TvFrame* frame) {
    TvAtomic* atomic =
        TvParticlesCreate(count, tvPARTICLECONST2DTEX | tvPARTICLECOLOR | tvPARTICLEPOSITION, 0);
    if (!atomic) return nullptr;
    TvParticleArray positions, colours;
    if (!TvParticlesLock(atomic, &positions, tvPARTICLEPOSITION, tvPARTICLELOCKWRITE) ||
        !TvParticlesLock(atomic, &colours, tvPARTICLECOLOR, tvPARTICLELOCKWRITE)) {
        TvParticlesDestroy(atomic);
        return nullptr;
    }
    // Every particle's position and colour are zeroed before the atomic is used.
    for (int32_t i = 0; i < count; ++i) {
        std::memset(static_cast<TvUInt8*>(positions.data) + size_t(i) * size_t(positions.stride), 0,
                    sizeof(TvVec3));
        std::memset(static_cast<TvUInt8*>(colours.data) + size_t(i) * size_t(colours.stride), 0,
                    sizeof(TvRGBA));
    }
    TvParticlesUnlock(atomic);
    // The frame belongs to the caller and is not created here.
    if (frame) TvAtomicSetFrame(atomic, frame);
    SetLook(atomic, texture, kBlendOne, kBlendOne);
    TvParticlesGet(atomic)->size = TvVec2{6, 6};
    return atomic;
}

// The frame is detached before the atomic is destroyed, and the frame is destroyed only when
// ownFrame is set, so a frame the caller still uses survives.
void GameDestroyParticleAtomic(TvAtomic* atomic, int32_t ownFrame) {
    if (!atomic) return;
    TvFrame* frame = TvAtomicGetFrame(atomic);
    TvAtomicSetFrame(atomic, nullptr);
    TvParticlesDestroy(atomic);
    if (ownFrame && frame) TvFrameDestroy(frame);
}

void GameUploadProjectiles(ProjectilePool* pool) {
    TvParticles* r = pool->atomic ? TvParticlesGet(pool->atomic) : nullptr;
    if (!r) return;
    // The count is limited to the atomic's capacity, and quads beyond it are not uploaded.
    const int32_t count = std::min(pool->quadCount, r->maxParticles);
    CopyInto(pool->atomic, tvPARTICLEMATRIX, pool->quads, sizeof(TvMatrix), count);
    CopyInto(pool->atomic, tvPARTICLECOLOR, pool->colours, sizeof(TvRGBA), count);
    TvParticlesUnlock(pool->atomic);
    r->liveParticles = count;
    // This sets the same change bit that kChangedLook includes, so the new live count is taken up.
    r->changedTypes |= 0x800000;
}

void GameUploadFlames(FlameSystem* system) {
    TvParticles* r = system->atomic ? TvParticlesGet(system->atomic) : nullptr;
    if (!r) return;
    // Clamping also turns a negative live count into 0.
    const int32_t count = std::clamp(system->liveCount, 0, r->maxParticles);
    CopyInto(system->atomic, tvPARTICLEPOSITION, system->positions, sizeof(TvVec3), count);
    CopyInto(system->atomic, tvPARTICLECOLOR, system->colours, sizeof(TvRGBA), count);
    TvParticlesUnlock(system->atomic);
    r->liveParticles = count;
    r->changedTypes |= 0x800000;
}
