#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace veltrin {

// A file's uploaded parts: part number (from 1) to entity tag, in ascending part order. A sorted
// list rather than a tree: most files have one part, and a task of 100,000 files would spend
// 5 MB on tree nodes alone. Parts arrive in about ascending order, so an entry is placed at or
// near the end.
class PartTags {
 public:
  using value_type = std::pair<std::uint32_t, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  PartTags() = default;
  PartTags(std::initializer_list<value_type> parts) {
    for (const auto& [number, tag] : parts)
      (*this)[number] = tag;
  }

  // The tag of `number`, made empty when the part had none.
  std::string& operator[](std::uint32_t number) {
    auto at = position(number);
    if (at == parts_.end() || at->first != number) at = parts_.insert(at, {number, {}});
    return at->second;
  }
  const_iterator find(std::uint32_t number) const {
    const auto at = position(number);
    return at != parts_.end() && at->first == number ? at : parts_.end();
  }
  bool contains(std::uint32_t number) const { return find(number) != end(); }

  const_iterator begin() const { return parts_.begin(); }
  const_iterator end() const { return parts_.end(); }
  std::size_t size() const { return parts_.size(); }
  bool empty() const { return parts_.empty(); }
  void clear() { parts_.clear(); }

  friend bool operator==(const PartTags&, const PartTags&) = default;

 private:
  std::vector<value_type>::iterator position(std::uint32_t number) {
    return std::ranges::lower_bound(parts_, number, {}, &value_type::first);
  }
  const_iterator position(std::uint32_t number) const {
    return std::ranges::lower_bound(parts_, number, {}, &value_type::first);
  }

  std::vector<value_type> parts_;
};

}  // namespace veltrin
