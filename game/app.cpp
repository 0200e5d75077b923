// The application's side of the shell protocol: plugins, start-up, the idle
// step (clock, update, death animation, render) and the tear-down.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/core/camera.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/core/texture.h"
#include "engine/pipelines/pipelines.h"
#include "shell/random.h"

#include <cstring>
#include <initializer_list>

// The single game record shared by every file; GameResetRecords rebuilds it when the shell opens,
// and only the frameDrawn hook survives that reset.
GameRecord game;

namespace {

// These sizes are used only when the shell's own open handling leaves the width or height at zero.
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 480;
// ViewCameraResize receives these on every shell resize and when a run starts on the second level;
// the aspect is used only in exclusive full-screen mode.
constexpr float kViewWindow = 0.7f;
constexpr float kAspect = 4.0f / 3.0f;
// Index 0 is the first level and 1 the second; GameLoadWorld maps any non-zero level to 1, so the
// index stays in range.
const char* const kLevelPaths[2] = {"models/fort.tvs", "models/hills.tvs"};

// Returns 1 only when the current video mode can be read and is exclusive, and in that case mode
// also carries its size; a negative index or a failed query gives 0.
int32_t FullScreenMode(TvVideoMode* mode) {
    const TvInt32 index = TvEngineGetCurrentVideoMode();
    if (index < 0 || !TvEngineGetVideoModeInfo(mode, index)) return 0;
    return (mode->flags & tvVIDEOMODEEXCLUSIVE) ? 1 : 0;
}

// Both lights exist and belong to the current world. Made once, right after
// the level is read, so that the world behind the menu is lit as in play;
// a world read again for another level takes them over.
int32_t PlaceLights(void) {
    // With no world there is nothing to light, so it returns 0; StartUp ignores this, but
    // GameStartRun stops before loading characters.
    if (!game.world) return 0;
    // A light that already exists is reused rather than made again, so a call after a level change
    // only adds it to the new world.
    if (!game.ambientLight) {
        game.ambientLight = TvLightCreate(tvLIGHTAMBIENT);
        if (!game.ambientLight) {
            ShellDebugMessage("Cannot create ambient light.");
            return 0;
        }
        const TvRGBAReal grey = {0.4f, 0.4f, 0.4f, 1.0f};
        TvLightSetColor(game.ambientLight, &grey);
    }
    // A light is added only when it has no world, so a repeated call does not add it twice.
    if (!TvLightGetWorld(game.ambientLight)) TvWorldAddLight(game.world, game.ambientLight);

    if (!game.mainLight) {
        game.mainLight = TvLightCreate(tvLIGHTDIRECTIONAL);
        if (!game.mainLight) {
            ShellDebugMessage("Cannot create main light.");
            return 0;
        }
        // The frame sets the light's direction; if it cannot be made, the light is destroyed so
        // that a later call starts over.
        TvFrame* frame = TvFrameCreate();
        if (!frame) {
            TvLightDestroy(game.mainLight);
            game.mainLight = nullptr;
            ShellDebugMessage("Cannot create main light.");
            return 0;
        }
        const TvVec3 xAxis = {1, 0, 0}, yAxis = {0, 1, 0};
        // REPLACE and then AFTER give a 30 degree tilt about x followed by a 30 degree turn about
        // y.
        TvFrameRotate(frame, &xAxis, 30.0f, tvMATRIXOP_REPLACE);
        TvFrameRotate(frame, &yAxis, 30.0f, tvMATRIXOP_AFTER);
        TvLightSetFrame(game.mainLight, frame);
    }
    if (!TvLightGetWorld(game.mainLight)) TvWorldAddLight(game.world, game.mainLight);
    return 1;
}

// Takes the lights out of their world before that world goes.
void RemoveLights(void) {
    // The lights stay alive after they are removed, so PlaceLights can add them to the next world
    // without creating them again.
    for (TvLight* light : {game.ambientLight, game.mainLight})
        if (light && TvLightGetWorld(light)) TvWorldRemoveLight(TvLightGetWorld(light), light);
}

// Taking the address lets the caller's pointer be cleared; the frame is read before the light is
// destroyed because the light cannot be asked for it afterwards.
void DestroyLight(TvLight** light) {
    if (!*light) return;
    if (TvLightGetWorld(*light)) TvWorldRemoveLight(TvLightGetWorld(*light), *light);
    TvFrame* frame = TvLightGetFrame(*light);
    TvLightDestroy(*light);
    if (frame) TvFrameDestroy(frame);
    *light = nullptr;
}

// The camera is detached from its world before ViewCameraDestroy frees its frame and rasters;
// clearing game.camera makes GameRender skip drawing.
void DestroyCamera(void) {
    if (!game.camera) return;
    if (TvCameraGetWorld(game.camera))
        TvWorldRemoveCamera(TvCameraGetWorld(game.camera), game.camera);
    ViewCameraDestroy(game.camera);
    game.camera = nullptr;
}

// A failure after the engine came up takes down what was made and the
// engine too, so that the program ends cleanly.
int32_t StartUpFailed(const char* message) {
    // A null message means the failing step has already reported its own error, as
    // GameCreateCharsetAndMenu does.
    if (message) ShellDebugMessage(message);
    // GameTearDown checks pointers before it destroys them, so it can undo a start-up that stopped
    // partway.
    GameTearDown();
    ShellStopEngine();
    return 0;
}

// The steps must run in this order: the engine, then the charset and menu, then the world for the
// level chosen in the menu, the camera inside that world, and finally the lights.
int32_t StartUp(void* window) {
    if (!ShellStartEngine(static_cast<HWND>(window))) {
        ShellDebugMessage("Error initializing Tavrel.");
        return 0;
    }
    if (!GameCreateCharsetAndMenu()) return StartUpFailed(nullptr);
    game.world = GameLoadWorld(game.level);
    if (!game.world) return StartUpFailed("Cannot create world.");
    game.camera = GameCreateCamera(game.world, shellGlobals.width, shellGlobals.height);
    if (!game.camera) return StartUpFailed("Cannot create camera.");
    // A light failure is only reported, not treated as fatal; the world behind the menu is then
    // drawn with whatever lights were placed.
    PlaceLights();
    GameTraceOpen();
    return 1;
}

} // namespace

void GameResetRecords(void) {
    // frameDrawn is saved before the whole record is replaced and put back afterwards; firstFrame
    // makes GameIdle restart its clock on the first frame of play.
    void (*frameDrawn)(void) = game.frameDrawn;
    game = GameRecord{};
    game.frameDrawn = frameDrawn;
    game.firstFrame = 1;
    player = PlayerRecord{};
    player.eyeHeight = 25.0f;
    player.initialGunYaw = 45.0f;
    enemy = EnemyRecord{};
    enemy.health = 100;
    // A turn state of 3 lies outside the 0 to 2 band, so the first EnemyTurnWith draw chooses
    // freshly between turning left, turning right and going straight.
    enemy.turnState = 3.0f;
    weapon = WeaponRecord{};
    death = DeathRecord{};
}

void GameNoteEvent(const char* name) {
    // Events past the array's capacity are dropped; GameIdle empties the list at the start of
    // every idle step, so the list holds only one frame's events.
    if (game.eventCount < int32_t(sizeof game.events / sizeof game.events[0]))
        game.events[game.eventCount++] = name;
}

int32_t GameAttachPlugins(void) {
    // The && chain stops at the first plugin that fails to attach, and the shell then receives
    // SHELL_FAILED.
    return TvWorldPluginAttach() && TvPipelinePluginAttach() && TvAnimPluginAttach() &&
           TvHierarchyPluginAttach() && TvSkinPluginAttach() && TvCollisionPluginAttach() &&
           GameAttachDrawingPlugins() && TvRandomPluginAttach();
}

TvWorld* GameLoadWorld(int32_t level) {
    // The texture search path is set before the read so the world's textures are found under
    // models/textures/; if no native path can be made, the previous path stays in effect.
    char* searchPath = ShellMakeNativePath("models/textures/");
    if (searchPath) {
        TvImageSetPath(searchPath);
        ShellFreeString(searchPath);
    }
    return static_cast<TvWorld*>(
        GameReadChunk(kLevelPaths[level ? 1 : 0], tvCHUNKWORLD,
                      [](TvStream* s) -> void* { return TvWorldStreamRead(s); }));
}

// The camera is turned 45 degrees about y and then placed at the centre of the world's box in x
// and z, at the top of the box in y; for example, a box running from -100 to 300 in x gives x =
// 100.
TvCamera* GameCreateCamera(TvWorld* world, int32_t width, int32_t height) {
    if (!world) return nullptr;
    TvCamera* camera = ViewCameraCreate(width, height, 1);
    if (!camera) return nullptr;
    TvFrame* frame = TvCameraGetFrame(camera);
    const TvVec3 yAxis = {0, 1, 0};
    TvFrameRotate(frame, &yAxis, 45.0f, tvMATRIXOP_REPLACE);
    const TvBBox& box = world->boundingBox;
    const TvVec3 start = {(box.sup.x + box.inf.x) * 0.5f, box.sup.y,
                          (box.sup.z + box.inf.z) * 0.5f};
    TvFrameTranslate(frame, &start, tvMATRIXOP_AFTER);
    TvCameraSetFarClipPlane(camera, 500.0f);
    TvCameraSetNearClipPlane(camera, 0.5f);
    TvWorldAddCamera(world, camera);
    return camera;
}

void GameStartRun(void) {
    // StartUp has already loaded the level 0 world, so only level 1 swaps worlds; the lights are
    // removed and the camera destroyed before the old world goes.
    if (game.level == 1) {
        RemoveLights();
        DestroyCamera();
        if (game.world) TvWorldDestroy(game.world);
        game.world = GameLoadWorld(1);
        // If level 1 cannot be read, the run falls back to level 0 and game.level is changed to
        // match the world actually in use.
        if (!game.world) {
            game.level = 0;
            game.world = GameLoadWorld(0);
            ShellDebugMessage("Cannot create world.");
        }
        // Without any world there is nothing to stand on: the run goes on
        // without a camera or anything placed in the world.
        game.camera = GameCreateCamera(game.world, shellGlobals.width, shellGlobals.height);
        if (!game.camera) {
            ShellDebugMessage("Cannot create camera.");
            return;
        }
        // A null rect makes ViewCameraResize take its size from the camera's own colour raster.
        ViewCameraResize(game.camera, nullptr, kViewWindow, kAspect);
    }
    // Characters and flames are set up only when there is a world and the lights were placed.
    if (!game.world) return;
    if (!PlaceLights()) return;
    EnemyLoadCharacters();
    FlameSetupForGame();
}

void GameUpdate(float t) {
    // Each frame runs in this order: fire, advance shots, move the enemy, step the flames, then
    // move the player.
    if (player.fireHeld) WeaponFire();
    WeaponShotStep(t);
    EnemyStep(t, game.world);
    FlameStep(game.flames, t);
    PlayerStep(t, game.world);
}

void GameIdle(void) {
    game.eventCount = 0;
    // The menu's Start toggle sets startRequested; once playing is set, this branch is not entered
    // again.
    if (!game.playing) {
        if (game.startRequested) {
            GameStartRun();
            game.playing = 1;
            game.mouseLookEnabled = 1;
        }
    } else {
        // Without this step, the first frame of play would measure the whole time since the
        // program started rather than zero.
        if (game.firstFrame) {
            game.lastTime = ShellMilliseconds();
            game.firstFrame = 0;
        }
        const uint32_t now = ShellMilliseconds();
        // The unsigned subtraction stays correct across a wrap of the millisecond counter; for
        // example, 1016 ms after 1000 gives 0.016 s.
        game.frameTime = float(now - game.lastTime) * 0.001f;
        GameUpdate(game.frameTime);
        DeathClockStep(game.frameTime);
        game.lastTime = now;
        game.playTime += game.frameTime;
    }
    // Rendering runs on every idle step, in the menu as well as in play.
    GameRender();
    GameTraceFrame();
    ++game.frameNumber;
}

void GameRender(void) {
    // Without a camera, nothing is drawn or presented.
    if (!game.camera) return;
    TvRGBA clearColour = {64, 64, 64, 0};
    TvCameraClear(game.camera, &clearColour, kClearImage | kClearDepth);
    // If the camera update cannot begin, the frame is cleared but never presented.
    if (!TvCameraBeginUpdate(game.camera)) return;
    const int32_t helpMode = GameMenuInHelpMode();
    if (!helpMode) {
        // The skybox is drawn with depth writes off, so everything drawn after it appears in
        // front, and with culling off, so both sides of its faces show.
        GameSetRenderState(tvRS_DEPTH_WRITE, 0);
        GameSetRenderState(tvRS_CULL, kCullNone);
        if (game.playing && game.skybox) TvClumpRender(game.skybox);
        GameSetRenderState(tvRS_CULL, kCullBack);
        GameSetRenderState(tvRS_DEPTH_WRITE, 1);
        if (enemy.health > 0) {
            if (game.playing) {
                FlameRender(game.flames);
                if (enemy.clump) TvClumpRender(enemy.clump);
            }
        } else if (game.playing && !game.deadClumpCreated) {
            if (enemy.clump) {
                const TvMatrix* m = TvFrameGetMatrix(TvClumpGetFrame(enemy.clump));
                death.clump =
                    DeadClumpCreate(game.world, m->pos.x, m->pos.y, m->pos.z, enemy.heading);
            }
            game.deadClumpCreated = 1;
        }
        if (game.world) TvWorldRender(game.world);
        if (game.playing) {
            WeaponRenderEffects();
            if (!player.caught && game.gun) TvClumpRender(game.gun);
        }
    }
    // The menu is drawn over the scene before play starts and in help mode; in help mode the world
    // itself is not drawn.
    if (!game.playing || helpMode) GameMenuRender(game.camera);
    TvCameraEndUpdate(game.camera);
    // The frameDrawn hook runs after the camera update ends and before the frame is presented.
    if (game.frameDrawn) game.frameDrawn();
    ShellCameraPresent(game.camera);
}

// Particle and character objects go first, then the dead clump while the world still exists to
// remove it from; the camera and lights are detached before the world is destroyed, and pointers
// are cleared so a second call does not destroy them again.
void GameTearDown(void) {
    if (game.flames) {
        FlameDestroy(game.flames);
        game.flames = nullptr;
    }
    if (enemy.walk) TvAnimationDestroy(enemy.walk);
    if (enemy.attack) TvAnimationDestroy(enemy.attack);
    enemy.walk = enemy.attack = nullptr;
    if (enemy.upperBody) TvHierarchyDestroy(enemy.upperBody);
    enemy.upperBody = nullptr;
    for (TvClump** clump : {&enemy.clump, &game.gun, &game.skybox}) {
        if (*clump) TvClumpDestroy(*clump);
        *clump = nullptr;
    }
    // These were taken from enemy.clump, which has just been destroyed, so only the pointers are
    // cleared.
    enemy.atomic = nullptr;
    enemy.hierarchy = nullptr;
    DeadClumpDestroy(death.clump, game.world);
    death.clump = nullptr;
    if (weapon.pool) ProjectilePoolDestroy(weapon.pool);
    weapon.pool = nullptr;
    GameDestroyTrail();
    GameCloseMenu();
    DestroyCamera();
    DestroyLight(&game.mainLight);
    DestroyLight(&game.ambientLight);
    if (game.world) TvWorldDestroy(game.world);
    game.world = nullptr;
    GameDestroyCharset();
    GameTraceClose();
}

// Each failure frees what was already made, and the caller receives null; the depth raster is
// requested only when withDepth is set, and otherwise depthBuffer stays null.
TvCamera* ViewCameraCreate(int32_t width, int32_t height, int32_t withDepth) {
    TvCamera* camera = TvCameraCreate();
    if (!camera) return nullptr;
    TvFrame* frame = TvFrameCreate();
    TvRaster* colour = frame ? TvRasterCreate(width, height, 0, tvRASTERTYPECAMERA) : nullptr;
    TvRaster* depth =
        (colour && withDepth) ? TvRasterCreate(width, height, 0, tvRASTERTYPEZBUFFER) : nullptr;
    if (!frame || !colour || (withDepth && !depth)) {
        if (colour) TvRasterDestroy(colour);
        if (frame) TvFrameDestroy(frame);
        TvCameraDestroy(camera);
        return nullptr;
    }
    TvCameraSetFrame(camera, frame);
    camera->frameBuffer = colour;
    camera->depthBuffer = depth;
    return camera;
}

void ViewCameraDestroy(TvCamera* camera) {
    if (!camera) return;
    TvFrame* frame = TvCameraGetFrame(camera);
    if (frame) {
        // The frame is detached from the camera before it is destroyed.
        TvCameraSetFrame(camera, nullptr);
        TvFrameDestroy(frame);
    }
    if (camera->frameBuffer) TvRasterDestroy(camera->frameBuffer);
    if (camera->depthBuffer) TvRasterDestroy(camera->depthBuffer);
    camera->frameBuffer = camera->depthBuffer = nullptr;
    TvCameraDestroy(camera);
}

// With a null rect, the size comes from the colour raster; in exclusive full-screen mode the rect
// is overwritten with the mode's size, including a rect the caller passed in. At 640 by 480
// windowed with a 0.7 window, the view window is (0.7, 0.525); at 480 by 640 it is (0.525, 0.7).
void ViewCameraResize(TvCamera* camera, ViewRect* rect, float viewWindow, float aspect) {
    if (!camera) return;
    ViewRect local{};
    if (!rect) {
        local.width = camera->frameBuffer ? camera->frameBuffer->width : 0;
        local.height = camera->frameBuffer ? camera->frameBuffer->height : 0;
        rect = &local;
    }
    TvVideoMode mode{};
    const int32_t fullScreen = FullScreenMode(&mode);
    if (fullScreen) *rect = ViewRect{0, 0, mode.width, mode.height};
    // A zero or negative size, as when there is no colour raster, leaves the camera unchanged.
    if (rect->width <= 0 || rect->height <= 0) return;
    if (camera->frameBuffer) {
        // The rasters are not recreated; only their width and height fields are set.
        camera->frameBuffer->width = rect->width;
        camera->frameBuffer->height = rect->height;
    }
    if (camera->depthBuffer) {
        camera->depthBuffer->width = rect->width;
        camera->depthBuffer->height = rect->height;
    }
    TvVec2 window;
    if (fullScreen)
        window = {viewWindow, viewWindow / aspect};
    else if (rect->width > rect->height)
        window = {viewWindow, viewWindow * float(rect->height) / float(rect->width)};
    else
        window = {viewWindow * float(rect->width) / float(rect->height), viewWindow};
    TvCameraSetViewWindow(camera, &window);
}

ShellResult AppEventHandler(ShellEvent event, void* data) {
    // Events the game does not handle go back to the shell as SHELL_PASSED.
    switch (event) {
    case SHELL_RESIZE_VIEW:
        ViewCameraResize(game.camera, static_cast<ViewRect*>(data), kViewWindow, kAspect);
        return SHELL_HANDLED;
    case SHELL_SETUP_INPUT:
        ShellRegisterInputHandler(SHELL_KEYBOARD, PlayerKeyHandler);
        ShellRegisterInputHandler(SHELL_MOUSE, PlayerMouseHandler);
        return SHELL_HANDLED;
    case SHELL_ATTACH_PLUGINS:
        return GameAttachPlugins() ? SHELL_HANDLED : SHELL_FAILED;
    case SHELL_START_ENGINE:
        return StartUp(data) ? SHELL_HANDLED : SHELL_FAILED;
    case SHELL_STOP_ENGINE:
        // The game's engine objects are destroyed before the engine itself stops.
        GameTearDown();
        ShellStopEngine();
        return SHELL_HANDLED;
    case SHELL_OPEN_SHELL:
        // The records are reset before the shell's default open handling runs; any size it leaves
        // at zero falls back to 640 by 480.
        GameResetRecords();
        if (!ShellDefaultEvent(event, data)) return SHELL_FAILED;
        if (shellGlobals.width == 0) shellGlobals.width = kDefaultWidth;
        if (shellGlobals.height == 0) shellGlobals.height = kDefaultHeight;
        shellGlobals.windowTitle = "Cinder Dash";
        return SHELL_HANDLED;
    case SHELL_IDLE:
        GameIdle();
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}
