// The engine instance, its lifecycle and the device-system protocol; memory
// functions and hints, free lists, plugin registries, growable arrays and
// error reporting. Every other engine module stands on this header.
//
// What it owns:
//   - the one process-wide TvEngine record, reached through TvEngineInstance.
//     Before TvEngineOpen and after TvEngineClose the pointer names a static
//     copy of the fixed part, which has no room for module data;
//   - the engine's own plugin registry (module data blocks at offsets inside
//     the instance), the free list of free-list records, the free list of
//     plugin entries, the global chain of free lists;
//   - the stored TvError (first error wins while the engine is started).
//
// Call order:
//   TvEngineSetDeviceSystem (once, before Init) -> TvEngineInit -> plugin
//   registrations (any object type) -> TvEngineOpen -> subsystem and video
//   mode selection -> TvEngineStart -> per-frame work -> TvEngineStop ->
//   TvEngineClose -> TvEngineTerm. Registration is refused once an engine is
//   open; object sizes are fixed from then on. Each step checks the state it
//   needs and fails (error 0x80000001) rather than corrupting the instance.
//
// Promises about bad input:
//   - every failing operation returns null / 0 / -1 and records a TvError;
//     allocation failures unwind what the operation had made;
//   - giving back an address a free list does not own changes nothing;
//   - the case-insensitive compare answers 0 for a null argument, and the
//     in-place case conversions answer null for a null argument.
//
// What it leaves to callers: all of it is single-threaded; every call must
// come from the thread that initialised the engine.
//
// On a 64-bit build every in-memory offset and size that the 32-bit layout
// keeps on 4-byte boundaries is kept on 8-byte boundaries instead
// (tvPLUGINALIGN), so plugin data and free-list entries that hold pointers
// stay aligned. Stream formats are unaffected.
//
// Vector, matrix, stream, frame and camera types live in their own headers
// (matrix.h, stream.h, frame.h, camera.h); this one only forward-declares the
// ones the engine record and the plugin callbacks name.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Base types ---------------------------------------------------------------
typedef int8_t TvInt8;
typedef uint8_t TvUInt8;
typedef int16_t TvInt16;
typedef uint16_t TvUInt16;
typedef int32_t TvInt32;
typedef uint32_t TvUInt32;
typedef int64_t TvInt64;
typedef uint64_t TvUInt64;
typedef float TvReal;
typedef TvInt32 TvBool;

struct TvStream;
struct TvCamera;
struct TvWorld;

// Four 8-bit colour channels.
struct TvRGBA {
    TvUInt8 red;
    TvUInt8 green;
    TvUInt8 blue;
    TvUInt8 alpha;
};

// First part of every engine object. Object types: 0 frame, 1 atomic,
// 2 clump, 3 light, 4 camera, 6 texture dictionary, 7 world, 8 geometry.
struct TvObjectHeader {
    TvUInt8 type;
    TvUInt8 subType;
    TvUInt8 flags;
    TvUInt8 privateFlags;
    void* parent;
};

// ---- Circular doubly linked lists --------------------------------------------
// An empty list's head points at itself. Used for the dirty frame list, free
// list blocks and the free-list chain, and by any module that wants one.
struct TvLink {
    TvLink* next;
    TvLink* prev;
};

struct TvLinkList {
    TvLink link;
};

inline void TvLinkListInit(TvLinkList* list) {
    list->link.next = list->link.prev = &list->link;
}
inline bool TvLinkListEmpty(const TvLinkList* list) {
    return list->link.next == &list->link;
}
inline TvLink* TvLinkListFirst(TvLinkList* list) {
    return list->link.next;
}
inline TvLink* TvLinkListTerminator(TvLinkList* list) {
    return &list->link;
}
inline void TvLinkListAddFront(TvLinkList* list, TvLink* link) {
    link->next = list->link.next;
    link->prev = &list->link;
    list->link.next->prev = link;
    list->link.next = link;
}
inline void TvLinkListAddBack(TvLinkList* list, TvLink* link) {
    link->prev = list->link.prev;
    link->next = &list->link;
    list->link.prev->next = link;
    list->link.prev = link;
}
inline void TvLinkRemove(TvLink* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = link;
}
// The record that holds `link` as its member `member`.
#define TV_LINK_RECORD(link, Type, member)                                                         \
    reinterpret_cast<Type*>(reinterpret_cast<char*>(link) - offsetof(Type, member))

// ---- File functions --------------------------------------------------------------
// The engine reaches files only through this table, which the program fills
// at bring-up (the shell's file-system layer installs its own when its
// manager opens). Handles are the provider's own; the engine never looks
// inside. Without a table every path stream fails to open, a handle stream
// refuses its handle and no image file is found.
struct TvFsFile;
struct TvFileFuncs {
    TvFsFile* (*open)(const char* path, const char* mode); // "rb", "wb", "ab"; null on failure
    TvInt32 (*close)(TvFsFile* file);                      // 0 on success
    size_t (*read)(void* buffer, size_t size, size_t count, TvFsFile* file);
    size_t (*write)(const void* buffer, size_t size, size_t count, TvFsFile* file);
    TvInt32 (*seek)(TvFsFile* file, TvInt64 offset, TvInt32 origin); // 0 on success
    TvInt32 (*endOfFile)(TvFsFile* file);                            // nonzero at the end
    TvInt32 (*tell)(TvFsFile* file);                                 // -1 for a bad handle
    TvInt32 (*exists)(const char* path);                             // nonzero when it exists
};
// Installs the table (copied; every slot must be set) or, with null, removes
// it. Returns nonzero on success.
TvBool TvEngineSetFileFuncs(const TvFileFuncs* funcs);
// The installed table; while none is, one whose every call fails (never null).
const TvFileFuncs* TvEngineGetFileFuncs(void);

// ---- Memory functions and hints ----------------------------------------------
// A hint is a lifetime ORed with a 16-bit owner tag (object type / chunk type
// or plugin id). The heap defaults ignore it.
enum : TvUInt32 {
    tvHINTOWNERMASK = 0x0000ffff,
    tvHINTLIFETIMEMASK = 0x00ff0000,
    tvHINTTEMPORARY = 0x00010000, // freed before the call that made it returns
    tvHINTOBJECT = 0x00030000,    // lives as long as an engine object
    tvHINTENGINE = 0x00040000,    // lives until the engine is closed or terminated
    tvHINTGROWABLE = 0x01000000,  // the block may later be reallocated
};

// A hint from its lifetime (possibly ORed with tvHINTGROWABLE) and its owner.
constexpr TvUInt32 TvHint(TvUInt32 lifetime, TvUInt32 owner) {
    return lifetime | (owner & tvHINTOWNERMASK);
}

struct TvMemoryFuncs {
    void* (*allocate)(size_t size, TvUInt32 hint);
    void (*free)(void* block);
    // Old block unchanged on failure.
    void* (*reallocate)(void* block, size_t size, TvUInt32 hint);
    void* (*allocateCleared)(size_t count, size_t size, TvUInt32 hint);
};

// ---- String functions ----------------------------------------------------------
// All engine code handles strings through the engine's table. The two
// formatted prints take the destination's size and always terminate inside it.
struct TvStringFuncs {
    int (*print)(char* buffer, size_t size, const char* format, ...);
    int (*printV)(char* buffer, size_t size, const char* format, va_list args);
    char* (*copy)(char* dst, const char* src);
    char* (*copyN)(char* dst, const char* src, size_t n);
    char* (*append)(char* dst, const char* src);
    char* (*appendN)(char* dst, const char* src, size_t n);
    char* (*findLastChar)(const char* s, int c);
    char* (*findFirstChar)(const char* s, int c);
    char* (*findString)(const char* s, const char* sub);
    int (*compare)(const char* a, const char* b);
    int (*compareN)(const char* a, const char* b, size_t n);
    // 0 when either is null; else the difference of the first differing
    // characters after folding A-Z to a-z.
    int (*compareNoCase)(const char* a, const char* b);
    size_t (*length)(const char* s);
    char* (*toUpper)(char* s); // ASCII a-z only; null for null
    char* (*toLower)(char* s); // ASCII A-Z only; null for null
    char* (*tokenize)(char* s, const char* delimiters);
    int (*scan)(const char* s, const char* format, ...);
};

// ---- Errors --------------------------------------------------------------------
struct TvError {
    TvUInt32 moduleId; // 1 engine core, 2 world layer, plugin ids for plugins; 0 for common codes
    TvUInt32 code;     // top bit set: a common code shared by all modules
};

enum : TvUInt32 {
    tvMODULECORE = 1,
    tvMODULEWORLD = 2,
};

// Common codes (stored with module id 0).
enum : TvUInt32 {
    tvERRNOERROR = 0x80000000, // the stored error's empty value (with module 0)
    tvERRBADSTATE = 0x80000001,
    tvERRFILEOPEN = 0x80000002,
    tvERRBADVALUE = 0x80000003,
    tvERRBADVERSION = 0x80000004,
    tvERRIMAGEDEPTH = 0x80000008,
    tvERRIMAGECONVERT = 0x80000009,
    tvERRIMAGESIZE = 0x8000000a,
    tvERRRASTERDEPTH = 0x8000000c,
    tvERRRASTERFORMAT = 0x8000000d,
    tvERRRASTERLOCK = 0x8000000e,
    tvERRRASTERUNLOCK = 0x80000011,
    tvERROUTOFMEMORY = 0x80000013,
    tvERRNULLARGUMENT = 0x80000016,
    tvERRPLUGINCLOSED = 0x80000017,
    tvERRREADFAILED = 0x8000001a,
    tvERRWRITEFAILED = 0x8000001c,
    tvERRNAMETOOLONG = 0x8000001e,
};

// Engine-core codes (module id tvMODULECORE).
enum : TvUInt32 {
    tvERRSTREAMEND = 5,
    tvERRARENAEXHAUSTED = 12,
    tvERRSTREAMACCESS = 13,
    tvERRSTREAMTYPE = 14,
    tvERRTEXTURENOTFOUND = 22,
    tvERRDEVICEREQUEST = 24,
    tvERRZEROVECTOR = 25,
};

// Records `error` unless one is already stored; dropped while the engine is
// not started. Returns `error`.
TvError* TvErrorSet(TvError* error);
// Copies the stored error into `error` (the empty value, module 0 and code
// 0x80000000, when none is stored or the engine is not started).
TvError* TvErrorGet(TvError* error);
// Shorthand for TvErrorSet with {moduleId, code}.
void TvErrorRaise(TvUInt32 moduleId, TvUInt32 code);

// Returns `code`. The arguments (a size, a message) say what went wrong; they
// are evaluated and ignored, so call sites keep the detail in the source.
template <typename... Detail> constexpr TvUInt32 TvErrorCode(TvUInt32 code, const Detail&...) {
    return code;
}

// ---- Free lists ----------------------------------------------------------------
// Fixed-size entries carved out of larger blocks, tracked by a bitmap of
// 64-bit words (entry 64g + j in bit j of word g, set = in use). Taking and
// giving back cost the same however many blocks a list has: a take uses the lowest
// free entry of a block with room (the block that last regained room first,
// then the blocks in list order), a give-back finds its block through an
// address index; a block is released as soon as its last entry comes back.
struct TvFreeList {
    TvUInt32 entrySize; // requested size rounded up to the alignment
    TvUInt32 entriesPerBlock;
    TvUInt32 bitmapBytes; // (entriesPerBlock + 7) / 8
    TvUInt32 alignment;   // at least tvPLUGINALIGN
    TvLinkList blocks;
    TvUInt32 flags;        // tvFREELIST...
    TvLink chain;          // link in the global chain of free lists
    TvLinkList open;       // blocks with a free entry, but for `regained`
    void* regained;        // the block that last regained room, taken from first; or null
    TvUInt32 regionShift;  // log2 of the address regions the index files blocks under
    uint64_t entryDivisor; // 2^64 / entrySize rounded up: offset / entrySize as a multiply
                           // (0 when a block's entries span 4 GiB or more: offsets divide)
};

enum : TvUInt32 {
    tvFREELISTSTATIC = 0x1,       // caller-supplied record, never freed
    tvFREELISTRELEASEEMPTY = 0x2, // a block goes as soon as its last entry is freed
};

// Every in-memory offset and size kept on "multiple of 4" boundaries by the
// 32-bit layout is kept on this boundary, so pointers inside stay aligned.
constexpr TvUInt32 tvPLUGINALIGN = sizeof(void*) > 4 ? 8 : 4;

// Returns the list or null (0x80000003 for zero entry size or count,
// 0x80000013 when memory runs out). Alignment 0 means tvPLUGINALIGN; smaller
// alignments are raised to it.
TvFreeList* TvFreeListCreate(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                             TvUInt32 hint);
TvFreeList* TvFreeListCreateStatic(TvInt32 entrySize, TvInt32 entriesPerBlock, TvInt32 alignment,
                                   TvInt32 blocksToPreallocate, TvFreeList* staticRecord,
                                   TvUInt32 hint);
TvBool TvFreeListDestroy(TvFreeList* list);
TvInt32 TvFreeListPurge(TvFreeList* list); // returns the number of blocks released
TvInt32 TvFreeListPurgeAll(void);
typedef void (*TvFreeListCallBack)(void* entry, void* userData);
// Visits every used entry in block and entry order. The callback may give
// back any entry, including ones not yet visited (they are then skipped).
TvFreeList* TvFreeListForAllUsed(TvFreeList* list, TvFreeListCallBack fn, void* userData);

// The engine's free-list pair (replaced by plain allocation when TvEngineInit
// gets tvENGINEINITPLAINALLOC).
struct TvFreeListFuncs {
    void* (*take)(TvFreeList* list, TvUInt32 hint);
    TvFreeList* (*giveBack)(TvFreeList* list, void* entry); // null when the list does not own it
};

// ---- Plugin registries ----------------------------------------------------------
typedef void* (*TvPluginConstructor)(void* object, TvInt32 offset, TvInt32 size);
typedef void* (*TvPluginDestructor)(void* object, TvInt32 offset, TvInt32 size);
typedef void* (*TvPluginCopier)(void* dst, const void* src, TvInt32 offset, TvInt32 size);
typedef TvStream* (*TvPluginStreamReader)(TvStream* stream, TvInt32 length, void* object,
                                          TvInt32 offset, TvInt32 size);
typedef TvStream* (*TvPluginStreamWriter)(TvStream* stream, TvInt32 length, const void* object,
                                          TvInt32 offset, TvInt32 size);
typedef TvInt32 (*TvPluginStreamSizer)(const void* object, TvInt32 offset, TvInt32 size);
typedef TvBool (*TvPluginAlwaysFn)(void* object, TvInt32 offset, TvInt32 size);
typedef TvBool (*TvPluginRightsFn)(void* object, TvInt32 offset, TvInt32 size, TvUInt32 extra);

struct TvPluginRegistry;

struct TvPluginEntry {
    TvInt32 offset; // byte offset of the plugin's data inside the object
    TvInt32 size;   // size asked for
    TvUInt32 pluginId;
    TvPluginStreamReader reader;
    TvPluginStreamWriter writer;
    TvPluginStreamSizer sizer;
    TvPluginAlwaysFn always; // called after every extension read
    TvPluginRightsFn rights;
    TvPluginConstructor constructor;
    TvPluginDestructor destructor;
    TvPluginCopier copier;
    void* reserved;
    TvPluginEntry* next; // registration order
    TvPluginEntry* prev;
    TvPluginRegistry* owner;
};

// One static registry per object type:
//   TvPluginRegistry frameRegistry = TV_PLUGIN_REGISTRY_INIT(sizeof(TvFrame));
struct TvPluginRegistry {
    TvInt32 size;      // current object size, fields plus plugin data
    TvInt32 baseSize;  // the object type's own fields
    TvInt32 sizeLimit; // 0: none
    TvPluginEntry* first;
    TvPluginEntry* last;
};
#define TV_PLUGIN_REGISTRY_INIT(baseSize)                                                          \
    TvPluginRegistry {                                                                             \
        (TvInt32)(baseSize), (TvInt32)(baseSize), 0, nullptr, nullptr                              \
    }

// Returns the data's offset or -1. A second registration of an id returns
// the first one's offset (and records 0x80000017); so does none at all once
// an engine is open. The object grows by `size` rounded up to tvPLUGINALIGN.
TvInt32 TvPluginRegistryAdd(TvPluginRegistry* registry, TvInt32 size, TvUInt32 pluginId,
                            TvPluginConstructor constructor, TvPluginDestructor destructor,
                            TvPluginCopier copier);
TvInt32 TvPluginRegistryGetOffset(const TvPluginRegistry* registry, TvUInt32 pluginId);
TvInt32 TvPluginRegistrySetStream(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginStreamReader reader, TvPluginStreamWriter writer,
                                  TvPluginStreamSizer sizer);
TvInt32 TvPluginRegistrySetAlways(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginAlwaysFn fn);
TvInt32 TvPluginRegistrySetRights(TvPluginRegistry* registry, TvUInt32 pluginId,
                                  TvPluginRightsFn fn);
// Constructors in registration order; when one fails the ones before it are
// undone in reverse order and null is returned.
TvPluginRegistry* TvPluginRegistryConstruct(TvPluginRegistry* registry, void* object);
// Destructors from the last registered to the first.
TvPluginRegistry* TvPluginRegistryDestruct(TvPluginRegistry* registry, void* object);
// Copiers in registration order (identity for plugins without one).
TvPluginRegistry* TvPluginRegistryCopy(TvPluginRegistry* registry, void* dst, const void* src);

// Extension chunk (type 3) holding one sub-chunk per plugin. Reading fails
// when a sub-chunk runs past the extension, a reader fails or an always
// callback answers 0; sub-chunks of unknown plugins are skipped.
TvPluginRegistry* TvPluginRegistryReadExtension(TvPluginRegistry* registry, TvStream* stream,
                                                void* object);
TvPluginRegistry* TvPluginRegistrySkipExtension(TvPluginRegistry* registry, TvStream* stream);
// Writes the extension chunk: one sub-chunk for every plugin with a writer
// whose sizer answers more than 0.
const TvPluginRegistry* TvPluginRegistryWriteExtension(const TvPluginRegistry* registry,
                                                       TvStream* stream, const void* object);
// Bytes the extension chunk takes, header included.
TvInt32 TvPluginRegistryGetExtensionSize(const TvPluginRegistry* registry, const void* object);
TvPluginRegistry* TvPluginRegistryInvokeRights(TvPluginRegistry* registry, TvUInt32 pluginId,
                                               void* object, TvUInt32 extra);

// Plugin data of `object` at `offset`.
template <typename T> inline T* TvPluginData(void* object, TvInt32 offset) {
    return reinterpret_cast<T*>(static_cast<TvUInt8*>(object) + offset);
}
template <typename T> inline const T* TvPluginData(const void* object, TvInt32 offset) {
    return reinterpret_cast<const T*>(static_cast<const TvUInt8*>(object) + offset);
}

// ---- Growable arrays ---------------------------------------------------------------
struct TvArray {
    void* data;
    TvInt32 count;
    TvInt32 capacity; // starts at 20 elements
    TvInt32 elementSize;
};

TvArray* TvArrayCreate(TvInt32 elementSize, TvUInt32 hint);
void* TvArrayAppend(TvArray* array, TvUInt32 hint); // the new, uninitialised last element
TvBool TvArrayRemove(TvArray* array, TvInt32 index);
TvBool TvArrayDestroy(TvArray* array);
inline TvInt32 TvArrayCount(const TvArray* array) {
    return array->count;
}
inline void* TvArrayElement(TvArray* array, TvInt32 index) {
    return static_cast<TvUInt8*>(array->data) + (size_t)index * (size_t)array->elementSize;
}

// ---- The device system -------------------------------------------------------------
typedef TvBool (*TvDeviceRequestHandler)(TvInt32 request, void* out, void* inOut, TvInt32 number);
typedef TvBool (*TvRenderStateSetFn)(TvInt32 state, void* value);
typedef TvBool (*TvRenderStateGetFn)(TvInt32 state, void* out);
typedef TvBool (*TvImRenderLineFn)(void* vertices, TvInt32 count, TvInt32 v1, TvInt32 v2);
typedef TvBool (*TvImRenderTriangleFn)(void* vertices, TvInt32 count, TvInt32 v1, TvInt32 v2,
                                       TvInt32 v3);
typedef TvBool (*TvImRenderPrimitiveFn)(TvInt32 primitiveType, void* vertices, TvInt32 count);
typedef TvBool (*TvImRenderIndexedPrimitiveFn)(TvInt32 primitiveType, void* vertices, TvInt32 count,
                                               TvUInt16* indices, TvInt32 indexCount);
typedef void (*TvDeviceEntryFn)(void);

struct TvDevice {
    TvReal gamma;
    TvDeviceRequestHandler request;
    TvReal depthNear; // depth-buffer value at the near plane
    TvReal depthFar;
    TvRenderStateSetFn setRenderState;
    TvRenderStateGetFn getRenderState;
    TvImRenderLineFn imRenderLine;
    TvImRenderTriangleFn imRenderTriangle;
    TvImRenderPrimitiveFn imRenderPrimitive;
    TvImRenderIndexedPrimitiveFn imRenderIndexedPrimitive;
    TvDeviceEntryFn reserved[4];
};

enum TvDeviceRequestCode : TvInt32 {
    tvDEVREQ_OPEN = 0, // inOut: the open parameter
    tvDEVREQ_CLOSE = 1,
    tvDEVREQ_START = 2,
    tvDEVREQ_STOP = 3,
    tvDEVREQ_GETDEVICE = 4,         // out: TvDevice; inOut: the engine's TvMemoryFuncs
    tvDEVREQ_NUMMODES = 5,          // out: TvInt32
    tvDEVREQ_MODEINFO = 6,          // out: TvVideoMode; number: index
    tvDEVREQ_SETMODE = 7,           // number: index
    tvDEVREQ_FOCUS = 8,             // number: nonzero restores the window
    tvDEVREQ_CURRENTMODE = 10,      // out: TvInt32
    tvDEVREQ_STANDARDS = 11,        // out: TvStandardFn[number]
    tvDEVREQ_TEXMEMORY = 12,        // out: TvInt32
    tvDEVREQ_NUMSUBSYSTEMS = 13,    // out: TvInt32
    tvDEVREQ_SUBSYSTEMINFO = 14,    // out: TvSubSystemInfo; number: index
    tvDEVREQ_CURRENTSUBSYSTEM = 15, // out: TvInt32
    tvDEVREQ_SETSUBSYSTEM = 16,     // number: index
    tvDEVREQ_AFTERSTART = 17,
    tvDEVREQ_BEFORESTOP = 18,
    tvDEVREQ_MAXTEXTURESIZE = 19, // out: TvInt32
    tvDEVREQ_DRIVERID = 22,       // out: TvUInt16
};

// Standard device functions: fn(out, in, number), nonzero on success.
typedef TvBool (*TvStandardFn)(void* out, void* in, TvInt32 number);

enum TvStandardFnIndex : TvInt32 {
    tvDEV_NONE = 0,
    tvDEV_CAMERA_BEGIN = 1,
    tvDEV_COLOUR_TO_PIXEL = 2,
    tvDEV_PIXEL_TO_COLOUR = 3,
    tvDEV_RASTER_CREATE = 4,
    tvDEV_RASTER_DESTROY = 5,
    tvDEV_IMAGE_FROM_RASTER = 6,
    tvDEV_RASTER_FROM_IMAGE = 7,
    tvDEV_TEXTURE_RASTER = 8,
    tvDEV_RASTER_FORMAT_FOR_IMAGE = 9,
    tvDEV_CAMERA_END = 10,
    tvDEV_SET_CONTEXT = 11,
    tvDEV_SUB_RASTER = 12,
    tvDEV_CLEAR_RECT = 13,
    tvDEV_CLEAR = 14,
    tvDEV_RASTER_LOCK = 15,
    tvDEV_RASTER_UNLOCK = 16,
    tvDEV_RENDER = 17,
    tvDEV_RENDER_SCALED = 18,
    tvDEV_RENDER_FAST = 19,
    tvDEV_SHOW_RASTER = 20,
    tvDEV_CAMERA_CLEAR = 21,
    tvDEV_WORLD_HINT = 22,
    tvDEV_PALETTE_LOCK = 23,
    tvDEV_PALETTE_UNLOCK = 24,
    tvDEV_NATIVE_SIZE = 25,
    tvDEV_NATIVE_READ = 26,
    tvDEV_NATIVE_WRITE = 27,
    tvDEV_MIP_LEVELS = 28,
    tvDEV_NUMSTANDARDS = 29,
};

// The function every unsupplied standard-function slot holds: returns 0.
TvBool TvStandardFnNone(void* out, void* in, TvInt32 number);

struct TvVideoMode {
    TvInt32 width;
    TvInt32 height;
    TvInt32 depth;  // bits per pixel
    TvUInt32 flags; // tvVIDEOMODEEXCLUSIVE
    TvInt32 refreshRate;
    TvInt32 format; // raster format code of the display
};
enum : TvUInt32 { tvVIDEOMODEEXCLUSIVE = 0x1 };

constexpr size_t tvSUBSYSTEMNAMELENGTH = 80; // terminator included
struct TvSubSystemInfo {
    char name[tvSUBSYSTEMNAMELENGTH];
};

// The core's single path to the device system. Requests the device does not
// answer fall back to the core defaults for 13 to 18; anything else unanswered
// records core error 24 and returns 0. A null device or handler answers nothing.
TvInt32 TvDeviceRequest(TvDevice* device, TvInt32 request, void* out, void* inOut, TvInt32 number);

// How the core finds the device system linked into the program: its static
// TvDevice (copied by TvEngineOpen, which sends it tvDEVREQ_GETDEVICE and
// tvDEVREQ_OPEN) and its engine initialisation hook (run once by TvEngineInit
// after the core modules are registered; 0 fails the initialisation).
struct TvDeviceSystem {
    TvDevice* device;
    TvBool (*engineInit)(void);
};
// Installs the device system; allowed only while the engine is uninitialised.
// Null removes it. Returns nonzero on success.
TvBool TvEngineSetDeviceSystem(const TvDeviceSystem* system);

// ---- The engine instance ---------------------------------------------------------------
enum TvEngineState : TvUInt32 {
    tvENGINESTATEUNINITIALISED = 0,
    tvENGINESTATEINITIALISED = 1,
    tvENGINESTATEOPENED = 2,
    tvENGINESTATESTARTED = 3,
};

struct TvEngine {
    TvCamera* currentCamera; // between its begin-update and end-update
    TvWorld* currentWorld;   // kept by the world layer
    TvUInt16 renderFrame;    // render counters, kept by the world layer
    TvUInt16 lightFrame;
    TvDevice device;
    TvStandardFn standardFuncs[tvDEV_NUMSTANDARDS];
    TvLinkList dirtyFrames; // frame hierarchies awaiting synchronisation
    TvStringFuncs stringFuncs;
    TvMemoryFuncs memoryFuncs;
    TvFreeListFuncs freeListFuncs;
    TvUInt32 state; // TvEngineState
    TvUInt32 resourceArenaSize;
};

extern TvEngine* TvEngineInstance;

// Module data of the engine instance at `offset`.
template <typename T> inline T* TvEngineModule(TvInt32 offset) {
    return TvPluginData<T>(TvEngineInstance, offset);
}

// Memory through the engine's table.
inline void* TvMalloc(size_t size, TvUInt32 hint) {
    return TvEngineInstance->memoryFuncs.allocate(size, hint);
}
inline void TvFree(void* block) {
    TvEngineInstance->memoryFuncs.free(block);
}
inline void* TvRealloc(void* block, size_t size, TvUInt32 hint) {
    return TvEngineInstance->memoryFuncs.reallocate(block, size, hint);
}
inline void* TvCalloc(size_t count, size_t size, TvUInt32 hint) {
    return TvEngineInstance->memoryFuncs.allocateCleared(count, size, hint);
}
// Entries through the engine's free-list pair, never through the list itself,
// so that plain-allocation mode can replace it.
inline void* TvFreeListTake(TvFreeList* list, TvUInt32 hint) {
    return TvEngineInstance->freeListFuncs.take(list, hint);
}
inline TvFreeList* TvFreeListGiveBack(TvFreeList* list, void* entry) {
    return TvEngineInstance->freeListFuncs.giveBack(list, entry);
}

enum : TvUInt32 {
    // TvEngineInit flags bit 0: free lists are replaced by plain allocation.
    tvENGINEINITPLAINALLOC = 0x1,
};

constexpr TvInt32 tvENGINEVERSION = 0x37002;

// memoryFuncs may be null (the process heap is used).
TvBool TvEngineInit(const TvMemoryFuncs* memoryFuncs, TvUInt32 flags, TvUInt32 resourceArenaSize);
TvBool TvEngineOpen(void* openParameter);
TvBool TvEngineStart(void);
TvBool TvEngineStop(void);
TvBool TvEngineClose(void);
TvBool TvEngineTerm(void);
TvInt32 TvEngineGetVersion(void);
TvInt32 TvEngineGetOpenCount(void);

// Module data on the engine instance; between Init and Open only.
TvInt32 TvEngineRegisterPlugin(TvInt32 size, TvUInt32 pluginId, TvPluginConstructor constructor,
                               TvPluginDestructor destructor);
TvInt32 TvEngineGetPluginOffset(TvUInt32 pluginId);

TvInt32 TvEngineGetNumSubSystems(void);
TvSubSystemInfo* TvEngineGetSubSystemInfo(TvSubSystemInfo* info, TvInt32 index);
TvInt32 TvEngineGetCurrentSubSystem(void);
TvBool TvEngineSetSubSystem(TvInt32 index);
TvInt32 TvEngineGetNumVideoModes(void);
TvVideoMode* TvEngineGetVideoModeInfo(TvVideoMode* mode, TvInt32 index);
TvInt32 TvEngineGetCurrentVideoMode(void);
TvBool TvEngineSetVideoMode(TvInt32 index);

// Plugin ids of the core modules registered on the engine by TvEngineInit.
enum : TvUInt32 {
    tvID_VECTORMODULE = 0x401,
    tvID_MATRIXMODULE = 0x402,
    tvID_FRAMEMODULE = 0x403,
    tvID_STREAMMODULE = 0x404,
    tvID_CAMERAMODULE = 0x405,
    tvID_IMAGEMODULE = 0x406,
    tvID_RASTERMODULE = 0x407,
    tvID_TEXTUREMODULE = 0x408,
    tvID_PIPELINEMODULE = 0x409,
    tvID_PIPELINEDEFAULTS = 0x40A,
    tvID_ARENAMODULE = 0x40B,
    tvID_D3D9RASTEREXT = 0x40C,
    tvID_DEVICECOUNTER = 0x40D,
    tvID_ERRORMODULE = 0x40F,
    tvID_D3D9DEVICEDATA = 0x411, // the device layer's own records and free lists
    tvID_D3D9FREELIST = 0x412,
};

// ---- Resource arena ----------------------------------------------------------------------
// A fixed block (TvEngineInit's third argument; 0 = none) in which pipelines
// cache per-object data. An entry is known to its owner through *reference,
// which the arena clears whenever it frees or evicts the entry. When the
// block is full the least recently used entries are evicted, those not used
// since the frame began (TvResourceNextFrame, called when a raster is shown)
// before any used in this frame. Allocation fails (core error 12) only when
// nothing is left to evict, or when there is no arena.
struct TvResourceEntry;
typedef void (*TvResourceDestroyFn)(TvResourceEntry* entry);

struct TvResourceEntry {
    TvResourceEntry* next; // in the current or the older use list
    TvResourceEntry* prev;
    TvUInt32 size; // data bytes after this header
    void* owner;
    TvResourceEntry** reference; // cleared on eviction; may be null
    TvResourceDestroyFn destroy; // called before the entry goes; may be null
};

inline void* TvResourceData(TvResourceEntry* entry) {
    return entry + 1;
}

TvResourceEntry* TvResourceAlloc(void* owner, TvResourceEntry** reference, TvUInt32 size,
                                 TvResourceDestroyFn destroy);
TvBool TvResourceFree(TvResourceEntry* entry);
// Marks the entry as used in this frame (front of the current list).
void TvResourceUse(TvResourceEntry* entry);
void TvResourceNextFrame(void);
// Frees every entry, with its callback and reference as on eviction.
TvBool TvResourceEmpty(void);
TvUInt32 TvResourceBytesInUse(void);
