// Extension chunks: the plugin data of one object, one sub-chunk per plugin
// (the sub-chunk's type is the plugin id).
//
// Every sub-chunk must fit in what is left of the extension, so a bad length
// fails the read instead of running into the chunks that follow. A reader
// is handed its sub-chunk's length and must not read past it.
#include <cstring>

#include "engine/core/engine.h"
#include "engine/core/stream.h"

namespace {

TvPluginEntry* Find(const TvPluginRegistry* registry, TvUInt32 pluginId) {
    for (TvPluginEntry* e = registry->first; e; e = e->next) {
        if (e->pluginId == pluginId) {
            return e;
        }
    }
    return nullptr;
}

// Walks the sub-chunks of the extension whose header was just found,
// handing each to `visit` (which reads or skips its body).
template <typename Visit> bool ForEachSubChunk(TvStream* stream, TvUInt32 remaining, Visit visit) {
    while (remaining > 0) {
        TvUInt32 type = 0, length = 0;
        if (remaining < tvCHUNKHEADERSIZE) {
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, "extension sub-chunk header"));
            return false;
        }
        if (!TvStreamReadChunkHeader(stream, &type, &length, nullptr, nullptr)) {
            return false;
        }
        remaining -= tvCHUNKHEADERSIZE;
        if (length > remaining) {
            TvErrorRaise(tvMODULECORE, TvErrorCode(tvERRREADFAILED, "extension sub-chunk length"));
            return false;
        }
        remaining -= length;
        if (!visit(type, length)) {
            return false;
        }
    }
    return true;
}

} // namespace

TvPluginRegistry* TvPluginRegistryReadExtension(TvPluginRegistry* registry, TvStream* stream,
                                                void* object) {
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKEXTENSION, &length, nullptr)) {
        return nullptr;
    }
    bool ok = ForEachSubChunk(stream, length, [&](TvUInt32 type, TvUInt32 bodyLength) {
        TvPluginEntry* entry = Find(registry, type);
        if (entry && entry->reader) {
            return entry->reader(stream, TvInt32(bodyLength), object, entry->offset, entry->size) !=
                   nullptr;
        }
        return bodyLength == 0 || TvStreamSkip(stream, bodyLength) != nullptr;
    });
    if (!ok) {
        return nullptr;
    }
    for (TvPluginEntry* e = registry->first; e; e = e->next) {
        if (e->always && !e->always(object, e->offset, e->size)) {
            return nullptr;
        }
    }
    return registry;
}

TvPluginRegistry* TvPluginRegistrySkipExtension(TvPluginRegistry* registry, TvStream* stream) {
    TvUInt32 length = 0;
    if (!TvStreamFindChunk(stream, tvCHUNKEXTENSION, &length, nullptr)) {
        return nullptr;
    }
    bool ok = ForEachSubChunk(stream, length, [&](TvUInt32, TvUInt32 bodyLength) {
        return bodyLength == 0 || TvStreamSkip(stream, bodyLength) != nullptr;
    });
    return ok ? registry : nullptr;
}

TvInt32 TvPluginRegistryGetExtensionSize(const TvPluginRegistry* registry, const void* object) {
    TvInt64 size = tvCHUNKHEADERSIZE;
    for (TvPluginEntry* e = registry->first; e; e = e->next) {
        if (e->writer && e->sizer) {
            TvInt32 body = e->sizer(object, e->offset, e->size);
            if (body > 0) {
                size += tvCHUNKHEADERSIZE + body;
            }
        }
    }
    return size > 0x7fffffff ? -1 : TvInt32(size);
}

const TvPluginRegistry* TvPluginRegistryWriteExtension(const TvPluginRegistry* registry,
                                                       TvStream* stream, const void* object) {
    TvInt32 size = TvPluginRegistryGetExtensionSize(registry, object);
    if (size < 0) {
        TvErrorRaise(tvMODULECORE, tvERRWRITEFAILED);
        return nullptr;
    }
    if (!TvStreamWriteChunkHeader(stream, tvCHUNKEXTENSION, TvUInt32(size) - tvCHUNKHEADERSIZE,
                                  tvLIBRARYVERSION, tvLIBRARYBUILD)) {
        return nullptr;
    }
    for (TvPluginEntry* e = registry->first; e; e = e->next) {
        if (!e->writer || !e->sizer) {
            continue;
        }
        TvInt32 body = e->sizer(object, e->offset, e->size);
        if (body <= 0) {
            continue;
        }
        if (!TvStreamWriteChunkHeader(stream, e->pluginId, TvUInt32(body), tvLIBRARYVERSION,
                                      tvLIBRARYBUILD) ||
            !e->writer(stream, body, object, e->offset, e->size)) {
            return nullptr;
        }
    }
    return registry;
}
