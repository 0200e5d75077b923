// Growable arrays of fixed-size elements.
#include "engine/core/engine_internal.h"

#include <cstring>

namespace {
// Every new array starts with room for this many elements; growth always begins from here.
constexpr TvInt32 kStartCapacity = 20;
}

// Allocates the header and then the data block, so a failure on the data block frees the header
// before raising the error; an element size of zero or less is refused before anything is
// allocated.
TvArray* TvArrayCreate(TvInt32 elementSize, TvUInt32 hint) {
    if (elementSize <= 0) {
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "element size"));
        return nullptr;
    }
    auto* array = static_cast<TvArray*>(TvMalloc(sizeof(TvArray), tvHINTOBJECT));
    if (!array) {
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, sizeof(TvArray)));
        return nullptr;
    }
    // With an element size of 12, for example, the first block is 20 * 12 = 240 bytes.
    size_t bytes = (size_t)kStartCapacity * (size_t)elementSize;
    array->data = TvMalloc(bytes, hint | tvHINTGROWABLE);
    if (!array->data) {
        TvFree(array);
        TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
        return nullptr;
    }
    array->count = 0;
    array->capacity = kStartCapacity;
    array->elementSize = elementSize;
    return array;
}

void* TvArrayAppend(TvArray* array, TvUInt32 hint) {
    if (array->count >= array->capacity) {
        // A full array grows by a quarter using integer division, for example 20 -> 25 -> 31. The
        // sum is taken in 64 bits, so a capacity above INT32_MAX fails with an out-of-memory error
        // instead of wrapping.
        TvInt64 capacity = (TvInt64)array->capacity + array->capacity / 4;
        size_t bytes = (size_t)capacity * (size_t)array->elementSize;
        void* data =
            capacity > INT32_MAX ? nullptr : TvRealloc(array->data, bytes, hint | tvHINTGROWABLE);
        if (!data) {
            TvErrorRaise(0, TvErrorCode(tvERROUTOFMEMORY, bytes));
            return nullptr;
        }
        array->data = data;
        array->capacity = (TvInt32)capacity;
    }
    // Returns the new last slot without clearing it; count has already been raised when the caller
    // gets it.
    return TvArrayElement(array, array->count++);
}

TvBool TvArrayRemove(TvArray* array, TvInt32 index) {
    if (index < 0 || index >= array->count) {
        TvErrorRaise(0, TvErrorCode(tvERRBADVALUE, "array index"));
        return 0;
    }
    auto* at = static_cast<TvUInt8*>(TvArrayElement(array, index));
    // Shifts every later element down one slot, keeping their order; removing the last element
    // moves zero bytes.
    std::memmove(at, at + array->elementSize,
                 (size_t)(array->count - index - 1) * (size_t)array->elementSize);
    --array->count;
    return 1;
}

TvBool TvArrayDestroy(TvArray* array) {
    TvFree(array->data);
    TvFree(array);
    return 1;
}
