/*
 * Builds the small assets the game's tests load (flat worlds, box clumps with optional bone
 * hierarchies and turning animations), writes them as the game's files, and drives headless runs.
 * Each Write* function takes ownership of what a builder returns and destroys it whether or not
 * the write succeeded, so builders can be passed straight in. GameEngine answers the device's
 * standard requests and installs the device before the session is created. It tears the game down
 * before the session goes. Aimer turns frame and enemy positions into queued mouse input, and
 * GameScene loads a level and places the camera and the enemy in it.
 */
#include "tests/game/game_fixture.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/win32.h"

namespace gametest {

TvAnimation* BuildAnimation(const std::vector<std::vector<Key>>& nodes) {
    const int n = int(nodes.size());
    int total = 0;
    float duration = 0;
    for (const auto& keys : nodes) {
        total += int(keys.size());
        duration = std::max(duration, keys.back().time);
    }
    TvAnimation* animation = TvAnimationCreate(tvSTDKEYSCHEME, total, 0, duration);
    if (!animation) return nullptr;
    auto* out = static_cast<TvStdKey*>(animation->keys);
    // taken counts the keys already used from each node; last is the node's most recently written
    // key, which the next key of that node links to.
    std::vector<int> taken(n, 0);
    std::vector<TvStdKey*> last(n, nullptr);
    int written = 0;
    auto take = [&](int node) {
        const Key& k = nodes[node][taken[node]++];
        out[written] = TvStdKey{last[node], k.time, k.rotation, k.translation};
        last[node] = &out[written++];
    };
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < n; ++i)
            take(i);
    // This picks the node whose last written key is earliest. The comparison is strict, so on a
    // tie the lower index wins.
    while (written < total) {
        int best = -1;
        for (int i = 0; i < n; ++i)
            if (taken[i] < int(nodes[i].size()) && (best < 0 || last[i]->time < last[best]->time))
                best = i;
        take(best);
    }
    return animation;
}

TvAnimation* TurningAnimation(float duration, float degrees, int keys, bool secondStill) {
    std::vector<std::vector<Key>> nodes(2);
    for (int node = 0; node < 2; ++node) {
        for (int k = 0; k < keys; ++k) {
            // keys must be at least 2; with 1 this divides zero by zero. f runs from 0 to 1 across
            // the keys.
            const float f = float(k) / float(keys - 1);
            // Half the angle in radians, for a quaternion about y. For 90 degrees at f = 1 it is
            // pi/4, giving (0, 0.707, 0, 0.707).
            const double half = (node && secondStill) ? 0.0 : degrees * f * M_PI / 360.0;
            nodes[node].push_back(Key{duration * f,
                                      TvQuat{0, float(std::sin(half)), 0, float(std::cos(half))},
                                      TvVec3{0, node ? 10.0f : 0.0f, 0}});
        }
    }
    return BuildAnimation(nodes);
}

TvWorld* FlatWorld(float half, float groundY) {
    // The first corner is the maximum. The box reaches 200 above the ground and 100 below it.
    const TvBBox box{{half, groundY + 200, half}, {-half, groundY - 100, -half}};
    TvWorld* world = TvWorldCreate(tvFORMATPOSITIONS, &box);
    if (!world) return nullptr;
    TvMaterial* m = TvMaterialCreate();
    TvMaterialListAppend(&world->matList, m);
    TvMaterialDestroy(m);
    // The ground is an 8 x 8 grid: 81 vertices and 128 triangles. With half = 400 the grid step is
    // 100.
    const int n = 8;
    TvWorldSector* s = TvWorldSectorCreate(world, (n + 1) * (n + 1), 2 * n * n);
    if (!s) {
        TvWorldDestroy(world);
        return nullptr;
    }
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            s->vertices[i * (n + 1) + j] = {-half + 2 * half * float(i) / float(n), groundY,
                                            -half + 2 * half * float(j) / float(n)};
    int t = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // a is grid corner (i, j), b is (i+1, j), c is (i, j+1) and d is (i+1, j+1). The two
            // triangles split the cell along b-c.
            const auto a = TvUInt16(i * (n + 1) + j), b = TvUInt16(a + n + 1), c = TvUInt16(a + 1),
                       d = TvUInt16(b + 1);
            s->triangles[t++] = {{a, c, b}, 0};
            s->triangles[t++] = {{b, c, d}, 0};
        }
    }
    s->tightBoundingBox = {{half, groundY, half}, {-half, groundY, -half}};
    // If either the root or the collision build fails, the half-built world is destroyed and
    // nullptr is returned.
    if (!TvWorldSetRoot(world, reinterpret_cast<TvSector*>(s)) || !TvWorldSectorBuildCollision(s)) {
        TvWorldDestroy(world);
        return nullptr;
    }
    return world;
}

TvClump* BoxClump(float size, bool withHierarchy, int upperId, int frames) {
    TvClump* clump = TvClumpCreate();
    TvFrame* root = TvFrameCreate();
    TvClumpSetFrame(clump, root);
    TvFrame* parent = root;
    // frames - 1 extra frames form a chain below the root, each 5 along z from its parent. The
    // default of 1 adds none.
    for (int i = 1; i < frames; ++i) {
        TvFrame* f = TvFrameCreate();
        const TvVec3 ahead = {0, 0, 5};
        TvFrameTranslate(f, &ahead, tvMATRIXOP_REPLACE);
        TvFrameAddChild(parent, f);
        parent = f;
    }
    if (withHierarchy) {
        TvFrame* hips = TvFrameCreate();
        TvFrame* chest = TvFrameCreate();
        TvFrameAddChild(root, hips);
        TvFrameAddChild(hips, chest);
        TvFrameSetNodeId(hips, 1);
        TvFrameSetNodeId(chest, upperId);
        // The hips have node id 1 and the chest upperId. The chest's entry carries tvNODEPOP.
        const TvInt32 flags[2] = {0, tvNODEPOP};
        const TvInt32 ids[2] = {1, upperId};
        TvHierarchy* h = TvHierarchyCreate(2, flags, ids, 0, TvInt32(sizeof(TvStdInterpFrame)));
        TvHierarchyAttachToFrame(hips, h);
    }
    TvGeometry* g = TvGeometryCreate(8, 12, tvFORMATPOSITIONS | tvFORMATNORMALS);
    TvMaterial* m = TvMaterialCreate();
    TvGeometryLock(g, tvGEOMETRYLOCKALL);
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i pick the sign of x, y and z. For i = 5 the corner is (size, -size,
        // size).
        const TvVec3 c = {i & 1 ? size : -size, i & 2 ? size : -size, i & 4 ? size : -size};
        g->morphTargets[0].verts[i] = c;
        // Each normal points out along the corner's diagonal. Three components of 1/sqrt(3) give
        // unit length.
        const float r = 1.0f / std::sqrt(3.0f);
        g->morphTargets[0].normals[i] = {c.x > 0 ? r : -r, c.y > 0 ? r : -r, c.z > 0 ? r : -r};
    }
    const TvUInt16 faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},
                                   {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},
                                   {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (int i = 0; i < 12; ++i) {
        g->triangles[i] = {{faces[i][0], faces[i][1], faces[i][2]}, 0};
        TvGeometrySetTriangleMaterial(g, i, m);
    }
    TvGeometryUnlock(g);
    TvMaterialDestroy(m);
    TvAtomic* atomic = TvAtomicCreate();
    TvAtomicSetGeometry(atomic, g, 0);
    TvGeometryDestroy(g);
    TvAtomicSetFrame(atomic, root);
    TvClumpAddAtomic(clump, atomic);
    return clump;
}

namespace {

template <typename Fn> bool WritePath(const char* path, Fn write) {
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEPATH, tvSTREAMACCESSWRITE, path);
    if (!stream) return false;
    // The stream is closed whether or not write succeeded; the result is write's.
    const bool ok = write(stream);
    TvStreamClose(stream, nullptr);
    return ok;
}

} // namespace

bool WriteWorld(const char* path, TvWorld* world) {
    const bool ok = world && WritePath(path, [&](TvStream* s) {
                        return TvWorldStreamWrite(world, s) != nullptr;
                    });
    if (world) TvWorldDestroy(world);
    return ok;
}

bool WriteClump(const char* path, TvClump* clump) {
    const bool ok = clump && WritePath(path, [&](TvStream* s) {
                        return TvClumpStreamWrite(clump, s) != nullptr;
                    });
    if (clump) TvClumpDestroy(clump);
    return ok;
}

bool WriteAnimation(const char* path, TvAnimation* animation) {
    const bool ok = animation && WritePath(path, [&](TvStream* s) {
                        return TvAnimationSave(animation, s) != 0;
                    });
    if (animation) TvAnimationDestroy(animation);
    return ok;
}

// The paths are relative to the current folder, which the fixtures' TempFolder makes. ASSERT_TRUE
// returns from this function on the first failed write.
void WriteGameFiles(bool hills) {
    ASSERT_TRUE(WriteWorld("models/fort.tvs", FlatWorld(400, 0)));
    if (hills) {
        ASSERT_TRUE(WriteWorld("models/hills.tvs", FlatWorld(300, 50)));
    }
    ASSERT_TRUE(WriteClump("models/tophalf.dff", BoxClump(20, true)));
    ASSERT_TRUE(WriteClump("models/pgun.dff", BoxClump(3, false, 0, 3)));
    ASSERT_TRUE(WriteClump("models/dice.dff", BoxClump(50, false)));
    ASSERT_TRUE(WriteClump("models/deadclump.dff", BoxClump(15, true)));
    ASSERT_TRUE(WriteAnimation("models/bothalf.anm", TurningAnimation(1.0f, 90, 5)));
    ASSERT_TRUE(WriteAnimation("models/tophalf.anm", TurningAnimation(0.5f, -90, 3)));
    ASSERT_TRUE(WriteAnimation("models/uncompressed.anm",
                               TurningAnimation(kDeathAnimationEnd, 90, 30, true)));
}

GameEngine::GameEngine() {
    AnswerStandards(device_);
    device_.Install();
    GameResetRecords();
    // The session is given the device that was installed just above.
    session_.emplace(std::initializer_list<tvtest::EngineSession::Attach>{GameAttachPlugins},
                     tvtest::SessionOptions{.files = true, .device = &device_});
    ok_ = session_->ok();
}

GameEngine::~GameEngine() {
    // The game is torn down while the engine session still exists. The session is released only
    // afterwards.
    GameTearDown();
    session_.reset();
}

// line + 1 drops the line's leading "0" time. With now = 1234, "0 move 330 240" is logged as "1234
// move 330 240".
void Aimer::Send(const char* line, DWORD now) {
    tvwin32::InjectScriptLine(line, now);
    // The same line as a script line of its own, at its time.
    log_ += std::to_string(now) + (line + 1) + "\n";
}

void Aimer::Step() {
    if (!game.playing || !game.camera || !enemy.clump) return;
    const TvMatrix* c = TvFrameGetMatrix(TvCameraGetFrame(game.camera));
    const TvVec3 e = TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos;
    const DWORD now = ShellMilliseconds();
    // Aim where the creature will be when a shot (500 units a second)
    // reaches it, from its motion since the last frame.
    TvVec3 aim = e;
    // This leads the target by its last motion times the shot's flight time. If the creature moved
    // 2 units in 10 ms and is 250 away, the flight takes 0.5 s and the aim moves 2 * 0.5 / 0.01 =
    // 100 units ahead. On the first frame, or when no time has passed, it aims at the current
    // place.
    if (seen_ && now > lastTime_) {
        const float dt = float(now - lastTime_) * 0.001f;
        const TvVec3 d = TvVec3Sub(e, c->pos);
        const float flight = TvVec3Length(&d) / 500.0f;
        aim = TvVec3Add(e, TvVec3Scale(TvVec3Sub(e, lastSeen_), flight / dt));
    }
    seen_ = true;
    lastSeen_ = e;
    lastTime_ = now;
    // Shots leave from below the eye.
    const double dx = double(aim.x - c->pos.x), dz = double(aim.z - c->pos.z);
    const double dy = double(aim.y - (c->pos.y - 12.0f));
    const double ax = double(c->at.x), az = double(c->at.z);
    // The turn about y that brings the view's heading onto the creature, and
    // the change of elevation.
    const double turn = std::atan2(az * dx - ax * dz, ax * dx + az * dz) * 180.0 / M_PI;
    const double want = std::atan2(dy, std::sqrt(dx * dx + dz * dz)) * 180.0 / M_PI;
    // The view's at vector is kept level; the tilt is the player's pitch
    // total, positive downwards.
    const double have = -double(player.pitchTotal);
    // A pixel to the right turns the view 0.05 degrees the other way; a
    // pixel down tilts it 0.05 degrees down.
    const int across = std::clamp(int(std::lround(-turn / 0.05)), -300, 300);
    const int down = std::clamp(int(std::lround((have - want) / 0.05)), -200, 200);
    char line[96];
    if (across != 0 || down != 0) {
        // Moves are given around the 640 x 480 window's centre. When the view is already on
        // target, nothing is sent.
        std::snprintf(line, sizeof line, "0 move %d %d", 320 + across, 240 + down);
        Send(line, now);
    }
    const TvVec3 gap = TvVec3Sub(e, c->pos);
    const bool fire = enemy.health > 0 && !player.caught && std::fabs(turn) < double(fireAngle_) &&
                      TvVec3Length(&gap) < range_;
    // Button lines are sent only when firing starts or stops, so the queue gets a single down for
    // each up.
    if (fire != firing_) {
        std::snprintf(line, sizeof line, "0 button %s left 320 240", fire ? "down" : "up");
        Send(line, now);
        firing_ = fire;
    }
}

void GameScene::LoadLevel(int level) {
    game.level = level;
    game.world = GameLoadWorld(level);
    ASSERT_NE(game.world, nullptr);
    game.camera = GameCreateCamera(game.world, 640, 480);
    ASSERT_NE(game.camera, nullptr);
}

void GameScene::StartRun() {
    // A single idle pass with the request set must be enough to begin play.
    game.startRequested = 1;
    GameIdle();
    ASSERT_EQ(game.playing, 1);
}

void GameScene::PlaceCamera(float x, float y, float z) {
    TvMatrix* m = TvFrameGetMatrix(TvCameraGetFrame(game.camera));
    const TvVec3 to = {x - m->pos.x, y - m->pos.y, z - m->pos.z};
    // The translation is the difference from the current eye, applied after the existing matrix.
    // The view's turn is kept and the eye lands on (x, y, z).
    TvFrameTranslate(TvCameraGetFrame(game.camera), &to, tvMATRIXOP_AFTER);
}

void GameScene::PlaceEnemy(float x, float y, float z) {
    const TvVec3 at = {x, y, z};
    // Unlike PlaceCamera, the absolute place is given with tvMATRIXOP_REPLACE, so the current
    // position is not read.
    TvFrameTranslate(TvClumpGetFrame(enemy.clump), &at, tvMATRIXOP_REPLACE);
}

TvVec3 GameScene::CameraPosition() const {
    return TvFrameGetMatrix(TvCameraGetFrame(game.camera))->pos;
}

TvVec3 GameScene::EnemyPosition() const {
    return TvFrameGetMatrix(TvClumpGetFrame(enemy.clump))->pos;
}

} // namespace gametest
