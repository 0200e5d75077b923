// The creature: a 21-bone skeleton, a skinned body of tapered tubes, its
// walk, attack and death animations, and the dead body the death plays on.
#include <algorithm>
#include <array>

#include "engine/anim/anim.h"
#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"

namespace tvassets {

namespace {

// id is the node id put on the bone's frame and in the hierarchy; parent is an index into kBones
// that always comes earlier; offset is the bind position in the parent's space, with no rotation.
struct Bone {
    const char* name;
    int id;
    int parent; // node index, -1 for the hierarchy root
    TvVec3 offset;
    float radius; // of the body around the bone
};

// Depth-first order: every node's children follow it, the root's subtrees
// in turn. Units: the origin is at the hips, the feet reach y = -35 and the
// creature faces +z.
const Bone kBones[kCreatureNodes] = {
    {"pelvis", 1000, -1, {0, 0, 0}, 8.0f},
    {"spine", 1001, 0, {0, 7, 0}, 9.0f},
    {"chest", kUpperBodyNodeId, 1, {0, 9, 0}, 10.0f},
    {"neck", 1002, 2, {0, 8, 1}, 4.0f},
    {"head", 1003, 3, {0, 5, 2}, 5.0f},
    {"l_clavicle", 1004, 2, {4, 5, 0}, 3.5f},
    {"l_upperarm", 1005, 5, {6, 0, 0}, 3.2f},
    {"l_forearm", 1006, 6, {0, -11, 0}, 2.8f},
    {"l_hand", 1007, 7, {0, -10, 2}, 2.2f},
    {"r_clavicle", 1008, 2, {-4, 5, 0}, 3.5f},
    {"r_upperarm", 1009, 9, {-6, 0, 0}, 3.2f},
    {"r_forearm", 1010, 10, {0, -11, 0}, 2.8f},
    {"r_hand", 1011, 11, {0, -10, 2}, 2.2f},
    {"l_thigh", 1012, 0, {6, -2, 0}, 4.5f},
    {"l_shin", 1013, 13, {0, -16, 0}, 3.6f},
    {"l_foot", 1014, 14, {0, -15, 0}, 2.8f},
    {"r_thigh", 1015, 0, {-6, -2, 0}, 4.5f},
    {"r_shin", 1016, 16, {0, -16, 0}, 3.6f},
    {"r_foot", 1017, 17, {0, -15, 0}, 2.8f},
    {"tail1", 1018, 0, {0, -1, -6}, 4.0f},
    {"tail2", 1019, 19, {0, -1, -10}, 2.6f},
};

// With no rotation in the bind pose, a joint's clump-space position is the sum of offsets up the
// parent chain. For l_forearm: (0,-11,0)+(6,0,0)+(4,5,0)+(0,9,0)+(0,7,0)+(0,0,0) = (10,10,0).
TvVec3 BindJoint(int i) {
    TvVec3 p = V(0, 0, 0);
    for (int n = i; n >= 0; n = kBones[n].parent)
        p = p + kBones[n].offset;
    return p;
}

// Push and pop flags that rebuild the parents above from depth-first order.
std::vector<TvInt32> NodeFlags() {
    std::vector<TvInt32> flags(kCreatureNodes, 0);
    // A node with children gets push if a later sibling follows, else nothing; a leaf gets pop,
    // plus push if a later sibling follows. The root skips the sibling test. Neck, with child head
    // and later sibling l_clavicle, gets push; head, a leaf with no later sibling, gets pop.
    for (int i = 0; i < kCreatureNodes; ++i) {
        bool children = false, laterSibling = false;
        for (int j = i + 1; j < kCreatureNodes; ++j) {
            if (kBones[j].parent == i) children = true;
            if (i > 0 && kBones[j].parent == kBones[i].parent) laterSibling = true;
        }
        if (children)
            flags[size_t(i)] = laterSibling ? tvNODEPUSH : 0;
        else
            flags[size_t(i)] = laterSibling ? (tvNODEPUSH | tvNODEPOP) : tvNODEPOP;
    }
    return flags;
}

// ---- Poses ----------------------------------------------------------------------------------
TvQuat Axis(TvVec3 axis, float degrees) {
    // Half the angle in radians, as a unit quaternion needs; the axis is normalized so any length
    // works. 90 degrees about y gives (0, 0.707, 0, 0.707).
    const float h = degrees * kPi / 360.0f, s = std::sin(h);
    axis = Normalize(axis);
    return TvQuat{axis.x * s, axis.y * s, axis.z * s, std::cos(h)};
}
TvQuat Mul(TvQuat a, TvQuat b) { // a after b
    // Hamilton product: rotating by the result equals rotating by b and then by a.
    return TvQuat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                  a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                  a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
                  a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
TvVec3 Rotate(TvQuat q, TvVec3 v) {
    // Expanded form of q v q* for a unit quaternion, with no matrix built.
    const TvVec3 u = V(q.x, q.y, q.z);
    const TvVec3 t = Cross(u, v) * 2.0f;
    return v + t * q.w + Cross(u, t);
}

struct Pose {
    TvQuat rotation;
    TvVec3 translation;
};

enum class Clip { Walk, Attack, Death };

float Ease(float t) {
    // Smoothstep, clamped so inputs below 0 give 0 and above 1 give 1; 0.25 gives 0.15625, 0.5
    // gives 0.5.
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

Pose PoseOf(Clip clip, int node, float t, float duration) {
    // Starts from no rotation at the bind offset, so a node the clip does not name keeps its bind
    // pose. side is +1 for names starting with l and -1 otherwise, mirroring left and right limbs.
    Pose p{TvQuat{0, 0, 0, 1}, kBones[node].offset};
    const std::string name = kBones[node].name;
    const float side = name[0] == 'l' ? 1.0f : -1.0f;
    if (clip == Clip::Walk) {
        // One full stride per duration.
        const float phi = 2 * kPi * t / duration;
        if (name == "pelvis") {
            // Replaces the zero pelvis offset with a bob twice per stride: 0 at phi 0, -1.2 a
            // quarter stride later.
            p.translation = V(0, -0.6f * (1 - std::cos(2 * phi)), 0);
            p.rotation = Axis(V(0, 1, 0), 5 * std::sin(phi));
        } else if (name == "spine") {
            p.rotation = Axis(V(0, 1, 0), -7 * std::sin(phi));
        } else if (name == "head") {
            p.rotation = Axis(V(1, 0, 0), 4 * std::sin(2 * phi));
        } else if (name == "l_thigh" || name == "r_thigh") {
            // side flips the sign, so the legs swing in opposite phase.
            p.rotation = Axis(V(1, 0, 0), -28 * side * std::sin(phi));
        } else if (name == "l_shin" || name == "r_shin") {
            // Always bent between 0 and 22 degrees: at phi 0 the left shin is at 22 and the right
            // at 0.
            p.rotation = Axis(V(1, 0, 0), 22 * (1 + side * std::cos(phi)) / 2);
        } else if (name == "l_foot" || name == "r_foot") {
            p.rotation = Axis(V(1, 0, 0), 10 * side * std::sin(phi));
        } else if (name == "l_upperarm" || name == "r_upperarm") {
            p.rotation = Axis(V(1, 0, 0), 20 * side * std::sin(phi));
        } else if (name == "l_forearm" || name == "r_forearm") {
            p.rotation = Axis(V(1, 0, 0), -20 + 6 * side * std::sin(phi));
        } else if (name == "tail1") {
            p.rotation = Axis(V(0, 1, 0), 15 * std::sin(phi));
        } else if (name == "tail2") {
            p.rotation = Axis(V(0, 1, 0), 20 * std::sin(phi - 0.8f));
        }
    } else if (clip == Clip::Attack) {
        // swing rises from 0 to 1 at mid-attack and falls back to 0, so the clip starts and ends
        // in the same pose; at 0.4 s of 0.8 s it is 1.
        const float s = std::sin(kPi * t / duration);
        const float swing = s * s;
        if (name == "spine") {
            p.rotation = Axis(V(1, 0, 0), 15 * swing);
        } else if (name == "head") {
            p.rotation = Axis(V(1, 0, 0), -10 * swing);
        } else if (name == "l_upperarm" || name == "r_upperarm") {
            // Raises the arm forward about x, then spreads it sideways about z in the direction
            // side gives.
            p.rotation = Mul(Axis(V(0, 0, 1), side * 20 * swing), Axis(V(1, 0, 0), -95 * swing));
        } else if (name == "l_forearm" || name == "r_forearm") {
            p.rotation = Axis(V(1, 0, 0), -20 - 30 * swing);
        } else if (name == "l_hand" || name == "r_hand") {
            p.rotation = Axis(V(1, 0, 0), -25 * swing);
        } else if (name == "tail1") {
            p.rotation = Axis(V(0, 1, 0), 10 * std::sin(2 * kPi * t / duration));
        }
    } else {
        // c eases over the first 1.5 s; late starts at 0.6 s and finishes at 1.8 s, so head, arms,
        // thighs and tail turn after the fall has begun.
        const float c = Ease(t / 1.5f);
        const float late = Ease((t - 0.6f) / 1.2f);
        if (name == "pelvis") {
            // Fully fallen, the hips pitch 82 degrees, sink 27 units and move 6 back along -z.
            p.rotation = Axis(V(1, 0, 0), -82 * c);
            p.translation = V(0, -27 * c, -6 * c);
        } else if (name == "spine") {
            p.rotation = Axis(V(1, 0, 0), 8 * c);
        } else if (name == "head") {
            p.rotation = Mul(Axis(V(0, 1, 0), 35 * late), Axis(V(1, 0, 0), -20 * c));
        } else if (name == "l_upperarm" || name == "r_upperarm") {
            p.rotation = Axis(V(0, 0, 1), side * 70 * late);
        } else if (name == "l_forearm" || name == "r_forearm") {
            p.rotation = Axis(V(1, 0, 0), -30 * c);
        } else if (name == "l_thigh" || name == "r_thigh") {
            p.rotation = Axis(V(0, 0, 1), side * 12 * late);
        } else if (name == "l_shin" || name == "r_shin") {
            p.rotation = Axis(V(1, 0, 0), 25 * (1 - late) * c);
        } else if (name == "tail1") {
            // Along the ground behind the hips rather than into it.
            p.rotation = Axis(V(1, 0, 0), 78 * c);
        } else if (name == "tail2") {
            p.rotation = Axis(V(0, 1, 0), 25 * late);
        }
        // Twitches while it lies still: small enough that key reduction may
        // drop them.
        if (t > 2.0f && t < duration && (name == "l_hand" || name == "tail2" || name == "head")) {
            // Seeded from the node and the time rounded to 1/30 s, so every call at the same time
            // gives the same twitch; the bound t < duration keeps the final pose free of it.
            Rng rng(uint64_t(node) * 1000003u + uint64_t(std::lround(t * 30)));
            const float twitch = (rng.Unit() - 0.5f) * 0.8f;
            p.rotation = Mul(p.rotation, Axis(V(1, 0, 0), twitch));
        }
    }
    return p;
}

// World poses of every node at one time, relative to the clump's frame.
void WorldPoses(Clip clip, float t, float duration, Pose* out) {
    // Parents precede children in kBones, so out[parent] is always filled before it is read; the
    // root's local pose is its world pose.
    for (int i = 0; i < kCreatureNodes; ++i) {
        const Pose local = PoseOf(clip, i, t, duration);
        const int parent = kBones[i].parent;
        if (parent < 0) {
            out[i] = local;
        } else {
            out[i].rotation = Mul(out[parent].rotation, local.rotation);
            out[i].translation =
                out[parent].translation + Rotate(out[parent].rotation, local.translation);
        }
    }
}

// ---- Animations ------------------------------------------------------------------------------
struct ClipPlan {
    Clip clip;
    const char* path;
    float duration;
    std::vector<std::vector<float>> times; // per node, ascending, first 0, last the duration
};

std::vector<float> Uniform(float duration, int perSecond) {
    // n steps give n+1 times, the last set to the duration exactly so rounding cannot leave it
    // short, with at least one step. 0.8 s at 30 per second gives 25 times, 0 to 0.8.
    const int n = std::max(1, int(std::lround(duration * float(perSecond))));
    std::vector<float> t;
    for (int i = 0; i <= n; ++i)
        t.push_back(i == n ? duration : duration * float(i) / float(n));
    return t;
}

bool Moves(Clip clip, int node, float duration) {
    // Compares the start pose with 16 evenly spaced samples ending at the duration, by rotation x,
    // y and z and by translation distance; any sum above 1e-6 counts as motion.
    const Pose a = PoseOf(clip, node, 0, duration);
    for (int k = 1; k <= 16; ++k) {
        const Pose b = PoseOf(clip, node, duration * float(k) / 16, duration);
        if (std::fabs(a.rotation.x - b.rotation.x) + std::fabs(a.rotation.y - b.rotation.y) +
                std::fabs(a.rotation.z - b.rotation.z) + Length(a.translation - b.translation) >
            1e-6f)
            return true;
    }
    return false;
}

ClipPlan PlanClip(Clip clip, const char* path, float duration) {
    ClipPlan plan{clip, path, duration, {}};
    std::vector<float> shared;
    // Death: 61 times from 0 to 2 s, eight sparse ones, then the duration of 281/30 s, 70 in all,
    // ascending since 9 is below the duration, and the same for every node.
    if (clip == Clip::Death) {
        // Dense while it falls, sparse while it lies, ending at the duration.
        shared = Uniform(2.0f, 30);
        for (float t : {2.5f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f})
            shared.push_back(t);
        shared.push_back(duration);
    }
    // Walk and attack give moving nodes 30 keys per second and still nodes just the two at 0 and
    // the duration.
    for (int i = 0; i < kCreatureNodes; ++i) {
        if (clip == Clip::Death)
            plan.times.push_back(shared);
        else if (Moves(clip, i, duration))
            plan.times.push_back(Uniform(duration, 30));
        else
            plan.times.push_back({0.0f, duration});
    }
    return plan;
}

// Keys in the order playback takes them in: every node's first key, every
// node's second key, then always the next key of the node whose latest key
// is earliest (the lowest node on ties).
bool WriteClip(Output& out, const ClipPlan& plan) {
    TvInt32 total = 0;
    // The animation is created with exactly as many keys as the plan has times.
    for (const auto& t : plan.times)
        total += TvInt32(t.size());
    TvAnimation* animation = TvAnimationCreate(tvSTDKEYSCHEME, total, 0, plan.duration);
    if (!animation) return out.Fail(std::string("cannot create ") + plan.path);
    // next is each node's index into its times; last is its latest key, which the node's following
    // key links back to.
    std::vector<size_t> next(kCreatureNodes, 0);
    std::vector<TvStdKey*> last(kCreatureNodes, nullptr);
    TvInt32 written = 0;
    auto emit = [&](int node) {
        auto* key = static_cast<TvStdKey*>(TvAnimationGetKey(animation, written++));
        const float t = plan.times[size_t(node)][next[size_t(node)]++];
        Pose p = PoseOf(plan.clip, node, t, plan.duration);
        // A node's first key links to null.
        TvStdKey* before = last[size_t(node)];
        // If the new rotation has a negative dot product with the node's previous key it is
        // negated: -q is the same rotation, and the two keys then lie in one hemisphere so
        // interpolation between them takes the shorter arc.
        if (before && before->rotation.x * p.rotation.x + before->rotation.y * p.rotation.y +
                              before->rotation.z * p.rotation.z +
                              before->rotation.w * p.rotation.w <
                          0) {
            p.rotation = TvQuat{-p.rotation.x, -p.rotation.y, -p.rotation.z, -p.rotation.w};
        }
        *key = TvStdKey{before, t, p.rotation, p.translation};
        last[size_t(node)] = key;
    };
    // Every plan lists at least two times per node, so these two rounds never run past a list.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kCreatureNodes; ++i)
            emit(i);
    while (written < total) {
        // Among nodes with keys left, the one whose latest key is earliest; strict < keeps the
        // lowest index on ties. In walk the still nodes are done after the two rounds, and moving
        // nodes then take turns in 1/30 s steps.
        int best = -1;
        for (int i = 0; i < kCreatureNodes; ++i) {
            if (next[size_t(i)] >= plan.times[size_t(i)].size()) continue;
            if (best < 0 || last[size_t(i)]->time < last[size_t(best)]->time) best = i;
        }
        emit(best);
    }
    // A failed save gives no bytes, and Save then fails with nothing to write.
    std::vector<uint8_t> bytes =
        StreamBytes([animation](TvStream* s) { return TvAnimationSave(animation, s) != 0; });
    TvAnimationDestroy(animation);
    return out.Save(plan.path, bytes);
}

// ---- The body ----------------------------------------------------------------------------------
struct BodyVertex {
    // Tube sets only the first two bone and weight slots; the other two stay zero.
    TvVec3 p, n;
    TvVec2 uv;
    int bones[4];
    float weights[4];
};
struct BodyTriangle {
    // 16-bit indices, so a body must stay under 65536 vertices; MakeBody builds 31 tubes of 47
    // vertices, 1457 in all.
    uint16_t v[3];
    int material; // 0 hide, 1 claws and teeth
};
struct Body {
    std::vector<BodyVertex> vertices;
    std::vector<BodyTriangle> triangles;
};

// A tapered tube from a to b with `sides` around and `rings` along it,
// weighted from bone `start` at a to bone `end` at b (blending across the
// middle when they differ), faces outwards.
void Tube(Body& body, TvVec3 a, TvVec3 b, float ra, float rb, int start, int end, int material,
          float v0, float v1) {
    // 5 rings of 9 vertices, the ninth repeating the first with u = 1 so the texture wraps, plus 2
    // centres: 47 vertices and 80 triangles per tube.
    const int sides = 8, rings = 4;
    const TvVec3 axis = Normalize(b - a);
    // A helper not nearly parallel to the axis, so the cross product giving s cannot vanish; s and
    // t are then unit length and at right angles to the axis.
    const TvVec3 helper = std::fabs(axis.y) > 0.9f ? V(1, 0, 0) : V(0, 1, 0);
    const TvVec3 s = Normalize(Cross(helper, axis)), t = Cross(axis, s);
    const uint16_t base = uint16_t(body.vertices.size());
    for (int r = 0; r <= rings; ++r) {
        const float f = float(r) / float(rings);
        const TvVec3 c = a + (b - a) * f;
        const float radius = ra + (rb - ra) * f;
        // Tilts normals along the axis by the radius change per unit length, towards the thinner
        // end, so a tapered side is lit as a cone; the clamp keeps a zero-length tube from
        // dividing by zero.
        const float slope = (ra - rb) / std::max(Length(b - a), 1e-3f);
        for (int k = 0; k <= sides; ++k) {
            const float ang = 2 * kPi * float(k) / float(sides);
            const TvVec3 dir = s * std::cos(ang) + t * std::sin(ang);
            BodyVertex v{};
            v.p = c + dir * radius;
            v.n = Normalize(dir + axis * slope);
            v.uv = TvVec2{float(k) / float(sides), v0 + (v1 - v0) * f};
            // Rings at f = 0, 0.25, 0.5, 0.75, 1 get end weights 0, 0, 0.5, 1, 1: two rings follow
            // start, the middle blends half and half, two follow end.
            const float w = start == end ? 1.0f : std::clamp((f - 0.25f) / 0.5f, 0.0f, 1.0f);
            v.bones[0] = start, v.weights[0] = 1 - w;
            v.bones[1] = end, v.weights[1] = w;
            body.vertices.push_back(v);
        }
    }
    // Both ends closed by a fan, so no tube shows its inside.
    for (int side = 0; side < 2; ++side) {
        const TvVec3 out = axis * (side ? 1.0f : -1.0f);
        BodyVertex centre{};
        centre.p = side ? b : a;
        centre.n = out;
        centre.uv = TvVec2{0.5f, side ? v1 : v0};
        centre.bones[0] = centre.bones[1] = side ? end : start;
        centre.weights[0] = 1, centre.weights[1] = 0;
        const uint16_t ci = uint16_t(body.vertices.size());
        body.vertices.push_back(centre);
        // The first ring starts at base, the last at base + 36.
        const uint16_t ring = uint16_t(base + (side ? rings * (sides + 1) : 0));
        for (int k = 0; k < sides; ++k) {
            BodyTriangle bt{{ci, uint16_t(ring + k), uint16_t(ring + k + 1)}, material};
            const TvVec3 p0 = body.vertices[bt.v[0]].p, p1 = body.vertices[bt.v[1]].p,
                         p2 = body.vertices[bt.v[2]].p;
            // Flips the winding so the face points along out, away from the tube.
            if (Dot(Cross(p1 - p0, p2 - p0), out) < 0) std::swap(bt.v[1], bt.v[2]);
            body.triangles.push_back(bt);
        }
    }
    for (int r = 0; r < rings; ++r) {
        for (int k = 0; k < sides; ++k) {
            const uint16_t i0 = uint16_t(base + r * (sides + 1) + k), i1 = uint16_t(i0 + 1),
                           j0 = uint16_t(i0 + sides + 1), j1 = uint16_t(j0 + 1);
            for (const auto& tri :
                 {std::array<uint16_t, 3>{i0, i1, j1}, std::array<uint16_t, 3>{i0, j1, j0}}) {
                BodyTriangle bt{{tri[0], tri[1], tri[2]}, material};
                const TvVec3 p0 = body.vertices[tri[0]].p, p1 = body.vertices[tri[1]].p,
                             p2 = body.vertices[tri[2]].p;
                const TvVec3 outward =
                    body.vertices[tri[0]].n + body.vertices[tri[1]].n + body.vertices[tri[2]].n;
                // Winding is checked against the summed vertex normals, so each side face points
                // outwards whichever way s and t turn.
                if (Dot(Cross(p1 - p0, p2 - p0), outward) < 0) std::swap(bt.v[1], bt.v[2]);
                body.triangles.push_back(bt);
            }
        }
    }
}

Body MakeBody() {
    Body body;
    // v advances a quarter per link tube and wraps at 1, so neighbouring tubes take different
    // bands of the texture.
    float v = 0;
    for (int i = 0; i < kCreatureNodes; ++i) {
        const Bone& bone = kBones[i];
        const TvVec3 joint = BindJoint(i);
        // Towards each child, or a tip beyond the leaves.
        bool leaf = true;
        for (int j = i + 1; j < kCreatureNodes; ++j) {
            if (kBones[j].parent != i) continue;
            leaf = false;
            // The chest runs into the neck, not into the shoulders.
            if (bone.name == std::string("chest") && j != 3) continue;
            Tube(body, joint, BindJoint(j), bone.radius, kBones[j].radius, i, j, 0, v, v + 0.25f);
            v = std::fmod(v + 0.25f, 1.0f);
        }
        // Only leaves get a tip: the head its snout and horns, hands three claws each, feet and
        // tail2 a tapered end; horns and claws use material 1 and follow their bone alone.
        if (!leaf) continue;
        const std::string name = bone.name;
        if (name == "head") {
            Tube(body, joint, joint + V(0, 1, 9), bone.radius, 1.5f, i, i, 0, 0.5f, 0.8f);
            for (float sx : {-1.0f, 1.0f}) // horns
                Tube(body, joint + V(sx * 3, 3, 0), joint + V(sx * 6, 8, -3), 1.2f, 0.1f, i, i, 1,
                     0, 1);
        } else if (name == "l_hand" || name == "r_hand") {
            for (float sx : {-1.2f, 0.0f, 1.2f}) // claws
                Tube(body, joint + V(sx, 0, 0), joint + V(sx * 1.5f, -4, 4), 0.9f, 0.1f, i, i, 1, 0,
                     1);
        } else if (name == "l_foot" || name == "r_foot") {
            Tube(body, joint, joint + V(0, -1.8f, 8), bone.radius, 1.0f, i, i, 0, 0, 0.3f);
        } else if (name == "tail2") {
            Tube(body, joint, joint + V(0, -2, -10), bone.radius, 0.2f, i, i, 0, 0, 0.5f);
        }
    }
    // Closes the hips from below.
    Tube(body, V(0, 0, 0), V(0, -6, 0), kBones[0].radius, 0.5f, 0, 0, 0, 0, 0.2f);
    return body;
}

// Sphere around the body in every pose of the given clips.
TvSphere PoseSphere(const Body& body, std::initializer_list<std::pair<Clip, float>> clips) {
    // Skins every vertex at 65 times per clip, from 0 to the duration: each of its two weights
    // adds that bone's world pose applied to the vertex's offset from the bone's bind joint.
    std::vector<TvVec3> points;
    std::vector<Pose> world(kCreatureNodes);
    TvVec3 joints[kCreatureNodes];
    for (int i = 0; i < kCreatureNodes; ++i)
        joints[i] = BindJoint(i);
    for (auto [clip, duration] : clips) {
        for (int k = 0; k <= 64; ++k) {
            WorldPoses(clip, duration * float(k) / 64, duration, world.data());
            for (const BodyVertex& v : body.vertices) {
                TvVec3 p = V(0, 0, 0);
                for (int w = 0; w < 2; ++w) {
                    const Pose& bone = world[size_t(v.bones[w])];
                    p = p + (bone.translation + Rotate(bone.rotation, v.p - joints[v.bones[w]])) *
                                v.weights[w];
                }
                points.push_back(p);
            }
        }
    }
    // The centre is the middle of the box around all points; the radius reaches the farthest
    // point, grown by 1%.
    TvVec3 lo = points[0], hi = points[0];
    for (const TvVec3& p : points) {
        lo = V(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
        hi = V(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
    }
    const TvVec3 c = (lo + hi) * 0.5f;
    float r = 0;
    for (const TvVec3& p : points)
        r = std::max(r, Length(p - c));
    return TvSphere{c, r * 1.01f};
}

// Owns what the engine's skin record points at while a clump is written.
struct SkinArrays {
    TvSkin skin{};
    // The vectors hold what skin points at, so they must outlive every use of skin; WriteBodyClump
    // detaches it before they go.
    std::vector<TvUInt8> used;
    std::vector<TvMatrix> inverse;
    std::vector<TvUInt32> indices;
    std::vector<TvReal> weights;
};

void FillSkin(const Body& body, SkinArrays& s) {
    // Each vertex packs up to four bone indices, one per byte with the heaviest in the low byte,
    // weights in matching slots; zero weights are skipped, so a start-ring vertex keeps one bone
    // and a middle-ring vertex two.
    const size_t n = body.vertices.size();
    s.indices.assign(n, 0);
    s.weights.assign(4 * n, 0.0f);
    bool used[kCreatureNodes] = {};
    int maxWeights = 1;
    for (size_t i = 0; i < n; ++i) {
        const BodyVertex& v = body.vertices[i];
        // Heaviest first, unused slots 0 with weight 0.
        std::pair<float, int> w[2] = {{v.weights[0], v.bones[0]}, {v.weights[1], v.bones[1]}};
        // Swaps only on a strictly larger weight, so equal halves keep the start bone first.
        if (w[1].first > w[0].first) std::swap(w[0], w[1]);
        int count = 0;
        for (auto [weight, bone] : w) {
            if (weight <= 0) continue;
            s.indices[i] |= TvUInt32(bone) << (8 * count);
            s.weights[4 * i + size_t(count)] = weight;
            used[bone] = true;
            ++count;
        }
        maxWeights = std::max(maxWeights, count);
    }
    // Bones that weigh on some vertex, in ascending order.
    for (int b = 0; b < kCreatureNodes; ++b)
        if (used[b]) s.used.push_back(TvUInt8(b));
    s.inverse.resize(kCreatureNodes);
    for (int b = 0; b < kCreatureNodes; ++b) {
        TvMatrix& m = s.inverse[size_t(b)];
        TvMatrixSetIdentity(&m);
        // With no rotation in the bind pose, each inverse bind matrix is a move by minus the
        // joint: for l_forearm, (-10,-10,0).
        m.pos = BindJoint(b) * -1.0f;
        m.flags = 0; // no shortcut claims: it is not the identity
    }
    s.skin.boneCount = kCreatureNodes;
    s.skin.usedBoneCount = TvInt32(s.used.size());
    s.skin.usedBones = s.used.data();
    s.skin.inverseMatrices = s.inverse.data();
    s.skin.maxWeights = maxWeights;
    s.skin.vertexIndices = s.indices.data();
    s.skin.vertexWeights = s.weights.data();
}

TvGeometry* MakeBodyGeometry(const Body& body, const TvSphere& sphere, TvMaterial* hide,
                             TvMaterial* claws) {
    const TvUInt32 flags = tvFORMATPOSITIONS | tvFORMATTEXCOORDS1 | tvFORMATNORMALS |
                           tvFORMATLIGHTING | tvFORMATMODULATE;
    TvGeometry* g =
        TvGeometryCreate(TvInt32(body.vertices.size()), TvInt32(body.triangles.size()), flags);
    if (!g) return nullptr;
    TvMorphTarget& target = g->morphTargets[0];
    for (size_t i = 0; i < body.vertices.size(); ++i) {
        target.verts[i] = body.vertices[i].p;
        target.normals[i] = body.vertices[i].n;
        g->texCoords[0][i] = body.vertices[i].uv;
    }
    for (size_t i = 0; i < body.triangles.size(); ++i) {
        const BodyTriangle& t = body.triangles[i];
        g->triangles[i].vertIndex[0] = t.v[0];
        g->triangles[i].vertIndex[1] = t.v[1];
        g->triangles[i].vertIndex[2] = t.v[2];
        // On failure the geometry is destroyed and null returned, here and at unlock.
        if (!TvGeometrySetTriangleMaterial(g, TvInt32(i), t.material ? claws : hide)) {
            TvGeometryDestroy(g);
            return nullptr;
        }
    }
    // The sphere passed in covers the posed body, not only the bind pose.
    target.boundingSphere = sphere;
    if (!TvGeometryUnlock(g)) {
        TvGeometryDestroy(g);
        return nullptr;
    }
    return g;
}

// Frame 0 is the clump's; the pelvis frame under it carries the hierarchy;
// every bone frame carries its node id and its bind pose.
TvFrame* MakeSkeleton(TvFrame* root, TvInt32 hierarchyFlags) {
    // Frames are made in kBones order, so each parent frame exists when its child is added; each
    // starts at its bind offset.
    std::vector<TvFrame*> frames(kCreatureNodes, nullptr);
    for (int i = 0; i < kCreatureNodes; ++i) {
        TvFrame* f = TvFrameCreate();
        if (!f) return nullptr;
        TvFrameTranslate(f, &kBones[i].offset, tvMATRIXOP_REPLACE);
        TvFrameAddChild(kBones[i].parent < 0 ? root : frames[size_t(kBones[i].parent)], f);
        TvFrameSetNodeId(f, kBones[i].id);
        frames[size_t(i)] = f;
    }
    std::vector<TvInt32> flags = NodeFlags(), ids;
    for (const Bone& b : kBones)
        ids.push_back(b.id);
    // Flags and ids follow kBones in the same depth-first order as the frames; null on any
    // failure.
    TvHierarchy* h = TvHierarchyCreate(kCreatureNodes, flags.data(), ids.data(), hierarchyFlags,
                                       TvInt32(sizeof(TvStdInterpFrame)));
    if (!h) return nullptr;
    TvHierarchyAttachToFrame(frames[0], h);
    return frames[0];
}

struct ClumpParts {
    TvClump* clump = nullptr;
    TvFrame* root = nullptr;
};

ClumpParts NewClump() {
    // Either part may be null; the root becomes the clump's frame only when both exist.
    ClumpParts p;
    p.clump = TvClumpCreate();
    p.root = TvFrameCreate();
    if (p.clump && p.root) TvClumpSetFrame(p.clump, p.root);
    return p;
}

TvAtomic* AddAtomic(TvClump* clump, TvFrame* frame, TvGeometry* geometry) {
    TvAtomic* atomic = TvAtomicCreate();
    if (!atomic) return nullptr;
    TvAtomicSetFrame(atomic, frame);
    TvAtomicSetGeometry(atomic, geometry, 0);
    TvClumpAddAtomic(clump, atomic);
    return atomic;
}

bool WriteBodyClump(Output& out, const char* path, const Body& body, const TvSphere& sphere,
                    const char* hideTexture, bool dead) {
    MaterialLook hideLook{{255, 255, 255, 255}, hideTexture, "", 0x1106};
    MaterialLook clawLook{{235, 225, 200, 255}, "", "", 0, false, 1.0f, 0.3f, 1.0f};
    TvMaterial* hide = MakeMaterial(hideLook);
    TvMaterial* claws = MakeMaterial(clawLook);
    // Both materials are released once the geometry has been attempted, whether or not it was
    // built.
    TvGeometry* geometry = hide && claws ? MakeBodyGeometry(body, sphere, hide, claws) : nullptr;
    if (hide) TvMaterialDestroy(hide);
    if (claws) TvMaterialDestroy(claws);
    if (!geometry) return out.Fail(std::string("cannot build the body of ") + path);
    SkinArrays skin;
    FillSkin(body, skin);
    // skin's arrays live in this function, so the skin is detached again before returning.
    TvGeometrySetSkin(geometry, &skin.skin);

    ClumpParts parts = NewClump();
    bool ok = parts.clump && parts.root && MakeSkeleton(parts.root, 0);
    TvGeometry* debris = nullptr;
    if (ok && dead) {
        // Scattered scales around the body, a plain atomic listed before it,
        // and the embers' glow.
        Body chips;
        // A fixed seed makes the same chips on every run.
        Rng rng(77);
        for (int i = 0; i < 6; ++i) {
            // Each chip sits on the ground around the body at y -34.5, just above the feet's -35,
            // leaning a random way.
            const float a = rng.Unit() * 2 * kPi, d = 22 + 14 * rng.Unit();
            const TvVec3 c = V(std::cos(a) * d, -34.5f, std::sin(a) * d);
            Tube(chips, c, c + V(rng.Unit() * 2 - 1, 1.5f, rng.Unit() * 2 - 1), 1.6f, 0.2f, 0, 0, 1,
                 0, 1);
        }
        TvSphere chipSphere{V(0, -34, 0), 40};
        MaterialLook ash{{70, 60, 55, 255}, "corpse", "", 0x1106};
        TvMaterial* ashMaterial = MakeMaterial(ash);
        debris =
            ashMaterial ? MakeBodyGeometry(chips, chipSphere, ashMaterial, ashMaterial) : nullptr;
        if (ashMaterial) TvMaterialDestroy(ashMaterial);
        // The debris atomic is added first; a missing material, geometry or atomic fails the
        // clump.
        ok = debris && AddAtomic(parts.clump, parts.root, debris);
        TvLight* ember = ok ? TvLightCreate(tvLIGHTPOINT) : nullptr;
        if (ember) {
            const TvRGBAReal colour{1.0f, 0.45f, 0.12f, 1.0f};
            TvLightSetColor(ember, &colour);
            ember->radius = 60.0f;
            TvLightSetFrame(ember, parts.root);
            TvClumpAddLight(parts.clump, ember);
        }
        // The clump also fails if the ember light could not be made.
        ok = ok && ember;
    }
    // Added last, so it is the clump's first atomic when read back.
    ok = ok && AddAtomic(parts.clump, parts.root, geometry);
    std::vector<uint8_t> bytes;
    if (ok) {
        TvClump* clump = parts.clump;
        bytes =
            StreamBytes([clump](TvStream* s) { return TvClumpStreamWrite(clump, s) != nullptr; });
    }
    TvGeometrySetSkin(geometry, nullptr);
    // Without a clump, a root that was made is destroyed on its own.
    if (parts.clump)
        TvClumpDestroy(parts.clump);
    else if (parts.root)
        TvFrameDestroyHierarchy(parts.root);
    TvGeometryDestroy(geometry);
    if (debris) TvGeometryDestroy(debris);
    // Nothing is saved when any part failed; both geometries are already destroyed.
    if (!ok) return out.Fail(std::string("cannot assemble ") + path);
    return out.Save(path, bytes);
}

} // namespace

bool WriteCreature(Output& out) {
    // Death lasts 281 frames at 30 per second, about 9.37 s.
    const float walk = 1.0f, attack = 0.8f, death = 281.0f / 30.0f;
    const Body body = MakeBody();
    // The living clump's sphere covers walk and attack, the dead one's the death; both clumps
    // share one body and differ in texture and extras.
    const TvSphere alive = PoseSphere(body, {{Clip::Walk, walk}, {Clip::Attack, attack}});
    const TvSphere dead = PoseSphere(body, {{Clip::Death, death}});
    // Clumps first, then the three clips, stopping at the first failure.
    return WriteBodyClump(out, "models/tophalf.dff", body, alive, "creature", false) &&
           WriteBodyClump(out, "models/deadclump.dff", body, dead, "corpse", true) &&
           WriteClip(out, PlanClip(Clip::Walk, "models/bothalf.anm", walk)) &&
           WriteClip(out, PlanClip(Clip::Attack, "models/tophalf.anm", attack)) &&
           WriteClip(out, PlanClip(Clip::Death, "models/uncompressed.anm", death));
}

} // namespace tvassets
