/*
 * State machines for both sides of an X selection, with the display left to a SelectionWire.
 * SelectionOwner answers requests for TARGETS, MULTIPLE and each owned target. It sends a value
 * above chunkSize through INCR, one chunk each time the requestor deletes the property. Transfers
 * leave only on their empty final chunk or through prune. IncomingSelection gathers another
 * owner's answer, or its INCR chunks, into one value.
 */
#include "core/input/selection_owner.hpp"

#include <algorithm>

namespace vazodizovo {
namespace {

// A view of the vector's own memory as 32-bit atoms in host byte order. It stays valid only while
// the vector is alive and unchanged.
std::string_view bytesOf(const std::vector<SelectionAtom>& atoms) {
    return {reinterpret_cast<const char*>(atoms.data()), atoms.size() * sizeof(SelectionAtom)};
}

}  // namespace

SelectionOwner::SelectionOwner(SelectionAtoms atoms, std::size_t maxRequestBytes)
    : atoms_(atoms), maxRequestBytes_(maxRequestBytes) {}

void SelectionOwner::own(std::vector<OwnedItem> items) {
    items_ = std::move(items);
}

// A linear scan: if two items share a target, the first one is served.
const OwnedItem* SelectionOwner::item(SelectionAtom target) const {
    if (!items_) {
        return nullptr;
    }
    for (const auto& i : *items_) {
        if (i.target == target) {
            return &i;
        }
    }
    return nullptr;
}

// A clear for any other selection leaves the owned content alone.
void SelectionOwner::onClear(SelectionAtom selection) {
    if (selection == atoms_.selection) {
        items_.reset();
    }
}

void SelectionOwner::onRequest(const SelectionRequest& request, SelectionWire& wire,
                               Clock::time_point now) {
    // Requests without a property are answered in the property named after the target.
    const SelectionAtom property = request.property == kNoAtom ? request.target : request.property;
    bool ok = false;
    // When nothing is owned, or the request is for another selection, it is refused by answering
    // with None.
    if (items_ && request.selection == atoms_.selection) {
        if (request.target == atoms_.targets) {
            sendTargets(request.requestor, property, wire);
            ok = true;
        } else if (request.target == atoms_.multiple) {
            ok = serveMultiple(request.requestor, property, wire, now);
        } else if (const OwnedItem* found = item(request.target)) {
            ok = sendItem(request.requestor, property, *found, wire, now);
        }
    }
    wire.answer(request, ok ? property : kNoAtom);
}

void SelectionOwner::sendTargets(SelectionWindow requestor, SelectionAtom property,
                                 SelectionWire& wire) {
    // The list always begins with TARGETS and MULTIPLE, followed by each item's target in order,
    // duplicates included.
    std::vector<SelectionAtom> list{atoms_.targets, atoms_.multiple};
    for (const auto& i : *items_) {
        list.push_back(i.target);
    }
    wire.replaceProperty(requestor, property, atoms_.atom, 32, bytesOf(list));
}

// MULTIPLE (used by clipboard managers): the requestor's property lists (target, property)
// pairs; each is served in turn, and a refused one has its property replaced by None.
bool SelectionOwner::serveMultiple(SelectionWindow requestor, SelectionAtom property,
                                   SelectionWire& wire, Clock::time_point now) {
    auto list = wire.readAtoms(requestor, property);
    if (!list) {
        return false;
    }
    std::vector<SelectionAtom> pairs = std::move(list->atoms);
    // An odd trailing atom is dropped, so 5 atoms become 2 pairs.
    pairs.resize(pairs.size() - pairs.size() % 2);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const SelectionAtom target = pairs[i];
        const SelectionAtom where = pairs[i + 1];
        const OwnedItem* found = item(target);
        if (target == atoms_.targets && where != kNoAtom) {
            sendTargets(requestor, where, wire);
        } else if (found == nullptr || where == kNoAtom ||
                   !sendItem(requestor, where, *found, wire, now)) {
            pairs[i + 1] = kNoAtom;
        }
    }
    // The pairs are written back with the list's own type. Each refused pair now has None as its
    // property, and the reply as a whole succeeds.
    wire.replaceProperty(requestor, property, list->type, 32, bytesOf(pairs));
    return true;
}

std::size_t SelectionOwner::chunkSize() const {
    // Leaves 1024 bytes of headroom below the request limit and never goes above chunkLimit. For
    // example, a limit of 16384 gives 15360, a limit of 262140 gives 65536, and a limit of 1024 or
    // less gives 1024.
    return std::min(chunkLimit, maxRequestBytes_ > 1024 ? maxRequestBytes_ - 1024 : 1024);
}

bool SelectionOwner::sendItem(SelectionWindow requestor, SelectionAtom property, const OwnedItem& i,
                              SelectionWire& wire, Clock::time_point now) {
    // Any format other than 16 or 32 is sent as 8.
    const std::uint8_t format = i.format == 16 || i.format == 32 ? i.format : 8;
    if (i.data.size() <= chunkSize()) {
        wire.replaceProperty(requestor, property, i.type, format, i.data);
        return true;
    }
    // INCR: announce the size, then one chunk each time the requestor deletes the property.
    wire.watchProperties(requestor, true);
    const auto size = static_cast<std::uint32_t>(i.data.size());
    // The announced size is four bytes in host order. The first chunk goes out only after the
    // requestor deletes this property.
    wire.replaceProperty(requestor, property, atoms_.incr, 32,
                         {reinterpret_cast<const char*>(&size), sizeof size});
    // A new transfer to the same window and property replaces an older one, so at most one runs
    // per pair. The item's data is copied into the transfer, so a later own() does not change a
    // value that is mid-send.
    std::erase_if(transfers_, [&](const Transfer& t) {
        return t.requestor == requestor && t.property == property;
    });
    transfers_.push_back({requestor, property, i.type, format, i.data, 0, now});
    return true;
}

void SelectionOwner::onPropertyDeleted(SelectionWindow window, SelectionAtom property,
                                       SelectionWire& wire, Clock::time_point now) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == window && t.property == property;
    });
    if (it == transfers_.end()) {
        return;
    }
    // Chunks are cut to whole units. For 100000 bytes with a 65536-byte chunk size, the deletions
    // send 65536 bytes, then 34464, then 0.
    const std::size_t unit = it->format / 8;
    const std::size_t n = std::min(chunkSize() / unit * unit, it->data.size() - it->offset);
    wire.replaceProperty(window, property, it->type, it->format,
                         std::string_view(it->data).substr(it->offset, n));
    // Reaching this empty chunk ends the transfer and stops watching the window.
    if (n == 0) {
        // The zero-length chunk ends the transfer.
        wire.watchProperties(window, false);
        transfers_.erase(it);
    } else {
        it->offset += n;
        it->lastActivity = now;
    }
}

// A transfer whose requestor never deletes the property stays in the list until this runs.
void SelectionOwner::prune(Clock::time_point now) {
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return now - t.lastActivity > transferIdle; });
}

// A first value of any type other than INCR is the whole answer. An INCR value only switches to
// chunk mode, and its announced size is not used.
IncomingSelection::Next IncomingSelection::take(SelectionValue value) {
    if (!incremental_) {
        if (value.type != incr_) {
            value_ = std::move(value);
            return Next::done;
        }
        incremental_ = true;  // announced by its size; the chunks follow
        return Next::chunk;
    }
    // The empty final chunk supplies the type and format; the data gathered from all chunks is
    // moved into it.
    if (value.data.empty()) {
        value.data = std::move(value_.data);
        value_ = std::move(value);
        return Next::done;
    }
    value_.data += value.data;
    // The limit is checked after each append. With a limit of 1000, chunks of 600 and 600 give
    // 1200 and fail, and value() keeps the partial data.
    return value_.data.size() > limit_ ? Next::failed : Next::chunk;
}

}  // namespace vazodizovo
