// Additive lagged generator: each draw adds the word three places behind
// the front into the front word.
#include "shell/random.h"

#include "engine/core/engine.h"

namespace {

constexpr int32_t kTableWords = 31;
constexpr uint32_t kHint = TvHint(tvHINTENGINE, tvID_RANDOMPLUGIN);

struct RandomData {
    uint32_t* table;
    uint32_t* front;
    uint32_t* rear;
    uint32_t* end;
};

// Where the generator lives in the running engine: set when the engine
// starts with the plugin attached and cleared when it stops, so a later
// run without the plugin never reaches into another plugin's data.
TvInt32 randomOffset = -1;

RandomData* Data(void* engine) {
    return TvPluginData<RandomData>(engine, randomOffset);
}

uint32_t Draw(RandomData* data) {
    *data->front += *data->rear;
    uint32_t result = *data->front;
    if (++data->front >= data->end) {
        data->front = data->table;
        ++data->rear;
    } else if (++data->rear >= data->end) {
        data->rear = data->table;
    }
    return result >> 1;
}

void* Construct(void* engine, TvInt32 offset, TvInt32) {
    randomOffset = offset;
    RandomData* data = Data(engine);
    data->table = static_cast<uint32_t*>(TvMalloc(kTableWords * sizeof(uint32_t), kHint));
    if (!data->table) {
        return nullptr;
    }
    data->table[0] = 0x9a319039u;
    for (int32_t i = 1; i < kTableWords; ++i) {
        data->table[i] = data->table[i - 1] * 1103515245u + 12345u;
    }
    data->front = data->table + 3;
    data->rear = data->table;
    data->end = data->table + kTableWords;
    for (int32_t i = 0; i < 310; ++i) {
        Draw(data);
    }
    return engine;
}

void* Destruct(void* engine, TvInt32, TvInt32) {
    RandomData* data = Data(engine);
    TvFree(data->table);
    *data = RandomData{};
    randomOffset = -1;
    return engine;
}

} // namespace

int32_t TvRandomPluginAttach() {
    return TvEngineRegisterPlugin(sizeof(RandomData), tvID_RANDOMPLUGIN, Construct, Destruct) >= 0
               ? 1
               : 0;
}

uint32_t TvRandomNext() {
    if (randomOffset < 0 || TvEngineInstance->state != tvENGINESTATESTARTED) {
        return 0;
    }
    RandomData* data = Data(TvEngineInstance);
    return data->table ? Draw(data) : 0;
}
