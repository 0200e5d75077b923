// The player: key and button tables, the jump and crouch rules, mouse look
// limits, and movement over a flat level (falling, ground following, the
// world's walls, no ground).
#include "tests/game/game_fixture.h"

namespace {

using gametest::GameScene;

// Key codes the handlers receive as the second field of a KeyRecord; the tests refer to keys by
// these names, plus the bare codes 145 and 120 in the answer table.
enum : int32_t {
    A = 97,
    C = 99,
    S = 115,
    Up = 147,
    Down = 148,
    Space = 32,
    Shift = 172,
    Ctrl = 174
};

// One shell event for Send; code is read only for key press and release, and mouse events ignore
// it.
struct Input {
    ShellEvent event;
    int32_t code; // keys only
};

// Key press and release go to PlayerKeyHandler with a KeyRecord whose first field is 0; every
// other event, the wheel included, goes to PlayerMouseHandler with a value-initialised
// MouseRecord, so these mouse events carry no movement. The handler's answer is returned for
// AnswersOfTheKeyTables.
ShellResult Send(const Input& in) {
    if (in.event == SHELL_KEY_PRESS || in.event == SHELL_KEY_RELEASE) {
        KeyRecord key{0, in.code};
        return PlayerKeyHandler(in.event, &key);
    }
    MouseRecord mouse{};
    return PlayerMouseHandler(in.event, &mouse);
}

class PlayerTest : public GameScene {
  protected:
    // Each test starts from the scene's setup, writes the game files and loads level 0, the flat
    // level the movement tests walk on.
    void SetUp() override {
        GameScene::SetUp();
        gametest::WriteGameFiles(false);
        LoadLevel(0);
    }
};

// Holding fire cuts the forward speed from 0.4 to 0.1, and shift with down still gives -0.4. When
// strafe keys overlap, releasing one leaves the speed of the key still held: a gives 100 and s
// gives -100.
TEST_F(PlayerTest, KeysAndButtonsSetTheSpeeds) {
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        float forward, strafe;
        int32_t fire;
    } cases[] = {
        {"up and right button", {{SHELL_KEY_PRESS, Up}, {SHELL_RIGHT_PRESS, 0}}, 0.4f, 0, 0},
        {"both released",
         {{SHELL_KEY_PRESS, Up},
          {SHELL_RIGHT_PRESS, 0},
          {SHELL_KEY_RELEASE, Up},
          {SHELL_RIGHT_RELEASE, 0}},
         0,
         0,
         0},
        {"fire slows", {{SHELL_KEY_PRESS, Up}, {SHELL_LEFT_PRESS, 0}}, 0.1f, 0, 1},
        {"fire released", {{SHELL_LEFT_PRESS, 0}, {SHELL_LEFT_RELEASE, 0}}, 0, 0, 0},
        {"down and shift", {{SHELL_KEY_PRESS, Down}, {SHELL_KEY_PRESS, Shift}}, -0.4f, 0, 0},
        {"a then s, s released",
         {{SHELL_KEY_PRESS, A}, {SHELL_KEY_PRESS, S}, {SHELL_KEY_RELEASE, S}},
         0,
         100,
         0},
        {"a then s, both released",
         {{SHELL_KEY_PRESS, A},
          {SHELL_KEY_PRESS, S},
          {SHELL_KEY_RELEASE, S},
          {SHELL_KEY_RELEASE, A}},
         0,
         0,
         0},
        {"s then a, a released",
         {{SHELL_KEY_PRESS, S}, {SHELL_KEY_PRESS, A}, {SHELL_KEY_RELEASE, A}},
         0,
         -100,
         0},
    };
    // The whole player record is reset before each case, so keys held in one case never reach the
    // next; eye height is set back to 25 after the reset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        player = PlayerRecord{};
        player.eyeHeight = 25;
        for (const Input& in : c.inputs)
            Send(in);
        // Forward speeds are sums of float steps, so they are compared with a tolerance; strafe
        // and fire are compared exactly.
        EXPECT_NEAR(player.forwardSpeed, c.forward, 1e-6f);
        EXPECT_EQ(player.strafeSpeed, c.strafe);
        EXPECT_EQ(player.fireHeld, c.fire);
    }
}

// The cases run in order against one player with no reset between them. After the C press, the
// first C release is handled but a second passes, so an answer can depend on the state earlier
// cases left.
TEST_F(PlayerTest, AnswersOfTheKeyTables) {
    struct Case {
        ShellEvent event;
        int32_t code;
        ShellResult answer;
    } cases[] = {
        {SHELL_KEY_PRESS, A, SHELL_HANDLED},    {SHELL_KEY_PRESS, Space, SHELL_PASSED},
        {SHELL_KEY_PRESS, 145, SHELL_HANDLED},  {SHELL_KEY_PRESS, 120, SHELL_PASSED},
        {SHELL_KEY_PRESS, C, SHELL_HANDLED},    {SHELL_KEY_PRESS, Ctrl, SHELL_PASSED},
        {SHELL_KEY_RELEASE, C, SHELL_HANDLED},  {SHELL_KEY_RELEASE, C, SHELL_PASSED},
        {SHELL_KEY_RELEASE, 120, SHELL_PASSED}, {SHELL_WHEEL, 0, SHELL_PASSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Send({c.event, c.code}), c.answer);
    }
}

TEST_F(PlayerTest, JumpOnlyWhenNotRisingAndNotFallingFast) {
    game.frameTime = 0.02f; // falling fast means below -4
    struct Case {
        float vertical;
        Input press;
        bool crouchedBefore;
        float after;
    } cases[] = {
        {0, {SHELL_KEY_PRESS, Space}, false, 100},
        {-4, {SHELL_KEY_PRESS, Space}, false, 96},
        {-4.5f, {SHELL_KEY_PRESS, Space}, false, -4.5f},
        {1, {SHELL_KEY_PRESS, Space}, false, 1},
        // Crouch pressed again while crouched is a jump press.
        {0, {SHELL_KEY_PRESS, C}, true, 100},
        {0, {SHELL_KEY_PRESS, C}, false, 0},
    };
    // A jump adds 100 to the vertical speed, so 0 becomes 100 and -4 becomes 96. At -4.5 the
    // player is falling too fast and at 1 is rising, so both speeds stay as they were. C pressed
    // while standing crouches and leaves the speed at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        player.verticalSpeed = c.vertical;
        player.crouched = c.crouchedBefore ? 1 : 0;
        player.eyeHeight = 25;
        Send(c.press);
        EXPECT_FLOAT_EQ(player.verticalSpeed, c.after);
    }
}

TEST_F(PlayerTest, CrouchHalvesTheEyeAndReleaseRisesAtFiftyPerSecond) {
    PlaceCamera(0, 25, 0);
    Send({SHELL_KEY_PRESS, C});
    EXPECT_EQ(player.eyeHeight, 12.5f);
    // 100 steps of 0.02 give two seconds for the camera to settle at the crouched eye height.
    for (int i = 0; i < 100; ++i)
        PlayerStep(0.02f, game.world);
    EXPECT_NEAR(CameraPosition().y, 12.5f, 1e-3f);
    Send({SHELL_KEY_RELEASE, C});
    // Rising at 50 per second, one 0.1 step takes the eye from 12.5 to 17.5; the next ten steps
    // would pass 25, and the height stops exactly there.
    PlayerStep(0.1f, game.world);
    EXPECT_NEAR(player.eyeHeight, 17.5f, 1e-4f);
    for (int i = 0; i < 10; ++i)
        PlayerStep(0.1f, game.world);
    EXPECT_EQ(player.eyeHeight, 25.0f);
    EXPECT_NEAR(CameraPosition().y, 25.0f, 1e-3f);
}

TEST_F(PlayerTest, CaughtPlayerIsFrozenButReleasesStillCount) {
    PlaceCamera(0, 1, 0);
    player.caught = 1;
    Send({SHELL_KEY_PRESS, Up});
    Send({SHELL_LEFT_PRESS, 0});
    EXPECT_EQ(player.forwardSpeed, 0.0f);
    EXPECT_EQ(player.fireHeld, 0);
    // Presses are ignored while caught, but the release of Up still takes 0.2 from a speed of 0,
    // leaving -0.2; the following step clears it, and the camera stays at y 1.
    Send({SHELL_KEY_RELEASE, Up});
    EXPECT_NEAR(player.forwardSpeed, -0.2f, 1e-6f);
    PlayerStep(0.02f, game.world);
    EXPECT_EQ(player.forwardSpeed, 0.0f);
    EXPECT_EQ(player.eyeHeight, 1.0f);
    EXPECT_NEAR(CameraPosition().y, 1.0f, 1e-3f);
}

TEST_F(PlayerTest, MouseLookKeepsThePitchWithinEightyNineDegrees) {
    game.mouseLookEnabled = 1;
    MouseRecord move{};
    // deltaY 1000 gives 50 degrees, so 0.05 degrees per unit. Two moves ask for 100 degrees, which
    // the pitch clamps to 89; the later -4000 asks for -200 degrees, taking 89 down to -111,
    // clamped to -89.
    move.deltaY = 1000; // 50 degrees down each
    PlayerMouseHandler(SHELL_POINTER_MOVE, &move);
    PlayerMouseHandler(SHELL_POINTER_MOVE, &move);
    EXPECT_FLOAT_EQ(player.pitchTotal, 89.0f);
    // The gun still gets the whole delta.
    EXPECT_FLOAT_EQ(player.pitchDelta, 50.0f);
    const TvMatrix* m = TvFrameGetMatrix(TvCameraGetFrame(game.camera));
    EXPECT_NEAR(std::fabs(m->at.y), std::sin(89.0 * M_PI / 180.0), 1e-3);
    move.deltaY = -4000;
    PlayerMouseHandler(SHELL_POINTER_MOVE, &move);
    EXPECT_FLOAT_EQ(player.pitchTotal, -89.0f);

    // Before play starts the mouse does not turn the camera.
    game.mouseLookEnabled = 0;
    // A copy is taken because m points into the live camera frame, which the next move would
    // change.
    const TvMatrix before = *m;
    move.deltaX = 300;
    PlayerMouseHandler(SHELL_POINTER_MOVE, &move);
    EXPECT_EQ(std::memcmp(&before.at, &m->at, sizeof(TvVec3)), 0);
}

TEST_F(PlayerTest, FallsOntoTheGroundAndWalksAtTheDoubledGroundStep) {
    // The camera starts at the top of the box (y 200) above the centre.
    EXPECT_NEAR(CameraPosition().y, 200.0f, 1e-3f);
    // The loop is capped at 200 frames (four seconds) so a player who never lands cannot hang the
    // test; it stops once the eye is within 0.01 of 25.
    for (int i = 0; i < 200 && CameraPosition().y > 25.01f; ++i)
        PlayerStep(0.02f, game.world);
    EXPECT_NEAR(CameraPosition().y, 25.0f, 1e-3f);
    EXPECT_EQ(player.verticalSpeed, 0.0f);

    // Standing, the step is 0.3 x speed x t along the view plus twice the
    // untimed speed: 0.4 units a frame at speed 0.2.
    player.forwardSpeed = 0.2f;
    const TvVec3 start = CameraPosition();
    const int frames = 50;
    for (int i = 0; i < frames; ++i)
        PlayerStep(0.02f, game.world);
    const TvVec3 end = CameraPosition();
    const float moved = std::hypot(end.x - start.x, end.z - start.z);
    // Per frame, 0.2 x 0.3 x 0.02 = 0.0012 plus 2 x 0.2 = 0.4, giving 0.4012; over 50 frames that
    // is about 20.06.
    EXPECT_NEAR(moved, frames * (0.2f * 0.3f * 0.02f + 2 * 0.2f), 1e-2f);
    EXPECT_NEAR(end.y, 25.0f, 1e-3f);
    // Heading 45 degrees: x and z grow together.
    EXPECT_NEAR(end.x - start.x, end.z - start.z, 1e-3f);
}

TEST_F(PlayerTest, TheWorldsWallsHoldThePlayerAtItsEyeHeight) {
    PlaceCamera(350, 25, 350);
    // Each frame asks for about 20 x 0.3 x 0.02 + 40 = 40.12 units, so twenty frames would carry
    // the player far past the walls. The position must stop at 400 minus the eye height of 25, and
    // staying above 370 shows the player did move.
    player.forwardSpeed = 20.0f;
    for (int i = 0; i < 20; ++i)
        PlayerStep(0.02f, game.world);
    const TvVec3 p = CameraPosition();
    EXPECT_LE(p.x, 400.0f - 25.0f + 1e-3f);
    EXPECT_LE(p.z, 400.0f - 25.0f + 1e-3f);
    EXPECT_GT(p.x, 370.0f);
}

TEST_F(PlayerTest, WithoutGroundUnderneathThePlayerKeepsFalling) {
    // A level whose ground covers only part of its box.
    TvWorld* small = gametest::FlatWorld(100, 0);
    // The box is widened to plus or minus 400, so the point (300, 300) lies inside the box but off
    // the ground.
    small->boundingBox.sup.x = small->boundingBox.sup.z = 400;
    small->boundingBox.inf.x = small->boundingBox.inf.z = -400;
    PlaceCamera(300, 25, 300);
    float lastY = CameraPosition().y;
    for (int i = 0; i < 10; ++i) {
        PlayerStep(0.02f, small);
        // With nothing below to land on, every one of the ten steps must lower the camera.
        EXPECT_LT(CameraPosition().y, lastY);
        lastY = CameraPosition().y;
    }
    // This test created the world itself, so it destroys it here.
    TvWorldDestroy(small);
}

} // namespace
