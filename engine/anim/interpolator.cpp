// Interpolators: playback of one animation over N nodes, keeping for each
// node the frame between the two keys that bracket the current time.
//
// Keys are streamed: each key records its predecessor, and the array is
// ordered by predecessor time, so moving forward only ever takes the next
// key of the array into the frame whose second key is that predecessor.
#include <cmath>
#include <cstddef>

#include "engine/anim/anim.h"

namespace {

constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKANIMATION);
// More wraps than this in one call are reduced arithmetically.
constexpr int kWrapLoopLimit = 64;

// The time every key of every scheme starts with, after its predecessor.
struct KeyHeader {
    KeyHeader* predecessor;
    TvReal time;
};
static_assert(offsetof(TvStdKey, predecessor) == offsetof(KeyHeader, predecessor));
static_assert(offsetof(TvStdKey, time) == offsetof(KeyHeader, time));

// Every scheme's interpolated frame starts with its two key pointers.
struct FrameHeader {
    void* key1;
    void* key2;
};

FrameHeader* Frame(TvInterpolator* interpolator, TvInt32 node) {
    return static_cast<FrameHeader*>(TvInterpolatorGetFrame(interpolator, node));
}

KeyHeader* Key(const TvAnimation* animation, TvInt32 index) {
    return static_cast<KeyHeader*>(TvAnimationGetKey(animation, index));
}

bool ValidDuration(TvReal duration) {
    return duration > 0.0f && std::isfinite(duration);
}

// The start without the checks TvInterpolatorStart makes first.
void Restart(TvInterpolator* interpolator, TvAnimation* animation) {
    const TvKeyScheme* scheme = animation->scheme;
    const TvInt32 n = interpolator->nodeCount;
    interpolator->animation = animation;
    interpolator->currentTime = 0.0f;
    interpolator->currentFrameSize = scheme->interpFrameSize;
    interpolator->currentKeySize = scheme->keySize;
    interpolator->apply = scheme->apply;
    interpolator->blend = scheme->blend;
    interpolator->interpolate = scheme->interpolate;
    interpolator->add = scheme->add;
    for (TvInt32 i = 0; i < n; ++i) {
        interpolator->interpolate(Frame(interpolator, i), Key(animation, i), Key(animation, n + i),
                                  0.0f, animation->customData);
    }
    for (TvInt32 i = 0; i < n; ++i) {
        FrameHeader* frame = Frame(interpolator, i);
        frame->key1 = Key(animation, i);
        frame->key2 = Key(animation, n + i);
    }
    interpolator->nextKey = Key(animation, 2 * n);
}

void InterpolateAll(TvInterpolator* interpolator) {
    const TvAnimation* animation = interpolator->animation;
    for (TvInt32 i = 0; i < interpolator->nodeCount; ++i) {
        FrameHeader* frame = Frame(interpolator, i);
        interpolator->interpolate(frame, frame->key1, frame->key2, interpolator->currentTime,
                                  animation->customData);
    }
}

// Takes in every key whose predecessor's time has been reached. A key whose
// predecessor no frame holds (keys out of order) ends the streaming: the
// search gives up after one full turn instead of going round for ever.
void StreamKeys(TvInterpolator* interpolator) {
    const TvAnimation* animation = interpolator->animation;
    const TvInt32 n = interpolator->nodeCount;
    auto* end = static_cast<TvUInt8*>(animation->keys) +
                size_t(animation->keyCount) * size_t(animation->scheme->keySize);
    auto* next = static_cast<TvUInt8*>(interpolator->nextKey);
    TvInt32 search = 0;
    while (next < end) {
        auto* key = reinterpret_cast<KeyHeader*>(next);
        KeyHeader* predecessor = key->predecessor;
        if (!predecessor || !(predecessor->time <= interpolator->currentTime)) {
            break;
        }
        TvInt32 tried = 0;
        while (tried < n && Frame(interpolator, search)->key2 != predecessor) {
            search = search + 1 == n ? 0 : search + 1;
            ++tried;
        }
        if (tried == n) {
            break;
        }
        FrameHeader* frame = Frame(interpolator, search);
        frame->key1 = frame->key2;
        frame->key2 = key;
        next += animation->scheme->keySize;
    }
    interpolator->nextKey = next;
}

void FireCallbacks(TvInterpolator* interpolator, bool fireEvent, bool looped) {
    if (fireEvent && interpolator->eventCallBack &&
        !interpolator->eventCallBack(interpolator, interpolator->eventData)) {
        interpolator->eventCallBack = nullptr;
    }
    if (looped && interpolator->loopCallBack &&
        !interpolator->loopCallBack(interpolator, interpolator->loopData)) {
        interpolator->loopCallBack = nullptr;
    }
}

TvInterpolator* Make(TvInt32 nodeCount, TvInt32 maxFrameSize) {
    if (nodeCount < 0 || maxFrameSize < TvInt32(sizeof(FrameHeader))) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "interpolator size"));
        return nullptr;
    }
    // Frames hold pointers: keep their stride a multiple of the pointer size.
    const TvUInt64 stride =
        (TvUInt64(maxFrameSize) + alignof(void*) - 1) / alignof(void*) * alignof(void*);
    const TvUInt64 total = sizeof(TvInterpolator) + TvUInt64(nodeCount) * stride;
    if (stride > 0x7fffffff || total > TvUInt64(0x7fffffff)) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "interpolator too large", total));
        return nullptr;
    }
    auto* interpolator = static_cast<TvInterpolator*>(TvMalloc(size_t(total), kHint));
    if (!interpolator) {
        return nullptr;
    }
    *interpolator = TvInterpolator{};
    interpolator->eventTime = -1.0f;
    interpolator->maxFrameSize = TvInt32(stride);
    interpolator->currentFrameSize = TvInt32(stride);
    interpolator->currentKeySize = -1;
    interpolator->nodeCount = nodeCount;
    interpolator->parent = interpolator;
    return interpolator;
}

} // namespace

static_assert(sizeof(TvInterpolator) % alignof(void*) == 0, "frames follow the record");

TvInterpolator* TvInterpolatorCreate(TvInt32 nodeCount, TvInt32 maxFrameSize) {
    return Make(nodeCount, maxFrameSize);
}

TvInterpolator* TvInterpolatorCreateSub(TvInterpolator* parent, TvInt32 parentNodeOffset,
                                        TvInt32 nodeCount, TvInt32 maxFrameSize) {
    TvInterpolator* sub = Make(nodeCount, maxFrameSize == -1 ? parent->maxFrameSize : maxFrameSize);
    if (sub) {
        sub->isSubInterpolator = 1;
        sub->parentNodeOffset = parentNodeOffset;
        sub->parent = parent;
    }
    return sub;
}

void TvInterpolatorDestroy(TvInterpolator* interpolator) {
    TvFree(interpolator);
}

TvBool TvInterpolatorStart(TvInterpolator* interpolator, TvAnimation* animation) {
    // An animation that does not fit would have its frames written past the
    // block or its keys read past the end.
    const TvInt64 n = interpolator->nodeCount;
    if (!animation) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "no animation to start"));
        return 0;
    }
    if (animation->scheme->interpFrameSize > interpolator->maxFrameSize ||
        animation->scheme->interpFrameSize < TvInt32(sizeof(FrameHeader)) ||
        TvInt64(animation->keyCount) < 2 * n) {
        TvErrorRaise(tvID_ANIMPLUGIN,
                     TvErrorCode(tvERRBADVALUE, "animation does not fit the interpolator"));
        return 0;
    }
    Restart(interpolator, animation);
    return 1;
}

TvBool TvInterpolatorAdvance(TvInterpolator* interpolator, TvReal delta) {
    TvAnimation* animation = interpolator->animation;
    if (!(delta > 0.0f) || !std::isfinite(delta) || !animation) {
        return 1;
    }
    const TvReal duration = animation->duration;
    const TvReal eventTime = interpolator->eventTime;
    TvReal time = interpolator->currentTime;
    bool fireEvent = time < eventTime && time + delta >= eventTime;
    bool looped = false;
    time += delta;
    if (!ValidDuration(duration)) {
        // Nothing to loop over: playback stays at the start.
        time = 0.0f;
    } else if (time > duration) {
        looped = true;
        time -= duration;
        if (time >= eventTime) {
            fireEvent = true;
        }
        // Later reductions only lower the time, so the event test above
        // already covers them.
        if (time > duration * kWrapLoopLimit) {
            time = std::fmod(time, duration);
            if (time == 0.0f) {
                time = duration;
            }
        }
        while (time > duration) {
            time -= duration;
        }
        Restart(interpolator, animation);
        interpolator->currentTime = time;
    }
    if (!interpolator->nextKey) {
        Restart(interpolator, animation);
    }
    interpolator->currentTime = time;
    StreamKeys(interpolator);
    InterpolateAll(interpolator);
    FireCallbacks(interpolator, fireEvent, looped);
    return 1;
}

TvBool TvInterpolatorRewind(TvInterpolator* interpolator, TvReal delta) {
    TvAnimation* animation = interpolator->animation;
    if (!std::isfinite(delta) || !animation) {
        return 1;
    }
    const TvReal duration = animation->duration;
    const TvReal eventTime = interpolator->eventTime;
    TvReal time = interpolator->currentTime;
    bool fireEvent = time > eventTime && time - delta <= eventTime;
    bool looped = false;
    time -= delta;
    if (time >= 0.0f) {
        interpolator->currentTime = time;
        for (TvInt32 i = 0; i < interpolator->nodeCount; ++i) {
            FrameHeader* frame = Frame(interpolator, i);
            auto* key1 = static_cast<KeyHeader*>(frame->key1);
            // A node's first key has no predecessor: stepping back ends there.
            while (time < key1->time && key1->predecessor) {
                frame->key2 = key1;
                key1 = key1->predecessor;
            }
            frame->key1 = key1;
            interpolator->interpolate(frame, frame->key1, frame->key2, time, animation->customData);
        }
        interpolator->nextKey = nullptr;
    } else {
        if (!ValidDuration(duration)) {
            time = 0.0f;
        } else {
            if (time < -duration * kWrapLoopLimit) {
                time = std::fmod(time, duration);
            }
            while (time < 0.0f) {
                time += duration;
            }
        }
        Restart(interpolator, animation);
        TvInterpolatorAdvance(interpolator, time);
        looped = true;
        if (eventTime > interpolator->currentTime) {
            fireEvent = true;
        }
    }
    FireCallbacks(interpolator, fireEvent, looped);
    return 1;
}

TvBool TvInterpolatorSeek(TvInterpolator* interpolator, TvReal time) {
    const TvReal d = time - interpolator->currentTime;
    if (d < 0.0f) {
        return TvInterpolatorRewind(interpolator, -d);
    }
    return TvInterpolatorAdvance(interpolator, d);
}
