#pragma once
// A case-insensitive header list, in the order headers were added.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Headers {
 public:
  // First value of name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name with one value.
  void set(std::string_view name, std::string_view value);
  // Adds one more value (e.g. Set-Cookie).
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};
