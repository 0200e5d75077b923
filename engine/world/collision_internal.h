// State shared by the collision sources: extension offsets and the error
// helper of module 285.
#pragma once

#include "engine/world/world_internal.h"

namespace tvcollision {

// -1 until TvCollisionPluginAttach has run.
extern TvInt32 moduleOffset, atomicOffset, sectorOffset, geometryOffset;

void CollisionError(TvUInt32 code); // under module 285

inline float Axis(const TvVec3& v, TvUInt32 axisOffset) {
    return (&v.x)[axisOffset >> 2];
}

// A last-in first-out stack that starts on the machine stack and grows on
// the heap for deep trees. push() fails (0x80000013 under module 285) only
// when the heap runs out.
template <typename T> class GrowStack {
  public:
    GrowStack() = default;
    GrowStack(const GrowStack&) = delete;
    GrowStack& operator=(const GrowStack&) = delete;
    ~GrowStack() {
        if (items_ != local_) TvFree(items_);
    }
    bool push(const T& t) {
        if (size_ == capacity_) {
            const size_t grown = capacity_ * 2;
            auto* bigger = static_cast<T*>(
                TvMalloc(grown * sizeof(T), TvHint(tvHINTTEMPORARY, tvID_COLLISION)));
            if (!bigger) {
                CollisionError(tvERROUTOFMEMORY);
                return false;
            }
            for (size_t i = 0; i < size_; ++i)
                bigger[i] = items_[i];
            if (items_ != local_) TvFree(items_);
            items_ = bigger;
            capacity_ = grown;
        }
        items_[size_++] = t;
        return true;
    }
    bool pop(T* t) {
        if (size_ == 0) return false;
        *t = items_[--size_];
        return true;
    }
    void clear() { size_ = 0; }

  private:
    T local_[32];
    T* items_ = local_;
    size_t size_ = 0, capacity_ = 32;
};

} // namespace tvcollision
