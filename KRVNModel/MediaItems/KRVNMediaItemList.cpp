/*
 * Holds the ordered items behind a playlist and keeps the edits, lookups and JSON archiving in one
 * place. Edits by index check the range first and, when it fails, log and leave everything as it
 * was. The optional device and search views share item objects with the list but are separate
 * vectors, so an edit reaches them only where a method says so. The current index is a plain
 * number: of the edits here, only the move in swapItemsFrom adjusts it. Archives carry the items,
 * the index and the two filter values, not the views.
 */
#include "KRVNModel/MediaItems/KRVNMediaItemList.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/MediaItems/KRVNKeyedArchive.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

#include <algorithm>

// Copies the item pointers alone. The current index, both filter values and the two views keep
// their defaults in the new list, so a caller that needs them must set them itself.
std::shared_ptr<KRVNMediaItemList> KRVNMediaItemList::initWithMediaItemList(const KRVNMediaItemList& list)
{
    auto copy = std::make_shared<KRVNMediaItemList>();
    copy->internalList_ = list.internalList_;
    return copy;
}

nlohmann::json KRVNMediaItemList::encodeWithCoder() const
{
    nlohmann::json items = nlohmann::json::array();
    for (const Item& item : internalList_) {
        // Null entries are left out, so the archived array can be shorter than the list.
        if (item) items.push_back(item->encodeWithCoder());
    }
    return {{"internalListKey", std::move(items)},
            {"currentMediaIndexKey", currentMediaIndex_},
            {"filterByKey", filterBy_},
            {"filterForKey", filterFor_}};
}

// Gives null for anything but a JSON object. Filling is left to decodeFrom, which is protected so
// that a derived class can reuse it on its own instance.
std::shared_ptr<KRVNMediaItemList> KRVNMediaItemList::initWithCoder(const nlohmann::json& coder)
{
    if (!coder.is_object()) return nullptr;
    auto list = std::make_shared<KRVNMediaItemList>();
    list->decodeFrom(coder);
    return list;
}

void KRVNMediaItemList::decodeFrom(const nlohmann::json& coder)
{
    internalList_.clear();
    if (const auto items = coder.find("internalListKey"); items != coder.end() && items->is_array()) {
        for (const nlohmann::json& entry : *items) {
            // An entry that does not decode to an item is dropped and the rest are still read, so
            // later items move up by one place.
            if (Item item = KRVNMediaItem::initWithCoder(entry)) internalList_.push_back(std::move(item));
        }
    }
    currentMediaIndex_ = KRVNKeyedArchive::decodeInteger(coder, "currentMediaIndexKey");
    filterBy_ = static_cast<int32_t>(KRVNKeyedArchive::decodeInteger(coder, "filterByKey"));
    filterFor_ = static_cast<int32_t>(KRVNKeyedArchive::decodeInteger(coder, "filterForKey"));
    // The views were derived from the previous contents, so they go back to absent rather than
    // stay beside the newly decoded items.
    deviceMediaItemList_.reset();
    searchMediaItemList_.reset();
}

KRVNMediaItemList::Item KRVNMediaItemList::itemAtIndex(int64_t index) const
{
    // The index is signed and tested at both ends, so the -1 used for "no current item" gives null
    // here instead of becoming a huge size_t.
    if (index >= 0 && index < count()) return internalList_[static_cast<size_t>(index)];
    KRVNLog(this, "MediaItemList:itemAtIndex: index {} beyond bounds of array _internalList", index);
    return nullptr;
}

int64_t KRVNMediaItemList::addItem(const Item& item) { return addItem(item, false); }

int64_t KRVNMediaItemList::addItem(const Item& item, bool andToDeviceList)
{
    if (!item) {
        KRVNLog(this, "[KRVNMediaItemList addItem:andToDeviceList: (KRVNMediaItemList.cpp:{})] attempt to add nil object!",
                __LINE__);
        return -1;
    }
    internalList_.push_back(item);
    // A device view is extended only if one already exists; asking for it does not create one. The
    // search view is not touched.
    if (andToDeviceList && deviceMediaItemList_) deviceMediaItemList_->push_back(item);
    return count() - 1;
}

void KRVNMediaItemList::insertItem(const Item& item, int64_t atIndex)
{
    if (!item || atIndex < 0 || atIndex >= count()) {
        KRVNLog(this, "KRVNMediaItemList:insertItemAtIndex: index {} beyond bounds of array _internalList", atIndex);
        return;
    }
    // Later items shift up by one. The views and the current index stay as they are.
    internalList_.insert(internalList_.begin() + atIndex, item);
}

void KRVNMediaItemList::removeItemAtIndex(int64_t index)
{
    if (index < 0 || index >= count()) {
        KRVNLog(this, "KRVNMediaItemList:removeItemAtIndex: index {} beyond bounds of array _internalList", index);
        return;
    }
    internalList_.erase(internalList_.begin() + index);
}

void KRVNMediaItemList::removeFromList(uint64_t index)
{
    // The index is unsigned, so a negative argument arrives as a very large number and this one
    // comparison rejects it.
    if (index >= internalList_.size()) {
        KRVNLog(this, "ERROR: KRVNMediaItemList:removeFromList: index {} beyond bounds of array _internalList", index);
        return;
    }
    internalList_.erase(internalList_.begin() + static_cast<std::ptrdiff_t>(index));
}

void KRVNMediaItemList::removeAllItems()
{
    internalList_.clear();
    // The views are emptied, not reset: one that was present stays present with no items, and
    // description() then gives "dev: ()".
    if (deviceMediaItemList_) deviceMediaItemList_->clear();
    if (searchMediaItemList_) searchMediaItemList_->clear();
}

int64_t KRVNMediaItemList::removeItemWithObjectID(const std::optional<std::string>& objectID, int32_t appType,
                                                  bool removeFromSearch)
{
    const auto matches = [&](const Item& item) {
        // Two absent IDs compare equal, so passing no objectID matches items of that app type that
        // have no ID either.
        return item && item->objectID() == objectID && item->appType() == appType;
    };
    // Removes every match from the list, from `from` on; the last removal position or -1.
    const auto removeMatches = [&](Items& items, size_t from) {
        int64_t position = -1;
        for (size_t i = from; i < items.size();) {
            if (matches(items[i])) {
                position = static_cast<int64_t>(i);
                // Erasing brings the next item to position i, so i must not advance or that item
                // would be skipped. Positions count in the already shortened list: with matches at
                // 0 and 2 of three items, the removals happen at 0 and then 1, and 1 is returned.
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        return position;
    };
    int64_t result = -1;
    if (deviceMediaItemList_) result = removeMatches(*deviceMediaItemList_, 0);
    if (result >= 0) removeMatches(internalList_, static_cast<size_t>(result));
    if (removeFromSearch && searchMediaItemList_) {
        const int64_t position = removeMatches(*searchMediaItemList_, 0);
        // A match in the search view replaces the position found before it, so the returned number
        // then refers to the search view.
        if (position >= 0) result = position;
    }
    return result;
}

KRVNMediaItemList::Item KRVNMediaItemList::itemWithObjectID(const std::optional<std::string>& objectID,
                                                            int32_t appType) const
{
    for (const Item& item : internalList_) {
        // Both IDs must be present, so an absent objectID finds nothing here, unlike in
        // removeItemWithObjectID.
        if (item && item->objectID() && objectID && *item->objectID() == *objectID) return item;
    }
    KRVNLog(this, "KRVNMediaItemList:itemWithObjectID: objectID {} not found (appType: {})", objectID.value_or("(null)"),
            appType);
    return nullptr;
}

int64_t KRVNMediaItemList::indexOfItem(const KRVNMediaItem& item) const
{
    for (size_t i = 0; i < internalList_.size(); ++i) {
        if (internalList_[i] && item.isLikeMediaItem(*internalList_[i])) return static_cast<int64_t>(i);
    }
    return -1;
}

void KRVNMediaItemList::swapItemsFrom(uint64_t from, uint64_t To)
{
    if (from >= internalList_.size() || To >= internalList_.size()) {
        KRVNLog(this, "ERROR: KRVNMediaItemList:swapItemsFrom: indexes {} and {} beyond bounds of array _internalList",
                from, To);
        return;
    }
    // The current item is remembered as an object because the erase and insert below can change
    // its index.
    const Item current = itemAtIndex(currentMediaIndex_);
    Item moved = internalList_[from];
    internalList_.erase(internalList_.begin() + static_cast<std::ptrdiff_t>(from));
    // To is the final index, counted after the removal. Moving 0 to 2 in [A, B, C, D] gives [B, C,
    // D] and then [B, C, A, D]. The highest allowed To equals the shortened size, which is a valid
    // insert at the end.
    internalList_.insert(internalList_.begin() + static_cast<std::ptrdiff_t>(To), std::move(moved));
    if (!current) return;
    // The search compares pointers, so an object held twice is found at its first place. In the
    // example above, a current index of 1 (B) becomes 0.
    const auto found = std::find(internalList_.begin(), internalList_.end(), current);
    if (found != internalList_.end()) currentMediaIndex_ = found - internalList_.begin();
}

void KRVNMediaItemList::filterMatchingQuery(const std::optional<std::string>& query,
                                            const KRVNMediaFiltering::MatchMethod& matchMethod)
{
    KRVNMediaFiltering::filterMatchingQuery(*this, query, matchMethod);
}

std::string KRVNMediaItemList::description() const
{
    const auto describe = [](const Items& items) {
        std::string text = "(";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) text += ", ";
            text += items[i] ? items[i]->description() : std::string("(null)");
        }
        return text + ")";
    };
    return deviceMediaItemList_ ? "dev: " + describe(*deviceMediaItemList_) : "int: " + describe(internalList_);
}
