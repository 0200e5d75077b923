// Materials and material lists, and their chunks (7 and 8).
#include "engine/world/world_internal.h"

using namespace tvworld;

namespace {

// Hint passed to the free list when taking a material block; it pairs the object flag with the
// material chunk id.
constexpr TvUInt32 kHint = TvHint(tvHINTOBJECT, tvCHUNKMATERIAL);
// Hint for the list's pointer array, which is grown in place by Reserve.
constexpr TvUInt32 kListHint = TvHint(tvHINTGROWABLE | tvHINTOBJECT, tvCHUNKMATERIALLIST);
// Number of slots Reserve adds each time TvMaterialListAppend finds the array full.
constexpr TvInt32 kListGrowth = 20;
// Size of the plain-data body. Bytes 4 to 7 hold the colour, bytes 12 to 15 hold a texture flag,
// and bytes 16 to 27 hold ambient, specular and diffuse as floats; bytes 0 to 3 and 8 to 11 are
// written as zero and ignored on read.
constexpr TvUInt32 kBodyBytes = 28;
// Material indices are 16 bits and 0xffff means "none".
constexpr TvInt32 kMaxListEntries = 0xffff;

} // namespace

namespace tvworld {

// The free list's block size is read from this registry when the module opens, so blocks get
// whatever size it has at that moment.
TvPluginRegistry materialRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvMaterial));
TvInt32 materialModuleOffset = -1;

// Returns the engine on success and nullptr when the free list cannot be created.
void* MaterialModuleOpen(void* engine, TvInt32 offset, TvInt32) {
    materialModuleOffset = offset;
    Materials()->materials =
        TvFreeListCreate(materialRegistry.size, 256, 0, TvHint(tvHINTENGINE, tvCHUNKMATERIAL));
    return Materials()->materials ? engine : nullptr;
}

void* MaterialModuleClose(void* engine, TvInt32, TvInt32) {
    // Clearing the pointer makes a second close do nothing.
    if (Materials()->materials) {
        TvFreeListDestroy(Materials()->materials);
        Materials()->materials = nullptr;
    }
    return engine;
}

} // namespace tvworld

// Every new material starts opaque white with all three surface properties at 1 and one reference.
// If a plugin constructor fails, the block goes back to the free list without any destructors
// running.
TvMaterial* TvMaterialCreate(void) {
    auto* material = static_cast<TvMaterial*>(TvFreeListTake(Materials()->materials, kHint));
    if (!material) {
        Raise(tvERROUTOFMEMORY);
        return nullptr;
    }
    std::memset(material, 0, sizeof(TvMaterial));
    material->color = {255, 255, 255, 255};
    material->surfaceProps = {1.0f, 1.0f, 1.0f};
    material->refCount = 1;
    if (!TvPluginRegistryConstruct(&materialRegistry, material)) {
        TvFreeListGiveBack(Materials()->materials, material);
        return nullptr;
    }
    return material;
}

// Each call drops one reference, and only the last one runs the plugin destructors, releases the
// texture and returns the block. It reports success for null and for every other case.
TvBool TvMaterialDestroy(TvMaterial* material) {
    if (!material) {
        return 1;
    }
    if (--material->refCount > 0) {
        return 1;
    }
    TvPluginRegistryDestruct(&materialRegistry, material);
    if (material->texture) {
        TextureRelease(material->texture);
    }
    TvFreeListGiveBack(Materials()->materials, material);
    return 1;
}

TvMaterial* TvMaterialAddRef(TvMaterial* material) {
    // At the cap the count is left unchanged and nullptr is returned; TvMaterialListAppend treats
    // that nullptr as failure.
    if (material->refCount >= 0x7fff) {
        Raise(tvERRBADVALUE);
        return nullptr;
    }
    ++material->refCount;
    return material;
}

TvMaterial* TvMaterialSetTexture(TvMaterial* material, TvTexture* texture) {
    // The new reference first: the old and new texture may be the same one.
    if (texture) {
        TextureAddRef(texture);
    }
    if (material->texture) {
        TextureRelease(material->texture);
    }
    material->texture = texture;
    return material;
}

// The stream must already be positioned inside a material chunk, as TvMaterialListStreamRead
// arranges. On any failure the half-built material still holds only its creation reference, so
// TvMaterialDestroy frees it.
TvMaterial* TvMaterialStreamRead(TvStream* stream) {
    TvUInt8 body[kBodyBytes] = {};
    if (!ReadStruct(stream, body, kBodyBytes)) {
        return nullptr;
    }
    TvMaterial* material = TvMaterialCreate();
    if (!material) {
        return nullptr;
    }
    // The colour bytes are copied raw, matching the copy in TvMaterialStreamWrite.
    std::memcpy(&material->color, body + 4, 4);
    material->surfaceProps = {GetF32(body + 16), GetF32(body + 20), GetF32(body + 24)};
    // The flag only says that a texture chunk follows; its value is not otherwise used.
    if (GetI32(body + 12) != 0) {
        TvUInt32 length = 0;
        if (!TvStreamFindChunk(stream, tvCHUNKTEXTURE, &length, nullptr) ||
            !TextureStreamRead(stream, &material->texture)) {
            TvMaterialDestroy(material);
            return nullptr;
        }
    }
    // PipelineIdBegin and PipelineIdFinish bracket the extension read, and the material is dropped
    // if either the read or the finish fails.
    PipelineIdBegin();
    if (!TvPluginRegistryReadExtension(&materialRegistry, stream, material) ||
        !PipelineIdFinish(&materialRegistry, material)) {
        TvMaterialDestroy(material);
        return nullptr;
    }
    return material;
}

// The result covers the body chunk, the texture and the extensions but not the material chunk's
// own header; TvMaterialStreamWrite writes it as that header's length.
TvUInt32 TvMaterialStreamGetSize(const TvMaterial* material) {
    TvUInt32 size = ChunkSize(kBodyBytes);
    if (material->texture) {
        size += TextureStreamSize(material->texture);
    }
    return size + TvUInt32(TvPluginRegistryGetExtensionSize(&materialRegistry, material));
}

const TvMaterial* TvMaterialStreamWrite(const TvMaterial* material, TvStream* stream) {
    TvUInt8 body[kBodyBytes] = {};
    std::memcpy(body + 4, &material->color, 4);
    PutU32(body + 12, material->texture ? 1 : 0);
    PutF32(body + 16, material->surfaceProps.ambient);
    PutF32(body + 20, material->surfaceProps.specular);
    PutF32(body + 24, material->surfaceProps.diffuse);
    // The write order matches what TvMaterialStreamRead expects: material header, plain-data
    // header and body, the texture if any, then the extensions.
    if (!WriteHeader(stream, tvCHUNKMATERIAL, TvMaterialStreamGetSize(material)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, kBodyBytes) ||
        !WriteBytes(stream, body, kBodyBytes)) {
        return nullptr;
    }
    if (material->texture && !TextureStreamWrite(material->texture, stream)) {
        return nullptr;
    }
    return TvPluginRegistryWriteExtension(&materialRegistry, stream, material) ? material : nullptr;
}

// ---- Material lists --------------------------------------------------------------------------

TvMaterialList* TvMaterialListInitialize(TvMaterialList* list) {
    // Nothing is freed here. TvMaterialListDestroy calls this afterwards, and the stream reader
    // calls it before filling the list.
    list->materials = nullptr;
    list->count = 0;
    list->capacity = 0;
    return list;
}

namespace {

// Grows to exactly `capacity` and never shrinks. On failure the old array and capacity are kept.
bool Reserve(TvMaterialList* list, TvInt32 capacity) {
    if (capacity <= list->capacity) {
        return true;
    }
    auto* grown = static_cast<TvMaterial**>(
        list->materials
            ? TvRealloc(list->materials, sizeof(TvMaterial*) * size_t(capacity), kListHint)
            : TvMalloc(sizeof(TvMaterial*) * size_t(capacity), kListHint));
    if (!grown) {
        Raise(tvERROUTOFMEMORY);
        return false;
    }
    list->materials = grown;
    list->capacity = capacity;
    return true;
}

} // namespace

// The list takes its own reference on `material` and returns the new index. It returns -1 at
// 0xffff entries, when growth fails, or when the material's count is at its cap. For example, with
// count 20 and capacity 20 the array grows to 40 before the store.
TvInt32 TvMaterialListAppend(TvMaterialList* list, TvMaterial* material) {
    if (list->count >= kMaxListEntries) {
        Raise(tvERRBADVALUE);
        return -1;
    }
    if (list->count == list->capacity && !Reserve(list, list->capacity + kListGrowth)) {
        return -1;
    }
    if (!TvMaterialAddRef(material)) {
        return -1;
    }
    list->materials[list->count] = material;
    return list->count++;
}

TvInt32 TvMaterialListFind(const TvMaterialList* list, const TvMaterial* material) {
    // The search runs from the end, so a material listed twice yields its last index.
    for (TvInt32 i = list->count - 1; i >= 0; --i) {
        if (list->materials[i] == material) {
            return i;
        }
    }
    return -1;
}

TvMaterialList* TvMaterialListDestroy(TvMaterialList* list) {
    // One reference is dropped per entry, so a material listed twice loses two.
    for (TvInt32 i = 0; i < list->count; ++i) {
        TvMaterialDestroy(list->materials[i]);
    }
    if (list->materials) {
        TvFree(list->materials);
    }
    return TvMaterialListInitialize(list);
}

// The plain-data body holds the count and then one word per entry. A negative entry means the next
// material chunk follows in order; any other value names an earlier entry to share. For example,
// count 3 with entries -1, -1, 0 needs a body length of 16, is followed by two material chunks,
// and its third slot repeats the first material.
TvMaterialList* TvMaterialListStreamRead(TvStream* stream, TvMaterialList* list) {
    TvMaterialListInitialize(list);
    TvUInt32 chunkLength = 0, length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKMATERIALLIST, &chunkLength, nullptr) ||
        !FindStruct(stream, &length, nullptr)) {
        return nullptr;
    }
    TvInt32 count = 0;
    if (length < 4 || !ReadBytes(stream, &count, 4)) {
        Raise(tvERRREADFAILED);
        return nullptr;
    }
    // The entries live in the plain-data body: its length bounds the count.
    if (count < 0 || count > kMaxListEntries || length != 4 + 4 * TvUInt32(count)) {
        Raise(tvERRREADFAILED);
        return nullptr;
    }
    if (count == 0) {
        return list;
    }
    TempArray<TvInt32> entries(size_t(count), tvCHUNKMATERIALLIST);
    if (!entries.ok(size_t(count)) || !ReadBytes(stream, entries.data(), 4 * size_t(count)) ||
        !Reserve(list, count)) {
        return nullptr;
    }
    for (TvInt32 i = 0; i < count; ++i) {
        TvInt32 k = entries[size_t(i)];
        TvMaterial* material = nullptr;
        if (k < 0) {
            TvUInt32 materialLength = 0;
            if (!TvStreamFindChunk(stream, tvCHUNKMATERIAL, &materialLength, nullptr) ||
                !(material = TvMaterialStreamRead(stream))) {
                TvMaterialListDestroy(list);
                return nullptr;
            }
        } else if (k >= i) {
            // Only an earlier entry can be shared.
            Raise(tvERRREADFAILED);
            TvMaterialListDestroy(list);
            return nullptr;
        } else {
            // A shared entry gains another reference through TvMaterialListAppend, as a fresh one
            // does.
            material = list->materials[k];
        }
        TvInt32 index = TvMaterialListAppend(list, material);
        if (k < 0) {
            // This drops the creation reference. If the append failed, this call is the one that
            // frees the fresh material.
            TvMaterialDestroy(material); // the list holds it now
        }
        if (index < 0) {
            // Destroying the list releases every reference taken so far, and the list is left
            // empty.
            TvMaterialListDestroy(list);
            return nullptr;
        }
    }
    return list;
}

namespace {

// Entry written for position i: the first earlier position of the same
// material, or -1 when the material's chunk follows.
TvInt32 SharedEntry(const TvMaterialList* list, TvInt32 i) {
    for (TvInt32 j = 0; j < i; ++j) {
        if (list->materials[j] == list->materials[i]) {
            return j;
        }
    }
    return -1;
}

} // namespace

TvUInt32 TvMaterialListStreamGetSize(const TvMaterialList* list) {
    // The body is 4 + 4 × count bytes. Only the first occurrence of each material adds a material
    // chunk with its header, so the list A, B, A adds two.
    TvUInt32 size = ChunkSize(4 + 4 * TvUInt32(list->count));
    for (TvInt32 i = 0; i < list->count; ++i) {
        if (SharedEntry(list, i) < 0) {
            size += ChunkSize(TvMaterialStreamGetSize(list->materials[i]));
        }
    }
    return size;
}

const TvMaterialList* TvMaterialListStreamWrite(const TvMaterialList* list, TvStream* stream) {
    // One leading word for the count, then one entry per material.
    const size_t words = size_t(list->count) + 1;
    TempArray<TvInt32> entries(words, tvCHUNKMATERIALLIST);
    if (!entries.ok(words)) {
        return nullptr;
    }
    entries[0] = list->count;
    for (TvInt32 i = 0; i < list->count; ++i) {
        entries[size_t(i) + 1] = SharedEntry(list, i);
    }
    if (!WriteHeader(stream, tvCHUNKMATERIALLIST, TvMaterialListStreamGetSize(list)) ||
        !WriteHeader(stream, tvCHUNKPLAINDATA, 4 * TvUInt32(words)) ||
        !WriteBytes(stream, entries.data(), 4 * words)) {
        return nullptr;
    }
    // Material chunks are written in list order for the entries marked -1, which is the order the
    // reader consumes them.
    for (TvInt32 i = 0; i < list->count; ++i) {
        if (entries[size_t(i) + 1] < 0 && !TvMaterialStreamWrite(list->materials[i], stream)) {
            return nullptr;
        }
    }
    return list;
}
