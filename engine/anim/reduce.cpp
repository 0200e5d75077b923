// Key reduction for standard-scheme animations: near-duplicate removal and
// the hierarchy-aware optimiser. Both work on per-node copies of the keys and
// merge what is left into a new animation in playing order.
#include <cmath>
#include <cstring>

#include "engine/anim/anim.h"

namespace {

constexpr TvUInt32 kListHint = tvHINTTEMPORARY;
constexpr TvInt32 kMaxTestedTimes = 256;

TvQuat Multiply(const TvQuat& a, const TvQuat& b) {
    return TvQuat{a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y),
                  a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z),
                  a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x),
                  a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z)};
}

TvQuat Conjugate(const TvQuat& q) {
    return TvQuat{-q.x, -q.y, -q.z, q.w};
}

float LengthSquared(const TvQuat& q) {
    return q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
}

// A zero quaternion has no direction to keep; it stays as it is rather
// than turning into NaNs that would end up in a saved file.
TvQuat Normalised(const TvQuat& q) {
    const float length = TvSqrt(LengthSquared(q));
    if (!(length > 0.0f)) {
        return q;
    }
    const float r = 1.0f / length;
    return TvQuat{q.x * r, q.y * r, q.z * r, q.w * r};
}

struct Pose {
    TvQuat rotation;
    TvVec3 translation;
};

// Translation distance plus the weighted angle of the relative rotation.
// The angle is taken as 2 atan2(|v|, w) of the relative rotation, which is
// 2 acos(w) of it normalised but stays exact near 0: through acos, the
// rounding of a unit length alone turns identical rotations into an angle
// of several thousandths. NaN when a rotation is zero, which every caller
// treats as "too far".
float Distance(const Pose& a, const Pose& b, float weight) {
    const TvQuat r = Multiply(a.rotation, Conjugate(b.rotation));
    const float vector = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    const float angle = vector == 0.0f && r.w == 0.0f ? NAN : 2.0f * std::atan2(vector, r.w);
    const TvVec3 d = TvVec3Sub(a.translation, b.translation);
    const float moved = TvSqrt(TvVec3Dot(d, d));
    return moved + (weight > 0.0f ? weight : 0.0f) * angle;
}

Pose KeyPose(const TvStdKey& key) {
    return Pose{key.rotation, key.translation};
}

// One growable array of keys per node, owned together.
class NodeLists {
  public:
    NodeLists() = default;
    NodeLists(const NodeLists&) = delete;
    NodeLists& operator=(const NodeLists&) = delete;
    ~NodeLists() {
        if (!lists_) return;
        for (TvInt32 i = 0; i < count_; ++i) {
            if (lists_[i]) TvArrayDestroy(lists_[i]);
        }
        TvFree(lists_);
    }

    // Deals the keys out: the first N and second N keys in node order, every
    // later key to the list whose last key is the earliest (first on ties).
    bool Split(const TvAnimation* animation, TvInt32 nodeCount) {
        lists_ = static_cast<TvArray**>(TvCalloc(size_t(nodeCount), sizeof(TvArray*), kListHint));
        if (!lists_) {
            TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, "key lists"));
            return false;
        }
        count_ = nodeCount;
        for (TvInt32 i = 0; i < nodeCount; ++i) {
            lists_[i] = TvArrayCreate(TvInt32(sizeof(TvStdKey)), kListHint);
            if (!lists_[i]) return false;
        }
        const auto* keys = static_cast<const TvStdKey*>(animation->keys);
        for (TvInt32 k = 0; k < animation->keyCount; ++k) {
            TvInt32 node = k % nodeCount;
            if (k >= 2 * nodeCount) {
                node = 0;
                for (TvInt32 i = 1; i < nodeCount; ++i) {
                    if (Last(i).time < Last(node).time) node = i;
                }
            }
            auto* slot = static_cast<TvStdKey*>(TvArrayAppend(lists_[node], kListHint));
            if (!slot) return false;
            *slot = keys[k];
        }
        return true;
    }

    TvInt32 Count(TvInt32 node) const { return TvArrayCount(lists_[node]); }
    TvStdKey& Key(TvInt32 node, TvInt32 index) const {
        return *static_cast<TvStdKey*>(TvArrayElement(lists_[node], index));
    }
    TvStdKey& Last(TvInt32 node) const { return Key(node, Count(node) - 1); }
    void Remove(TvInt32 node, TvInt32 index) { TvArrayRemove(lists_[node], index); }

    // Unit quaternions, each on the same hemisphere as the key before it, so
    // that interpolation between neighbours takes the short way.
    void Normalise() {
        for (TvInt32 n = 0; n < count_; ++n) {
            const TvInt32 keys = Count(n);
            for (TvInt32 i = 0; i < keys; ++i) {
                TvStdKey& key = Key(n, i);
                key.rotation = Normalised(key.rotation);
                if (i + 1 < keys) {
                    TvQuat& next = Key(n, i + 1).rotation;
                    if (key.rotation.x * next.x + key.rotation.y * next.y +
                            key.rotation.z * next.z + key.rotation.w * next.w <
                        0.0f) {
                        next = TvQuat{-next.x, -next.y, -next.z, -next.w};
                    }
                }
            }
        }
    }

    // Drops every inner key that is within the tolerance of both neighbours
    // (which are themselves within the tolerance of each other). Comparisons
    // are strict, so tolerance 0 removes nothing.
    TvInt32 RemoveDuplicates(float tolerance, float weight) {
        TvInt32 removed = 0;
        for (TvInt32 n = 0; n < count_; ++n) {
            TvInt32 p = 0, q = 1;
            while (q + 1 < Count(n)) {
                const Pose kp = KeyPose(Key(n, p)), kq = KeyPose(Key(n, q)),
                           kr = KeyPose(Key(n, q + 1));
                if (Distance(kp, kq, weight) < tolerance && Distance(kq, kr, weight) < tolerance &&
                    Distance(kp, kr, weight) < tolerance) {
                    Remove(n, q);
                    ++removed;
                } else {
                    p = q;
                    ++q;
                }
            }
        }
        return removed;
    }

    // Lays the lists out in playing order: first keys, second keys, then
    // always the next key of the node whose last written key is the earliest
    // (lowest node on ties). Only the predecessor of each key is rewritten.
    bool Merge(TvAnimation* out) const {
        // Two cursors per node: keys taken so far and where the last one went.
        auto* taken =
            static_cast<TvInt32*>(TvCalloc(size_t(count_) * 2, sizeof(TvInt32), kListHint));
        if (!taken) {
            TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, "merge cursors"));
            return false;
        }
        TvInt32* lastWritten = taken + count_;
        auto* keys = static_cast<TvStdKey*>(out->keys);
        TvInt32 written = 0;
        auto take = [&](TvInt32 node) {
            TvStdKey key = Key(node, taken[node]);
            key.predecessor = taken[node] > 0 ? &keys[lastWritten[node]] : nullptr;
            keys[written] = key;
            lastWritten[node] = written++;
            ++taken[node];
        };
        for (TvInt32 round = 0; round < 2; ++round) {
            for (TvInt32 n = 0; n < count_; ++n)
                take(n);
        }
        while (written < out->keyCount) {
            TvInt32 best = -1;
            for (TvInt32 n = 0; n < count_; ++n) {
                if (taken[n] < Count(n) &&
                    (best < 0 || keys[lastWritten[n]].time < keys[lastWritten[best]].time)) {
                    best = n;
                }
            }
            take(best);
        }
        TvFree(taken);
        return true;
    }

  private:
    TvArray** lists_ = nullptr;
    TvInt32 count_ = 0;
};

// The two operations take only standard-scheme animations with at least two
// keys for every node (the split reads keys 0..2N-1 without looking).
bool CanReduce(const TvAnimation* animation, TvInt32 nodeCount) {
    if (!animation || animation->scheme->typeId != tvSTDKEYSCHEME) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "not the standard scheme"));
        return false;
    }
    if (nodeCount <= 0 || animation->keyCount / 2 < nodeCount) {
        TvErrorRaise(tvID_ANIMPLUGIN, TvErrorCode(tvERRBADVALUE, "fewer than two keys per node"));
        return false;
    }
    return true;
}

TvAnimation* MergeInto(const NodeLists& lists, const TvAnimation* animation, TvInt32 removed) {
    TvAnimation* out = TvAnimationCreate(tvSTDKEYSCHEME, animation->keyCount - removed,
                                         animation->flags, animation->duration);
    if (out && !lists.Merge(out)) {
        TvAnimationDestroy(out);
        return nullptr;
    }
    return out;
}

// Interpolated pose of one node's list at time T: the first pair of
// neighbouring keys whose times enclose T, or the last key on its own.
Pose Sample(const NodeLists& lists, TvInt32 node, float time) {
    const TvInt32 count = lists.Count(node);
    TvStdKey k1 = lists.Last(node), k2 = k1;
    for (TvInt32 i = 0; i + 1 < count; ++i) {
        const TvStdKey& a = lists.Key(node, i);
        const TvStdKey& b = lists.Key(node, i + 1);
        if (a.time <= time && time <= b.time) {
            k1 = a;
            k2 = b;
            break;
        }
    }
    // Interpolation may flip the second key onto the first one's
    // hemisphere; it works on copies so the lists keep their own keys.
    TvStdInterpFrame frame;
    TvStdKeyInterpolate(&frame, &k1, &k2, time, nullptr);
    return Pose{frame.rotation, frame.translation};
}

TvVec3 Rotate(const TvQuat& q, const TvVec3& v) {
    const float l2 = LengthSquared(q);
    if (!(l2 > 0.0f)) return v;
    const TvQuat inverse{-q.x / l2, -q.y / l2, -q.z / l2, q.w / l2};
    const TvQuat r = Multiply(Multiply(q, TvQuat{v.x, v.y, v.z, 0.0f}), inverse);
    return TvVec3{r.x, r.y, r.z};
}

Pose WorldPose(const NodeLists& lists, const TvInt32* parents, TvInt32 node, float time) {
    const Pose local = Sample(lists, node, time);
    if (parents[node] < 0) return local;
    const Pose parent = WorldPose(lists, parents, parents[node], time);
    return Pose{Normalised(Multiply(parent.rotation, local.rotation)),
                TvVec3Add(parent.translation, Rotate(parent.rotation, local.translation))};
}

// Parent of every node from the push/pop flags, with a stack as deep as the
// list can nest; a pop with nothing pushed goes back to "no parent".
void ComputeParents(const TvInt32* flags, TvInt32 nodeCount, TvInt32* parents, TvInt32* stack) {
    TvInt32 current = -1, depth = 0;
    for (TvInt32 i = 0; i < nodeCount; ++i) {
        parents[i] = flags ? current : -1;
        if (!flags) continue;
        if (flags[i] & tvNODEPUSH) stack[depth++] = current;
        if (flags[i] & tvNODEPOP) {
            current = depth > 0 ? stack[--depth] : -1;
        } else {
            current = i;
        }
    }
}

} // namespace

TvAnimation* TvAnimationRemoveDuplicates(const TvAnimation* animation, TvInt32 nodeCount,
                                         TvReal tolerance, TvReal rotationWeight) {
    if (!CanReduce(animation, nodeCount)) return nullptr;
    NodeLists lists;
    if (!lists.Split(animation, nodeCount)) return nullptr;
    lists.Normalise();
    const TvInt32 removed = lists.RemoveDuplicates(tolerance, rotationWeight);
    lists.Normalise();
    return MergeInto(lists, animation, removed);
}

TvAnimation* TvAnimationOptimise(const TvAnimation* animation, const TvInt32* nodeFlags,
                                 TvInt32 nodeCount, TvReal tolerance, TvReal rotationWeight,
                                 TvInt32 duplicatePrePass) {
    if (!CanReduce(animation, nodeCount)) return nullptr;

    // Per node: parent, a push stack slot, subtree mark, child flag, and the
    // affected end nodes of the node being reduced.
    auto* scratch =
        static_cast<TvInt32*>(TvMalloc(size_t(nodeCount) * 5 * sizeof(TvInt32), kListHint));
    if (!scratch) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, "optimiser scratch"));
        return nullptr;
    }
    TvInt32* parents = scratch;
    TvInt32* marked = scratch + nodeCount;
    TvInt32* hasChildren = scratch + 2 * nodeCount;
    TvInt32* endNodes = scratch + 3 * nodeCount;
    TvInt32* stack = scratch + 4 * nodeCount;
    struct ScratchGuard {
        TvInt32* block;
        ~ScratchGuard() { TvFree(block); }
    } guard{scratch};

    ComputeParents(nodeFlags, nodeCount, parents, stack);
    for (TvInt32 i = 0; i < nodeCount; ++i)
        hasChildren[i] = 0;
    for (TvInt32 i = 0; i < nodeCount; ++i) {
        if (parents[i] >= 0) hasChildren[parents[i]] = 1;
    }

    NodeLists working;
    if (!working.Split(animation, nodeCount)) return nullptr;
    TvInt32 removed = 0;
    if (duplicatePrePass) {
        removed += working.RemoveDuplicates(tolerance * 0.1f, rotationWeight * 16.0f);
    }
    working.Normalise();
    // The reference keeps the untouched keys; splitting the input again
    // gives the same lists as splitting a copy of it.
    NodeLists reference;
    if (!reference.Split(animation, nodeCount)) return nullptr;

    float tested[kMaxTestedTimes];
    for (TvInt32 n = 0; n < nodeCount; ++n) {
        // End nodes of n's subtree: the leaves among n and the nodes below it.
        TvInt32 endCount = 0;
        for (TvInt32 i = 0; i < nodeCount; ++i)
            marked[i] = 0;
        marked[n] = 1;
        for (TvInt32 i = n + 1; i < nodeCount; ++i) {
            if (parents[i] >= 0 && marked[parents[i]]) marked[i] = 1;
        }
        for (TvInt32 i = n; i < nodeCount; ++i) {
            if (marked[i] && !hasChildren[i]) endNodes[endCount++] = i;
        }
        const float weight = endCount == 1 && endNodes[0] == n ? rotationWeight : 0.0f;

        TvInt32 testedCount = 0;
        TvInt32 candidate = 1;
        while (candidate + 1 < working.Count(n)) {
            TvStdKey& f = working.Key(n, candidate);
            const TvQuat savedRotation = f.rotation;
            const TvVec3 savedTranslation = f.translation;
            bool keep = testedCount >= kMaxTestedTimes;
            if (!keep) {
                TvStdKey left = working.Key(n, candidate - 1);
                TvStdKey right = working.Key(n, candidate + 1);
                TvStdInterpFrame replacement;
                TvStdKeyInterpolate(&replacement, &left, &right, f.time, nullptr);
                tested[testedCount++] = f.time;
                f.rotation = replacement.rotation;
                f.translation = replacement.translation;
                for (TvInt32 e = 0; e < endCount && !keep; ++e) {
                    for (TvInt32 t = 0; t < testedCount && !keep; ++t) {
                        const Pose now = WorldPose(working, parents, endNodes[e], tested[t]);
                        const Pose was = WorldPose(reference, parents, endNodes[e], tested[t]);
                        // A distance that is not a number counts as too far.
                        keep = !(Distance(now, was, weight) <= tolerance);
                    }
                }
            }
            if (keep) {
                f.rotation = savedRotation;
                f.translation = savedTranslation;
                testedCount = 0;
                ++candidate;
            } else {
                working.Remove(n, candidate);
                ++removed;
            }
        }
    }
    working.Normalise();
    return MergeInto(working, animation, removed);
}
