// The object map of tessel::Json: members in insertion order in one vector, so
// they move when it grows, and a hash index over the keys once an object holds
// more than a few members, so a lookup does not walk the members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::core {

// Insertion-ordered map from text to T; the extra parameters nlohmann passes
// (comparator, allocator) are ignored. Adding a key that is present keeps its
// place; erasing keeps the order of the rest. A member's key must not be
// changed through an iterator: the index would no longer find it.
template <class Key, class T, class... Ignored>
class JsonMap {
  static_assert(std::is_same_v<Key, std::string>);

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using container_type = std::vector<value_type>;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

  // Up to this many members a lookup compares keys in turn and the map keeps
  // no index.
  static constexpr size_type LINEAR_UP_TO = 8;

  JsonMap() = default;
  JsonMap(const JsonMap& other)
      : entries_(other.entries_),
        slots_(other.slots_ ? std::make_unique<Slots>(*other.slots_) : nullptr) {}
  JsonMap(JsonMap&&) noexcept = default;
  JsonMap& operator=(const JsonMap& other) {
    if (this != &other) *this = JsonMap(other);
    return *this;
  }
  JsonMap& operator=(JsonMap&&) noexcept = default;
  ~JsonMap() = default;
  template <class It>
  JsonMap(It first, It last) {
    insert(first, last);
  }
  JsonMap(std::initializer_list<value_type> init) : JsonMap(init.begin(), init.end()) {}

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_type max_size() const noexcept { return UINT32_MAX - 1; }
  void reserve(size_type n) { entries_.reserve(n); }
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  void clear() noexcept {
    entries_.clear();
    slots_.reset();
  }

  iterator find(std::string_view key) {
    return begin() + static_cast<difference_type>(locate(key));
  }
  const_iterator find(std::string_view key) const {
    return begin() + static_cast<difference_type>(locate(key));
  }
  size_type count(std::string_view key) const { return locate(key) == size() ? 0 : 1; }
  bool contains(std::string_view key) const { return count(key) != 0; }

  T& at(std::string_view key) { return checked(locate(key)).second; }
  const T& at(std::string_view key) const { return checked(locate(key)).second; }

  T& operator[](const Key& key) { return try_emplace(key).first->second; }
  T& operator[](Key&& key) { return try_emplace(std::move(key)).first->second; }
  template <class K, std::enable_if_t<std::is_convertible_v<const K&, std::string_view> &&
                                          !std::is_same_v<std::decay_t<K>, Key>,
                                      int> = 0>
  T& operator[](K&& key) {
    return try_emplace(Key(std::string_view(key))).first->second;
  }
  const T& operator[](std::string_view key) const { return at(key); }

  // Adds key with T(args...) unless it is present; the iterator is the member.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    // A small map is not hashed: its keys are compared in turn.
    const std::size_t hash = slots_ ? hash_of(view) : 0;
    const size_type at = slots_ ? locate(view, hash) : scan(view);
    if (at != size()) return {begin() + static_cast<difference_type>(at), false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    indexed(hash);
    return {std::prev(end()), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    return try_emplace(member.first, member.second);
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return try_emplace(std::move(member.first), std::move(member.second));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }

  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto at = first - cbegin();
    entries_.erase(first, last);
    reindex();
    return begin() + at;
  }
  size_type erase(std::string_view key) {
    const size_type at = locate(key);
    if (at == size()) return 0;
    erase(cbegin() + static_cast<difference_type>(at));
    return 1;
  }

  // Equal when the same keys hold equal values in the same order.
  friend bool operator==(const JsonMap& a, const JsonMap& b) { return a.entries_ == b.entries_; }

 private:
  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  value_type& checked(size_type at) {
    if (at == size()) throw std::out_of_range("key not found");
    return entries_[at];
  }
  const value_type& checked(size_type at) const {
    if (at == size()) throw std::out_of_range("key not found");
    return entries_[at];
  }

  size_type locate(std::string_view key) const {
    return slots_ ? locate(key, hash_of(key)) : scan(key);
  }
  // Position of key, size() when absent.
  size_type locate(std::string_view key, std::size_t hash) const {
    if (!slots_) return scan(key);
    const Slots& slots = *slots_;
    const std::size_t mask = slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const std::uint64_t slot = slots[s];
      if (slot == 0) return size();
      const auto at = static_cast<std::uint32_t>(slot) - 1;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && entries_[at].first == key) return at;
    }
  }
  size_type scan(std::string_view key) const {
    size_type at = 0;
    while (at < entries_.size() && entries_[at].first != key) ++at;
    return at;
  }

  // The last member was just added with this hash (computed only when the map
  // was already indexed).
  void indexed(std::size_t hash) {
    if (!slots_ && size() <= LINEAR_UP_TO) return;
    if (!slots_ || 2 * size() > slots_->size()) return reindex();
    place(hash, size() - 1);
  }
  void place(std::size_t hash, size_type at) {
    Slots& slots = *slots_;
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = (static_cast<std::uint64_t>(hash >> 32) << 32) | (at + 1);
  }
  // Rebuilds the index at half load, or drops it for a small map.
  void reindex() {
    slots_.reset();
    if (size() <= LINEAR_UP_TO) return;
    std::size_t n = 16;
    while (n < 4 * size()) n *= 2;
    slots_ = std::make_unique<Slots>(n, 0);
    for (size_type at = 0; at < size(); ++at) place(hash_of(entries_[at].first), at);
  }

  using Slots = std::vector<std::uint64_t>;

  container_type entries_;
  // Per slot: the high half of the key's hash, and the member's position plus one
  // (0 for a free slot). None while the map is small: a pointer keeps the many
  // small objects of a large result small.
  std::unique_ptr<Slots> slots_;
};

}  // namespace tessel::core
