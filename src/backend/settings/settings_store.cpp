#include "backend/settings/settings_store.h"

#include <stdexcept>

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

constexpr const char* kTypeNames[] = {"bool", "int32_t", "uint32_t", "uint64_t"};
constexpr uint32_t kTypeShift = 8;

uint32_t statusOf(uint32_t state) { return state & ((1u << kTypeShift) - 1); }
uint32_t typeOf(uint32_t state) { return state >> kTypeShift; }

const char* typeName(const SettingValue& value) { return kTypeNames[value.index()]; }

SettingValue valueOf(uint32_t type, uint64_t bits) {
  switch (type) {
    case 0:
      return bits != 0;
    case 1:
      return static_cast<int32_t>(bits);
    case 2:
      return static_cast<uint32_t>(bits);
    default:
      return bits;
  }
}

}  // namespace

UntypedSettingsStore::UntypedSettingsStore(uint32_t count, std::span<const SettingRow> rows)
    : count_(count), slots_(std::make_unique<Slot[]>(count)) {
  for (const SettingRow& row : rows) {
    if (row.id >= count_) throw std::out_of_range("a setting's row names no setting of its store");
    if (row.byDefault) store(slots_[row.id], wordsOf(SettingStatus::Default, *row.byDefault));
  }
}

UntypedSettingsStore::Words UntypedSettingsStore::wordsOf(SettingStatus status, const SettingValue& value) {
  return {static_cast<uint32_t>(status) | static_cast<uint32_t>(value.index()) << kTypeShift,
          std::visit([](auto held) { return static_cast<uint64_t>(held); }, value)};
}

UntypedSettingsStore::Words UntypedSettingsStore::read(uint32_t id) const {
  const Slot& slot = slots_[id];
  // The words are acquired, so that the second look at the version follows them: a word of a write that has begun
  // brings the version that the write made odd.
  const uint32_t version = slot.version.load(std::memory_order_acquire);
  const Words seen{slot.state.load(std::memory_order_acquire), slot.bits.load(std::memory_order_acquire)};
  if (version % 2 == 0 && slot.version.load(std::memory_order_relaxed) == version) return seen;
  const std::lock_guard lock(writing_);
  return {slot.state.load(std::memory_order_relaxed), slot.bits.load(std::memory_order_relaxed)};
}

void UntypedSettingsStore::store(Slot& slot, Words words) {
  const uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  slot.state.store(words.state, std::memory_order_release);
  slot.bits.store(words.bits, std::memory_order_release);
  slot.version.store(version + 2, std::memory_order_release);
}

void UntypedSettingsStore::setById(uint32_t id, SettingValue value, SettingStatus status) {
  if (status != SettingStatus::Default && status != SettingStatus::Override) {
    return API_ERROR("Setting error, status is %u, it should be OVERRIDE(2) or DEFAULT(1)\n",
                     static_cast<uint32_t>(status));
  }
  if (id >= count_) return API_ERROR("Attempted to set an out-of-bound setting %u, bound is %u\n", id, count_);

  const Words wanted = wordsOf(status, value);
  const auto same = [&](Words held) { return held.state == wanted.state && held.bits == wanted.bits; };
  // A setting that an execution sets each time it starts is mostly set already.
  if (same(read(id))) return;

  const std::lock_guard lock(writing_);
  Slot& slot = slots_[id];
  const Words held{slot.state.load(std::memory_order_relaxed), slot.bits.load(std::memory_order_relaxed)};
  const auto heldStatus = static_cast<SettingStatus>(statusOf(held.state));
  if (heldStatus != SettingStatus::NotSet && typeOf(held.state) != value.index()) {
    API_ERROR("Attempted to set a different type %s for setting %u of type %s\n", typeName(value), id,
              kTypeNames[typeOf(held.state)]);
  } else if (heldStatus == SettingStatus::Override && status == SettingStatus::Default) {
    API_WARNING("Attempted to set a default value of type %s for setting %u which is already set\n", typeName(value),
                id);
  } else if (!same(held)) {
    store(slot, wanted);
    changes_.fetch_add(1, std::memory_order_release);
  }
}

Setting UntypedSettingsStore::getById(uint32_t id) const {
  if (id >= count_) {
    API_ERROR("Attempted to check existance of an out-of-bound setting %u\n", id);
    return {SettingStatus::OutOfBounds, {}};
  }
  const Words words = read(id);
  return {static_cast<SettingStatus>(statusOf(words.state)), valueOf(typeOf(words.state), words.bits)};
}

uint64_t UntypedSettingsStore::bitsLike(uint32_t id, uint32_t type) const {
  if (id >= count_) return API_FAIL(0, "Attempted to get an out-of-bound setting %u\n", id);
  const Words words = read(id);
  if (static_cast<SettingStatus>(statusOf(words.state)) == SettingStatus::NotSet) return 0;
  if (typeOf(words.state) != type) {
    return API_FAIL(0, "Attempted to get a different type %s for setting %u of type %s\n", kTypeNames[type], id,
                    kTypeNames[typeOf(words.state)]);
  }
  return words.bits;
}

}  // namespace vrek::daxel
