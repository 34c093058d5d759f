// An immutable text whose bytes are held by whoever keeps a copy: a string
// moved in, or bytes that another owner keeps (a file's mapping), so that a
// large text can be handed on (to a background job) without a copy and goes
// when its last holder lets go.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class SharedText {
 public:
  SharedText() = default;
  // Takes the string's bytes (no copy).
  explicit SharedText(std::string text) {
    auto held = std::make_shared<const std::string>(std::move(text));
    view_ = *held;
    owner_ = std::move(held);
  }
  // Bytes that owner keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace core
