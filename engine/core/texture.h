// Textures and texture dictionaries.
//
// Owns: the texture and dictionary free lists and plugin registries, the
// list of dictionaries with its current one, the two mipmap switches and
// the four replaceable hooks of texture reading (engine data 0x408).
//
// A texture names a raster (which it owns) and carries its sampling word.
// Textures are shared by name and reference-counted: TvTextureRead finds a
// texture in the dictionaries (names compare without ASCII case) and adds a
// reference, or builds one from image files: image and optional mask are
// read through the image module, fitted to the raster the device chooses,
// gamma-corrected and copied in; with file mip levels, level i is read from
// the names followed by "m" and the level as one lower-case hex digit.
//
// Call order: textures and dictionaries exist while the engine is started
// (the module makes a default dictionary, current from the start). Every
// successful TvTextureRead is matched by one TvTextureDestroy. The mipmap
// switches are global; a texture chunk read saves and restores them.
//
// Bad input: names longer than 31 characters are cut (0x8000001e); a
// texture chunk's plain-data body is read up to its 4 bytes (the rest is
// skipped) and its names must fit 128 bytes. Partly built textures, rasters
// and images are destroyed before null is returned. Destroying a dictionary
// detaches the textures that other owners still hold.
#pragma once

#include "engine/core/engine.h"

struct TvRaster;
struct TvImage;
struct TvStream;
struct TvTexDictionary;

constexpr TvInt32 tvTEXTURENAMELENGTH = 32; // terminator included
constexpr TvUInt8 tvOBJECTTYPETEXDICTIONARY = 6;

// Sampling word: bits 0-7 filter mode, 8-11 U addressing, 12-15 V addressing.
enum TvTextureFilterMode : TvUInt32 {
    tvFILTERNEAREST = 1,
    tvFILTERLINEAR = 2,
    tvFILTERMIPNEAREST = 3,
    tvFILTERMIPLINEAR = 4,
    tvFILTERLINEARMIPNEAREST = 5,
    tvFILTERLINEARMIPLINEAR = 6,
};
constexpr TvUInt32 tvTEXTUREDEFAULTSAMPLING = 0x1101;
// Plain-data word of the texture chunk: mip levels come from files.
constexpr TvUInt32 tvTEXTUREFILEMIPLEVELS = 0x10000;

struct TvTexture {
    TvRaster* raster;            // owned
    TvTexDictionary* dictionary; // null when in none
    TvLink dictionaryLink;
    char name[tvTEXTURENAMELENGTH];
    char mask[tvTEXTURENAMELENGTH];
    TvUInt32 sampling;
    TvInt32 refCount;
};

struct TvTexDictionary {
    TvObjectHeader object; // type 6
    TvLinkList textures;
    TvLink link; // in the module's dictionary list
};

// Replaceable steps of texture reading. Name buffers handed to the level-name
// hook hold 256 bytes; it answers 0 (0x8000001e) when a suffix would not fit.
typedef TvTexture* (*TvTextureReadHook)(const char* name, const char* maskName);
typedef TvTexture* (*TvTextureFindHook)(const char* name);
typedef TvRaster* (*TvTextureMipmapBuilder)(TvRaster* raster, TvImage* image);
typedef TvBool (*TvTextureLevelNameHook)(char* name, char* maskName, TvInt32 level,
                                         TvInt32 rasterFlags);

TvTexture* TvTextureCreate(TvRaster* raster);
TvBool TvTextureDestroy(TvTexture* texture);
TvTexture* TvTextureSetName(TvTexture* texture, const char* name);
TvTexture* TvTextureSetMaskName(TvTexture* texture, const char* name);
TvTexture* TvTextureAddRef(TvTexture* texture);

TvTexture* TvTextureRead(const char* name, const char* maskName);
// Reads a texture chunk's children (the caller has read its header).
TvTexture* TvTextureStreamRead(TvStream* stream);
// The same, telling a sound chunk whose texture could not be found or read
// (1, *texture null, the stream after the chunk) from a malformed one (0).
TvBool TvTextureStreamReadChecked(TvStream* stream, TvTexture** texture);
// Writes a whole texture chunk, header included; GetSize answers its bytes.
const TvTexture* TvTextureStreamWrite(const TvTexture* texture, TvStream* stream);
TvUInt32 TvTextureStreamGetSize(const TvTexture* texture);

TvBool TvTextureSetMipmapping(TvBool on);
TvBool TvTextureGetMipmapping(void);
TvBool TvTextureSetAutoMipmapping(TvBool on);
TvBool TvTextureGetAutoMipmapping(void);
// Builds levels 1 and up by resizing level 0 (from `image`, or from the
// raster itself when it is null) and writes every level.
TvRaster* TvTextureBuildMipmaps(TvRaster* raster, TvImage* image);

// Hook setters; null restores the built-in step.
void TvTextureSetReadHook(TvTextureReadHook hook);
void TvTextureSetFindHook(TvTextureFindHook hook);
void TvTextureSetMipmapBuilder(TvTextureMipmapBuilder builder);
// The mipmap builder in use (the device calls it after a level-0 write).
TvTextureMipmapBuilder TvTextureGetMipmapBuilder(void);
void TvTextureSetLevelNameHook(TvTextureLevelNameHook hook);

TvTexDictionary* TvTexDictionaryCreate(void);
TvBool TvTexDictionaryDestroy(TvTexDictionary* dictionary);
typedef TvTexDictionary* (*TvTexDictionaryCallBack)(TvTexDictionary* dictionary, void* userData);
TvBool TvTexDictionaryForAll(TvTexDictionaryCallBack fn, void* userData);
TvTexDictionary* TvTexDictionarySetCurrent(TvTexDictionary* dictionary); // null: none
TvTexDictionary* TvTexDictionaryGetCurrent(void);
// Moves the texture into `dictionary` (out of any other), at the front.
TvTexture* TvTexDictionaryAddTexture(TvTexDictionary* dictionary, TvTexture* texture);
TvTexture* TvTexDictionaryRemoveTexture(TvTexture* texture);
TvTexture* TvTexDictionaryFindNamedTexture(TvTexDictionary* dictionary, const char* name);

TvInt32 TvTextureRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                                TvPluginDestructor destructor, TvPluginCopier copier);
TvInt32 TvTextureGetPluginOffset(TvUInt32 pluginId);
TvInt32 TvTextureSetStreamCallBacks(TvUInt32 pluginId, TvPluginStreamReader reader,
                                    TvPluginStreamWriter writer, TvPluginStreamSizer sizer);
TvInt32 TvTexDictionaryRegisterPlugin(TvInt32 size, TvUInt32 pluginId,
                                      TvPluginConstructor constructor,
                                      TvPluginDestructor destructor, TvPluginCopier copier);

// ---- The engine's logo ---------------------------------------------------------------
// A 128 x 64 RGBA image built into the engine (made by the build from
// engine/core/logo.txt). The texture module keeps a raster of it from its
// start to its stop; the default camera end-update draws it in the lower
// left corner of the camera's picture.
constexpr TvInt32 tvLOGOWIDTH = 128, tvLOGOHEIGHT = 64;
extern const TvUInt8 tvLogoPixels[tvLOGOWIDTH * tvLOGOHEIGHT * 4];
struct TvCamera;
struct TvLogoRect {
    TvInt32 x, y, width, height;
};
// A raster of the logo (texture type, no mip levels); null when the device
// cannot make one.
TvRaster* TvLogoRasterCreate(void);
// The texture module's copy, or null.
TvRaster* TvTextureGetLogoRaster(void);
void TvLogoModuleOpen(void);
void TvLogoModuleClose(void);
// Where the logo goes on a camera: placement 1 to 9 (centre top, centre
// middle, centre bottom, left middle, right middle, left top, right top,
// left bottom, right bottom), sized from the camera's raster and view
// window. All zero for a camera without a raster.
TvLogoRect TvLogoPlace(const TvCamera* camera, TvInt32 placement);
// Draws the logo over `rect` through the device's immediate mode, keeping
// the render states it changes. 0 when the device cannot draw it.
TvBool TvLogoDraw(TvCamera* camera, TvRaster* logo, const TvLogoRect* rect);

// The logo plugin (id 0x10A): draws the logo on the cameras enabled for it,
// at a placement (8 after start), and keeps the rectangle it computed at
// the latest camera begin-update. Attach between TvEngineInit and
// TvEngineOpen; the engine's start fails when the logo raster cannot be made.
TvBool TvLogoPluginAttach(void);
// The last computed rectangle; null when the plugin is not attached.
const TvLogoRect* TvLogoGetRect(void);
// Enables (nonzero) or disables the plugin's logo on a camera; *previous
// receives the old value. 0 when the plugin is not attached.
TvBool TvLogoEnableCamera(TvCamera* camera, TvInt32 enabled, TvInt32* previous);
