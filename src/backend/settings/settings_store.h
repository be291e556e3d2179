// The numbered settings of a graph, context, device or tensor.
//
//   graph.settings.set(GraphDaxelSettings::kPriority, 200);
//   if (context.settings.get(ContextDaxelSettings::kFromBinary)) ...
//
// A key carries its owner and its type, so using it on another store or with another type does not compile. A setting
// remembers whether its value is a default or was asked for; a default never displaces what was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace vrek::daxel {

enum class SettingStatus : uint32_t { NotSet = 0, Default = 1, Override = 2, OutOfBounds = 3 };

using SettingValue = std::variant<bool, int32_t, uint32_t, uint64_t>;

template <typename Settings, typename T>
struct SettingKey {
  uint32_t id;
};

// What a kind of owner declares about one of its settings.
struct SettingRow {
  template <typename Settings, typename T>
  constexpr SettingRow(SettingKey<Settings, T> key, std::type_identity_t<std::optional<T>> initial,
                       const char* optionName = nullptr, bool reapplied = false)
      : id(key.id),
        byDefault(initial ? std::optional<SettingValue>(*initial) : std::nullopt),
        option(optionName),
        reapply(reapplied) {}

  uint32_t id;
  std::optional<SettingValue> byDefault;
  const char* option;  // of the graph runtime, or null
  bool reapply;        // whether it still reaches a graph that is finalized
};

struct Setting {
  SettingStatus status = SettingStatus::NotSet;
  SettingValue value;
};

// The store as seen by code that walks over ids. Misuse is logged and changes nothing.
class UntypedSettingsStore {
 public:
  UntypedSettingsStore(uint32_t count, std::span<const SettingRow> rows);

  // The first value of an id fixes its type.
  void setById(uint32_t id, SettingValue value, SettingStatus status);
  Setting getById(uint32_t id) const;

  // How often a value has changed. It grows after the value is in place, so that what a reader kept of the values, with
  // the count that it read before it looked at them, is stale whenever the count has grown since.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 protected:
  // The bits of the value where it has the type of index `type` in SettingValue; 0 where it is not set, and, with an
  // error, where it has another type.
  uint64_t bitsLike(uint32_t id, uint32_t type) const;

 private:
  // A setting in words that a read takes without a lock, since every execution reads several. A write, under
  // `writing_`, makes `version` odd while it changes the other two; a read that finds it odd, or changed after its
  // look, reads again under the writers' lock.
  struct Slot {
    std::atomic<uint32_t> version = 0;
    std::atomic<uint32_t> state = 0;  // the status, and the type's index above it
    std::atomic<uint64_t> bits = 0;
  };
  // A slot's words as one read found them. Plain integers, so that a read passes them on in registers.
  struct Words {
    uint32_t state;
    uint64_t bits;
  };
  static Words wordsOf(SettingStatus status, const SettingValue& value);
  Words read(uint32_t id) const;
  void store(Slot& slot, Words words);

  mutable std::mutex writing_;
  std::atomic<uint64_t> changes_ = 0;
  const uint32_t count_;
  std::unique_ptr<Slot[]> slots_;
};

template <typename Settings>
class SettingsStore : public UntypedSettingsStore {
 public:
  SettingsStore() : UntypedSettingsStore(Settings::kCount, Settings::rows()) {}

  template <typename T>
  void set(SettingKey<Settings, T> key, std::type_identity_t<T> value, SettingStatus status = SettingStatus::Override) {
    setById(key.id, value, status);
  }

  // 0 or false while it is not set.
  template <typename T>
  T get(SettingKey<Settings, T> key) const {
    return static_cast<T>(bitsLike(key.id, SettingValue(T{}).index()));
  }

  // For a setting that has no default, where being unset is no misuse.
  template <typename T>
  T getOr(SettingKey<Settings, T> key, std::type_identity_t<T> unset) const {
    return getStatus(key) == SettingStatus::NotSet ? unset : get(key);
  }

  template <typename T>
  SettingStatus getStatus(SettingKey<Settings, T> key) const {
    return getById(key.id).status;
  }
};

}  // namespace vrek::daxel
