// World-space immediate mode as pipelines: a transform pipeline whose node
// ("ImmInstance.qfd") records the transformed vertices, and a render
// pipeline whose node ("nodeD3D9SubmitNoLight.qfd") draws what was
// recorded, unlit, through the device layer's world-space drawing. The
// render pipeline has one slot per primitive type; the buffers and
// declarations it draws with belong to the device layer's immediate mode.
#include "engine/d3d9/d3d9device.h"
#include "engine/pipelines/pipelines_internal.h"

namespace {

constexpr TvUInt32 kErrPrimitiveType = 37; // module tvMODULECORE
constexpr TvInt32 kTypes = 6;              // primitive types 1 to 6

struct Im3DPipelines {
    TvPipeline* transform = nullptr;        // current
    TvPipeline* defaultTransform = nullptr; // made at open
    TvPipeline* render[kTypes] = {};        // current, per primitive type
    TvPipeline* defaultRender[kTypes] = {}; // type 6 has no default
    TvPipeline* builtRender = nullptr;      // the one render pipeline made at open
    const TvIm3DTransformed* recorded = nullptr;
};
Im3DPipelines im3d;

TvBool TransformBody(TvPipelineNode*, const TvPipelineNodeParam* params) {
    auto* data = static_cast<const TvIm3DTransformed*>(params->object);
    if (!data) return 0;
    im3d.recorded = data;
    return 1;
}

TvBool SubmitBody(TvPipelineNode*, const TvPipelineNodeParam* params) {
    auto* data = static_cast<const TvIm3DTransformed*>(params->object);
    if (!data) data = im3d.recorded;
    if (!data) return 0;
    return TvD3D9Im3DRender(data->type, data->vertices, data->numVertices, data->indices,
                            data->numIndices, data->matrix, data->flags);
}

TvNodeDefinition Definition(const char* name, TvNodeBodyFn body) {
    TvNodeDefinition d{};
    d.name = name;
    d.body = body;
    return d;
}
TvNodeDefinition transformNode = Definition("ImmInstance.qfd", TransformBody);
TvNodeDefinition submitNode = Definition("nodeD3D9SubmitNoLight.qfd", SubmitBody);

bool ValidType(TvInt32 type) {
    if (type >= 1 && type <= kTypes) return true;
    TvErrorRaise(tvMODULECORE, kErrPrimitiveType);
    return false;
}

} // namespace

namespace tvpipe {

bool Im3DPipelinesOpen() {
    im3d = Im3DPipelines{};
    im3d.defaultTransform = SingleNodePipeline(&transformNode);
    im3d.builtRender = im3d.defaultTransform ? SingleNodePipeline(&submitNode) : nullptr;
    if (!im3d.builtRender) {
        Im3DPipelinesClose();
        return false;
    }
    im3d.transform = im3d.defaultTransform;
    for (TvInt32 t = 0; t < kTypes - 1; ++t)
        im3d.render[t] = im3d.defaultRender[t] = im3d.builtRender;
    return true;
}

void Im3DPipelinesClose() {
    TvPipelineDestroy(im3d.defaultTransform);
    TvPipelineDestroy(im3d.builtRender);
    im3d = Im3DPipelines{};
}

} // namespace tvpipe

TvPipeline* TvIm3DGetTransformPipeline(void) {
    return im3d.transform;
}

TvPipeline* TvIm3DSetTransformPipeline(TvPipeline* pipeline) {
    im3d.transform = pipeline ? pipeline : im3d.defaultTransform;
    return im3d.transform;
}

TvPipeline* TvIm3DGetRenderPipeline(TvInt32 primitiveType) {
    if (!ValidType(primitiveType)) return nullptr;
    return im3d.render[primitiveType - 1];
}

TvPipeline* TvIm3DSetRenderPipeline(TvPipeline* pipeline, TvInt32 primitiveType) {
    if (!ValidType(primitiveType)) return nullptr;
    TvPipeline*& slot = im3d.render[primitiveType - 1];
    slot = pipeline ? pipeline : im3d.defaultRender[primitiveType - 1];
    return slot ? slot : pipeline;
}

TvBool TvIm3DSubmit(const TvIm3DTransformed* data) {
    if (!data || !ValidType(data->type)) return 0;
    TvPipeline* render = im3d.render[data->type - 1];
    if (!im3d.transform || !render) return 0;
    auto* object = const_cast<TvIm3DTransformed*>(data);
    return TvPipelineExecute(im3d.transform, object, 1) && TvPipelineExecute(render, object, 1) ? 1
                                                                                                : 0;
}
