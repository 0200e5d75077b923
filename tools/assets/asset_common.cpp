// The data set as a whole: the headless engine it is made in, the output
// folder, memory streams and materials.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/anim/anim.h"
#include "engine/core/raster.h"
#include "tools/assets/assets.h"
#include "tools/assets/assets_internal.h"
#include "tools/headless/headless_engine.h"

namespace tvassets {

namespace {

// Creates every prefix that ends just before a '/' and then the whole path, accepting folders that
// already exist; for out/models/textures that is out, out/models and out/models/textures. Starting
// at 1 keeps a leading '/' from being tried as an empty name.
bool MakeFolders(const std::string& path, std::string* error) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create folder " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// One raster shared by every texture FileMipStandIn is handed to; its address is what
// DetachStandIns looks for.
TvRaster standIn{};

} // namespace

// Writes to path.partial first and renames only after a full write and close, removing the partial
// file on any failure. An empty byte vector is refused, which is how a failed StreamBytes reaches
// the caller as an error; only saved paths are recorded in written.
bool Output::Save(const std::string& relative, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return Fail("nothing to write for " + relative);
    const std::string path = root + relative;
    const std::string temporary = path + ".partial";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return Fail("cannot create " + path + ": " + std::strerror(errno));
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::remove(temporary.c_str());
        return Fail("cannot write " + path);
    }
    // A reader never sees half a file: the finished file replaces the old one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return Fail("cannot rename " + temporary + ": " + std::strerror(errno));
    }
    written.push_back(relative);
    return true;
}

// Runs write on a fresh memory stream and copies what it produced. The stream is closed and its
// buffer freed even when write fails, and every failure yields an empty vector.
std::vector<uint8_t> StreamBytes(const std::function<bool(TvStream*)>& write) {
    TvStream* stream = TvStreamOpen(tvSTREAMTYPEMEMORY, tvSTREAMACCESSWRITE, nullptr);
    if (!stream) return {};
    const bool ok = write(stream);
    TvMemoryStream result{};
    if (!TvStreamClose(stream, &result)) return {};
    std::vector<uint8_t> bytes;
    if (ok && result.buffer)
        bytes.assign(static_cast<uint8_t*>(result.buffer),
                     static_cast<uint8_t*>(result.buffer) + result.length);
    if (result.buffer) TvFree(result.buffer);
    return bytes;
}

// Each call sets the parent back to itself and puts the mipmap bits, shifted down by 8, into the
// format.
TvRaster* FileMipStandIn() {
    standIn.parent = &standIn;
    standIn.format = TvUInt8(tvRASTERFORMATMIPMAP >> 8);
    return &standIn;
}

TvMaterial* MakeMaterial(const MaterialLook& look) {
    TvMaterial* material = TvMaterialCreate();
    if (!material) return nullptr;
    material->color = look.color;
    material->surfaceProps = TvSurfaceProperties{look.ambient, look.specular, look.diffuse};
    // A texture is made only when a texture name is given; if it cannot be made, the material is
    // destroyed and null returned.
    if (look.texture[0]) {
        TvTexture* texture = TvTextureCreate(look.fileMips ? FileMipStandIn() : nullptr);
        if (!texture) {
            TvMaterialDestroy(material);
            return nullptr;
        }
        TvTextureSetName(texture, look.texture);
        TvTextureSetMaskName(texture, look.mask);
        texture->sampling = look.sampling;
        TvMaterialSetTexture(material, texture);
        TvTextureDestroy(texture); // the material holds it now
    }
    return material;
}

void DetachStandIns(const TvMaterialList* list) {
    for (TvInt32 i = 0; i < list->count; ++i) {
        TvMaterial* m = list->materials[i];
        if (m && m->texture && m->texture->raster == &standIn) m->texture->raster = nullptr;
    }
}

bool WriteDataSet(const std::string& outDir, std::string* error,
                  std::vector<std::string>* written) {
    Output out;
    // An empty folder means the current one, and a trailing slash is added so relative names can
    // be appended.
    out.root = outDir.empty() ? std::string("./") : outDir;
    if (out.root.back() != '/') out.root += '/';
    for (const char* folder : {"models/textures", "textures"}) {
        if (!MakeFolders(out.root + folder, error)) return false;
    }
    bool ok = false;
    {
        tvtools::HeadlessEngine engine{TvWorldPluginAttach, TvCollisionPluginAttach,
                                       TvAnimPluginAttach, TvHierarchyPluginAttach,
                                       TvSkinPluginAttach};
        if (!engine.ok()) {
            out.Fail("the engine does not start");
        } else {
            // Chained with && so the first failing writer stops the rest; what it put in out.error
            // becomes the error, or "failed" if it left none.
            ok = WriteTextures(out) && WriteLevels(out) && WriteCreature(out) && WriteProps(out) &&
                 WriteHelp(out);
        }
    }
    if (written) *written = out.written;
    if (!ok && error) *error = out.error.empty() ? "failed" : out.error;
    return ok;
}

} // namespace tvassets
