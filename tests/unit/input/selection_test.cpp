/*
 * Tests SelectionOwner, which answers requests for the items it owns by writing window properties
 * through a SelectionWire. It also tests IncomingSelection, which reassembles a value read from a
 * property. RecordingWire keeps properties in a map and logs each write and answer. This lets a
 * test act as the requestor: it takes the property, then calls onPropertyDeleted, which makes the
 * owner write the next chunk of a large value. prune drops chunked transfers that have gone idle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/input/selection_owner.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// These are distinct values used as atoms. The owner knows the special ones only through kAtoms,
// and kAtom is the type the owner gives to atom lists.
constexpr SelectionAtom kClipboard = 100, kPrimary = 101, kTargets = 102, kMultiple = 103,
                        kIncr = 104, kAtom = 4, kUtf8 = 110, kPng = 111, kUnknown = 112,
                        kProp = 120, kProp2 = 121, kProp3 = 122;
constexpr SelectionWindow kRequestor = 7;
const SelectionAtoms kAtoms{kClipboard, kTargets, kMultiple, kIncr, kAtom};
// A fixed instant 100 s past the clock's epoch, so tests move time only by adding to it.
const auto kNow = SelectionOwner::Clock::time_point{} + 100s;

// Drops a trailing partial atom. memcpy avoids reading atoms from unaligned string storage.
std::vector<SelectionAtom> atomsIn(const std::string& bytes) {
    std::vector<SelectionAtom> out(bytes.size() / sizeof(SelectionAtom));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(SelectionAtom));
    return out;
}

// The display as the owner sees it: properties of windows, answers, watched windows.
struct RecordingWire final : SelectionWire {
    std::map<std::pair<SelectionWindow, SelectionAtom>, SelectionValue> properties;
    std::vector<std::string> writes;                               // "property:bytes" in order
    std::vector<std::pair<SelectionAtom, SelectionAtom>> answers;  // (target, property)
    std::set<SelectionWindow> watched;

    void replaceProperty(SelectionWindow w, SelectionAtom p, SelectionAtom type,
                         std::uint8_t format, std::string_view data) override {
        properties[{w, p}] = {type, format, std::string(data)};
        writes.push_back(std::to_string(p) + ":" + std::to_string(data.size()));
    }
    void watchProperties(SelectionWindow w, bool on) override {
        if (on) {
            watched.insert(w);
        } else {
            watched.erase(w);
        }
    }
    void answer(const SelectionRequest& r, SelectionAtom property) override {
        answers.emplace_back(r.target, property);
    }
    // Returns nothing when the property is missing or not in 32-bit format.
    std::optional<AtomList> readAtoms(SelectionWindow w, SelectionAtom p) override {
        auto it = properties.find({w, p});
        if (it == properties.end() || it->second.format != 32) {
            return std::nullopt;
        }
        return AtomList{it->second.type, atomsIn(it->second.data)};
    }
    // What the requestor finds in its property, read and deleted as a requestor does.
    SelectionValue take(SelectionAtom p) {
        auto v = properties.at({kRequestor, p});
        properties.erase({kRequestor, p});
        return v;
    }
};

SelectionRequest ask(SelectionAtom target, SelectionAtom property = kProp,
                     SelectionAtom selection = kClipboard) {
    return {kRequestor, selection, target, property, 1};
}

SelectionOwner owning(std::vector<OwnedItem> items, std::size_t maxRequest = 1 << 20) {
    SelectionOwner owner(kAtoms, maxRequest);
    owner.own(std::move(items));
    return owner;
}

TEST(SelectionOwner, AnswersWhatItOffersAndRefusesTheRest) {
    RecordingWire wire;
    // A TARGETS answer lists kTargets and kMultiple, then one atom per owned item, in item order.
    auto owner = owning({{kUtf8, kUtf8, 8, "héllo"}, {kPng, kPng, 8, "\x89PNG"}});

    owner.onRequest(ask(kTargets), wire, kNow);
    EXPECT_EQ(wire.properties.at({kRequestor, kProp}).type, kAtom);
    EXPECT_EQ(atomsIn(wire.take(kProp).data),
              (std::vector<SelectionAtom>{kTargets, kMultiple, kUtf8, kPng}));

    owner.onRequest(ask(kUtf8), wire, kNow);
    EXPECT_EQ(wire.take(kProp).data, "héllo");
    // With no property named, the value goes into a property named after the target, and the
    // answer reports kPng.
    owner.onRequest(ask(kPng, kNoAtom), wire, kNow);  // an obsolete client names no property
    EXPECT_EQ(wire.take(kPng).data, "\x89PNG");

    owner.onRequest(ask(kUnknown), wire, kNow);
    owner.onRequest(ask(kUtf8, kProp, kPrimary), wire, kNow);
    // A request for an unknown target, or for another selection, writes nothing and is answered
    // with kNoAtom.
    EXPECT_TRUE(wire.properties.empty());
    EXPECT_EQ(wire.answers,
              (std::vector<std::pair<SelectionAtom, SelectionAtom>>{{kTargets, kProp},
                                                                    {kUtf8, kProp},
                                                                    {kPng, kPng},
                                                                    {kUnknown, kNoAtom},
                                                                    {kUtf8, kNoAtom}}));

    // Losing a selection the owner does not hold changes nothing. Losing the clipboard ends
    // ownership, after which a request is refused.
    owner.onClear(kPrimary);
    EXPECT_TRUE(owner.owns());
    owner.onClear(kClipboard);  // another client took it
    EXPECT_FALSE(owner.owns());
    owner.onRequest(ask(kUtf8), wire, kNow);
    EXPECT_EQ(wire.answers.back(), std::pair(kUtf8, kNoAtom));
}

TEST(SelectionOwner, MultipleServesEachPairAndMarksTheRefusedOnes) {
    RecordingWire wire;
    auto owner = owning({{kUtf8, kUtf8, 8, "texte"}});
    // These are read as pairs of target and property, so the ninth atom has no partner.
    const std::vector<SelectionAtom> pairs{kUtf8,  kProp2, kUnknown, kProp3, kTargets,
                                           kProp3, kUtf8,  kNoAtom,  kPng};  // odd one out ignored
    // The requestor stores the pair list itself, in 32-bit format with type 555, where the owner
    // reads it with readAtoms.
    wire.replaceProperty(kRequestor, kProp, 555, 32,
                         {reinterpret_cast<const char*>(pairs.data()), pairs.size() * 4});

    owner.onRequest(ask(kMultiple), wire, kNow);
    EXPECT_EQ(wire.answers.back(), std::pair(kMultiple, kProp));
    EXPECT_EQ(wire.take(kProp2).data, "texte");
    EXPECT_EQ(atomsIn(wire.take(kProp3).data),
              (std::vector<SelectionAtom>{kTargets, kMultiple, kUtf8}));
    // The list is written back with its type kept and the unknown target's property cleared to
    // kNoAtom. The lone ninth atom is dropped.
    const auto answered = wire.take(kProp);
    EXPECT_EQ(answered.type, 555u);
    EXPECT_EQ(atomsIn(answered.data),
              (std::vector<SelectionAtom>{kUtf8, kProp2, kUnknown, kNoAtom, kTargets, kProp3, kUtf8,
                                          kNoAtom}));
}

TEST(SelectionOwner, LargeValuesGoInChunksThatTheReaderPutsBackTogether) {
    struct Case {
        const char* what;
        std::uint8_t format;
        std::size_t bytes;
        std::size_t maxRequest;
        std::size_t chunk;  // the largest chunk expected
    };
    // A value larger than one chunk is sent in chunks. The largest chunk is chunkLimit, or smaller
    // when the server's request size is small. With format 32 the chunk stays a multiple of 4, so
    // a limit of 5002 still gives 3976.
    const Case cases[] = {
        {"bytes, limited by the chunk size", 8, 200'000, 1 << 20, SelectionOwner::chunkLimit},
        {"bytes, limited by the server's request size", 8, 20'000, 5000, 3976},
        {"32-bit units stay whole", 32, 20'000, 5002, 3976},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string data(c.bytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) {
            // A varying byte pattern, so chunks joined out of order or twice would not rebuild the
            // same data.
            data[i] = static_cast<char>(i * 31 + i / 251);
        }
        RecordingWire wire;
        auto owner = owning({{kPng, kPng, c.format, data}}, c.maxRequest);
        owner.onRequest(ask(kPng), wire, kNow);
        // A chunked transfer has started, so the owner watches the requestor for property
        // deletions.
        EXPECT_TRUE(wire.watched.count(kRequestor));

        IncomingSelection incoming(kIncr, c.bytes);
        // The first value is the kIncr marker, so the reader expects chunks.
        auto next = incoming.take(wire.take(kProp));
        ASSERT_EQ(next, IncomingSelection::Next::chunk);
        std::size_t largest = 0;
        // Each deletion makes the owner write the next chunk. The 1000 cap stops a transfer that
        // never ends.
        for (int i = 0; next == IncomingSelection::Next::chunk && i < 1000; ++i) {
            owner.onPropertyDeleted(kRequestor, kProp, wire, kNow);
            auto chunk = wire.take(kProp);
            largest = std::max(largest, chunk.data.size());
            next = incoming.take(std::move(chunk));
        }
        ASSERT_EQ(next, IncomingSelection::Next::done);
        EXPECT_EQ(incoming.value().data, data);
        EXPECT_EQ(incoming.value().type, kPng);
        EXPECT_EQ(incoming.value().format, c.format);
        EXPECT_EQ(largest, c.chunk);
        // Once the value is complete, watching stops and the transfer is removed.
        EXPECT_FALSE(wire.watched.count(kRequestor));
        EXPECT_EQ(owner.transfersUnderWay(), 0u);
    }
}

TEST(IncomingSelection, AValueGivenAtOnceOrTooLongInChunks) {
    IncomingSelection atOnce(kIncr, 4);
    ASSERT_EQ(atOnce.take({kUtf8, 8, "longer than the limit"}), IncomingSelection::Next::done);
    EXPECT_EQ(atOnce.value().data, "longer than the limit");  // the limit is for INCR

    IncomingSelection chunks(kIncr, 4);
    const std::uint32_t size = 6;
    // The header announces 6 bytes in native byte order and is accepted, though 6 exceeds the
    // limit. The failure comes only when the received bytes pass 4.
    ASSERT_EQ(chunks.take({kIncr, 32, std::string(reinterpret_cast<const char*>(&size), 4)}),
              IncomingSelection::Next::chunk);
    EXPECT_EQ(chunks.take({kUtf8, 8, "abcd"}), IncomingSelection::Next::chunk);
    EXPECT_EQ(chunks.take({kUtf8, 8, "ef"}), IncomingSelection::Next::failed);
}

TEST(SelectionOwner, AnIdleTransferIsDroppedAndARepeatedRequestStartsAgain) {
    RecordingWire wire;
    auto owner = owning({{kPng, kPng, 8, std::string(100'000, 'x')}});
    owner.onRequest(ask(kPng), wire, kNow);
    owner.onPropertyDeleted(kRequestor, kProp, wire, kNow + 1s);
    owner.onRequest(ask(kPng), wire, kNow + 2s);  // asked again: one transfer, from the start
    EXPECT_EQ(owner.transfersUnderWay(), 1u);
    owner.onPropertyDeleted(kRequestor, kProp, wire, kNow + 3s);
    // The data is all 'x', so only the size shows that this is a full first chunk.
    EXPECT_EQ(wire.take(kProp).data.size(), SelectionOwner::chunkLimit);

    // A transfer idle for exactly transferIdle is kept; it is dropped only once that time is
    // passed.
    owner.prune(kNow + 3s + SelectionOwner::transferIdle);
    EXPECT_EQ(owner.transfersUnderWay(), 1u);
    owner.prune(kNow + 3s + SelectionOwner::transferIdle + 1ms);
    EXPECT_EQ(owner.transfersUnderWay(), 0u);
    const auto writes = wire.writes.size();
    // A deletion for a dropped transfer makes the owner write nothing.
    owner.onPropertyDeleted(kRequestor, kProp, wire, kNow + 20s);
    EXPECT_EQ(wire.writes.size(), writes);  // nothing more is sent
}

}  // namespace
}  // namespace vazodizovo
