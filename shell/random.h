// The random-number plugin: a repeatable stream of pseudo-random numbers.
//
// Owns: a 31-word additive lagged table on the engine instance (plugin id
// 0x10c), seeded with a fixed value at every engine start, so every run draws
// the same sequence.
//
// Call order: TvRandomPluginAttach between TvEngineInit and TvEngineOpen;
// TvRandomNext only while the engine is started (it answers 0 otherwise).
#pragma once

#include <cstdint>

constexpr uint32_t tvID_RANDOMPLUGIN = 0x10c;

// 1 when the plugin is registered on the engine, else 0.
int32_t TvRandomPluginAttach();
// The next number, 0 to 2147483647.
uint32_t TvRandomNext();
