// Textures: reading from images with masks and mip levels, dictionaries,
// reference counts and the texture chunk.
#include "engine/core/texture.h"

#include <cstring>
#include <initializer_list>

#include "engine/core/core_modules.h"
#include "engine/core/image.h"
#include "engine/core/raster.h"
#include "engine/core/stream.h"

namespace {

constexpr TvUInt32 kTextureHint = TvHint(tvHINTOBJECT, tvCHUNKTEXTURE);
constexpr TvUInt32 kDictionaryHint = TvHint(tvHINTOBJECT, tvCHUNKTEXDICTIONARY);
// Working buffers for names, large enough for a 255-character name with its level suffix. Names in
// a texture chunk are read into 128-byte buffers.
constexpr size_t kNameBuffer = 256;
constexpr size_t kChunkNameBuffer = 128;
// Bounds the per-level image arrays. A raster that reports more levels is refused.
constexpr TvInt32 kMaxLevels = 32;

// Per-engine state in this module's slot. current receives textures that are read and is what the
// default find hook searches. Each hook goes back to its default when set to null.
struct TextureModuleData {
    TvLinkList dictionaries;
    TvFreeList* textureFreeList;
    TvFreeList* dictionaryFreeList;
    TvTexDictionary* current;
    TvTextureReadHook readHook;
    TvTextureFindHook findHook;
    TvBool mipmapping;
    TvBool autoMipmapping;
    void* scratch;
    TvUInt16 scratchLength;
    TvTextureMipmapBuilder mipmapBuilder;
    TvTextureLevelNameHook levelNameHook;
};
static_assert(sizeof(TextureModuleData) <= tvmodule::kTextureSize);

TvInt32 textureOffset = 0;
// Created at open and made current. TvTexDictionaryDestroy clears it, so close destroys it at most
// once.
TvTexDictionary* defaultDictionary = nullptr;
// The free lists are created at open with the registry sizes as they stand at that point.
TvPluginRegistry textureRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvTexture));
TvPluginRegistry dictionaryRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvTexDictionary));

TextureModuleData* Data() {
    return TvEngineModule<TextureModuleData>(textureOffset);
}

void Raise(TvUInt32 code) {
    TvErrorRaise(0, code);
}

TvTexDictionary* DictionaryOf(TvLink* link) {
    return TV_LINK_RECORD(link, TvTexDictionary, link);
}
TvTexture* TextureOf(TvLink* link) {
    return TV_LINK_RECORD(link, TvTexture, dictionaryLink);
}

// A null name becomes empty. A name of 256 characters or more raises name-too-long but is still
// kept, cut to its first 255 characters.
void CopyName(char* buffer, const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    if (length >= kNameBuffer) {
        Raise(TvErrorCode(tvERRNAMETOOLONG, name));
        std::memcpy(buffer, name, kNameBuffer - 1);
        buffer[kNameBuffer - 1] = '\0';
    } else {
        if (length) std::memcpy(buffer, name, length);
        buffer[length] = '\0';
    }
}

// Same rule, limited to tvTEXTURENAMELENGTH - 1 characters in the texture's fixed field.
void SetShortName(char* field, const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    size_t kept = length;
    if (length >= size_t(tvTEXTURENAMELENGTH)) {
        Raise(TvErrorCode(tvERRNAMETOOLONG, name));
        kept = tvTEXTURENAMELENGTH - 1;
    }
    if (kept) std::memcpy(field, name, kept);
    field[kept] = '\0';
}

TvTexture* FindIn(TvTexDictionary* dictionary, const char* name) {
    TvLinkList* list = &dictionary->textures;
    for (TvLink* link = TvLinkListFirst(list); link != TvLinkListTerminator(list);
         link = link->next) {
        TvTexture* texture = TextureOf(link);
        // ASCII case is ignored, so "wood" finds "WOOD". The first match in list order is
        // returned, and the list holds the newest added first.
        if (TvEngineInstance->stringFuncs.compareNoCase(texture->name, name) == 0 &&
            std::strlen(texture->name) == std::strlen(name))
            return texture;
    }
    return nullptr;
}

TvTexture* FindInDictionaries(const char* name) {
    if (!name) return nullptr;
    TextureModuleData* data = Data();
    // With a current dictionary only that one is searched. All dictionaries, newest first, are
    // searched only when none is current.
    if (data->current) return FindIn(data->current, name);
    TvLinkList* list = &data->dictionaries;
    for (TvLink* link = TvLinkListFirst(list); link != TvLinkListTerminator(list);
         link = link->next)
        if (TvTexture* texture = FindIn(DictionaryOf(link), name)) return texture;
    return nullptr;
}

TvBool AppendLevelSuffix(char* name, char* maskName, TvInt32 level, TvInt32) {
    // Levels outside 1 to 15, level 0 included, leave the names unchanged and succeed.
    if (level < 1 || level > 15) return 1;
    // The suffix is 'm' plus the level's hex digit, so level 10 turns "brick" into "brickma".
    char suffix[3] = {'m', "0123456789abcdef"[level], '\0'};
    for (char* buffer : {name, maskName}) {
        if (!buffer || !buffer[0]) continue;
        const size_t length = std::strlen(buffer);
        // Needs room for two characters and a terminator. A 253-character name becomes 255
        // characters, while a 254-character one fails.
        if (length + 2 >= kNameBuffer) {
            Raise(TvErrorCode(tvERRNAMETOOLONG, buffer));
            return 0;
        }
        std::memcpy(buffer + length, suffix, 3);
    }
    return 1;
}

// raster->format holds the upper byte of the format flags, hence the shift by 8. The 4-bit flag is
// tested before the 8-bit one.
bool PalettisedRaster(const TvRaster* raster, TvInt32* depth) {
    const TvUInt8 format = raster->format;
    if (format & (tvRASTERFORMATPAL4 >> 8))
        *depth = 4;
    else if (format & (tvRASTERFORMATPAL8 >> 8))
        *depth = 8;
    else
        return false;
    return true;
}

// Palettes are compared over 4 << depth bytes: 64 for depth 4 and 1024 for depth 8. An image of
// another depth, or one without a palette, forces a new shared palette.
bool SamePalettes(TvImage** images, TvInt32 count, TvInt32 depth) {
    for (TvInt32 i = 0; i < count; ++i)
        if (images[i]->depth != depth || !images[i]->palette) return false;
    for (TvInt32 i = 1; i < count; ++i)
        if (std::memcmp(images[i]->palette, images[0]->palette, size_t(4) << depth) != 0)
            return false;
    return true;
}

// One palette for all levels of a palettised raster (kept when the level
// images already share one), gamma on level 0 only since the raster has a
// single palette; otherwise gamma on every level.
bool PrepareLevels(TvRaster* raster, TvImage** images, TvInt32 count) {
    TvInt32 depth;
    if (PalettisedRaster(raster, &depth)) {
        // All levels go to TvImagePalettise in one call, so they come out with one palette.
        if (!SamePalettes(images, count, depth) && !TvImagePalettise(images, count, depth)) {
            Raise(TvErrorCode(tvERRIMAGECONVERT, "palette for raster"));
            return false;
        }
        return TvImageGammaCorrect(images[0]) != nullptr;
    }
    for (TvInt32 i = 0; i < count; ++i)
        if (!TvImageGammaCorrect(images[i])) return false;
    return true;
}

bool WriteLevels(TvRaster* raster, TvImage** images, TvInt32 count) {
    for (TvInt32 i = 0; i < count; ++i) {
        // Each level is locked for rewrite in turn and unlocked even when the copy fails, so a
        // failure leaves no level locked.
        if (!TvRasterLock(raster, TvUInt8(i), tvRASTERLOCKREWRITE)) return false;
        const bool written = TvRasterSetFromImage(raster, images[i]) != nullptr;
        TvRasterUnlock(raster);
        if (!written) return false;
    }
    return true;
}

// keep lets one caller-owned image survive the sweep.
void DestroyImages(TvImage** images, TvInt32 count, const TvImage* keep = nullptr) {
    for (TvInt32 i = 0; i < count; ++i)
        if (images[i] != keep) TvImageDestroy(images[i]);
}

// Size, depth and format of one level, learnt by locking it.
bool LevelShape(TvRaster* raster, TvInt32 level, TvInt32* width, TvInt32* height, TvInt32* depth,
                TvInt32* format) {
    if (!TvRasterLock(raster, TvUInt8(level), tvRASTERLOCKREAD)) return false;
    *width = raster->width;
    *height = raster->height;
    *depth = raster->depth;
    *format = (TvInt32(raster->format) << 8) | raster->type;
    TvRasterUnlock(raster);
    return true;
}

// Levels 1 and up from files, fitted to each level's size.
bool ReadFileLevels(TvRaster* raster, TvImage* level0, const char* name, const char* maskName,
                    TvInt32 rasterFlags) {
    TextureModuleData* data = Data();
    const TvInt32 count = TvRasterGetNumLevels(raster);
    if (count < 1 || count > kMaxLevels) return false;
    TvImage* images[kMaxLevels] = {level0};
    bool ok = true;
    // Each level's names start again from the plain names, so suffixes do not pile up. The level's
    // size, depth and format are passed in so the image is fitted to that level.
    for (TvInt32 i = 1; ok && i < count; ++i) {
        char levelName[kNameBuffer], levelMask[kNameBuffer];
        CopyName(levelName, name);
        CopyName(levelMask, maskName);
        TvInt32 w, h, d, f;
        ok = data->levelNameHook(levelName, levelMask, i, rasterFlags) &&
             LevelShape(raster, i, &w, &h, &d, &f) &&
             (images[i] = TvImageReadForRaster(levelName, levelMask, rasterFlags, &w, &h, &d, &f));
    }
    // Every image is destroyed here on success and failure alike, level0 included, so once past
    // the count check this function owns level0.
    ok = ok && PrepareLevels(raster, images, count) && WriteLevels(raster, images, count);
    DestroyImages(images, count);
    return ok;
}

TvTexture* ReadFromImages(const char* name, const char* maskName) {
    TextureModuleData* data = Data();
    char nameBuffer[kNameBuffer], maskBuffer[kNameBuffer];
    CopyName(nameBuffer, name);
    CopyName(maskBuffer, maskName);
    // The hook runs for level 0 too. The default leaves level-0 names unchanged, and a hook
    // returning 0 stops the read.
    if (!data->levelNameHook(nameBuffer, maskBuffer, 0, 0)) return nullptr;

    // The mipmap flags follow the module settings. The raster may still be created without them,
    // and the branches below test what it really got.
    TvInt32 rasterFlags = tvRASTERTYPETEXTURE;
    if (data->mipmapping) {
        rasterFlags |= tvRASTERFORMATMIPMAP;
        if (data->autoMipmapping) rasterFlags |= tvRASTERFORMATAUTOMIPMAP;
    }
    TvInt32 width = 0, height = 0, depth = 0, format = 0;
    // width, height, depth and format come back filled in, and the raster is created from them.
    TvImage* image =
        TvImageReadForRaster(nameBuffer, maskBuffer, rasterFlags, &width, &height, &depth, &format);
    if (!image) return nullptr;
    TvRaster* raster = TvRasterCreate(width, height, depth, format);
    if (!raster) {
        TvImageDestroy(image);
        return nullptr;
    }

    bool ok;
    TvInt32 paletteDepth;
    const bool mipmapped = raster->format & (tvRASTERFORMATMIPMAP >> 8);
    // There are three paths: a raster without mip levels, or mipmapping off; an auto-mipmapped
    // raster; and levels read from files.
    if (!data->mipmapping || !mipmapped) {
        // Palettised rasters get an image of their depth, except on the
        // mipmapping path, which hands the image over as it is.
        ok = true;
        if (!data->mipmapping && PalettisedRaster(raster, &paletteDepth) &&
            !TvImagePalettise(&image, 1, paletteDepth)) {
            Raise(TvErrorCode(tvERRIMAGECONVERT, "palette for raster"));
            ok = false;
        }
        ok = ok && TvImageGammaCorrect(image) && TvRasterSetFromImage(raster, image);
        TvImageDestroy(image);
    } else if (raster->format & (tvRASTERFORMATAUTOMIPMAP >> 8)) {
        ok = TvRasterSetFromImage(raster, image) != nullptr;
        TvImageDestroy(image);
    } else {
        // The plain names go in, not the level-0 buffers, and the level hook builds each level's
        // names from them.
        ok = ReadFileLevels(raster, image, name, maskName, rasterFlags);
    }
    // The raster belongs to the texture on success and is destroyed otherwise.
    TvTexture* texture = ok ? TvTextureCreate(raster) : nullptr;
    if (!texture) {
        TvRasterDestroy(raster);
        return nullptr;
    }
    // The stored names are the ones given, not the hook-rewritten ones.
    TvTextureSetName(texture, name);
    TvTextureSetMaskName(texture, maskName ? maskName : "");
    return texture;
}

void Unlink(TvTexture* texture) {
    // A texture in no dictionary has a self-linked node, so only a linked node is removed.
    if (texture->dictionary) TvLinkRemove(&texture->dictionaryLink);
    texture->dictionary = nullptr;
}

} // namespace

// ---- Module -------------------------------------------------------------------------------

namespace tvmodule {

void* TextureOpen(void* engine, TvInt32 offset, TvInt32) {
    textureOffset = offset;
    TextureModuleData* data = Data();
    *data = TextureModuleData{};
    TvLinkListInit(&data->dictionaries);
    data->textureFreeList =
        TvFreeListCreate(textureRegistry.size, 128, 0, TvHint(tvHINTENGINE, tvCHUNKTEXTURE));
    data->dictionaryFreeList =
        TvFreeListCreate(dictionaryRegistry.size, 5, 0, TvHint(tvHINTENGINE, tvCHUNKTEXDICTIONARY));
    if (!data->textureFreeList || !data->dictionaryFreeList) {
        // The data was zeroed above, so close can tear down a partly opened module.
        TextureClose(engine, offset, 0);
        return nullptr;
    }
    data->findHook = FindInDictionaries;
    data->readHook = ReadFromImages;
    data->mipmapBuilder = TvTextureBuildMipmaps;
    data->levelNameHook = AppendLevelSuffix;
    defaultDictionary = TvTexDictionaryCreate();
    if (!defaultDictionary) {
        TextureClose(engine, offset, 0);
        return nullptr;
    }
    data->current = defaultDictionary;
    TvLogoModuleOpen(); // no logo on a device that cannot make its raster
    return engine;
}

void* TextureClose(void* engine, TvInt32, TvInt32) {
    TvLogoModuleClose();
    TextureModuleData* data = Data();
    if (data->scratch) TvFree(data->scratch);
    data->scratch = nullptr;
    if (defaultDictionary) {
        TvLinkList* list = &data->dictionaries;
        // The default dictionary is destroyed only while it is still in the list.
        for (TvLink* link = TvLinkListFirst(list); link != TvLinkListTerminator(list);
             link = link->next) {
            if (DictionaryOf(link) == defaultDictionary) {
                TvTexDictionaryDestroy(defaultDictionary);
                break;
            }
        }
        defaultDictionary = nullptr;
    }
    // The free lists go after the dictionaries, since destroying a dictionary gives its block and
    // its textures' blocks back to these lists.
    if (data->dictionaryFreeList) TvFreeListDestroy(data->dictionaryFreeList);
    if (data->textureFreeList) TvFreeListDestroy(data->textureFreeList);
    data->dictionaryFreeList = data->textureFreeList = nullptr;
    return engine;
}

} // namespace tvmodule

// ---- Textures ------------------------------------------------------------------------------

TvTexture* TvTextureCreate(TvRaster* raster) {
    TextureModuleData* data = Data();
    auto* texture = static_cast<TvTexture*>(TvFreeListTake(data->textureFreeList, kTextureHint));
    if (!texture) return nullptr;
    *texture = TvTexture{};
    texture->raster = raster;
    // A self-linked node marks a texture that is in no dictionary.
    texture->dictionaryLink.next = texture->dictionaryLink.prev = &texture->dictionaryLink;
    texture->sampling = tvTEXTUREDEFAULTSAMPLING;
    // The creator holds the first reference. The raster is destroyed with the last one.
    texture->refCount = 1;
    if (!TvPluginRegistryConstruct(&textureRegistry, texture)) {
        TvFreeListGiveBack(data->textureFreeList, texture);
        return nullptr;
    }
    return texture;
}

TvBool TvTextureDestroy(TvTexture* texture) {
    if (!texture) return 1;
    // Only the last reference tears down. With a count of 2, the first call just drops it to 1.
    if (--texture->refCount > 0) return 1;
    TvPluginRegistryDestruct(&textureRegistry, texture);
    Unlink(texture);
    TvRasterDestroy(texture->raster);
    TvFreeListGiveBack(Data()->textureFreeList, texture);
    return 1;
}

TvTexture* TvTextureSetName(TvTexture* texture, const char* name) {
    SetShortName(texture->name, name);
    return texture;
}

TvTexture* TvTextureSetMaskName(TvTexture* texture, const char* name) {
    SetShortName(texture->mask, name);
    return texture;
}

TvTexture* TvTextureAddRef(TvTexture* texture) {
    ++texture->refCount;
    return texture;
}

TvTexture* TvTextureRead(const char* name, const char* maskName) {
    TextureModuleData* data = Data();
    // A texture found by name gets another reference and is shared rather than read again.
    if (TvTexture* found = data->findHook(name)) {
        ++found->refCount;
        return found;
    }
    // A null name skips the read hook and ends in texture-not-found.
    TvTexture* texture = name ? data->readHook(name, maskName) : nullptr;
    if (!texture) {
        TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRTEXTURENOTFOUND, name));
        return nullptr;
    }
    // A new texture joins the current dictionary when there is one.
    if (data->current) TvTexDictionaryAddTexture(data->current, texture);
    return texture;
}

TvBool TvTextureSetMipmapping(TvBool on) {
    Data()->mipmapping = on ? 1 : 0;
    return 1;
}
TvBool TvTextureGetMipmapping(void) {
    return Data()->mipmapping;
}
TvBool TvTextureSetAutoMipmapping(TvBool on) {
    Data()->autoMipmapping = on ? 1 : 0;
    return 1;
}
TvBool TvTextureGetAutoMipmapping(void) {
    return Data()->autoMipmapping;
}

void TvTextureSetReadHook(TvTextureReadHook hook) {
    Data()->readHook = hook ? hook : ReadFromImages;
}
void TvTextureSetFindHook(TvTextureFindHook hook) {
    Data()->findHook = hook ? hook : FindInDictionaries;
}
void TvTextureSetMipmapBuilder(TvTextureMipmapBuilder builder) {
    Data()->mipmapBuilder = builder ? builder : TvTextureBuildMipmaps;
}

TvTextureMipmapBuilder TvTextureGetMipmapBuilder(void) {
    return Data()->mipmapBuilder;
}
void TvTextureSetLevelNameHook(TvTextureLevelNameHook hook) {
    Data()->levelNameHook = hook ? hook : AppendLevelSuffix;
}

TvRaster* TvTextureBuildMipmaps(TvRaster* raster, TvImage* image) {
    const TvInt32 count = TvRasterGetNumLevels(raster);
    if (count < 1 || count > kMaxLevels) return nullptr;
    TvImage* images[kMaxLevels] = {};
    bool ok = true;
    // A 32-bit image is used as level 0 directly. Another image gets a level 0 made by
    // TvImageResize at its own size, and with no image level 0 is built from the raster's current
    // contents.
    if (image && image->depth == 32) {
        images[0] = image;
    } else if (image) {
        images[0] = TvImageResize(image, image->width, image->height);
        ok = images[0] != nullptr;
    } else {
        images[0] = TvImageCreate(raster->width, raster->height, 32);
        ok = images[0] && TvImageAllocatePixels(images[0]) &&
             TvImageSetFromRaster(images[0], raster);
    }
    // Each level's size is learnt by locking it, and the level is resized from the one before.
    // Level 2 comes from level 1, not from level 0.
    for (TvInt32 i = 1; ok && i < count; ++i) {
        if (!TvRasterLock(raster, TvUInt8(i), tvRASTERLOCKREAD)) {
            ok = false;
            break;
        }
        const TvInt32 width = raster->width, height = raster->height;
        TvRasterUnlock(raster);
        ok = (images[i] = TvImageResize(images[i - 1], width, height)) != nullptr;
    }
    // The device must take the levels as given rather than make its own.
    const TvUInt8 automatic = raster->format & (tvRASTERFORMATAUTOMIPMAP >> 8);
    raster->format &= TvUInt8(~automatic);
    ok = ok && PrepareLevels(raster, images, count) && WriteLevels(raster, images, count);
    raster->format |= automatic;
    // The caller's image is kept, and every image made here is destroyed.
    DestroyImages(images, count, image);
    return ok ? raster : nullptr;
}

// ---- The texture chunk -----------------------------------------------------------------------

TvBool TvTextureStreamReadChecked(TvStream* stream, TvTexture** result) {
    *result = nullptr;
    TvUInt32 length = 0, version = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKPLAINDATA, &length, &version)) return 0;
    if (!TvStreamVersionSupported(version)) {
        Raise(TvErrorCode(tvERRBADVERSION, version));
        return 0;
    }
    TvUInt8 body[4] = {0, 0, 0, 0};
    // Bodies shorter than 4 bytes leave the missing bytes zero. Longer bodies have the extra
    // skipped, so the stream lands at the name chunk.
    const TvUInt32 bodyBytes = length < 4 ? length : 4;
    if (TvStreamRead(stream, body, bodyBytes) != bodyBytes) return 0;
    if (length > 4 && !TvStreamSkip(stream, length - 4)) return 0;
    // The word is assembled byte by byte, so it does not depend on host order.
    TvUInt32 word = TvUInt32(body[0]) | TvUInt32(body[1]) << 8 | TvUInt32(body[2]) << 16 |
                    TvUInt32(body[3]) << 24;
    // When bits 12 to 15 are clear they take a copy of bits 8 to 11, so 0x0106 becomes 0x1106.
    if ((word & 0xf000) == 0) word |= (word & 0x0f00) << 4;

    TextureModuleData* data = Data();
    // The chunk's filter sets the mipmap flags for this read only. The saved values are put back
    // on every path below.
    const TvBool savedMipmapping = data->mipmapping, savedAuto = data->autoMipmapping;
    const TvUInt32 filter = word & 0xff;
    if (filter >= tvFILTERMIPNEAREST && filter <= tvFILTERLINEARMIPLINEAR) {
        data->mipmapping = 1;
        // Auto-mipmapping applies unless the chunk carries tvTEXTUREFILEMIPLEVELS, which PlainWord
        // sets for a mipmapped raster that is not auto-mipmapped.
        data->autoMipmapping = (word & tvTEXTUREFILEMIPLEVELS) ? 0 : 1;
    } else {
        data->mipmapping = data->autoMipmapping = 0;
    }
    char name[kChunkNameBuffer], mask[kChunkNameBuffer];
    // Each name must fit 128 bytes with its terminator, or the read fails.
    if (!TvStreamReadString(name, stream, sizeof name) ||
        !TvStreamReadString(mask, stream, sizeof mask)) {
        data->mipmapping = savedMipmapping;
        data->autoMipmapping = savedAuto;
        return 0;
    }
    TvTexture* texture = TvTextureRead(name, mask);
    data->mipmapping = savedMipmapping;
    data->autoMipmapping = savedAuto;
    if (!texture) {
        // The chunk itself is sound when its extension can be skipped.
        return TvPluginRegistrySkipExtension(&textureRegistry, stream) ? 1 : 0;
    }
    // A count of 1 means this call read the texture afresh. A shared texture keeps its sampling
    // and plugin data, and the chunk's extension is skipped.
    if (texture->refCount == 1) {
        texture->sampling = word & 0xffff;
        if (!TvPluginRegistryReadExtension(&textureRegistry, stream, texture)) {
            // Drops the reference this call took.
            TvTextureDestroy(texture);
            return 0;
        }
    } else if (!TvPluginRegistrySkipExtension(&textureRegistry, stream)) {
        TvTextureDestroy(texture);
        return 0;
    }
    *result = texture;
    return 1;
}

TvTexture* TvTextureStreamRead(TvStream* stream) {
    TvTexture* texture;
    // texture is null on any failure, since the checked read sets it first.
    TvTextureStreamReadChecked(stream, &texture);
    return texture;
}

namespace {

TvUInt32 PlainWord(const TvTexture* texture) {
    TvUInt32 word = texture->sampling & 0xffff;
    const TvRaster* raster = texture->raster;
    // The flag is set only when the raster has mip levels that the device does not make itself.
    if (raster && (raster->format & (tvRASTERFORMATMIPMAP >> 8)) &&
        !(raster->format & (tvRASTERFORMATAUTOMIPMAP >> 8)))
        word |= tvTEXTUREFILEMIPLEVELS;
    return word;
}

TvUInt32 BodySize(const TvTexture* texture) {
    // Body of the texture chunk: a plain-data header with 4 bytes, two text chunks and the
    // extension. Example: name "wood" with an empty mask gives 16 + 17 + 13 = 46 bytes plus the
    // extension.
    return tvCHUNKHEADERSIZE + 4 + TvStreamStringSize(texture->name) +
           TvStreamStringSize(texture->mask) +
           TvUInt32(TvPluginRegistryGetExtensionSize(&textureRegistry, texture));
}

} // namespace

TvUInt32 TvTextureStreamGetSize(const TvTexture* texture) {
    return tvCHUNKHEADERSIZE + BodySize(texture);
}

const TvTexture* TvTextureStreamWrite(const TvTexture* texture, TvStream* stream) {
    const TvUInt32 word = PlainWord(texture);
    // Stored little-endian byte by byte, whatever the host order.
    const TvUInt8 body[4] = {TvUInt8(word), TvUInt8(word >> 8), TvUInt8(word >> 16),
                             TvUInt8(word >> 24)};
    // The write order must match what TvTextureStreamReadChecked reads: plain data, name, mask,
    // extension.
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKTEXTURE, BodySize(texture), tvLIBRARYVERSION,
                                  tvLIBRARYBUILD) ||
        !TvStreamWriteChunkHeader(stream, tvCHUNKPLAINDATA, 4, tvLIBRARYVERSION, tvLIBRARYBUILD) ||
        !TvStreamWrite(stream, body, 4) || !TvStreamWriteString(stream, texture->name) ||
        !TvStreamWriteString(stream, texture->mask) ||
        !TvPluginRegistryWriteExtension(&textureRegistry, stream, texture))
        return nullptr;
    return texture;
}

// ---- Dictionaries ------------------------------------------------------------------------------

TvTexDictionary* TvTexDictionaryCreate(void) {
    TextureModuleData* data = Data();
    auto* dictionary =
        static_cast<TvTexDictionary*>(TvFreeListTake(data->dictionaryFreeList, kDictionaryHint));
    if (!dictionary) return nullptr;
    *dictionary = TvTexDictionary{};
    dictionary->object.type = tvOBJECTTYPETEXDICTIONARY;
    TvLinkListInit(&dictionary->textures);
    // New dictionaries go to the front, so they are searched first. A plugin construction failure
    // undoes the link.
    TvLinkListAddFront(&data->dictionaries, &dictionary->link);
    if (!TvPluginRegistryConstruct(&dictionaryRegistry, dictionary)) {
        TvLinkRemove(&dictionary->link);
        TvFreeListGiveBack(data->dictionaryFreeList, dictionary);
        return nullptr;
    }
    return dictionary;
}

TvBool TvTexDictionaryDestroy(TvTexDictionary* dictionary) {
    if (!dictionary) return 1;
    TextureModuleData* data = Data();
    // With no current dictionary, finds search all dictionaries.
    if (data->current == dictionary) data->current = nullptr;
    // The dictionary's reference goes; textures that other owners still hold
    // leave the dictionary rather than keep links into freed memory.
    while (!TvLinkListEmpty(&dictionary->textures)) {
        TvTexture* texture = TextureOf(TvLinkListFirst(&dictionary->textures));
        Unlink(texture);
        TvTextureDestroy(texture);
    }
    TvPluginRegistryDestruct(&dictionaryRegistry, dictionary);
    TvLinkRemove(&dictionary->link);
    // Clearing it stops TextureClose from destroying this dictionary again.
    if (dictionary == defaultDictionary) defaultDictionary = nullptr;
    TvFreeListGiveBack(data->dictionaryFreeList, dictionary);
    return 1;
}

TvBool TvTexDictionaryForAll(TvTexDictionaryCallBack fn, void* userData) {
    TvLinkList* list = &Data()->dictionaries;
    for (TvLink* link = TvLinkListFirst(list); link != TvLinkListTerminator(list);) {
        // next is saved before the callback, so the callback may destroy the dictionary it is
        // given. A zero return stops the walk, and the function returns 1 either way.
        TvLink* next = link->next;
        if (!fn(DictionaryOf(link), userData)) break;
        link = next;
    }
    return 1;
}

TvTexDictionary* TvTexDictionarySetCurrent(TvTexDictionary* dictionary) {
    // null is allowed and makes lookups search every dictionary.
    Data()->current = dictionary;
    return dictionary;
}

TvTexDictionary* TvTexDictionaryGetCurrent(void) {
    return Data()->current;
}

TvTexture* TvTexDictionaryAddTexture(TvTexDictionary* dictionary, TvTexture* texture) {
    // Moves the texture out of any dictionary it was in before.
    Unlink(texture);
    TvLinkListAddFront(&dictionary->textures, &texture->dictionaryLink);
    texture->dictionary = dictionary;
    return texture;
}

TvTexture* TvTexDictionaryRemoveTexture(TvTexture* texture) {
    Unlink(texture);
    return texture;
}

TvTexture* TvTexDictionaryFindNamedTexture(TvTexDictionary* dictionary, const char* name) {
    // A null name finds nothing.
    return name ? FindIn(dictionary, name) : nullptr;
}

TvInt32 TvTextureRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                                TvPluginDestructor destructor, TvPluginCopier copier) {
    return TvPluginRegistryAdd(&textureRegistry, size, pluginId, constructor, destructor, copier);
}

TvInt32 TvTextureGetPluginOffset(TvUInt32 pluginId) {
    return TvPluginRegistryGetOffset(&textureRegistry, pluginId);
}

TvInt32 TvTextureSetStreamCallBacks(TvUInt32 pluginId, TvPluginStreamReader reader,
                                    TvPluginStreamWriter writer, TvPluginStreamSizer sizer) {
    return TvPluginRegistrySetStream(&textureRegistry, pluginId, reader, writer, sizer);
}

TvInt32 TvTexDictionaryRegisterPlugin(TvInt32 size, TvUInt32 pluginId,
                                      TvPluginConstructor constructor,
                                      TvPluginDestructor destructor, TvPluginCopier copier) {
    return TvPluginRegistryAdd(&dictionaryRegistry, size, pluginId, constructor, destructor,
                               copier);
}
