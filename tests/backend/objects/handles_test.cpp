/*
 * Checks the registries that hand out handles, slots and keys, and the settings store. HandleMap
 * owns shared objects under small integer handles, and the tests follow a handle through adding,
 * removal and reuse while holding the object themselves. The graph and device registries are then
 * tested with handles that count up from 1, so literal handles in those tests depend on the order
 * of creation. Execution slots have a reuse order of their own, the last released first.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "backend/objects/device_key_registry.h"
#include "backend/objects/registries.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// What a map keeps: a value, and the handle that the map gives it.
struct Thing {
  static constexpr const char* kHandleKind = "thing";
  explicit Thing(int value) : value(value) {}
  int value;
  // Stays 0 until a map adds the object; the handles given out start at 1.
  uint32_t handle = 0;
};

TEST(HandleMap, ReusesTheSmallestHandleAndStartsOverWhenEmpty) {
  HandleMap<Thing> map;
  // Holding the pointers keeps removed objects valid, so they can be passed to remove() a second
  // time.
  std::vector<std::shared_ptr<Thing>> things;
  for (uint32_t expected = 1; expected <= 4; ++expected) {
    things.push_back(map.add(0).object);
    EXPECT_EQ(things.back()->handle, expected);
  }
  EXPECT_TRUE(map.remove(*things[2]));
  EXPECT_TRUE(map.remove(*things[0]));
  EXPECT_FALSE(map.remove(*things[0]));
  // Handles 1 and 3 were freed and are taken smallest first; 5 is the first one never used.
  for (const uint32_t expected : {1, 3, 5}) EXPECT_EQ(map.add(0).handle, expected);

  map.reserveHandle(100);
  // The loop walks a snapshot, so removing from the map does not disturb the iteration.
  for (const auto& [handle, object] : map.snapshot()) EXPECT_TRUE(map.remove(*object));
  // The sixth handle decides: five could be recycled, but 6 instead of 101 shows that the emptied
  // map forgot the reservation up to 100.
  for (const uint32_t expected : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(map.add(0).handle, expected);
}

// A removal names the object: one that has gone leaves alone whatever took its handle, and of two removals of one
// object, one answers that it removed it.
TEST(HandleMap, RemovesOnlyTheObjectThatItIsGiven) {
  HandleMap<Thing> map;
  const auto first = map.add(1).object;
  const auto keeper = map.add(2).object;
  ASSERT_TRUE(map.remove(*first));
  const auto successor = map.add(3).object;
  ASSERT_EQ(successor->handle, first->handle);
  // first and successor share handle 1, so comparing handles alone would remove the wrong object
  // here.
  EXPECT_FALSE(map.remove(*first));
  EXPECT_EQ(map.get(first->handle), successor);

  const Thing stranger(4);  // never in the map, with a handle of 0
  EXPECT_FALSE(map.remove(stranger));
  EXPECT_EQ(map.size(), 2u);

  std::atomic<int> removed = 0;
  std::vector<std::thread> racing;
  // Both threads may pass *keeper because the local pointer keeps it alive. Each adds 1 if its
  // call did the removal, so the sum has to be 1.
  for (int thread = 0; thread < 2; ++thread) racing.emplace_back([&] { removed += map.remove(*keeper); });
  for (std::thread& thread : racing) thread.join();
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(map.get(successor->handle), successor);
  EXPECT_THAT(HandleKinds::live(), ::testing::Contains("thing"));
}

TEST(HandleMap, RefusesStaleAndForeignHandlesButKeepsAHeldObjectAlive) {
  HandleMap<Thing> map;
  const auto [handle, object] = map.add(7);
  EXPECT_FALSE(map.get(0));
  // Sets bit 24, just above the 24 bits of a handle. Masking the extra bit off instead of refusing
  // it would find the object.
  EXPECT_FALSE(map.get(0x01000000 | handle));
  // Bit 32 is set in a pointer-sized handle. Plain truncation to 32 bits would turn it into the
  // valid handle.
  EXPECT_FALSE(map.get(toId(reinterpret_cast<void*>(uintptr_t{1} << 32 | handle))));
  EXPECT_TRUE(map.remove(*object));
  EXPECT_FALSE(map.get(handle));
  EXPECT_EQ(object->value, 7);
}

TEST(HandleMap, RunsOutAt24BitsButStillRecycles) {
  const LogCapture log;
  HandleMap<Thing> map;
  const auto first = map.add(0).object;
  // Moves the counter so that 0xFFFFFF, the last value of 24 bits, comes next, without adding
  // millions of objects.
  map.reserveHandle(0xFFFFFE);
  EXPECT_EQ(map.add(0).handle, 0xFFFFFFu);
  // With no handle left, add() returns a null object and logs it, and the map stays usable:
  // freeing handle 1 makes the next add succeed.
  EXPECT_FALSE(map.add(0).object);
  EXPECT_TRUE(log.contains("No key available"));
  EXPECT_TRUE(map.remove(*first));
  EXPECT_EQ(map.add(0).handle, 1u);
}

TEST(ExecutionSlots, ReuseTheKeyThatCameBackLast) {
  DaxelGraph graph("g", 3);
  for (uint64_t key = 1; key <= 4; ++key) EXPECT_EQ(graph.acquireSlot().key, key);
  graph.releaseSlot({0, 1});
  graph.releaseSlot({0, 3});
  const auto active = graph.listActiveSlots();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[1].key, 4u);
  // 3 was released after 1, so it comes back first. With both taken again, the next key is the new
  // one, 5.
  for (const uint64_t key : {3, 1, 5}) EXPECT_EQ(graph.acquireSlot().key, key);
}

TEST(Settings, ADefaultNeverDisplacesAnOverrideAndMisuseChangesNothing) {
  using Settings = GraphDaxelSettings;
  const LogCapture log;
  SettingsStore<Settings> store;
  EXPECT_EQ(store.get(Settings::kVtcmSize), 4194304u);
  EXPECT_EQ(store.getStatus(Settings::kMinArch), SettingStatus::NotSet);

  // A default may fill a setting that nobody set, and an override may then replace it; neither
  // step logs anything.
  store.set(Settings::kPriority, 50, SettingStatus::Default);
  EXPECT_EQ(store.get(Settings::kPriority), 50u);
  store.set(Settings::kPriority, 200);
  EXPECT_EQ(log.text(), "");

  // Four misuses follow: a default over an override, a status of NotSet, a bool for a setting of
  // another type, and id 67, one past the last valid id of 66. Each is logged and the priority
  // stays 200.
  store.set(Settings::kPriority, 0, SettingStatus::Default);
  store.set(Settings::kPriority, 0, SettingStatus::NotSet);
  store.setById(Settings::kPriority.id, true, SettingStatus::Override);
  store.setById(67, true, SettingStatus::Override);
  EXPECT_EQ(store.get(Settings::kPriority), 200u);
  EXPECT_EQ(store.getById(67).status, SettingStatus::OutOfBounds);
  for (const char* piece : {"already set", "status is 0", "different type bool", "setting 67, bound is 67"}) {
    EXPECT_TRUE(log.contains(piece)) << piece;
  }
}

TEST(GraphRegistry, FindsDuplicateNamesAndTheIdsOfLoadedGraphs) {
  const LogCapture log;
  DaxelGraphRegistry graphs;
  const auto loaded = graphs.createGraph("a");
  const auto idle = graphs.createGraph("b");
  loaded.object->graphId = 40;
  loaded.object->settings.set(GraphDaxelSettings::kLoaded, true);

  EXPECT_EQ(graphs.checkDuplicateGraphName({1, 2, 9}, "b"), 6003u);
  // Names are compared among the listed handles only, so graph 2 no longer counts, and the unknown
  // handle 9 is passed over.
  EXPECT_EQ(graphs.checkDuplicateGraphName({1, 9}, "b"), 0u);
  std::vector<uint64_t> ids;
  // The unknown handle 9 makes the call fail, yet the id of the loaded graph is still delivered.
  // Graph 2 is not loaded and adds none.
  EXPECT_EQ(graphs.collectGraphIds({1, 2, 9}, ids), 6000u);
  EXPECT_THAT(ids, ElementsAre(40));
  EXPECT_EQ(graphs.deleteGraph(*idle.object), 0u);
  EXPECT_EQ(graphs.deleteGraph(*idle.object), 6000u);
}

TEST(DeviceKeyRegistry, FollowsTheDevicesAndBackendsOfEachKey) {
  const LogCapture log;
  constexpr DaxelDeviceKey kCore0{0, 0, 0}, kCore1{0, 1, 0}, kGroup{0, 0x01010005, 0};
  DeviceRegistry devices;
  DeviceKeyRegistry keys;
  const auto device = devices.createDevice();
  device.object->addDeviceKey(kCore0);
  for (const DaxelDeviceKey key : {kCore0, kCore1, kGroup}) keys.registerDeviceHandle(device.handle, key);
  // A second handle for kCore1, so that this key outlives the device unregistered below.
  keys.registerDeviceHandle(7, kCore1);
  keys.multicoreGroups[{kCore0, kCore1}] = kGroup;

  const auto found = keys.findKeysOfDeviceHandle(device.handle);
  EXPECT_THAT(found.singleCore, ElementsAre(kCore0, kCore1));
  EXPECT_EQ(found.multicore, kGroup);

  EXPECT_EQ(keys.addBackend(devices, 9, 1), 14000u);
  // The device was given kCore0 through addDeviceKey, so that key gains the backend until
  // removeBackend(1).
  EXPECT_EQ(keys.addBackend(devices, device.handle, 1), 0u);
  EXPECT_FALSE(keys.hasNoBackend(kCore0));
  keys.removeBackend(1);
  EXPECT_TRUE(keys.hasNoBackend(kCore0));

  keys.unregisterDeviceHandle(device.handle);
  EXPECT_THAT(keys.getAllDeviceKeys(), ElementsAre(kCore1));
  EXPECT_EQ(keys.findDeviceHandle(kCore1), 7u);
}

}  // namespace
}  // namespace vrek::daxel
