// The player: keys and mouse to speeds, mouse look, movement with ground
// following, and the gun and skybox glued to the view.
#include "game/game.h"
#include "game/game_internal.h"

#include "engine/d3d9/d3d9device.h"

#include <cfloat>
#include <cstdio>

// Turns key and mouse events into speeds, flags and look deltas in the player record; PlayerStep
// reads them each frame to move the camera and carry the gun and skybox along. Forward speed is
// adjusted on press and undone on release, so held inputs stack. Mouse look turns the camera at
// once and leaves yaw and pitch deltas, which the next PlayerStep applies to the gun and then
// clears. Any missing camera, gun, skybox or world is skipped.
PlayerRecord player;

namespace {

const TvVec3 kYAxis = {0, 1, 0};

// Key codes of the shell's key table.
enum : int32_t {
    kKeySpace = 32,
    kKeyA = 97,
    kKeyC = 99,
    kKeyS = 115,
    kKeyPageUp = 145,
    kKeyPageDown = 146,
    kKeyUp = 147,
    kKeyDown = 148,
    kKeyLeft = 149,
    kKeyRight = 150,
    kKeyF12 = 140,
    kKeyLeftShift = 172,
    kKeyLeftControl = 174,
    kKeyRightControl = 175,
};

// A jump adds 100 only while the vertical speed lies between -200*frameTime and 0, so a rising
// player cannot jump again. PlayerStep zeroes the speed on ground contact, so a standing player
// passes; with frameTime 0.02 the window is -4 to 0.
void JumpRule(void) {
    if (-200.0f * game.frameTime <= player.verticalSpeed && player.verticalSpeed <= 0.0f)
        player.verticalSpeed += 100.0f;
}

ShellResult KeyPress(int32_t code) {
    const bool caught = player.caught != 0;
    switch (code) {
    case kKeyA:
    case kKeyLeft:
        if (!caught) player.strafeSpeed = 100.0f, player.leftHeld = 1;
        return SHELL_HANDLED;
    case kKeyS:
    case kKeyRight:
        if (!caught) player.strafeSpeed = -100.0f, player.rightHeld = 1;
        return SHELL_HANDLED;
    case kKeyUp:
        if (!caught) player.forwardSpeed += 0.2f;
        return SHELL_HANDLED;
    case kKeyDown:
    case kKeyLeftShift:
        if (!caught) player.forwardSpeed -= 0.2f;
        return SHELL_HANDLED;
    case kKeyC:
    case kKeyLeftControl:
    case kKeyRightControl:
        if (caught) return SHELL_PASSED;
        // The first press halves the eye height. A press while crouched tries a jump instead, and
        // PlayerStep regrows the eye height once the key is released.
        if (!player.crouched) {
            player.eyeHeight *= 0.5f;
            player.crouched = 1;
            return SHELL_HANDLED;
        }
        JumpRule();
        return SHELL_PASSED;
    case kKeySpace:
        if (!caught) JumpRule();
        return SHELL_PASSED;
    case kKeyPageUp:
    case kKeyPageDown:
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}

ShellResult KeyRelease(int32_t code) {
    switch (code) {
    case kKeyA:
    case kKeyLeft:
        player.leftHeld = 0;
        // Strafe falls back to whichever direction is still held: hold A, then S, release S, and
        // strafe returns to +100.
        player.strafeSpeed = player.rightHeld ? -100.0f : 0.0f;
        return SHELL_HANDLED;
    case kKeyS:
    case kKeyRight:
        player.rightHeld = 0;
        player.strafeSpeed = player.leftHeld ? 100.0f : 0.0f;
        return SHELL_HANDLED;
    case kKeyUp:
        player.forwardSpeed -= 0.2f;
        return SHELL_HANDLED;
    case kKeyDown:
    case kKeyLeftShift:
        player.forwardSpeed += 0.2f;
        return SHELL_HANDLED;
    case kKeyC:
    case kKeyLeftControl:
    case kKeyRightControl:
        if (!player.crouched) return SHELL_PASSED;
        player.crouched = 0;
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}

void MouseLook(const MouseRecord* record) {
    if (game.mouseLookEnabled) {
        player.yawDelta = record->deltaX * -0.05f;
        player.pitchDelta = record->deltaY * 0.05f;
        PlayerLook(record->deltaX * -0.05f, record->deltaY * 0.05f);
    }
    // The pointer is put back at the window centre after every move, even with look off, so the
    // next delta is measured from there.
    ShellWarpPointer(float(shellGlobals.width) * 0.5f, float(shellGlobals.height) * 0.5f);
}

// A hand-edited matrix loses its hints and the frame is marked for update.
void Edited(TvFrame* frame) {
    TvFrameGetMatrix(frame)->flags = 0;
    TvFrameMarkDirty(frame);
}

// Drops y and renormalises in place on the vector given; PlayerStep passes the camera matrix's own
// vectors, so Edited must follow.
void Flatten(TvVec3* v) {
    v->y = 0.0f;
    TvVec3 copy = *v;
    TvVec3Normalize(v, &copy);
}

void TranslateBy(TvFrame* frame, const TvVec3& v) {
    TvFrameTranslate(frame, &v, tvMATRIXOP_AFTER);
}

// Moves the frame's position to zero with its rotation kept, so rotations that follow turn about
// the frame's own position.
void ToOrigin(TvFrame* frame) {
    const TvVec3 back = TvVec3Scale(TvFrameGetMatrix(frame)->pos, -1.0f);
    TranslateBy(frame, back);
}

struct NearestHit {
    float u;
};

TvCollisionTriangle* KeepNearest(TvIntersection*, TvWorldSector*, TvCollisionTriangle* triangle,
                                 TvReal distance, void* data) {
    auto* nearest = static_cast<NearestHit*>(data);
    if (distance < nearest->u) nearest->u = distance;
    return triangle;
}

} // namespace

// F12 saves the last presented frame as screenshotNNN.png in the working
// folder, numbered on from the files already there.
static void SaveScreenshot(void) {
    char name[32];
    // The first of screenshot000 to screenshot999 that cannot be opened for reading is used; when
    // all exist, nothing is saved.
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(name, sizeof name, "screenshot%03d.png", n);
        if (FILE* f = std::fopen(name, "rb")) {
            std::fclose(f);
            continue;
        }
        if (!TvD3D9SaveScreenshot(name)) ShellDebugMessage("the screenshot could not be saved");
        return;
    }
}

ShellResult PlayerKeyHandler(ShellEvent event, void* record) {
    if (event != SHELL_KEY_PRESS && event != SHELL_KEY_RELEASE) return SHELL_PASSED;
    const int32_t code = static_cast<KeyRecord*>(record)->keyCode;
    if (code == kKeyF12) {
        if (event == SHELL_KEY_PRESS) SaveScreenshot();
        return SHELL_HANDLED;
    }
    // Non-F12 keys go to the menu first; its answer is ignored and the player rules below still
    // run.
    GameMenuKey(event, record);
    return event == SHELL_KEY_PRESS ? KeyPress(code) : KeyRelease(code);
}

ShellResult PlayerMouseHandler(ShellEvent event, void* record) {
    if (GameMenuMouse(event, record) == SHELL_HANDLED) return SHELL_HANDLED;
    switch (event) {
    case SHELL_LEFT_PRESS:
        if (!player.caught) player.fireHeld = 1, player.forwardSpeed -= 0.1f;
        return SHELL_HANDLED;
    case SHELL_LEFT_RELEASE:
        player.fireHeld = 0;
        player.forwardSpeed += 0.1f;
        return SHELL_HANDLED;
    case SHELL_RIGHT_PRESS:
        if (!player.caught) player.forwardSpeed += 0.2f;
        return SHELL_HANDLED;
    case SHELL_RIGHT_RELEASE:
        player.forwardSpeed -= 0.2f;
        return SHELL_HANDLED;
    case SHELL_POINTER_MOVE:
        MouseLook(static_cast<const MouseRecord*>(record));
        return SHELL_HANDLED;
    default:
        return SHELL_PASSED;
    }
}

// Clamps pitch so the total stays within 89: with a total of 85 and pitch 10, pitch becomes 4. The
// total is updated even without a camera.
void PlayerLook(float yaw, float pitch) {
    if (player.pitchTotal + pitch > 89.0f)
        pitch = 89.0f - player.pitchTotal;
    else if (player.pitchTotal + pitch < -89.0f)
        pitch = -89.0f - player.pitchTotal;
    player.pitchTotal += pitch;
    if (!game.camera) return;
    TvFrame* frame = TvCameraGetFrame(game.camera);
    const TvMatrix* m = TvFrameGetMatrix(frame);
    const TvVec3 pos = m->pos;
    const TvVec3 right = m->right;
    TranslateBy(frame, TvVec3Scale(pos, -1.0f));
    TvFrameRotate(frame, &right, pitch, tvMATRIXOP_AFTER);
    TvFrameRotate(frame, &kYAxis, yaw, tvMATRIXOP_AFTER);
    TranslateBy(frame, pos);
}

int32_t GameProbeGround(TvWorld* world, float x, float z, float* groundY) {
    if (!world) return 0;
    const TvBBox& box = world->boundingBox;
    TvIntersection line{};
    line.type = tvINTERSECTLINE;
    line.t.line.start = {x, box.sup.y, z};
    line.t.line.end = {x, box.inf.y, z};
    NearestHit nearest{FLT_MAX};
    TvWorldForAllIntersections(world, &line, KeepNearest, &nearest);
    if (nearest.u == FLT_MAX) return 0;
    *groundY = box.sup.y + nearest.u * (box.inf.y - box.sup.y);
    return 1;
}

void GameKeepInside(const TvWorld* world, const TvVec3& q, float r, TvVec3* s) {
    const TvBBox& box = world->boundingBox;
    // When q already lies within r of a wall, the corrected step pushes it back out. For inf.x 0,
    // q.x 10, r 25 and s.x -5, the step becomes 15.
    if (q.x - r + s->x < box.inf.x)
        s->x = box.inf.x - q.x + r;
    else if (q.x + s->x + r > box.sup.x)
        s->x = box.sup.x - q.x - r;
    if (q.z - r + s->z < box.inf.z)
        s->z = box.inf.z - q.z + r;
    else if (q.z + s->z + r > box.sup.z)
        s->z = box.sup.z - q.z - r;
}

void PlayerStep(float t, TvWorld* world) {
    player.verticalSpeed -= 314.0f * t;
    if (player.caught) {
        player.eyeHeight = 1.0f;
        player.forwardSpeed = 0.0f;
        player.strafeSpeed = 0.0f;
    } else if (!player.crouched && player.eyeHeight < 25.0f) {
        player.eyeHeight += 50.0f * t;
        if (player.eyeHeight > 25.0f) player.eyeHeight = 25.0f;
    }
    if (!game.camera) return;
    TvFrame* camera = TvCameraGetFrame(game.camera);
    TvFrame* gun = game.gun ? TvClumpGetFrame(game.gun) : nullptr;
    TvFrame* sky = game.skybox ? TvClumpGetFrame(game.skybox) : nullptr;

    TvMatrix* m = TvFrameGetMatrix(camera);
    Flatten(&m->at);
    Flatten(&m->right);
    Edited(camera);
    const TvVec3 at = m->at;
    const TvVec3 right = m->right;

    // Camera, gun and skybox are brought to the origin so the gun's rotations and the skybox's
    // one-time scale act about their own positions.
    const TvVec3 p = m->pos;
    ToOrigin(camera);
    if (gun) ToOrigin(gun);
    if (sky) ToOrigin(sky);
    if (gun) TvFrameRotate(gun, &right, player.pitchDelta, tvMATRIXOP_AFTER);
    // A positive initialGunYaw is applied once, together with the skybox's fivefold scale, and
    // then cleared.
    if (player.initialGunYaw > 0.0f) {
        if (gun) TvFrameRotate(gun, &kYAxis, player.initialGunYaw, tvMATRIXOP_AFTER);
        player.initialGunYaw = 0.0f;
        const TvVec3 five = {5, 5, 5};
        if (sky) TvFrameScale(sky, &five, tvMATRIXOP_AFTER);
    }
    if (gun) TvFrameRotate(gun, &kYAxis, player.yawDelta, tvMATRIXOP_AFTER);
    player.yawDelta = player.pitchDelta = 0.0f;

    TvVec3 d = TvVec3Add(TvVec3Scale(at, player.forwardSpeed * 0.3f * t),
                         TvVec3Scale(right, player.strafeSpeed * 0.3f * t));
    d = TvVec3Add(d, TvVec3Scale(kYAxis, player.verticalSpeed * 0.3f * t));
    const TvVec3 pd = TvVec3Add(p, d);
    TranslateBy(camera, pd);

    // Ground step: the forward speed once more without a time factor, kept
    // inside the world and lifted onto the ground.
    if (world) {
        TvVec3 s = TvVec3Scale(at, player.forwardSpeed);
        const TvVec3 q = TvFrameGetMatrix(camera)->pos;
        const float r = player.eyeHeight;
        GameKeepInside(world, q, r, &s);
        float groundY;
        // r is the eye height, used both as the wall inset and the lift. When the ground under the
        // target is above q.y - r, the step puts the camera r above it and zeroes vertical speed,
        // which re-allows jumping.
        if (GameProbeGround(world, q.x + s.x, q.z + s.z, &groundY) && groundY + r > q.y) {
            const TvVec3 h = {q.x + s.x, groundY, q.z + s.z};
            s = TvVec3Add(TvVec3Add(s, TvVec3Sub(h, q)), TvVec3{0, r, 0});
            player.verticalSpeed = 0.0f;
        }
        TranslateBy(camera, s);
    }

    // The skybox and gun follow pd only, not the ground step. The gun sits 12 below and 10 to the
    // left, and one unit further back along at while fire is held.
    if (sky) TranslateBy(sky, pd);
    if (gun) {
        TvVec3 g = TvVec3Sub(pd, TvVec3{0, 12, 0});
        if (player.fireHeld) g = TvVec3Sub(g, at);
        g = TvVec3Add(g, TvVec3Scale(right, -10.0f));
        TranslateBy(gun, g);
    }
}
