// Cinder Dash: the level, the player, the enemy, the weapon, the flames and
// the enemy's death, the per-frame update and render, and the application
// side of the shell's event protocol (AppEventHandler).
//
// What it owns: one static record per piece (game, player, enemy, weapon,
// death), the flame system and projectile pool it allocates at the start of
// a run, and every engine object it creates (world, camera, lights, clumps,
// animations). Everything is released at SHELL_STOP_ENGINE.
//
// Call order: the shell drives everything through AppEventHandler. The
// steps below are public so that tests can drive a scene without a window:
// bring up an engine with GameAttachPlugins between init and open, fill the
// records (or load them with GameLoadWorld / EnemyLoadCharacters), then call
// GameUpdate and the per-piece steps.
//
// Missing data: a missing or unreadable file leaves out what it feeds and
// the game goes on; every step, render item and tear-down step skips the
// objects that do not exist.
//
// Trace: with TV_GAME_TRACE=FILE the idle step writes one JSON line per
// frame (see GameTraceFrame).
#pragma once

#include "engine/anim/anim.h"
#include "engine/world/world.h"
#include "shell/shell.h"

#include <cstdint>

struct TvRaster;
struct FlameSystem;
struct ProjectilePool;
struct TrailEmitter;

// ---- Game record ---------------------------------------------------------------------
struct GameRecord {
    TvRaster* charset;
    TvWorld* world;
    TvCamera* camera;
    TvLight* ambientLight;
    TvLight* mainLight;
    TvClump* gun;
    TvClump* skybox;
    FlameSystem* flames;
    int32_t level;          // 0 fort, 1 hills
    int32_t startRequested; // the menu's "Start" toggle
    int32_t playing;        // set once when a run starts
    int32_t mouseLookEnabled;
    int32_t firstFrame;
    uint32_t lastTime;
    float frameTime;
    int32_t deadClumpCreated;
    float deathClock;
    // Bookkeeping for the trace: the frame number, the seconds played and the
    // events of the current frame.
    uint32_t frameNumber;
    double playTime;
    int32_t eventCount;
    const char* events[16];
    // Called once a frame is drawn, before it is shown (frame captures).
    void (*frameDrawn)(void);
};
extern GameRecord game;

// Values every field has before the program starts.
void GameResetRecords(void);

// Records an event of the current frame for the trace ("shot", "hit", ...).
void GameNoteEvent(const char* name);

// ---- Start-up, frame and tear-down --------------------------------------------------------
ShellResult AppEventHandler(ShellEvent event, void* data);
// The engine plugins the game uses, in order; 0 at the first failure.
int32_t GameAttachPlugins(void);
// Reads "models/fort.tvs" (level 0) or "models/hills.tvs" into a new world.
TvWorld* GameLoadWorld(int32_t level);
// The player's camera over the world: 45 degrees about y, at the top of the
// world's box above its centre, added to the world.
TvCamera* GameCreateCamera(TvWorld* world, int32_t width, int32_t height);
// Starts a run (level choice, lights, characters, weapon, flames).
void GameStartRun(void);
// One playing frame of the simulation with frame time t.
void GameUpdate(float t);
// The idle step: clock, update, death animation, render, trace.
void GameIdle(void);
void GameRender(void);
void GameTearDown(void);

// ---- View camera ----------------------------------------------------------------------------
TvCamera* ViewCameraCreate(int32_t width, int32_t height, int32_t withDepth);
void ViewCameraDestroy(TvCamera* camera);
void ViewCameraResize(TvCamera* camera, ViewRect* rect, float viewWindow, float aspect);

// ---- Player -----------------------------------------------------------------------------------
struct PlayerRecord {
    float forwardSpeed;
    float strafeSpeed;
    float verticalSpeed;
    float eyeHeight;
    int32_t crouched;
    int32_t caught;
    int32_t fireHeld;
    int32_t leftHeld, rightHeld;
    float pitchTotal;
    float yawDelta, pitchDelta;
    float initialGunYaw;
};
extern PlayerRecord player;

ShellResult PlayerKeyHandler(ShellEvent event, void* record);
ShellResult PlayerMouseHandler(ShellEvent event, void* record);
// Turns the camera: pitch about its own right vector (total kept within
// +-89 degrees), yaw about the world's y axis.
void PlayerLook(float yaw, float pitch);
void PlayerStep(float t, TvWorld* world);

// Smallest parameter of the vertical line from the world box's top to its
// bottom at (x, z) against the world's triangles; 0 when nothing is hit.
int32_t GameProbeGround(TvWorld* world, float x, float z, float* groundY);
// Keeps a step S from position Q inside the world's box inset by r, in x
// and z.
void GameKeepInside(const TvWorld* world, const TvVec3& q, float r, TvVec3* s);

// ---- Enemy
// ---------------------------------------------------------------------------------------
struct EnemyRecord {
    TvClump* clump;
    TvAtomic* atomic;
    TvHierarchy* hierarchy;
    TvHierarchy* upperBody;
    TvAnimation* walk;
    TvAnimation* attack;
    int32_t health;
    int32_t attacking;
    float verticalSpeed;
    float turnState;
    float heading;
};
extern EnemyRecord enemy;

// Loads the enemy, gun and skybox clumps, the animations and the weapon.
int32_t EnemyLoadCharacters(void);
// A clump read from a path (image search path "models/textures/").
TvClump* GameLoadClump(const char* path);
TvHierarchy* GameFindHierarchy(TvClump* clump);
// Index of the last node with the id; -1 (with a debug message) for none.
int32_t GameFindNodeIndex(const TvHierarchy* hierarchy, int32_t id);
// One draw of the random walk: updates the state, answers the turn rate.
float EnemyTurn(float* state);
// The same with the random number r (0 to 2147483647) given.
float EnemyTurnWith(float* state, uint32_t r);
void EnemyStep(float t, TvWorld* world);

// ---- Weapon
// ----------------------------------------------------------------------------------------
struct Projectile {
    float age;
    int32_t active;
    TvVec3 rightSize;
    TvVec3 upSize;
    TvVec3 velocity;
    TvVec3 start;
    float size;
    float speed;
    float speedScale;
    TvRGBA colour;
    float colourChange[4];
    float lifetime;
};

struct ProjectilePool {
    int32_t capacity;
    int32_t next;
    Projectile* records;
    // The quads of the live projectiles, two per record: orientation
    // matrices (right, up, position) and colours, and how many are written.
    TvMatrix* quads;
    TvRGBA* colours;
    int32_t quadCount;
    TvAtomic* atomic; // particle atomic, when the particle plugin is present
};

struct WeaponRecord {
    ProjectilePool* pool;
    const TvMatrix* muzzle;
    int32_t fireRequest;
    int32_t hasFired;
    int32_t shotState;
    float shotTimer;
    float shotPhase;
};
extern WeaponRecord weapon;

int32_t WeaponSetup(void);
ProjectilePool* ProjectilePoolCreate(int32_t capacity);
void ProjectilePoolDestroy(ProjectilePool* pool);
Projectile* ProjectileSpawn(ProjectilePool* pool, const TvMatrix* m, float size, float speed);
// Moves, fades and writes the quads; 1 when a projectile came within 35
// units of e while the enemy lives (the step then ends at once).
int32_t ProjectileStep(ProjectilePool* pool, float t, const TvVec3& e);
void WeaponFire(void);
void WeaponShotStep(float t);
void WeaponRenderEffects(void);

// ---- Flames
// --------------------------------------------------------------------------------------
struct FlameParticle {
    float age;
    TvVec3 velocity;
    int32_t active;
};
struct FlameSpawn {
    TvVec3 position;
    float age;
    TvVec3 velocity;
    int32_t active;
};

struct FlameSystem {
    float drag;
    TvVec3 acceleration;
    TvVec3 wind;
    float colour[4];
    float startIntensity;
    float intensityRate;
    FlameParticle* particles;
    FlameSpawn* spawns;
    int32_t maxCount;
    int32_t liveCount;
    TvAtomic* source;
    float baseSpeed;
    float speedVariation;
    float surfaceOffset;
    float lifetime;
    int32_t spawnCount;
    float simulatedTime;
    float interval;
    float timeSinceStep;
    uint32_t randomState;
    int32_t emitting;
    // Per-particle position and packed colour, at the particle's index.
    TvVec3* positions;
    TvRGBA* colours;
    TvAtomic* atomic; // particle atomic, when the particle plugin is present
};

FlameSystem* FlameCreate(int32_t maxCount, float lifetime, float interval, TvAtomic* source,
                         TvTexture* texture);
void FlameSetIntensity(FlameSystem* system, float start, float end);
void FlameStep(FlameSystem* system, float t);
void FlameRender(FlameSystem* system);
void FlameDestroy(FlameSystem* system);
int32_t FlameSetupForGame(void);
// The flame sequence's next draw in [0, 1).
float FlameRandom(uint32_t* state);

// ---- Death
// -------------------------------------------------------------------------------------------
enum : int32_t { DEATH_VARIANTS = 6 };
extern const char* const kDeathVariantPaths[DEATH_VARIANTS];
constexpr float kDeathAnimationEnd = 9.3666668f;
constexpr float kDeathClockLimit = 10.0f;

struct DeathRecord {
    TvClump* clump;
    TvAnimation* variants[DEATH_VARIANTS];
    TvAnimation* current;
    TvHierarchy* hierarchy;
};
extern DeathRecord death;

TvClump* DeadClumpCreate(TvWorld* world, float x, float y, float z, float heading);
void DeadClumpAdvance(TvClump* clump, float delta);
void DeadClumpDestroy(TvClump* clump, TvWorld* world);
// The death clock rule for one playing frame.
void DeathClockStep(float t);

// ---- Trace
// ------------------------------------------------------------------------------------------- Opens
// the trace file named by TV_GAME_TRACE (nothing without it).
void GameTraceOpen(void);
void GameTraceFrame(void);
void GameTraceClose(void);
