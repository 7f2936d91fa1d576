#pragma once

#include "KRVNModel/MediaItems/KRVNMediaFiltering.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRVNMediaItem;

// An ordered list of media items with two derived views (the items the current devices
// play, written by media filtering, and the result of the last query filter) and a
// current position. The views hold the same item objects as the list; they are absent
// until filtering or the owner sets them. Takes no locks.
class KRVNMediaItemList {
public:
    using Item = std::shared_ptr<KRVNMediaItem>;
    using Items = std::vector<Item>;

    KRVNMediaItemList() = default;
    virtual ~KRVNMediaItemList() = default;
    KRVNMediaItemList(const KRVNMediaItemList&) = delete;
    KRVNMediaItemList& operator=(const KRVNMediaItemList&) = delete;

    // A new list holding the same item objects in the same order.
    static std::shared_ptr<KRVNMediaItemList> initWithMediaItemList(const KRVNMediaItemList& list);
    // Keys "internalListKey", "currentMediaIndexKey", "filterByKey", "filterForKey".
    nlohmann::json encodeWithCoder() const;
    static std::shared_ptr<KRVNMediaItemList> initWithCoder(const nlohmann::json& coder);

    int64_t count() const { return static_cast<int64_t>(internalList_.size()); }
    Item lastItem() const { return internalList_.empty() ? nullptr : internalList_.back(); }
    const Items& mediaItemList() const { return internalList_; }
    // Null (logged) for an index outside the list.
    Item itemAtIndex(int64_t index) const;
    // The item's index, or -1 (logged) for a null item.
    int64_t addItem(const Item& item);
    int64_t addItem(const Item& item, bool andToDeviceList);
    // Inserts at an index inside the list (never appends); logs otherwise.
    void insertItem(const Item& item, int64_t atIndex);
    void removeItemAtIndex(int64_t index);
    // Removes the item at the index; an index outside the list is logged and ignored.
    void removeFromList(uint64_t index);
    virtual void removeAllItems();
    int64_t removeItemWithObjectID(const std::optional<std::string>& objectID, int32_t appType, bool removeFromSearch);
    Item itemWithObjectID(const std::optional<std::string>& objectID, int32_t appType) const;
    // The first index whose item is alike (isLikeMediaItem), or -1.
    int64_t indexOfItem(const KRVNMediaItem& item) const;
    // Moves one item; the current index stays on the same item. Indexes outside the list
    // are logged and ignored.
    void swapItemsFrom(uint64_t from, uint64_t To);
    void filterMatchingQuery(const std::optional<std::string>& query, const KRVNMediaFiltering::MatchMethod& matchMethod);

    const std::optional<Items>& deviceMediaItemList() const { return deviceMediaItemList_; }
    void setDeviceMediaItemList(std::optional<Items> value) { deviceMediaItemList_ = std::move(value); }
    const std::optional<Items>& searchMediaItemList() const { return searchMediaItemList_; }
    void setSearchMediaItemList(std::optional<Items> value) { searchMediaItemList_ = std::move(value); }
    int64_t currentMediaIndex() const { return currentMediaIndex_; }
    void setCurrentMediaIndex(int64_t value) { currentMediaIndex_ = value; }
    int32_t filterBy() const { return filterBy_; }
    void setFilterBy(int32_t value) { filterBy_ = value; }
    int32_t filterFor() const { return filterFor_; }
    void setFilterFor(int32_t value) { filterFor_ = value; }

    // "dev: …" with the device list when there is one, else "int: …".
    std::string description() const;

protected:
    void decodeFrom(const nlohmann::json& coder);
    Items& internalList() { return internalList_; }

private:
    Items internalList_;
    std::optional<Items> deviceMediaItemList_;
    std::optional<Items> searchMediaItemList_;
    int64_t currentMediaIndex_ = 0;
    int32_t filterBy_ = 0;
    int32_t filterFor_ = 0;
};
