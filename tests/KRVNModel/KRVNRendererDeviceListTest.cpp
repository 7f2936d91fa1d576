/*
 * Checks how the renderer device list orders, finds and removes devices and tracks a current
 * index, and how a device description keeps its data. Devices are made from a name, a uuid and a
 * priority, and the uuids read back in list order show where each insertion landed. Positions are
 * zero-based, and -1 stands for "none" or "not found". A last test covers the description's
 * default model number and its supported formats.
 */
#include "KRVNModel/KRVNRendererDeviceDescription.h"
#include "KRVNModel/KRVNRendererDeviceList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::shared_ptr<KRVNRendererDevice> makeDevice(const std::string& name, const std::string& uuid, uint64_t priority = 0)
{
    auto device = std::make_shared<KRVNRendererDevice>();
    device->setFriendlyName(name);
    device->setUuid(uuid);
    device->setPriority(priority);
    return device;
}

std::vector<std::string> uuids(const KRVNRendererDeviceList& list)
{
    std::vector<std::string> result;
    // Leaves the stop flag alone so the whole list is visited. Each device needs a uuid, as it is
    // dereferenced unchecked.
    list.enumerateUsingBlock([&result](const auto& device, int64_t, bool&) { result.push_back(*device->uuid()); });
    return result;
}

} // namespace

TEST(KRVNRendererDeviceListTest, InsertionOrderFollowsPriorityAndNameRuns)
{
    KRVNRendererDeviceList list;
    EXPECT_EQ(list.addDevice(makeDevice("A", "a1")), 0);
    EXPECT_EQ(list.addDevice(makeDevice("B", "b1")), 0);
    // The front is B by now, so this A goes to 0 and does not join a1 further back; just the run
    // of equal names at the insertion point counts.
    EXPECT_EQ(list.addDevice(makeDevice("A", "a2")), 0);
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"a2", "b1", "a1"}));

    // Behind the run of equally named devices at the front.
    EXPECT_EQ(list.addDevice(makeDevice("A", "a3")), 1);
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"a2", "a3", "b1", "a1"}));

    KRVNRendererDeviceList ranked;
    ranked.addDevice(makeDevice("X", "x0"));
    EXPECT_EQ(ranked.addDevice(makeDevice("Y", "y2", 2)), 0);
    // Equal priority and a different name puts the newcomer in front, so z2 lands before y2.
    EXPECT_EQ(ranked.addDevice(makeDevice("Z", "z2", 2)), 0);
    // Priority 0 behind the priority-2 devices, before the first differently named one.
    EXPECT_EQ(ranked.addDevice(makeDevice("W", "w0")), 2);
    // Passes z2 and y2 for their priority, then w0 for its equal name, and stops at x0: index 3.
    EXPECT_EQ(ranked.addDevice(makeDevice("W", "w1")), 3);
    EXPECT_EQ(uuids(ranked), (std::vector<std::string>{"z2", "y2", "w0", "w1", "x0"}));
    // A null device is refused with -1, and the count below stays at 5.
    EXPECT_EQ(ranked.addDevice(nullptr), -1);
    EXPECT_EQ(ranked.count(), 5);
}

TEST(KRVNRendererDeviceListTest, LookupAndRemoval)
{
    KRVNRendererDeviceList list;
    list.addDevice(makeDevice("Same", "dup"));
    list.addDevice(makeDevice("Other", "solo"));
    // The list accepts a second device with the same uuid, which the removal below depends on.
    list.addDevice(makeDevice("Same", "dup"));
    ASSERT_EQ(uuids(list), (std::vector<std::string>{"dup", "solo", "dup"}));

    EXPECT_EQ(list.indexOfDeviceWithUUID("solo"), 1);
    EXPECT_EQ(list.indexOfDeviceWithUUID("none"), -1);
    // Returns the index the device had and removes the first match alone; the second "dup" stays.
    EXPECT_EQ(list.removeDeviceWithUUID("dup"), 0);
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"solo", "dup"}));
    EXPECT_EQ(list.removeDeviceWithUUID("none"), -1);
    EXPECT_EQ(list.count(), 2);

    EXPECT_EQ(list.deviceAtIndex(-1), nullptr);
    // The count itself is already outside: with 2 devices the valid indexes are 0 and 1.
    EXPECT_EQ(list.deviceAtIndex(list.count()), nullptr);
    EXPECT_EQ(list.deviceAtIndex(1)->uuid(), "dup");

    list.removeDeviceAtIndex(5); // outside: ignored
    list.removeDeviceAtIndex(0);
    EXPECT_EQ(uuids(list), (std::vector<std::string>{"dup"}));

    int visits = 0;
    // A second device is needed here, as with one the visit count would be 1 even if the stop flag
    // were ignored.
    list.addDevice(makeDevice("Third", "third"));
    list.enumerateUsingBlock([&visits](const auto&, int64_t, bool& stop) {
        ++visits;
        stop = true;
    });
    EXPECT_EQ(visits, 1);
}

TEST(KRVNRendererDeviceListTest, CurrentIndexRules)
{
    KRVNRendererDeviceList list;
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
    EXPECT_FALSE(list.setCurrentDeviceIndex(-1)); // already none
    list.addDevice(makeDevice("C", "c"));
    list.addDevice(makeDevice("B", "b"));
    list.addDevice(makeDevice("A", "a"));

    // Setting returns true just when the current index changes. The devices stand as a, b, c, so 2
    // is the last valid index, and both repeating it and passing 3 give false.
    EXPECT_TRUE(list.setCurrentDeviceIndex(2));
    EXPECT_FALSE(list.setCurrentDeviceIndex(2));
    EXPECT_FALSE(list.setCurrentDeviceIndex(3));
    // -1 is accepted as "no current device", but other negative values are refused.
    EXPECT_FALSE(list.setCurrentDeviceIndex(-2));
    EXPECT_EQ(list.getCurrentDeviceIndex(), 2);
    EXPECT_TRUE(list.setCurrentDeviceIndex(-1));

    EXPECT_TRUE(list.setCurrentDeviceWithUUID("b"));
    EXPECT_EQ(list.deviceAtIndex(list.getCurrentDeviceIndex())->uuid(), "b");
    EXPECT_FALSE(list.setCurrentDeviceWithUUID("b"));
    EXPECT_FALSE(list.setCurrentDeviceWithUUID("missing"));
    EXPECT_TRUE(list.setCurrentDevice(list.deviceAtIndex(0)));
    // A device that is not in the list cannot become current.
    EXPECT_FALSE(list.setCurrentDevice(makeDevice("Z", "elsewhere")));

    // Insertions do not move the current index.
    list.addDevice(makeDevice("D", "d"));
    // The index stays 0 while the device behind it changes from a to d, so code that means a
    // certain device has to keep its uuid and not the index.
    EXPECT_EQ(list.getCurrentDeviceIndex(), 0);
    EXPECT_EQ(list.deviceAtIndex(0)->uuid(), "d");

    list.clear();
    EXPECT_EQ(list.count(), 0);
    // Clearing also drops the current index, which would otherwise point into an empty list.
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
}

TEST(KRVNRendererDeviceDescriptionTest, KeepsTheDeviceDataAndDefaultsTheModelNumber)
{
    KRVNRendererDeviceDescription::DeviceData data;
    data.uuid = "uuid:5f9ec1b3-ed59-1900-4530-00a0de1c2a3b";
    data.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    data.friendlyName = "Salon TV";
    data.manufacturer = "Sharp";
    data.modelName = "LC-40";
    data.serviceTypes = {"urn:schemas-upnp-org:service:AVTransport:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1",
                         "urn:schemas-upnp-org:service:RenderingControl:1"};
    KRVNRendererDeviceDescription description(data);
    // modelNumber was left unset in the data, and the description answers "0" in its place.
    EXPECT_EQ(description.getModelNumber(), "0");
    EXPECT_EQ(description.friendlyName(), "Salon TV");
    EXPECT_EQ(description.services(), data.serviceTypes);
    // Supported formats are not taken from the device data; they are empty until set separately.
    EXPECT_TRUE(description.supportedFormats().empty());
    description.setSupportedFormats({"http-get:*:video/mp2t:*"});
    EXPECT_EQ(description.supportedFormats().size(), 1u);

    data.modelNumber = "2015";
    EXPECT_EQ(KRVNRendererDeviceDescription(data).getModelNumber(), "2015");
}
