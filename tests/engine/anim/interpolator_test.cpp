// Key schemes, playback (forward, backward, looping, callbacks) and the
// standard scheme's maths against hand-computed values.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/engine/anim/anim_fixture.h"

namespace {

using animtest::AboutZ;
using animtest::AnimTest;
using animtest::BuildAnimation;
using animtest::Identity;
using animtest::Key;
using animtest::StdFrame;
using tvtest::StoredError;

// A quiet NaN that tests write into frames before an operation. Any NaN still present afterwards
// shows the operation did not write that frame, and the following EXPECT_NEAR fails.
constexpr float kPoison = std::numeric_limits<float>::quiet_NaN();

// Node 0: x = 0, 10, 30 at times 0, 1, 2. Node 1: x = 100, 300 at times 0, 2.
// Uneven key counts make the streaming order matter.
TvAnimation* TwoNodeAnimation() {
    // The rows below expect a duration of 2, the last key time: advancing exactly 2 stays at 2,
    // while 2.25 wraps to 0.25. The caller owns the result and frees it with TvAnimationDestroy.
    return BuildAnimation({
        {{0, Identity(), {0, 0, 0}}, {1, Identity(), {10, 0, 0}}, {2, Identity(), {30, 0, 0}}},
        {{0, Identity(), {100, 0, 0}}, {2, Identity(), {300, 0, 0}}},
    });
}

float X0(float t) {
    // Reference for node 0's x. It rises with slope 10 up to t = 1, then with slope 20 up to 30 at
    // t = 2. For example, t = 1.5 gives 10 + 20 * 0.5 = 20, halfway between the keys 10 and 30.
    return t <= 1 ? 10 * t : 10 + 20 * (t - 1);
}
float X1(float t) {
    // Reference for node 1's x, a straight line from 100 at t = 0 to 300 at t = 2. For example, t
    // = 0.25 gives 125.
    return 100 + 100 * t;
}

// One instance serves both callbacks, because eventData and loopData are pointed at the same
// object.
struct Counts {
    int events = 0;
    int loops = 0;
};

// Each callback returns the interpolator it was given. A null answer clears the callback, as
// CallbacksOnWrapAndClearing shows, so returning i keeps the counter installed for later
// crossings.
TvInterpolator* CountEvent(TvInterpolator* i, void* data) {
    ++static_cast<Counts*>(data)->events;
    return i;
}
TvInterpolator* CountLoop(TvInterpolator* i, void* data) {
    ++static_cast<Counts*>(data)->loops;
    return i;
}

// Overwrites every node's translation and rotation with NaN. After this, a finite value can only
// come from the operation under test recomputing the frame.
void Poison(TvInterpolator* interpolator) {
    for (int i = 0; i < interpolator->nodeCount; ++i) {
        StdFrame(interpolator, i)->translation = {kPoison, kPoison, kPoison};
        StdFrame(interpolator, i)->rotation = {kPoison, kPoison, kPoison, kPoison};
    }
}

struct Op {
    // kind selects TvInterpolatorAdvance, TvInterpolatorRewind or TvInterpolatorSeek, and value is
    // that call's argument.
    char kind; // 'a' advance, 'r' rewind, 's' seek
    float value;
};

// Expected state after a row's ops have run: current time, plus how often the event and loop
// callbacks fired, counted over the whole row.
struct PlaybackRow {
    const char* name;
    std::vector<Op> ops;
    float time;
    int events;
    int loops;
};

// Every row starts the animation afresh (event time 0.75), poisons the
// interpolated frames, runs its operations and checks time, both nodes'
// translations and how often each callback fired.
TEST_F(AnimTest, PlaybackTable) {
    // Counts add up across a row's ops. In "rewind across a key and the event", advancing to 1.5
    // crosses 0.75 once, and rewinding by 1 to 0.5 crosses it again, giving 2. In "rewind from the
    // start wraps", 0 - 0.5 lands at 1.5 with one loop. Seven seconds in one call ends at 7 - 3 *
    // 2 = 1, yet counts only one loop.
    const std::vector<PlaybackRow> rows = {
        {"start", {}, 0, 0, 0},
        {"between keys", {{'a', 0.5f}}, 0.5f, 0, 0},
        {"on a key: predecessor time equal to the current time", {{'a', 1}}, 1, 1, 0},
        {"after a key", {{'a', 1.5f}}, 1.5f, 1, 0},
        {"just before the end", {{'a', 1.999f}}, 1.999f, 1, 0},
        {"exactly the duration does not wrap", {{'a', 2}}, 2, 1, 0},
        {"just after the end wraps", {{'a', 2.25f}}, 0.25f, 1, 1},
        {"the next positive delta after the end wraps", {{'a', 2}, {'a', 0.5f}}, 0.5f, 1, 1},
        {"several durations in one call loop once", {{'a', 7}}, 1, 1, 1},
        {"small steps", {{'a', 0.5f}, {'a', 0.5f}, {'a', 0.5f}}, 1.5f, 1, 0},
        {"rewind onto a key", {{'a', 1.5f}, {'r', 0.5f}}, 1, 1, 0},
        {"rewind across a key and the event", {{'a', 1.5f}, {'r', 1}}, 0.5f, 2, 0},
        {"rewind to exactly 0 does not wrap", {{'a', 1.5f}, {'r', 1.5f}}, 0, 2, 0},
        {"rewind below 0 wraps", {{'a', 1.5f}, {'r', 2}}, 1.5f, 3, 1},
        {"rewind from the start wraps", {{'r', 0.5f}}, 1.5f, 1, 1},
        {"advance after a rewind restreams", {{'a', 1.5f}, {'r', 1}, {'a', 1}}, 1.5f, 3, 0},
        {"seek forward then back", {{'s', 1.5f}, {'s', 0.25f}}, 0.25f, 2, 0},
    };
    TvAnimation* animation = TwoNodeAnimation();
    ASSERT_NE(animation, nullptr);
    // A single interpolator is reused for every row, so each row depends on Start fully resetting
    // time, frames and streamed keys.
    TvInterpolator* interpolator = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
    ASSERT_NE(interpolator, nullptr);
    for (const PlaybackRow& row : rows) {
        SCOPED_TRACE(row.name);
        Counts counts;
        // Event and loop settings are reassigned on every row because a row's Counts is local to
        // that iteration.
        interpolator->eventTime = 0.75f;
        interpolator->eventCallBack = CountEvent;
        interpolator->eventData = &counts;
        interpolator->loopCallBack = CountLoop;
        interpolator->loopData = &counts;
        // Poisoning before Start means the "start" row, which has no ops, passes only if Start
        // itself fills the frames with the time-0 pose.
        Poison(interpolator);
        ASSERT_TRUE(TvInterpolatorStart(interpolator, animation));
        for (const Op& op : row.ops) {
            // Poisoning before each op means only the last op's output is checked, so every row's
            // final call must recompute the frames.
            Poison(interpolator);
            if (op.kind == 'a') TvInterpolatorAdvance(interpolator, op.value);
            if (op.kind == 'r') TvInterpolatorRewind(interpolator, op.value);
            if (op.kind == 's') TvInterpolatorSeek(interpolator, op.value);
        }
        EXPECT_FLOAT_EQ(interpolator->currentTime, row.time);
        EXPECT_NEAR(StdFrame(interpolator, 0)->translation.x, X0(row.time), 1e-3f);
        EXPECT_NEAR(StdFrame(interpolator, 1)->translation.x, X1(row.time), 1e-3f);
        // Every key is the identity, so w must come back exactly 1. This also catches a rotation
        // left as NaN.
        EXPECT_FLOAT_EQ(StdFrame(interpolator, 0)->rotation.w, 1.0f);
        EXPECT_EQ(counts.events, row.events);
        EXPECT_EQ(counts.loops, row.loops);
    }
    TvInterpolatorDestroy(interpolator);
    TvAnimationDestroy(animation);
}

TEST_F(AnimTest, DeltasThatMoveNothingChangeNothing) {
    TvAnimation* animation = TwoNodeAnimation();
    TvInterpolator* interpolator = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
    Counts counts;
    interpolator->eventCallBack = CountEvent;
    interpolator->eventData = &counts;
    interpolator->loopCallBack = CountLoop;
    interpolator->loopData = &counts;
    ASSERT_TRUE(TvInterpolatorStart(interpolator, animation));
    // The time is moved off 0 first, so a delta that wrongly wrapped or reset the time would show
    // up as a value other than 0.5.
    TvInterpolatorAdvance(interpolator, 0.5f);
    const float inf = std::numeric_limits<float>::infinity();
    // Zero, negative, NaN and both infinities are all accepted: Advance returns true but neither
    // moves the time nor rewrites frames. A negative delta does not rewind.
    for (float delta : {0.0f, -1.0f, kPoison, inf, -inf}) {
        Poison(interpolator);
        EXPECT_TRUE(TvInterpolatorAdvance(interpolator, delta));
        EXPECT_FLOAT_EQ(interpolator->currentTime, 0.5f) << delta;
        // A frame still NaN proves no interpolation ran for that delta.
        EXPECT_TRUE(std::isnan(StdFrame(interpolator, 0)->translation.x)) << delta;
    }
    // Seeking to the current time is a zero delta as well.
    Poison(interpolator);
    TvInterpolatorSeek(interpolator, 0.5f);
    EXPECT_TRUE(std::isnan(StdFrame(interpolator, 0)->translation.x));
    // None of the deltas above may fire a callback.
    EXPECT_EQ(counts.events + counts.loops, 0);
    TvInterpolatorDestroy(interpolator);
    TvAnimationDestroy(animation);
}

// With the event time left at -1, every wrap counts as crossing it; a
// callback answering null is cleared.
TEST_F(AnimTest, CallbacksOnWrapAndClearing) {
    TvAnimation* animation = TwoNodeAnimation();
    TvInterpolator* interpolator = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
    // A freshly created interpolator has eventTime -1, which is below any time playback reaches by
    // moving forward.
    EXPECT_FLOAT_EQ(interpolator->eventTime, -1.0f);
    ASSERT_TRUE(TvInterpolatorStart(interpolator, animation));
    // Time goes 0 + 2.5, wraps to 0.5.
    TvInterpolatorAdvance(interpolator, 2.5f); // no callbacks set: nothing to call
    // The counter is static because the callback is a captureless lambda converted to a plain
    // function pointer, which cannot capture locals.
    static int calls = 0;
    calls = 0;
    interpolator->eventCallBack = [](TvInterpolator*, void*) -> TvInterpolator* {
        ++calls;
        return nullptr;
    };
    TvInterpolatorAdvance(interpolator, 0.5f); // no wrap, -1 not crossed
    EXPECT_EQ(calls, 0);
    // 1.0 + 1.5 = 2.5 passes the duration and wraps to 0.5, which counts as crossing -1, so the
    // callback fires once.
    TvInterpolatorAdvance(interpolator, 1.5f); // wraps
    EXPECT_EQ(calls, 1);
    // The lambda answered null, so the interpolator removed it. The next wrap, 0.5 + 2 = 2.5,
    // therefore calls nothing.
    EXPECT_EQ(interpolator->eventCallBack, nullptr);
    TvInterpolatorAdvance(interpolator, 2.0f);
    EXPECT_EQ(calls, 1);
    TvInterpolatorDestroy(interpolator);
    TvAnimationDestroy(animation);
}

// Durations that cannot be looped over, and keys out of order, end every
// call instead of spinning.
TEST_F(AnimTest, BadAnimationsNeverHang) {
    // Zero, negative, NaN and infinite durations each give a loop that could never finish if
    // wrapping subtracted the duration repeatedly. Every call must still return with a finite
    // time.
    for (float duration : {0.0f, -1.0f, kPoison, std::numeric_limits<float>::infinity()}) {
        TvAnimation* animation = TwoNodeAnimation();
        animation->duration = duration;
        TvInterpolator* interpolator = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
        ASSERT_TRUE(TvInterpolatorStart(interpolator, animation));
        TvInterpolatorAdvance(interpolator, 5.0f);
        TvInterpolatorRewind(interpolator, 7.0f);
        TvInterpolatorSeek(interpolator, 3.0f);
        EXPECT_TRUE(std::isfinite(interpolator->currentTime)) << duration;
        TvInterpolatorDestroy(interpolator);
        TvAnimationDestroy(animation);
    }
    // Key 4's predecessor is a first key no frame holds any more.
    TvAnimation* animation = TwoNodeAnimation();
    // Keys are stored as each node's first key (indices 0 and 1), then the remainder ordered by
    // predecessor time. Index 4 is node 0's key at time 2, whose predecessor is normally index 2.
    auto* keys = static_cast<TvStdKey*>(animation->keys);
    keys[4].predecessor = &keys[1];
    TvInterpolator* interpolator = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
    ASSERT_TRUE(TvInterpolatorStart(interpolator, animation));
    TvInterpolatorAdvance(interpolator, 1.5f);
    // Streaming stops at the unmatched key and leaves it as the next key, rather than skipping it
    // or looping.
    EXPECT_EQ(interpolator->nextKey, &keys[4]);
    TvInterpolatorDestroy(interpolator);
    TvAnimationDestroy(animation);
}

TEST_F(AnimTest, StartRefusesAnimationsThatDoNotFit) {
    TvAnimation* animation = TwoNodeAnimation();
    // Five keys cannot give each of three nodes the two keys Start requires.
    TvAnimation* three = TvAnimationCreate(tvSTDKEYSCHEME, 5, 0, 1); // fewer than 2 x 3 keys
    TvInterpolator* wide = TvInterpolatorCreate(3, sizeof(TvStdInterpFrame));
    // A frame size of two pointers is smaller than TvStdInterpFrame, so the standard scheme's
    // frames would not fit.
    TvInterpolator* narrow = TvInterpolatorCreate(2, 2 * sizeof(void*));
    ASSERT_TRUE(wide && narrow && three);
    ASSERT_TRUE(TvInterpolatorStart(wide, animation) == 0); // 5 keys for 3 nodes
    EXPECT_EQ(StoredError().code, tvERRBADVALUE);
    EXPECT_EQ(wide->animation, nullptr);
    // A refused Start leaves the interpolator with no animation and a key size of -1.
    EXPECT_EQ(wide->currentKeySize, -1);
    EXPECT_FALSE(TvInterpolatorStart(narrow, animation));
    EXPECT_EQ(narrow->animation, nullptr);
    // No animation at all: refused, and one already playing plays on.
    EXPECT_FALSE(TvInterpolatorStart(wide, nullptr));
    EXPECT_EQ(wide->animation, nullptr);
    TvInterpolator* playing = TvInterpolatorCreate(2, sizeof(TvStdInterpFrame));
    ASSERT_TRUE(TvInterpolatorStart(playing, animation));
    TvInterpolatorAdvance(playing, 0.5f);
    // Starting with null is refused without stopping the current playback. The later advance
    // continues from 0.5 to 0.75.
    EXPECT_FALSE(TvInterpolatorStart(playing, nullptr));
    EXPECT_EQ(playing->animation, animation);
    EXPECT_FLOAT_EQ(playing->currentTime, 0.5f);
    TvInterpolatorAdvance(playing, 0.25f);
    EXPECT_FLOAT_EQ(playing->currentTime, 0.75f);
    TvInterpolatorDestroy(playing);
    TvInterpolatorDestroy(wide);
    TvInterpolatorDestroy(narrow);
    TvAnimationDestroy(three);
    TvAnimationDestroy(animation);
}

TEST_F(AnimTest, InterpolatorCreation) {
    TvInterpolator* parent = TvInterpolatorCreate(4, sizeof(TvStdInterpFrame));
    ASSERT_NE(parent, nullptr);
    // A top-level interpolator is its own parent, and its streaming starts empty at time 0.
    EXPECT_EQ(parent->parent, parent);
    EXPECT_EQ(parent->isSubInterpolator, 0);
    EXPECT_EQ(parent->nextKey, nullptr);
    EXPECT_EQ(parent->currentTime, 0.0f);
    TvInterpolator* sub = TvInterpolatorCreateSub(parent, 2, 2, -1);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->parent, parent);
    EXPECT_EQ(sub->isSubInterpolator, 1);
    EXPECT_EQ(sub->parentNodeOffset, 2);
    // A sub-interpolator takes its frame size from its parent and records where its nodes sit
    // among the parent's.
    EXPECT_EQ(sub->maxFrameSize, parent->maxFrameSize);
    // Creation fails for a negative node count and for a frame size of 1.
    EXPECT_EQ(TvInterpolatorCreate(-1, sizeof(TvStdInterpFrame)), nullptr);
    EXPECT_EQ(TvInterpolatorCreate(1, 1), nullptr);
    TvInterpolatorDestroy(sub);
    TvInterpolatorDestroy(parent);
}

TEST_F(AnimTest, SchemeRegistry) {
    ASSERT_NE(TvKeySchemeFind(tvSTDKEYSCHEME), nullptr); // registered at start
    TvKeyScheme scheme = *TvStdKeySchemeGet();
    // Registering an id already present fails and stores the module and error code read below.
    EXPECT_FALSE(TvKeySchemeRegister(&scheme));
    EXPECT_EQ(StoredError().moduleId, tvID_ANIMPLUGIN);
    EXPECT_EQ(StoredError().code, tvERRANIMSCHEMEEXISTS);
    engine.ClearError();
    // Fifteen more schemes, ids 100 to 114, fit alongside the standard one, and a sixteenth is
    // refused as full.
    for (int id = 100; id < 115; ++id) {
        scheme.typeId = id;
        EXPECT_TRUE(TvKeySchemeRegister(&scheme)) << id;
    }
    scheme.typeId = 200;
    EXPECT_FALSE(TvKeySchemeRegister(&scheme));
    EXPECT_EQ(StoredError().code, tvERRANIMREGISTRYFULL);
    EXPECT_EQ(TvKeySchemeFind(114)->typeId, 114);
    engine.ClearError();
    // An animation can only be created for a registered scheme id.
    EXPECT_EQ(TvAnimationCreate(200, 4, 0, 1), nullptr);
    EXPECT_EQ(StoredError().code, tvERRANIMSCHEMEUNKNOWN);
    // Stopping the engine empties the registry; starting it again brings
    // back the standard scheme only.
    engine.ClearError();
    EXPECT_EQ(TvKeySchemeFind(100), nullptr);
    EXPECT_NE(TvKeySchemeFind(tvSTDKEYSCHEME), nullptr);
}

// ---- The standard scheme's maths ------------------------------------------------------

void ExpectQuatNear(const TvQuat& a, const TvQuat& e, float tolerance = 2e-6f) {
    // The default tolerance of 2e-6 allows for single-precision rounding in the quaternion maths.
    EXPECT_NEAR(a.x, e.x, tolerance);
    EXPECT_NEAR(a.y, e.y, tolerance);
    EXPECT_NEAR(a.z, e.z, tolerance);
    EXPECT_NEAR(a.w, e.w, tolerance);
}

TEST_F(AnimTest, StandardInterpolation) {
    // sqrt(0.5) is both sin 45 and cos 45, so {0, 0, s45, s45} is a 90 degree turn about z, since
    // a quaternion holds half the angle.
    const float s45 = std::sqrt(0.5f);
    struct Row {
        const char* name;
        TvQuat q1, q2;
        float u;
        TvQuat expected;
    };
    const Row rows[] = {
        // slerp of 0 and 90 degrees about z: 45 and 22.5 degrees
        {"slerp half", Identity(), {0, 0, s45, s45}, 0.5f, AboutZ(45)},
        {"slerp quarter", Identity(), {0, 0, s45, s45}, 0.25f, AboutZ(22.5f)},
        {"slerp end", Identity(), {0, 0, s45, s45}, 1.0f, {0, 0, s45, s45}},
        // dot of 2 degrees apart is above 0.999: plain weights, no renormalising
        {"lerp",
         Identity(),
         AboutZ(2),
         0.5f,
         {0, 0, 0.5f * std::sin(float(M_PI) / 180), 0.5f + 0.5f * std::cos(float(M_PI) / 180)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Keys span times 2 to 4, so time 2 + 2u places u across the span. For example, u = 0.25
        // means time 2.5.
        TvStdKey k1{nullptr, 2, row.q1, {1, 2, 3}};
        TvStdKey k2{&k1, 4, row.q2, {5, 6, 11}};
        // The key pointers are arbitrary non-null values that are only compared, never
        // dereferenced, to show interpolation leaves them alone.
        TvStdInterpFrame out{
            reinterpret_cast<TvStdKey*>(1), reinterpret_cast<TvStdKey*>(2), {}, {}};
        TvStdKeyInterpolate(&out, &k1, &k2, 2 + 2 * row.u, nullptr);
        ExpectQuatNear(out.rotation, row.expected);
        // x runs from 1 to 5 (1 + 4u) and z from 3 to 11 (3 + 8u). In the lerp row, identity and
        // (0, 0, sin 1°, cos 1°) are averaged without renormalising, giving the expected value.
        EXPECT_NEAR(out.translation.x, 1 + 4 * row.u, 1e-6f);
        EXPECT_NEAR(out.translation.z, 3 + 8 * row.u, 1e-6f);
        // the key pointers are not the interpolation's business
        EXPECT_EQ(out.key1, reinterpret_cast<TvStdKey*>(1));
        EXPECT_EQ(out.key2, reinterpret_cast<TvStdKey*>(2));
    }
}

TEST_F(AnimTest, NegativeDotFlipsTheStoredKeyOnce) {
    const float s45 = std::sqrt(0.5f);
    TvStdKey k1{nullptr, 0, Identity(), {}};
    // This is the 90 degree z turn with every sign flipped. Its dot with the identity is -s45,
    // which is negative.
    TvStdKey k2{&k1, 1, {0, 0, -s45, -s45}, {}};
    TvStdInterpFrame out{};
    TvStdKeyInterpolate(&out, &k1, &k2, 0.5f, nullptr);
    ExpectQuatNear(out.rotation, AboutZ(45)); // the short way round
    // The negative dot made interpolation negate k2 in the stored key. A second call then sees a
    // positive dot and leaves it alone.
    ExpectQuatNear(k2.rotation, TvQuat{0, 0, s45, s45});
    TvStdKeyInterpolate(&out, &k1, &k2, 0.5f, nullptr);
    ExpectQuatNear(k2.rotation, TvQuat{0, 0, s45, s45});
    ExpectQuatNear(out.rotation, AboutZ(45));

    // Blend does the same on frames, flipping B in place.
    TvStdInterpFrame a{nullptr, nullptr, Identity(), {0, 0, 0}};
    TvStdInterpFrame b{nullptr, nullptr, {0, 0, -s45, -s45}, {4, 0, 0}};
    TvStdInterpFrame blended{};
    // A quarter of the way from 0 to 90 degrees is 22.5 degrees, and x is 0.25 * 4 = 1.
    TvStdKeyBlend(&blended, &a, &b, 0.25f);
    ExpectQuatNear(blended.rotation, AboutZ(22.5f));
    EXPECT_NEAR(blended.translation.x, 1.0f, 1e-6f);
    EXPECT_GT(b.rotation.w, 0.0f);
}

// Both keys sit at time 1, so the span is zero. The result is the first key's pose rather than a
// division by zero.
TEST_F(AnimTest, KeysSharingATimeGiveTheFirstKey) {
    TvStdKey k1{nullptr, 1, Identity(), {1, 0, 0}};
    TvStdKey k2{&k1, 1, AboutZ(90), {9, 0, 0}};
    TvStdInterpFrame out{};
    TvStdKeyInterpolate(&out, &k1, &k2, 1, nullptr);
    EXPECT_FLOAT_EQ(out.translation.x, 1.0f);
    ExpectQuatNear(out.rotation, Identity());
}

TEST_F(AnimTest, ApplyAddAndSubtractInverse) {
    TvStdInterpFrame f{nullptr, nullptr, AboutZ(90), {1, 2, 3}};
    TvMatrix m;
    // A 90 degree z turn maps x onto y, which gives the rows {0, 1, 0} and {-1, 0, 0}. The
    // translation fills the last row.
    TvStdKeyApply(&m, &f);
    animtest::ExpectMatrixNear(m,
                               animtest::MakeMatrix({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 2, 3}));
    EXPECT_EQ(m.flags, 3u);

    // 90 + 90 degrees about z is 180; translations add.
    TvStdInterpFrame sum{};
    // Rotations compose (90 + 90 = 180 degrees about z), and translations add, so z becomes 3 + 3
    // = 6.
    TvStdKeyAdd(&sum, &f, &f);
    ExpectQuatNear(sum.rotation, TvQuat{0, 0, 1, 0});
    EXPECT_FLOAT_EQ(sum.translation.z, 6.0f);
    // Hamilton order matters for different axes: x then y.
    TvStdInterpFrame x{nullptr, nullptr, {1, 0, 0, 0}, {}};
    TvStdInterpFrame y{nullptr, nullptr, {0, 1, 0, 0}, {}};
    TvStdKeyAdd(&sum, &x, &y);
    ExpectQuatNear(sum.rotation, TvQuat{0, 0, 1, 0}); // i * j = k

    // Removing the start pose: 180 degrees minus 90 leaves 90.
    TvStdInterpFrame g{nullptr, nullptr, AboutZ(180), {5, 5, 5}};
    // g is composed with f's inverse: 180 - 90 leaves 90 degrees, and translations subtract (5 - 1
    // = 4, 5 - 3 = 2).
    TvStdKeySubtractInverse(&g, &f);
    ExpectQuatNear(g.rotation, AboutZ(90));
    EXPECT_FLOAT_EQ(g.translation.x, 4.0f);
    EXPECT_FLOAT_EQ(g.translation.z, 2.0f);
    // A zero start rotation has no inverse: nothing changes.
    TvStdInterpFrame zero{nullptr, nullptr, {0, 0, 0, 0}, {1, 1, 1}};
    // A zero quaternion cannot be inverted, so g's rotation and translation are left exactly as
    // they were.
    TvStdKeySubtractInverse(&g, &zero);
    ExpectQuatNear(g.rotation, AboutZ(90));
    EXPECT_FLOAT_EQ(g.translation.x, 4.0f);
}

} // namespace
