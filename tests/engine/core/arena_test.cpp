// The resource arena: allocation, eviction order across frames, freeing and
// emptying, and arenas that cannot hold anything.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "tests/support/engine_session.h"

namespace {

// An engine started with an arena of the given size.
tvtest::SessionOptions Arena(TvUInt32 size) {
    tvtest::SessionOptions options;
    options.arenaSize = size;
    return options;
}

// Owners named by a letter; each keeps the reference the arena maintains.
struct Owners {
    std::map<char, TvResourceEntry*> refs;
    std::string destroyed; // owner letters in callback order
};
Owners* owners = nullptr;

void OnDestroy(TvResourceEntry* entry) {
    owners->destroyed += *static_cast<char*>(entry->owner);
}

struct Case {
    const char* what;
    TvUInt32 arenaSize;
    // "a X n": allocate n bytes for X; "u X": use; "f X": free; "n": next
    // frame; "e": empty. Allocations that fail are marked with '!' after n.
    const char* script;
    const char* destroyed; // callback order
    const char* live;      // owners whose reference is set at the end
};

TvUInt32 StoredCode() {
    TvError e;
    TvErrorGet(&e);
    return e.code;
}

TEST(ArenaTest, AllocationEvictionAndFrames) {
    const Case cases[] = {
        {"the second of two 40 KiB entries evicts the first", 65536, "a A 40960; a B 40960", "A",
         "B"},
        {"older entries go before this frame's", 65536,
         "a A 20000; a B 20000; n; u A; a C 20000; a D 20000", "B", "ACD"},
        {"with no older entries the least recently used of this frame goes", 65536,
         "a A 20000; a B 20000; n; u A; a C 20000; a D 20000; a E 20000", "BA", "CDE"},
        {"last frame's entries come before older ones after the frame ends", 65536,
         "a A 1000; a B 1000; n; a C 1000; u A; n; a X 70000!", "BCA", ""},
        {"a request larger than the arena evicts everything and fails", 65536,
         "a A 1000; a B 1000; a X 1000000!", "AB", ""},
        {"the block is whole again after frees in any order", 65536,
         "a A 16000; a B 16000; a C 16000; f B; f A; f C; a D 65000", "BAC", "D"},
        {"a freed hole is reused before the tail", 65536,
         "a A 8000; a B 8000; a C 8000; f B; a D 8000; a E 33500", "B", "ACDE"},
        {"empty releases everything, least recently used first", 65536,
         "a A 100; a B 100; n; a C 100; e", "ABC", ""},
        {"zero-byte entries are entries", 4096, "a A 0; a B 0; f A", "A", "B"},
        {"no arena: every allocation fails", 0, "a A 16!", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owners state; // outlives the engine, whose stop releases what is left
        owners = &state;
        tvtest::EngineSession engine{Arena(c.arenaSize)};
        ASSERT_TRUE(engine.ok());
        static char letters[26];
        for (int i = 0; i < 26; ++i)
            letters[i] = char('A' + i);
        std::stringstream script(c.script);
        std::string step;
        bool failed = false;
        while (std::getline(script, step, ';')) {
            std::stringstream words(step);
            std::string op, who, size;
            words >> op >> who >> size;
            TvResourceEntry*& ref = state.refs[who.empty() ? '?' : who[0]];
            if (op == "a") {
                const bool expectFail = size.back() == '!';
                ref = reinterpret_cast<TvResourceEntry*>(&state); // must be overwritten
                TvResourceEntry* e = TvResourceAlloc(&letters[who[0] - 'A'], &ref,
                                                     TvUInt32(std::stoul(size)), OnDestroy);
                EXPECT_EQ(e == nullptr, expectFail) << step;
                EXPECT_EQ(ref, e) << step;
                if (e) {
                    EXPECT_EQ(e->size, TvUInt32(std::stoul(size)));
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(TvResourceData(e)) % 16, 0u);
                    // The data is writable to its last byte.
                    if (e->size) static_cast<char*>(TvResourceData(e))[e->size - 1] = 1;
                }
                failed = failed || expectFail;
            } else if (op == "u") {
                TvResourceUse(ref);
            } else if (op == "f") {
                EXPECT_EQ(TvResourceFree(ref), 1);
                EXPECT_EQ(ref, nullptr);
            } else if (op == "n") {
                TvResourceNextFrame();
            } else if (op == "e") {
                EXPECT_EQ(TvResourceEmpty(), 1);
            }
        }
        EXPECT_EQ(state.destroyed, c.destroyed);
        std::string live;
        TvUInt32 bytes = 0;
        for (auto& [who, ref] : state.refs) {
            if (ref) {
                live += who;
                bytes += ref->size;
            }
        }
        EXPECT_EQ(live, c.live);
        EXPECT_EQ(TvResourceBytesInUse(), bytes);
        if (failed) {
            TvError e;
            TvErrorGet(&e);
            EXPECT_EQ(e.moduleId, tvMODULECORE);
            EXPECT_EQ(e.code, tvERRARENAEXHAUSTED);
        }
    }
}

TEST(ArenaTest, ArenaTooSmallToSetUpStopsTheStart) {
    for (TvUInt32 size : {1u, 64u, 100u}) {
        SCOPED_TRACE(size);
        tvtest::EngineSession engine{Arena(size)};
        EXPECT_FALSE(engine.ok());
    }
    tvtest::EngineSession fits{Arena(256)};
    EXPECT_TRUE(fits.ok());
    EXPECT_EQ(StoredCode(), tvERRNOERROR);
}

// Entries still held when the engine stops are released with their
// callbacks and references, so owners never keep a dangling pointer.
TEST(ArenaTest, StoppingTheEngineReleasesEntries) {
    Owners state;
    owners = &state;
    static char a = 'A';
    {
        tvtest::EngineSession engine{Arena(8192)};
        ASSERT_TRUE(engine.ok());
        ASSERT_NE(TvResourceAlloc(&a, &state.refs['A'], 100, OnDestroy), nullptr);
    }
    EXPECT_EQ(state.destroyed, "A");
    EXPECT_EQ(state.refs['A'], nullptr);
    owners = nullptr;
}

} // namespace
